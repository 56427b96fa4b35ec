/*
 * Builds SQL text in which names are written directly, after a check, and record values stay as ?
 * marks. SQLite fills the marks by position, so the order of marks in the text fixes the order of
 * the parameters. The builders put in the values they already hold, and the caller appends the
 * others. Statements about one table's bookkeeping rows go through by_table, while those on
 * application records put their text together from table_name, quoted_columns and join.
 */
#include "vemo-sync-core/src/sql/queries.hpp"

#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql::queries {
namespace {

// The checked table name as a string, or its refusal.
Result<std::string> table_name(std::string_view table) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  return std::string(table);
}

// The quoted columns, or the first refusal; an empty list is refused first.
Result<std::vector<std::string>> quoted_columns(const std::vector<std::string>& columns) {
  // Without a column the text would come out as "() VALUES ()" or a SET with nothing after it,
  // neither of which SQLite can parse.
  if (columns.empty()) return fail(SyncError::database("Columns cannot be empty"));
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    auto q = validation::quote_column(c);
    if (!q) return fail(std::move(q.error()));
    out.push_back(std::move(*q));
  }
  return out;
}

// The suffix follows each item and comes before the comma: items a and b with " = ?" give "a = ?,
// b = ?". The comma test looks at the text built so far, so it relies on the first item or the
// suffix not being empty.
std::string join(const std::vector<std::string>& items, std::string_view suffix) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
    out += suffix;
  }
  return out;
}

}  // namespace

// A plain UPDATE, so it changes nothing unless the triggers_on row exists; schema::init_meta_rows
// creates that row.
std::string enable_triggers() {
  return "UPDATE vemosync_meta SET value = '1' WHERE key = 'triggers_on'";
}

std::string disable_triggers() {
  return "UPDATE vemosync_meta SET value = '0' WHERE key = 'triggers_on'";
}

Result<Statement> insert_app_record(std::string_view table,
                                    const std::vector<std::string>& columns) {
  auto t = table_name(table);
  if (!t) return fail(std::move(t.error()));
  auto cols = quoted_columns(columns);
  if (!cols) return fail(std::move(cols.error()));
  // One mark per column keeps both lists the same length: three columns give "?, ?, ?". On a key
  // clash REPLACE removes the old row before inserting, so a column left out of the list ends up
  // with its default and not its former value.
  std::vector<std::string> marks(cols->size(), "?");
  return Statement{"INSERT OR REPLACE INTO " + *t + " (" + join(*cols, "") + ") VALUES (" +
                       join(marks, "") + ")",
                   {}};
}

Result<Statement> update_app_record(std::string_view table, const std::vector<std::string>& columns,
                                    std::string_view primary_key) {
  auto t = table_name(table);
  if (!t) return fail(std::move(t.error()));
  auto pk = validation::quote_column(primary_key);
  if (!pk) return fail(std::move(pk.error()));
  auto cols = quoted_columns(columns);
  if (!cols) return fail(std::move(cols.error()));
  return Statement{"UPDATE " + *t + " SET " + join(*cols, " = ?") + " WHERE " + *pk + " = ?", {}};
}

Result<Statement> delete_app_record(std::string_view table, std::string_view primary_key) {
  auto t = table_name(table);
  if (!t) return fail(std::move(t.error()));
  auto pk = validation::quote_column(primary_key);
  if (!pk) return fail(std::move(pk.error()));
  return Statement{"DELETE FROM " + *t + " WHERE " + *pk + " = ?", {}};
}

Result<Statement> select_app_record(std::string_view table, std::string_view record_id,
                                    std::string_view primary_key) {
  auto t = table_name(table);
  if (!t) return fail(std::move(t.error()));
  auto pk = validation::quote_column(primary_key);
  if (!pk) return fail(std::move(pk.error()));
  return Statement{"SELECT * FROM " + *t + " WHERE " + *pk + " = ?", {SqlValue(record_id)}};
}

Result<Statement> child_references_parent(std::string_view child_table, std::string_view column,
                                          std::string_view parent_id) {
  auto t = table_name(child_table);
  if (!t) return fail(std::move(t.error()));
  auto c = validation::quote_column(column);
  if (!c) return fail(std::move(c.error()));
  // Only existence matters, so LIMIT 1 lets SQLite stop at the first matching child.
  return Statement{"SELECT 1 FROM " + *t + " WHERE " + *c + " = ? LIMIT 1", {SqlValue(parent_id)}};
}

