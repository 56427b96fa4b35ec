#include "vemo-sync-core/src/sql/snapshot.hpp"

#include "vemo-sync-core/src/logging.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"
#include "vemo-sync-core/src/validation.hpp"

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
  auto added = schema::add_column_if_missing(
      db, "vemosync_local_state", "snapshot_version",
      "ALTER TABLE vemosync_local_state ADD COLUMN snapshot_version INTEGER");
  if (!added) return fail(std::move(added.error()));
  if (*added) logging::info(kLogTarget, "Added 'snapshot_version' column to vemosync_local_state");
  return {};
}

Result<std::vector<Statement>> start_snapshot(std::string_view table) {
  if (auto ok = validation::check_table_name(table); !ok) return fail(std::move(ok.error()));
  return std::vector<Statement>{
      {"UPDATE vemosync_local_state SET last_synced_version = 0, snapshot_version = 0 "
       "WHERE table_name = ?",
       {SqlValue(table)}},
      {"DELETE FROM vemosync_snapshot_seen WHERE table_name = ?", {SqlValue(table)}},
  };
}

Result<std::vector<Statement>> finish_snapshot(std::string_view table) {
  if (auto ok = validation::check_table_name(table); !ok) return fail(std::move(ok.error()));
  return std::vector<Statement>{
      {"DELETE FROM vemosync_snapshot_seen WHERE table_name = ?", {SqlValue(table)}},
      {"UPDATE vemosync_local_state SET snapshot_version = NULL WHERE table_name = ?",
       {SqlValue(table)}},
  };
}

Result<Statement> get_snapshot_version(std::string_view table) {
  if (auto ok = validation::check_table_name(table); !ok) return fail(std::move(ok.error()));
  return Statement{"SELECT snapshot_version FROM vemosync_local_state WHERE table_name = ?",
                   {SqlValue(table)}};
}

Result<Statement> set_snapshot_version(std::string_view table, std::int64_t version) {
  if (auto ok = validation::check_table_name(table); !ok) return fail(std::move(ok.error()));
  return Statement{"UPDATE vemosync_local_state SET snapshot_version = ? WHERE table_name = ?",
                   {SqlValue(version), SqlValue(table)}};
}

Result<Statement> clear_snapshot_version(std::string_view table) {
  if (auto ok = validation::check_table_name(table); !ok) return fail(std::move(ok.error()));
  return Statement{"UPDATE vemosync_local_state SET snapshot_version = NULL WHERE table_name = ?",
                   {SqlValue(table)}};
}

Result<Statement> select_unseen_keys(std::string_view table, std::string_view pk_column) {
  if (auto ok = validation::check_table_name(table); !ok) return fail(std::move(ok.error()));
  auto pk = validation::quote_column(pk_column);
  if (!pk) return fail(std::move(pk.error()));
  return Statement{"SELECT " + *pk + " FROM " + std::string(table) + " WHERE CAST(" + *pk +
                       " AS TEXT) NOT IN (SELECT record_id FROM vemosync_snapshot_seen "
                       "WHERE table_name = ?)",
                   {SqlValue(table)}};
}

}  // namespace vemo_sync_core::sql::snapshot
