/*
 * Defines the bookkeeping tables, their first rows and the steps that update older stores. IF NOT
 * EXISTS leaves an existing table with whatever columns it has, so the creators alone cannot bring
 * it up to date; the migrations look for a missing column and add it. Run the creators first,
 * since ALTER TABLE fails when the table is absent. The builders return text or statements, while
 * the migrations take a SyncDb and pass its errors on.
 */
#include "vemo-sync-core/src/sql/schema.hpp"

#include <algorithm>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/sql/triggers.hpp"

namespace vemo_sync_core::sql::schema {

std::string create_meta_table() {
  return "CREATE TABLE IF NOT EXISTS vemosync_meta (key TEXT PRIMARY KEY, value TEXT)";
}

// gen and payload are declared here exactly as migrate_pending_gen and migrate_pending_payload add
// them, so new and migrated tables behave alike. Change both places together.
std::string create_pending_table() {
  return "CREATE TABLE IF NOT EXISTS vemosync_pending (\n"
         "  id TEXT PRIMARY KEY,\n"
         "  table_name TEXT NOT NULL,\n"
         "  record_id TEXT NOT NULL,\n"
         "  operation TEXT NOT NULL,\n"
         "  device_id TEXT NOT NULL,\n"
         "  updated_at INTEGER NOT NULL,\n"
         "  created_at INTEGER NOT NULL,\n"
         "  gen INTEGER NOT NULL DEFAULT 0,\n"
         "  payload TEXT\n"
         ")";
}

std::string drop_pending_record_index() {
  return "DROP INDEX IF EXISTS vemosync_pending_record";
}

// A row inserted without a resolved value gets 0, which is what the queries for unresolved
// conflicts look for.
std::string create_conflicts_table() {
  return "CREATE TABLE IF NOT EXISTS vemosync_conflicts (\n"
         "  id TEXT PRIMARY KEY,\n"
         "  table_name TEXT NOT NULL,\n"
         "  record_id TEXT NOT NULL,\n"
         "  local_data TEXT,\n"
         "  local_device_id TEXT,\n"
         "  local_updated_at INTEGER,\n"
         "  winning_data TEXT,\n"
         "  winning_device_id TEXT,\n"
         "  winning_updated_at INTEGER,\n"
         "  winning_version INTEGER,\n"
         "  resolved INTEGER DEFAULT 0,\n"
         "  created_at INTEGER NOT NULL\n"
         ")";
}

std::string create_local_state_table() {
  return "CREATE TABLE IF NOT EXISTS vemosync_local_state (\n"
         "  table_name TEXT PRIMARY KEY,\n"
         "  last_synced_version INTEGER DEFAULT 0,\n"
         "  schema_version INTEGER DEFAULT 1,\n"
         "  snapshot_version INTEGER\n"
         ")";
}

std::vector<Statement> init_meta_rows(std::string_view device_id) {
  // Running these again also turns capture back on if the switch had been left at '0'.
  return {
      {"INSERT OR REPLACE INTO vemosync_meta (key, value) VALUES ('triggers_on', '1')", {}},
      {"INSERT OR REPLACE INTO vemosync_meta (key, value) VALUES ('device_id', ?)",
       {SqlValue(device_id)}},
  };
}

Statement register_table_local_state(std::string_view table, std::uint32_t schema_version) {
  // The literal 0 counts only for a new row, because last_synced_version is not in the DO UPDATE
  // list. A table at synced version 40 that registers schema version 3 stays at 40 and takes the
  // 3.
  return {
      "INSERT INTO vemosync_local_state (table_name, last_synced_version, schema_version) "
      "VALUES (?, 0, ?) "
      "ON CONFLICT(table_name) DO UPDATE SET schema_version = excluded.schema_version",
      {SqlValue(table), SqlValue(static_cast<std::int64_t>(schema_version))}};
}

Result<bool> add_column_if_missing(SyncDb& db, std::string_view table, std::string_view column,
                                   std::string_view alter_sql) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column that is already there is an
  // error, so the column list is read first. Nothing compares alter_sql with the table and column
  // arguments; the caller must keep them in agreement.
  auto columns = db.table_columns(table);
  if (!columns) return fail(std::move(columns.error()));
  if (std::ranges::find(*columns, column) != columns->end()) return false;
  if (auto r = db.execute(alter_sql); !r) return fail(std::move(r.error()));
  return true;
}

Result<void> migrate_column(SyncDb& db, std::string_view table, std::string_view column,
                            std::string_view alter_sql, std::string_view log_target,
                            std::string message) {
  auto added = add_column_if_missing(db, table, column, alter_sql);
  if (!added) return fail(std::move(added.error()));
  // Logged only when the column was really added, so repeated runs stay quiet.
  if (*added) logging::info(log_target, std::move(message));
  return {};
}

Result<void> migrate_pending_gen(SyncDb& db) {
  // SQLite refuses to add a NOT NULL column without a non-null default, so DEFAULT 0 must stay.
  return migrate_column(db, "vemosync_pending", "gen",
                        "ALTER TABLE vemosync_pending ADD COLUMN gen INTEGER NOT NULL DEFAULT 0",
                        kLogTarget,
                        "Added 'gen' column to vemosync_pending (existing rows migrated to gen 0)");
}

Result<void> migrate_pending_payload(SyncDb& db) {
  return migrate_column(db, "vemosync_pending", "payload",
                        "ALTER TABLE vemosync_pending ADD COLUMN payload TEXT", kLogTarget,
                        "Added 'payload' column to vemosync_pending (existing rows keep NULL)");
}

Statement rewrite_legacy_pending_ids(std::string_view table) {
  // The separator is written inside a quoted SQL literal, so it must not contain a single quote.
  // For table "note" and record "7", only the exact id "pending_note_7" matches, so running this
  // again leaves rows already moved alone.
  return {"UPDATE OR IGNORE vemosync_pending SET id = 'pending_' || table_name || '" +
              std::string(triggers::kPendingIdSeparator) +
              "' || record_id "
              "WHERE table_name = ? AND id = 'pending_' || table_name || '_' || record_id",
          {SqlValue(table)}};
}

}  // namespace vemo_sync_core::sql::schema
