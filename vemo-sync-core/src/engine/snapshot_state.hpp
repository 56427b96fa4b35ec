// Whether a table's full re-download (a snapshot) runs, and starting one.
//
// A table's snapshot_version in vemosync_local_state is NULL when no snapshot runs, 0 when
// one has started and the hub has not yet named its version, and that version once the
// snapshot is pinned. The ids a running snapshot has delivered live in
// vemosync_snapshot_seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo_sync_core::snapshot_state {

// Puts the table into the started state: synced version 0, snapshot version 0, no seen
// ids. Migrates the snapshot bookkeeping first; the start itself is one transaction.
[[nodiscard]] Result<void> begin_snapshot(SyncDb& store, std::string_view table);

// The table's snapshot version; none when no snapshot runs, including on a store that
// predates snapshots (no snapshot_version column). Creates nothing.
[[nodiscard]] Result<std::optional<std::int64_t>> snapshot_version(SyncDb& store,
                                                                   std::string_view table);

// For a hub that holds less of the table than this device has synced (it lost its state):
// queues every row the table holds as a change of the whole row at the time the row last
// had (see sql::snapshot::reoffer_rows; a row without a time of its own takes the latest
// time this device took from the hub for the table), and sets the table's synced version
// to 0, so the next pull of it is a snapshot. Queued deletions stay. One transaction; the
// number of rows queued.
[[nodiscard]] Result<std::uint64_t> reoffer_table(SyncDb& store, std::string_view table,
                                                  std::string_view pk_column,
                                                  std::int64_t clock_offset);

}  // namespace vemo_sync_core::snapshot_state
