// Bookkeeping of snapshot pulls: the table of record ids a running snapshot has seen,
// and the migration that adds the snapshot column to the per-table state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::sql::snapshot {

inline constexpr std::string_view kLogTarget = "vemo_sync_core::sql::snapshot";

// CREATE TABLE IF NOT EXISTS for vemosync_snapshot_seen.
std::string create_snapshot_seen_table();

// Creates vemosync_snapshot_seen when missing, then adds
// vemosync_local_state.snapshot_version when missing. After success both exist.
[[nodiscard]] Result<void> migrate_snapshot_state(SyncDb& db);

// Statement builders for a table's snapshot state. Each refuses a table name that fails
// the identifier rules with InvalidTableName; the table name compared with table_name is
// always a bound value.

// Run in order: synced version 0 and snapshot version 0 in the table's state row, then
// the table's seen ids cleared.
[[nodiscard]] Result<std::vector<Statement>> start_snapshot(std::string_view table);
// Run in order: the table's seen ids cleared, then its snapshot version set to NULL.
[[nodiscard]] Result<std::vector<Statement>> finish_snapshot(std::string_view table);
// The table's snapshot version (at most one row).
[[nodiscard]] Result<Statement> get_snapshot_version(std::string_view table);
// Pins the running snapshot to a hub version.
[[nodiscard]] Result<Statement> set_snapshot_version(std::string_view table, std::int64_t version);
// Ends the table's snapshot state without touching its seen ids.
[[nodiscard]] Result<Statement> clear_snapshot_version(std::string_view table);
// The primary key of every row of the table whose key, as text, the running snapshot has
// not delivered. The key column is quoted (InvalidColumnName when refused).
[[nodiscard]] Result<Statement> select_unseen_keys(std::string_view table,
                                                   std::string_view pk_column);

// ---- A hub that lost what this device had synced ----

// Queues every row of the table as a change of the whole row (payload of every column in
// `columns`, the table's columns), so the hub gets back what it forgot. A row without a
// queued change is queued as an update at the time the row last had: its "updated_at"
// when the table has that column and it holds whole seconds (the push writes the
// last-writer-wins time there), else the first parameter. A row with a queued insert or
// update keeps its operation and takes the whole row at the newer of its own time and
// that one; a queued deletion, and a row gone from the table, stay as they are.
// Parameters: the fallback time and the clock offset, both in the queue's local clock.
// The statement's change count is the number of rows queued.
[[nodiscard]] Result<Statement> reoffer_rows(std::string_view table, std::string_view pk_column,
                                             const std::vector<std::string>& columns,
                                             std::int64_t fallback_time, std::int64_t clock_offset);

// The latest last-writer-wins time this device has taken from the hub for a table, kept
// in vemosync_meta: the time a row with no time of its own is offered again at. One row
// with the time as text, or none.
[[nodiscard]] Result<Statement> get_lww_seen(std::string_view table);
// Raises the table's kept time to `lww` when it is later.
[[nodiscard]] Result<Statement> note_lww_seen(std::string_view table, std::int64_t lww);
// Forgets the kept times of every table (with the local copy they were taken for).
std::string forget_lww_seen();

}  // namespace vemo_sync_core::sql::snapshot
