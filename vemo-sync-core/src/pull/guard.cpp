/*
 * Builds the set of locally protected records of a table, answers lookups in it, and turns a skip
 * log into one line of text. protected_keys puts each queried row in one of two stores: by column
 * when it is an update whose payload decodes, whole otherwise.
 */
#include "vemo-sync-core/src/pull/guard.hpp"

#include "vemo-sync-core/src/queue/pending.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace vemo_sync_core::pull {

const ProtectedSet::Columns* ProtectedSet::pending_columns(std::string_view record_id) const {
  const std::string id(record_id);
  // Whole protection wins over pending columns whatever the order of the rows: a record present in
  // both stores gives null here while contains stays true, so apply_record skips it.
  if (whole_.contains(id)) return nullptr;
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : &it->second;
}

bool ProtectedSet::contains(std::string_view record_id) const {
  const std::string id(record_id);
  return whole_.contains(id) || pending_.contains(id);
}

std::string SkipLog::summary() const {
  std::string out;
  for (const auto& e : entries()) {
    if (!out.empty()) out += ", ";
    out += e.key;
    out += " (";
    out += e.reason;
    out += ')';
  }
  return out;
}

Result<ProtectedSet> protected_keys(SyncDb& store, std::string_view table) {
  auto query = sql::queries::select_protected_ids(table);
  if (!query) return fail(std::move(query.error()));
  auto rows = store.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  ProtectedSet set;
  for (const Row& row : *rows) {
    // Without a text id there is nothing to match a pulled record against.
    if (row.empty() || row[0].as_text() == nullptr) continue;
    const std::string& id = *row[0].as_text();
    // A row of one or two columns yields neither operation nor payload and ends up protected
    // whole.
    const std::string* op = row.size() > 2 ? row[1].as_text() : nullptr;
    const std::string* payload = row.size() > 2 ? row[2].as_text() : nullptr;
    if (op != nullptr && *op == "update" && payload != nullptr) {
      if (auto decoded = pending::decode_payload_snapshot(*payload)) {
        ProtectedSet::Columns columns;
        for (const auto& [name, value] : *decoded) columns.insert(name);
        set.set_pending_columns(id, std::move(columns));
        continue;
      }
      // An unreadable payload hides which columns changed: protect the record whole.
    }
    set.protect_whole(id);
  }
  return set;
}

}  // namespace vemo_sync_core::pull
