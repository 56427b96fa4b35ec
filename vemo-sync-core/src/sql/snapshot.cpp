#include "vemo-sync-core/src/sql/snapshot.hpp"

#include "vemo-sync-core/src/sql/schema.hpp"
#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql::snapshot {

std::string create_snapshot_seen_table() {
  return "CREATE TABLE IF NOT EXISTS vemosync_snapshot_seen (\n"
         "  table_name TEXT NOT NULL,\n"
         "  record_id TEXT NOT NULL,\n"
         "  PRIMARY KEY (table_name, record_id)\n"
         ")";
}

Result<void> migrate_snapshot_state(SyncDb& db) {
  if (auto r = db.execute(create_snapshot_seen_table()); !r) return r;
  return schema::migrate_column(
      db, "vemosync_local_state", "snapshot_version",
      "ALTER TABLE vemosync_local_state ADD COLUMN snapshot_version INTEGER", kLogTarget,
      "Added 'snapshot_version' column to vemosync_local_state");
}

namespace {

// Clears the seen ids of a table whose name has been checked already.
Statement clear_seen_ids(std::string_view table) {
  return {"DELETE FROM vemosync_snapshot_seen WHERE table_name = ?", {SqlValue(table)}};
}

}  // namespace

Result<std::vector<Statement>> start_snapshot(std::string_view table) {
  auto reset = by_table(table,
                        "UPDATE vemosync_local_state SET last_synced_version = 0, "
                        "snapshot_version = 0 WHERE table_name = ?");
  if (!reset) return fail(std::move(reset.error()));
  return std::vector<Statement>{std::move(*reset), clear_seen_ids(table)};
}

Result<std::vector<Statement>> finish_snapshot(std::string_view table) {
  auto clear = clear_snapshot_version(table);
  if (!clear) return fail(std::move(clear.error()));
  return std::vector<Statement>{clear_seen_ids(table), std::move(*clear)};
}

Result<Statement> get_snapshot_version(std::string_view table) {
  return by_table(table, "SELECT snapshot_version FROM vemosync_local_state WHERE table_name = ?");
}

Result<Statement> set_snapshot_version(std::string_view table, std::int64_t version) {
  auto s =
      by_table(table, "UPDATE vemosync_local_state SET snapshot_version = ? WHERE table_name = ?");
  if (s) s->params.insert(s->params.begin(), SqlValue(version));
  return s;
}

Result<Statement> clear_snapshot_version(std::string_view table) {
  return by_table(table,
                  "UPDATE vemosync_local_state SET snapshot_version = NULL WHERE table_name = ?");
}

Result<Statement> select_unseen_keys(std::string_view table, std::string_view pk_column) {
  auto s = by_table(table, "");
  if (!s) return s;
  auto pk = validation::quote_column(pk_column);
  if (!pk) return fail(std::move(pk.error()));
  s->sql = "SELECT " + *pk + " FROM " + std::string(table) + " WHERE CAST(" + *pk +
           " AS TEXT) NOT IN (SELECT record_id FROM vemosync_snapshot_seen WHERE table_name = ?)";
  return s;
}

}  // namespace vemo_sync_core::sql::snapshot
