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

}  // namespace vemo_sync_core::snapshot_state
