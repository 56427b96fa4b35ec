// Bookkeeping of snapshot pulls: the table of record ids a running snapshot has seen,
// and the migration that adds the snapshot column to the per-table state.
#pragma once

#include <string>
#include <string_view>

#include "vemo-sync-core/src/db.hpp"
#include "vemo-sync-core/src/error.hpp"

namespace vemo_sync_core::sql::snapshot {

inline constexpr std::string_view kLogTarget = "vemo_sync_core::sql::snapshot";

// CREATE TABLE IF NOT EXISTS for vemosync_snapshot_seen.
std::string create_snapshot_seen_table();

// Creates vemosync_snapshot_seen when missing, then adds
// vemosync_local_state.snapshot_version when missing. After success both exist.
[[nodiscard]] Result<void> migrate_snapshot_state(SyncDb& db);

}  // namespace vemo_sync_core::sql::snapshot
