/*
 * Writes the trigger text that files local changes in vemosync_pending, and finds or drops those
 * triggers by name. create_satellite_triggers_with_columns checks the names, renders the NEW and
 * OLD payloads and assembles the three statements, mostly through plain_trigger and
 * pending_insert_sql. Creating, dropping and looking up agree only through the name pattern, and
 * the queue keeps one row per record only through the shared id, so a change to either must be
 * made everywhere it is spelled out.
 */
#include "vemo-sync-core/src/sql/triggers.hpp"

#include "vemo-sync-core/src/sql/changed_columns.hpp"
#include "vemo-sync-core/src/sql/payload.hpp"
#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql::triggers {

// Must give the same id as the SQL expression in pending_insert_sql: table notes and record 42
// give "pending_notes:42" in both.
std::string pending_id(std::string_view table, std::string_view record_id) {
  std::string id = "pending_";
  id += table;
  id += kPendingIdSeparator;
  id += record_id;
  return id;
}

std::string pending_insert_sql(std::string_view table, std::string_view row,
                               std::string_view quoted_pk, std::string_view operation,
                               std::string_view payload) {
  // The text has no closing semicolon, so the caller can add its ON CONFLICT clause and must end
  // the statement. Table and operation are pasted in as they come, so the table name has to be
  // checked beforehand.
  const std::string t(table);
  const std::string key = std::string(row) + "." + std::string(quoted_pk);
  return "  INSERT INTO vemosync_pending (id, table_name, record_id, operation, device_id, "
         "updated_at, created_at, gen, payload)\n"
         "  VALUES ('pending_" +
         t + std::string(kPendingIdSeparator) + "' || " + key + ", '" + t + "', " + key + ", '" +
         std::string(operation) +
         "',\n"
         "          (SELECT value FROM vemosync_meta WHERE key = 'device_id'),\n"
         "          unixepoch(), unixepoch(), 0, " +
         std::string(payload) + ")\n";
}

namespace {

// A plain capture trigger: the payload replaces whatever was queued.
std::string plain_trigger(std::string_view table, std::string_view event, std::string_view of,
                          std::string_view row, std::string_view quoted_pk,
                          std::string_view operation, std::string_view payload) {
  const std::string t(table);
  const std::string op(operation);
  // The operation names both the trigger and the queued change, so "insert" on notes gives
  // vemosync_notes_insert. On a conflict the latest operation wins: an insert followed by a delete
  // leaves one row with 'delete' and gen raised from 0 to 1, while created_at and device_id keep
  // their first values. If the triggers_on row is absent, the condition is NULL and nothing is
  // filed.
  return "CREATE TRIGGER vemosync_" + t + "_" + op + " AFTER " + std::string(event) +
         std::string(of) + " ON " + t + "\nWHEN " + std::string(kCaptureOnCondition) + "\nBEGIN\n" +
         pending_insert_sql(table, row, quoted_pk, operation, payload) +
         "  ON CONFLICT(id) DO UPDATE SET operation='" + op +
         "', updated_at=unixepoch(), gen=gen+1, payload=excluded.payload;\nEND";
}

}  // namespace

Result<SatelliteTriggers> create_satellite_triggers_with_columns(
    std::string_view table, const std::optional<std::vector<std::string>>& configured,
    std::string_view primary_key, const std::vector<std::string>& captured) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  auto pk = validation::quote_column(primary_key);
  if (!pk) return fail(std::move(pk.error()));
  std::string of;
  if (configured) {
    for (const auto& column : *configured) {
      auto q = validation::quote_column(column);
      if (!q) return fail(std::move(q.error()));
      // Columns a and b give " OF " before the first and ", " before the second. An empty list
      // adds no OF clause, so the trigger fires on any column, just as without a list.
      of += (of.empty() ? " OF " : ", ") + *q;
    }
  }
  auto new_payload = payload::snapshot_json_sql("NEW", captured);
  if (!new_payload) return fail(std::move(new_payload.error()));
  auto old_payload = payload::snapshot_json_sql("OLD", captured);
  if (!old_payload) return fail(std::move(old_payload.error()));

  SatelliteTriggers out;
  out.insert_trigger = plain_trigger(table, "INSERT", "", "NEW", *pk, "insert", *new_payload);
  // Merging changed columns needs at least two captured ones; with a single one the whole payload
  // is replaced. The configured names have been checked by the loop above in either case.
  if (captured.size() >= 2) {
    auto update = changed_columns::update_trigger(table, configured, primary_key, captured);
    if (!update) return fail(std::move(update.error()));
    out.update_trigger = std::move(*update);
  } else {
    out.update_trigger = plain_trigger(table, "UPDATE", of, "NEW", *pk, "update", *new_payload);
  }
  // A delete trigger has no NEW row, so key and payload come from OLD, the values the row had
  // last.
  out.delete_trigger = plain_trigger(table, "DELETE", "", "OLD", *pk, "delete", *old_payload);
  return out;
}

Result<SatelliteTriggers> create_satellite_triggers(
    std::string_view table, const std::optional<std::vector<std::string>>& configured,
    std::string_view primary_key) {
  // A single captured column means the update trigger is the plain one, and its payload holds just
  // the key.
  return create_satellite_triggers_with_columns(table, configured, primary_key,
                                                {std::string(primary_key)});
}

Result<std::array<std::string, 3>> drop_satellite_triggers(std::string_view table) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  const std::string head = "DROP TRIGGER IF EXISTS vemosync_" + std::string(table);
  return std::array<std::string, 3>{head + "_insert", head + "_update", head + "_delete"};
}

Result<Statement> capture_trigger_query(std::string_view table) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  return Statement{"SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                   {SqlValue("vemosync_" + std::string(table) + "_update")}};
}

Result<bool> has_capture_trigger(SyncDb& db, std::string_view table) {
  auto query = capture_trigger_query(table);
  if (!query) return fail(std::move(query.error()));
  auto row = db.query_one_values(query->sql, query->params);
  if (!row) return fail(std::move(row.error()));
  // No row means false, while a failed query is returned as an error and must not be read as "not
  // tracked".
  return row->has_value();
}

}  // namespace vemo_sync_core::sql::triggers
