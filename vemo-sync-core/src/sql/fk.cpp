#include "vemo-sync-core/src/sql/fk.hpp"

#include <fmt/format.h>

#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql::fk {
namespace {

std::string text_or_empty(const SqlValue& v) {
  const std::string* s = v.as_text();
  return s ? *s : std::string();
}

}  // namespace

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ForeignKeyRef::is_restrict() const {
  return on_delete.empty() || equals_ascii_ignore_case(on_delete, "restrict") ||
         equals_ascii_ignore_case(on_delete, "no action");
}

Result<std::vector<ForeignKeyRef>> outgoing_foreign_keys(SyncDb& db, std::string_view table) {
  // The name is written into the pragma, so it must pass the table-name check first.
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  auto rows = db.query_all_values("PRAGMA foreign_key_list(" + std::string(table) + ")", {});
  if (!rows) return fail(std::move(rows.error()));

  std::vector<ForeignKeyRef> keys;
  keys.reserve(rows->size());
  for (const Row& row : *rows) {
    if (row.size() < 7) {
      return fail(SyncError::database(fmt::format(
          "Unexpected PRAGMA foreign_key_list row width {} for table {}", row.size(), table)));
    }
    const std::string* parent = row[2].as_text();
    if (!parent) {
      return fail(SyncError::database(fmt::format(
          "foreign_key_list parent table not TEXT for {}: {}", table, row[2].debug_string())));
    }
    const std::string* from = row[3].as_text();
    if (!from) {
      return fail(SyncError::database(fmt::format(
          "foreign_key_list from-column not TEXT for {}: {}", table, row[3].debug_string())));
    }
    ForeignKeyRef key;
    key.from_column = *from;
    key.parent_table = *parent;
    // SQLite gives NULL here for a key declared without a parent column, as in "REFERENCES
    // parent", so a non-text cell is accepted and leaves the optional empty.
    if (const std::string* to = row[4].as_text()) key.parent_column = *to;
    key.on_update = text_or_empty(row[5]);
    key.on_delete = text_or_empty(row[6]);
    keys.push_back(std::move(key));
  }
  return keys;
}

Result<std::vector<ChildReference>> direct_children_of(SyncDb& db, std::string_view parent,
                                                       const std::vector<std::string>& candidates) {
  std::vector<ChildReference> out;
  for (const auto& candidate : candidates) {
    if (candidate == parent) continue;
    auto keys = outgoing_foreign_keys(db, candidate);
    if (!keys) return fail(std::move(keys.error()));
    for (auto& key : *keys) {
      if (key.parent_table == parent) out.push_back({candidate, std::move(key)});
    }
  }
  return out;
}

}  // namespace vemo_sync_core::sql::fk
