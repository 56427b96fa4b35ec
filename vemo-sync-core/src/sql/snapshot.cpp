#include "vemo-sync-core/src/sql/snapshot.hpp"

#include "vemo-sync-core/src/logging.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"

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

}  // namespace vemo_sync_core::sql::snapshot
