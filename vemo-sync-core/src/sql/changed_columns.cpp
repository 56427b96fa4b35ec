#include "vemo-sync-core/src/sql/changed_columns.hpp"

#include <algorithm>

#include "vemo-sync-core/src/sql/payload.hpp"
#include "vemo-sync-core/src/sql/triggers.hpp"
#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql::changed_columns {

Result<std::string> update_trigger(std::string_view table,
                                   const std::optional<std::vector<std::string>>& configured,
                                   std::string_view primary_key,
                                   const std::vector<std::string>& captured) {
  if (auto r = validation::check_table_name(table); !r) return fail(std::move(r.error()));
  auto pk = validation::quote_column(primary_key);
  if (!pk) return fail(std::move(pk.error()));
  if (configured) {
    for (const auto& column : *configured) {
      if (auto q = validation::quote_column(column); !q) return fail(std::move(q.error()));
    }
  }
  auto pk_envelope = payload::typed_envelope_sql("NEW", primary_key);
  if (!pk_envelope) return fail(std::move(pk_envelope.error()));

  std::string pairs = "'" + std::string(primary_key) + "', " + *pk_envelope;
  std::string condition;
  const bool narrowed = configured && !configured->empty();
  for (const auto& column : captured) {
    if (column == primary_key) continue;
    if (narrowed && std::ranges::find(*configured, column) == configured->end()) continue;
    auto q = validation::quote_column(column);
    if (!q) return fail(std::move(q.error()));
    auto envelope = payload::typed_envelope_sql("NEW", column);
    if (!envelope) return fail(std::move(envelope.error()));
    const std::string changed = "OLD." + *q + " IS NOT NEW." + *q;
    if (!condition.empty()) condition += " OR ";
    condition += changed;
    pairs += ", '" + column + "', CASE WHEN " + changed + " THEN " + *envelope + " END";
  }
  if (condition.empty()) condition = "0";
  auto whole = payload::snapshot_json_sql("NEW", captured);
  if (!whole) return fail(std::move(whole.error()));

  // The queued payload takes the changed columns only while it is an update in the form
  // this trigger writes; anything else (an insert, a payload that is damaged, not an
  // object, holds plain values or unknown kinds, names no column, or an operation that is
  // not known) is replaced by the whole row, so the record goes up whole and the trigger
  // never fails on what it finds queued. Every test below is guarded, as the JSON
  // functions refuse malformed text.
  std::string known;
  std::string data_columns;
  for (const auto& column : captured) {
    known += (known.empty() ? "'" : ", '") + column + "'";
    if (column == primary_key) continue;
    data_columns += (data_columns.empty() ? "'" : ", '") + column + "'";
  }
  if (data_columns.empty()) data_columns = "NULL";
  // One pass grades the queued members: 2 or more for one that is not a column, not an
  // envelope of a known kind, or holds a value not of its kind (the elements of an array
  // and a lone scalar never pass), 1 for a sound column besides the key, 0 for the key.
  // The payload merges when the worst grade is 1.
  const std::string member_grade =
      "CASE WHEN key NOT IN (" + known +
      ") OR type IS NOT 'object' THEN 2 ELSE CASE value ->> 't'"
      " WHEN 'null' THEN 0"
      " WHEN 'i' THEN json_type(value, '$.v') IS NOT 'integer'"
      " WHEN 'r' THEN json_type(value, '$.v') NOT IN ('integer', 'real')"
      " WHEN 't' THEN json_type(value, '$.v') IS NOT 'text'"
      " WHEN 'b' THEN json_type(value, '$.v') IS NOT 'text' OR length(value ->> 'v') % 2 = 1"
      " OR value ->> 'v' GLOB '*[^0-9A-Fa-f]*'"
      " ELSE 1 END * 2 + (key IN (" +
      data_columns + ")) END";
  const std::string mergeable =
      "CASE WHEN operation IS NOT 'update' OR NOT json_valid(payload) THEN 0"
      " ELSE (SELECT max(" +
      member_grade + ") FROM json_each(payload)) = 1 END";

  const std::string t(table);
  return "CREATE TRIGGER vemosync_" + t + "_update AFTER UPDATE ON " + t + "\nWHEN " +
         std::string(triggers::kCaptureOnCondition) + " AND (" + condition + ")\nBEGIN\n" +
         triggers::pending_insert_sql(table, "NEW", *pk, "update",
                                      "json_patch('{}', json_object(" + pairs + "))") +
         "  ON CONFLICT(id) DO UPDATE SET\n"
         "    operation = CASE WHEN operation = 'insert' THEN 'insert' ELSE 'update' END,\n"
         "    updated_at = unixepoch(), gen = gen + 1,\n"
         "    payload = CASE WHEN " +
         mergeable + "\n      THEN json_patch(payload, excluded.payload)\n      ELSE " + *whole +
         " END;\nEND";
}

}  // namespace vemo_sync_core::sql::changed_columns
