/*
 * Builds the SQL for snapshot pulls, for offering local rows to the hub again and for the kept
 * last-writer-wins times. Apart from migrate_snapshot_state, which changes the schema itself,
 * these functions only return text and bound values for the caller to run. A snapshot opens with
 * start_snapshot, is pinned by set_snapshot_version and closes with finish_snapshot.
 * select_unseen_keys belongs before the close, because with the seen ids cleared every row would
 * look undelivered. Identifiers cannot be bound in SQLite, so names are checked or quoted before
 * they are pasted into the text.
 */
#include "vemo-sync-core/src/sql/snapshot.hpp"

#include <algorithm>

#include "vemo-sync-core/src/base/validation.hpp"
#include "vemo-sync-core/src/sql/payload.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"
#include "vemo-sync-core/src/sql/triggers.hpp"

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
  // Both versions become 0, which differs from the NULL that clear_snapshot_version leaves once no
  // snapshot is open. An UPDATE creates nothing, so a table without a state row stays without one.
  auto reset = by_table(table,
                        "UPDATE vemosync_local_state SET last_synced_version = 0, "
                        "snapshot_version = 0 WHERE table_name = ?");
  if (!reset) return fail(std::move(reset.error()));
  return std::vector<Statement>{std::move(*reset), clear_seen_ids(table)};
}

Result<std::vector<Statement>> finish_snapshot(std::string_view table) {
  // Built first although it runs second: this call checks the table name, which clear_seen_ids
  // takes on trust.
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
  // by_table has bound only the table name, but the version's placeholder comes first in the text,
  // so the values must end up as version, table.
  if (s) s->params.insert(s->params.begin(), SqlValue(version));
  return s;
}

Result<Statement> clear_snapshot_version(std::string_view table) {
  return by_table(table,
                  "UPDATE vemosync_local_state SET snapshot_version = NULL WHERE table_name = ?");
}

Result<Statement> select_unseen_keys(std::string_view table, std::string_view pk_column) {
  // The empty text is a placeholder: this call checks the name and binds it for the subquery, and
  // the real text follows once the key is quoted.
  auto s = by_table(table, "");
  if (!s) return s;
  auto pk = validation::quote_column(pk_column);
  if (!pk) return fail(std::move(pk.error()));
  // Seen ids are stored as text, so the cast lets an integer key 7 match the seen id '7'. NOT IN
  // also relies on record_id being NOT NULL, since one NULL in the list would keep every unseen
  // row out of the result.
  s->sql = "SELECT " + *pk + " FROM " + std::string(table) + " WHERE CAST(" + *pk +
           " AS TEXT) NOT IN (SELECT record_id FROM vemosync_snapshot_seen WHERE table_name = ?)";
  return s;
}

Result<Statement> reoffer_rows(std::string_view table, std::string_view pk_column,
                               const std::vector<std::string>& columns, std::int64_t fallback_time,
                               std::int64_t clock_offset) {
  auto s = by_table(table, "");
  if (!s) return s;
  auto pk = validation::quote_column(pk_column);
  if (!pk) return fail(std::move(pk.error()));
  auto values = payload::row_snapshot_json_sql(table, columns);
  if (!values) return fail(std::move(values.error()));
  const std::string t(table);
  const std::string key = t + "." + *pk;
  // Whole seconds: a millisecond count (above the bound the time repair uses) or text is
  // no last-writer-wins time. The row's time is the hub's, so the offset takes it into
  // the queue's local clock.
  std::string time = "?1";
  if (std::ranges::find(columns, "updated_at") != columns.end()) {
    const std::string at = t + ".updated_at";
    // With an offset of -5, a row time of 1700000000 is queued as 1699999995, while 1700000000000
    // is over the bound and takes the fallback time.
    time = "CASE WHEN typeof(" + at + ") = 'integer' AND " + at +
           " BETWEEN 0 AND 100000000000 THEN " + at + " + ?2 ELSE ?1 END";
  }
  // The id has the same shape as triggers::pending_id, so row 42 of notes meets its queued change
  // at 'pending_notes:42' instead of adding a second one. "WHERE true" is needed by SQLite's
  // parser, which could otherwise read ON CONFLICT as a join condition of the SELECT. In the
  // update part, bare column names are the queued row's values and "excluded" holds the new ones.
  s->sql =
      "INSERT INTO vemosync_pending (id, table_name, record_id, operation, device_id, "
      "updated_at, created_at, gen, payload)\n"
      "SELECT 'pending_" +
      t + std::string(triggers::kPendingIdSeparator) + "' || " + key + ", '" + t + "', " + key +
      ", 'update', (SELECT value FROM vemosync_meta WHERE key = 'device_id'), " + time +
      ", unixepoch(), 0, " + *values + "\nFROM " + t +
      " WHERE true\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "  operation = CASE WHEN operation = 'insert' THEN 'insert' ELSE 'update' END,\n"
      "  updated_at = max(updated_at, excluded.updated_at), gen = gen + 1,\n"
      "  payload = excluded.payload\n"
      "WHERE operation IS NOT 'delete'";
  s->params = {SqlValue(fallback_time)};
  // The offset is bound only when the text mentions ?2, because a value without a placeholder
  // cannot be bound.
  if (time != "?1") s->params.emplace_back(clock_offset);
  return s;
}

namespace {

// The prefix keeps these keys apart from the other rows of vemosync_meta, such as device_id and
// triggers_on. forget_lww_seen spells it out again, so both must change together.
std::string lww_seen_key(std::string_view table) { return "lww_seen:" + std::string(table); }

}  // namespace

Result<Statement> get_lww_seen(std::string_view table) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  return Statement{"SELECT value FROM vemosync_meta WHERE key = ?",
                   {SqlValue(lww_seen_key(table))}};
}

Result<Statement> note_lww_seen(std::string_view table, std::int64_t lww) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  // The times are stored as text, hence the casts: compared as text, '9' would beat '10'. An equal
  // or earlier time leaves the row as it is.
  return Statement{
      "INSERT INTO vemosync_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
      "value = excluded.value WHERE CAST(value AS INTEGER) < CAST(excluded.value AS INTEGER)",
      {SqlValue(lww_seen_key(table)), SqlValue(std::to_string(lww))}};
}

// GLOB takes the underscore literally, whereas LIKE would let it match any character.
std::string forget_lww_seen() { return "DELETE FROM vemosync_meta WHERE key GLOB 'lww_seen:*'"; }

}  // namespace vemo_sync_core::sql::snapshot