Result<Statement> get_pending_changes(std::string_view table, std::optional<std::uint64_t> limit,
                                      std::uint64_t offset) {
  std::string sql =
      "SELECT id, table_name, record_id, operation, device_id, updated_at, created_at, gen, "
      "payload FROM vemosync_pending WHERE table_name = ? ORDER BY created_at ASC";
  if (limit) sql += " LIMIT " + std::to_string(*limit);
  // SQLite's grammar allows OFFSET only after LIMIT, so an offset given without a limit has no
  // effect. Limit 10 with offset 20 gives " LIMIT 10 OFFSET 20".
  if (limit && offset > 0) sql += " OFFSET " + std::to_string(offset);
  return by_table(table, std::move(sql));
}

Result<Statement> select_protected_ids(std::string_view table) {
  // Both halves of a UNION ALL need the same number of columns, hence the two NULLs in the
  // conflict half. The final 2 matches the two table_name marks in the text.
  return by_table(table,
                  "SELECT record_id, operation, payload FROM vemosync_pending "
                  "WHERE table_name = ? "
                  "UNION ALL "
                  "SELECT record_id, NULL, NULL FROM vemosync_conflicts "
                  "WHERE table_name = ? AND resolved = 0",
                  2);
}

Result<Statement> count_protected(std::string_view table) {
  // Uses the same two filters as select_protected_ids, so the count equals the number of rows that
  // query returns; change them together. A record that is both queued and in an unresolved
  // conflict counts twice.
  return by_table(table,
                  "SELECT COUNT(*) FROM ("
                  "SELECT record_id FROM vemosync_pending WHERE table_name = ? "
                  "UNION ALL "
                  "SELECT record_id FROM vemosync_conflicts "
                  "WHERE table_name = ? AND resolved = 0)",
                  2);
}

Result<Statement> get_last_synced_version(std::string_view table) {
  return by_table(table,
                  "SELECT last_synced_version FROM vemosync_local_state WHERE table_name = ?");
}

Result<Statement> get_local_schema_version(std::string_view table) {
  return by_table(table, "SELECT schema_version FROM vemosync_local_state WHERE table_name = ?");
}

Result<Statement> reset_last_synced_version(std::string_view table) {
  return by_table(table,
                  "UPDATE vemosync_local_state SET last_synced_version = 0 WHERE table_name = ?");
}

Result<Statement> update_last_synced_version(std::string_view table, std::int64_t version) {
  auto s = by_table(table,
                    "UPDATE vemosync_local_state SET last_synced_version = ? WHERE table_name = ?");
  // The version's mark stands before the table name's in the text, so its value must go in front
  // of the name already bound. Appending it would swap the two. A refused name skips this and is
  // returned as it is.
  if (s) s->params.insert(s->params.begin(), SqlValue(version));
  return s;
}

Result<Statement> delete_pending_by_ids_and_gen(std::string_view table, std::size_t count) {
  auto s = by_table(table, "DELETE FROM vemosync_pending WHERE table_name = ? AND (");
  if (!s) return s;
  // Zero pairs would leave "AND ()", which is not valid SQL.
  if (count == 0) return fail(SyncError::database("Count must be greater than 0"));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s->sql += " OR ";
    // Two pairs give "(id = ? AND gen <= ?) OR (id = ? AND gen <= ?)". A row whose gen has risen
    // to 5 is not matched by a pair holding 4, so a newer change stays queued. The statement has 1
    // + 2 * count marks, and the caller must keep that within SQLite's limit on bound parameters.
    s->sql += "(id = ? AND gen <= ?)";
  }
  // The brackets around the OR terms are needed because AND binds tighter than OR: without them
  // the table filter would apply to the first pair alone.
  s->sql += ")";
  return s;
}

Result<Statement> delete_pending_by_record_ids_and_gen(std::string_view table, std::size_t count) {
  auto s = by_table(table, "DELETE FROM vemosync_pending WHERE table_name = ? AND (");
  if (!s) return s;
  if (count == 0) return fail(SyncError::database("Count must be greater than 0"));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s->sql += " OR ";
    // Unlike id, record_id is not unique in the queue, so one pair can remove several rows, such
    // as one under an older id form and one under the current form.
    s->sql += "(record_id = ? AND gen <= ?)";
  }
  s->sql += ")";
  return s;
}

}  // namespace vemo_sync_core::sql::queries
