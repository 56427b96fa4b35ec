#include "src/vemo/sync_tables.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace vemo {
namespace {

using vemo_sync_core::Result;
using vemo_sync_core::SyncDb;
using vemo_sync_core::SyncError;
using vemo_sync_core::TableConfig;

// Every catalogue name is a plain identifier; it is still written in double quotes so
// that its letter case (attachment_mimeType) is kept exactly.
std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

std::string create_table_sql(const SyncedTable& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(table.name) + " (";
  bool first = true;
  for (std::string_view column : table.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += quoted(column);
    if (column == table.key) sql += " TEXT PRIMARY KEY NOT NULL";
  }
  sql += ")";
  return sql;
}

struct IndexDef {
  std::string_view name;  // empty: "{table}_{column}" of the single column
  std::string_view table;
  std::initializer_list<std::string_view> columns;
};

// The single-column indexes first, then the composite ones, in creation order.
const IndexDef kIndexes[] = {
    {{}, "thread", {"thread_updated"}},
    {{}, "contact", {"contact_profile_id"}},
    {{}, "message", {"message_thread_id"}},
    {{}, "message_participant", {"message_participant_message_id"}},
    {{}, "message_participant", {"message_participant_entity_id"}},
    {{}, "message_attachment", {"message_attachment_message_id"}},
    {{}, "message_attachment", {"message_attachment_attachment_id"}},
    {{}, "thread_tag", {"thread_tag_thread_id"}},
    {"message_listed", "message", {"message_thread_id", "message_deleted", "message_status"}},
    {"message_stats",
     "message",
     {"message_status", "message_deleted", "message_thread_id", "message_id", "message_sent"}},
    {"participant_sender",
     "message_participant",
     {"message_participant_entity_id", "message_participant_role",
      "message_participant_entity_type", "message_participant_message_id"}},
    {"thread_tag_tag",
     "thread_tag",
     {"thread_tag_tag_id", "thread_tag_removed", "thread_tag_thread_id"}},
};
constexpr std::size_t kStatsIndex = 9;

std::string create_index_sql(const IndexDef& index) {
  std::string sql = "CREATE INDEX IF NOT EXISTS ";
  if (index.name.empty()) {
    sql += quoted(std::string(index.table) + "_" + std::string(*index.columns.begin()));
  } else {
    sql += index.name;
  }
  sql += " ON " + quoted(index.table) + " (";
  bool first = true;
  for (std::string_view column : index.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += quoted(column);
  }
  sql += ")";
  return sql;
}

// Drops the queued changes of a deleted thread's tag links and the links themselves. It
// fires whatever deletes the thread (a local writer, the engine applying the hub's rows,
// the owner reset), whether or not change capture is on.
constexpr std::string_view kCascadeTriggerSql =
    "CREATE TRIGGER IF NOT EXISTS thread_tag_with_thread\n"
    "AFTER DELETE ON \"thread\"\n"
    "FOR EACH ROW\n"
    "WHEN EXISTS (SELECT 1 FROM thread_tag WHERE thread_tag_thread_id = OLD.thread_id)\n"
    "BEGIN\n"
    "  DELETE FROM vemosync_pending WHERE table_name = 'thread_tag' AND record_id IN "
    "(SELECT thread_tag_id FROM thread_tag WHERE thread_tag_thread_id = OLD.thread_id);\n"
    "  DELETE FROM thread_tag WHERE thread_tag_thread_id = OLD.thread_id;\n"
    "  DELETE FROM vemosync_pending WHERE table_name = 'thread_tag' AND operation = 'delete';\n"
    "END";

bool is_duplicate_column(const SyncError& error) {
  return error.kind() == SyncError::Kind::Database &&
         error.text().find("duplicate column name") != std::string::npos;
}

// Creates the table or adds the columns it lacks. The look at the present columns and the
// additions happen in one transaction, so a second caller on the same store sees either
// none or all of them; a caller on another connection that added a column between our
// look and our addition has done our work ("duplicate column name").
Result<void> create_or_widen(SyncDb& db, const SyncedTable& table) {
  const std::string create = create_table_sql(table);
  return db.with_transaction([&](SyncDb& tx) -> Result<void> {
    if (auto created = tx.execute(create); !created) return created;
    auto present = tx.table_columns(table.name);
    if (!present) return std::unexpected(std::move(present.error()));
    for (std::string_view column : table.columns) {
      if (std::find(present->begin(), present->end(), column) != present->end()) continue;
      auto added =
          tx.execute("ALTER TABLE " + quoted(table.name) + " ADD COLUMN " + quoted(column));
      if (!added && !is_duplicate_column(added.error())) return added;
    }
    return {};
  });
}

AppResult<void> as_app(Result<void> result) {
  if (!result) return app_fail(AppError::from_sync(result.error()));
  return {};
}

}  // namespace

AppResult<void> create_sync_tables(SyncDb& db) {
  for (const SyncedTable& table : SYNCED_TABLES) {
    if (auto done = create_or_widen(db, table); !done) return as_app(std::move(done));
  }
  for (const IndexDef& index : kIndexes) {
    if (auto done = db.execute(create_index_sql(index)); !done) return as_app(std::move(done));
  }
  auto queue = db.query_one_values(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vemosync_pending'", {});
  if (!queue) return app_fail(AppError::from_sync(queue.error()));
  if (!queue->has_value()) return {};
  return as_app(db.execute(kCascadeTriggerSql));
}

AppResult<void> ensure_stats_index(SyncDb& db) {
  return as_app(db.execute(create_index_sql(kIndexes[kStatsIndex])));
}

std::vector<TableConfig> synced_table_configs() {
  std::vector<TableConfig> configs;
  configs.reserve(SYNCED_TABLES.size());
  for (const SyncedTable& table : SYNCED_TABLES) {
    const bool versioned = table.name == "thread" || table.name == "message";
    configs.push_back(TableConfig::make(std::string(table.name))
                          .with_primary_key(std::string(table.key))
                          .with_depends_on({table.parents.begin(), table.parents.end()})
                          .with_schema_version(versioned ? 2 : 1)
                          .with_accept_hub_on_conflict(true));
  }
  return configs;
}

}  // namespace vemo
