/*
 * Looks up whether other rows still point at a record, and writes a single record by updating
 * first and inserting only when no row matched. The foreign keys are read from SQLite's own schema
 * at run time, so no configured list of tables is needed. Neither function opens a transaction, so
 * their several statements hold together only inside the caller's. Identifiers cannot be bound in
 * SQL and are quoted or left to the query builders, while record values are bound.
 */
#include "vemo-sync-core/src/engine/record_write.hpp"

#include <optional>

#include "vemo-sync-core/src/sql/fk.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core {
namespace {

// A foreign key of a child table that points at the parent: the child's column and the
// referenced parent column (none: the parent's primary key).
struct IncomingKey {
  std::string from_column;
  std::optional<std::string> to_column;
};

}  // namespace

Result<bool> is_referenced(SyncDb& store, std::string_view table, std::string_view pk_column,
                           std::string_view record_id) {
  auto tables = store.query_all_values(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {});
  if (!tables) return fail(std::move(tables.error()));
  auto pk = validation::quote_column(pk_column);
  if (!pk) return fail(std::move(pk.error()));
  auto parent = validation::quote_column(table);
  if (!parent) return fail(std::move(parent.error()));

  // The parent is itself among these tables, so references between its own rows are found too.
  for (const Row& t : *tables) {
    if (t.empty() || t[0].as_text() == nullptr) continue;
    const std::string& child = *t[0].as_text();
    // The pragma function takes the child's name as a bound value, so no name is ever
    // written into this statement.
    auto keys = store.query_all_values(
        "SELECT \"from\", \"to\" FROM pragma_foreign_key_list(?) WHERE \"table\" = ? COLLATE "
        "NOCASE",
        {SqlValue(child), SqlValue(table)});
    if (!keys) return fail(std::move(keys.error()));
    for (const Row& k : *keys) {
      if (k.size() < 2 || k[0].as_text() == nullptr) continue;
      IncomingKey key{*k[0].as_text(),
                      k[1].as_text() ? std::optional(*k[1].as_text()) : std::nullopt};
      SqlValue target;
      // A key declared without a parent column refers to the primary key, so the record id is the
      // value to look for. Otherwise the value comes from the parent row: if a child's `owner`
      // references `email`, the record's email is read and searched for in `owner`.
      if (!key.to_column || sql::fk::equals_ascii_ignore_case(*key.to_column, pk_column)) {
        target = SqlValue(record_id);
      } else {
        auto col = validation::quote_column(*key.to_column);
        if (!col) return fail(std::move(col.error()));
        auto row =
            store.query_one_values("SELECT " + *col + " FROM " + *parent + " WHERE " + *pk + " = ?",
                                   {SqlValue(record_id)});
        if (!row) return fail(std::move(row.error()));
        // A missing row or a NULL has no value to be referred to, and `=` matches nothing against
        // NULL, so this key is passed over.
        if (!*row || (*row)->empty() || (**row)[0].is_null()) continue;
        target = (**row)[0];
      }
      auto child_q = validation::quote_column(child);
      if (!child_q) return fail(std::move(child_q.error()));
      auto from = validation::quote_column(key.from_column);
      if (!from) return fail(std::move(from.error()));
      std::string sql = "SELECT 1 FROM " + *child_q + " WHERE " + *from + " = ?";
      Params params{std::move(target)};
      // Leaves the record's own row out: a row naming itself as its manager does not count,
      // another row naming it does. The record id is pushed after the target to follow the order
      // of the placeholders.
      if (sql::fk::equals_ascii_ignore_case(child, table)) {
        sql += " AND " + *pk + " <> ?";
        params.push_back(SqlValue(record_id));
      }
      auto hit = store.query_one_values(sql, params);
      if (!hit) return fail(std::move(hit.error()));
      if (*hit) return true;
    }
  }
  return false;
}

Result<void> update_or_insert(SyncDb& store, std::string_view table, std::string_view pk_column,
                              std::string_view record_id, const std::vector<std::string>& columns,
                              const std::vector<SqlValue>& values) {
  std::vector<std::string> update_columns = columns;
  Params params = values;
  // An UPDATE needs at least one assignment, so with no columns the key is set to itself. The
  // parameters are then the id twice, once for the assignment and once for the WHERE.
  if (update_columns.empty()) {
    update_columns.push_back(std::string(pk_column));
    params.push_back(SqlValue(record_id));
  }
  params.push_back(SqlValue(record_id));
  auto update = sql::queries::update_app_record(table, update_columns, pk_column);
  if (!update) return fail(std::move(update.error()));
  auto changed = store.run(update->sql, params);
  if (!changed) return fail(std::move(changed.error()));
  // SQLite counts a matched row even when its values stay the same, so 0 means that no row has
  // this key.
  if (*changed > 0) return {};

  // Starts again from `columns`, since `update_columns` may already hold the key and would then
  // name it twice.
  std::vector<std::string> insert_columns = columns;
  insert_columns.push_back(std::string(pk_column));
  Params insert_params = values;
  insert_params.push_back(SqlValue(record_id));
  auto insert = sql::queries::insert_app_record(table, insert_columns);
  if (!insert) return fail(std::move(insert.error()));
  std::string text = insert->sql;
  constexpr std::string_view kReplace = "INSERT OR REPLACE INTO";
  // REPLACE would delete any row that clashes on the key or on another unique column. As a plain
  // INSERT the statement fails on such a clash and leaves that row alone.
  if (auto pos = text.find(kReplace); pos != std::string::npos) {
    text.replace(pos, kReplace.size(), "INSERT INTO");
  }
  auto inserted = store.run(text, insert_params);
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

}  // namespace vemo_sync_core
