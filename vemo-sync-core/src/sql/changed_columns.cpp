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

  const std::string t(table);
  return "CREATE TRIGGER vemosync_" + t + "_update AFTER UPDATE ON " + t + "\nWHEN " +
         std::string(triggers::kCaptureOnCondition) + " AND (" + condition + ")\nBEGIN\n" +
         triggers::pending_insert_sql(table, "NEW", *pk, "update",
                                      "json_patch('{}', json_object(" + pairs + "))") +
         "  ON CONFLICT(id) DO UPDATE SET\n"
         "    operation = CASE WHEN operation = 'insert' THEN 'insert' ELSE 'update' END,\n"
         "    updated_at = unixepoch(), gen = gen + 1,\n"
         "    payload = json_patch(COALESCE(payload, '{}'), excluded.payload);\nEND";
}

}  // namespace vemo_sync_core::sql::changed_columns
