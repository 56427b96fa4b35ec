// The sync library's bookkeeping tables (meta rows, queued changes, parked conflicts,
// per-table state), their start-up rows and the migrations that bring tables made by
// earlier versions up to date. The creators only build text; the migrations run on
// the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::sql::schema {

inline constexpr std::string_view kLogTarget = "vemo_sync_core::sql::schema";

// CREATE TABLE IF NOT EXISTS statements, run with SyncDb::execute.
std::string create_meta_table();
std::string create_pending_table();
std::string create_conflicts_table();

// Removes the record-id index that earlier versions kept on the queue: it cost every
// captured local write, and acknowledged changes are taken off by primary key instead.
std::string drop_pending_record_index();
std::string create_local_state_table();

// Two statements, in order: capture on ("triggers_on" = "1"), then this device's id
// (bound). Both replace whatever the rows held.
std::vector<Statement> init_meta_rows(std::string_view device_id);

// Upsert of the table's local-state row: a new row starts at synced version 0; an
// existing row keeps its versions and takes only the new schema version.
Statement register_table_local_state(std::string_view table, std::uint32_t schema_version);

// Adds vemosync_pending.gen when it is missing (existing rows get 0).
[[nodiscard]] Result<void> migrate_pending_gen(SyncDb& db);
// Adds vemosync_pending.payload when it is missing (existing rows keep NULL).
[[nodiscard]] Result<void> migrate_pending_payload(SyncDb& db);

// Queued rows of one table filed by earlier versions carry the id
// "pending_" + table + "_" + record, which two different records can share (table
// "thread" with record "tag_X" and table "thread_tag" with record "X"). This statement
// moves them to the current id form, so the record's next capture lands on the same
// row instead of queueing a second one. Where the current form is already taken the
// old row is left as it is (both are pushed and both are cleared by the
// acknowledgement). Parameter: the table name.
Statement rewrite_legacy_pending_ids(std::string_view table);

// Whether `table` has a column named exactly `column` (case-sensitive); when not,
// runs `alter_sql`. True when the column was added.
[[nodiscard]] Result<bool> add_column_if_missing(SyncDb& db, std::string_view table,
                                                 std::string_view column,
                                                 std::string_view alter_sql);

// add_column_if_missing, and when the column was added, `message` logged at info under
// `log_target`.
[[nodiscard]] Result<void> migrate_column(SyncDb& db, std::string_view table,
                                          std::string_view column, std::string_view alter_sql,
                                          std::string_view log_target, std::string message);

}  // namespace vemo_sync_core::sql::schema
