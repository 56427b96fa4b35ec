#include "vemo-sync-core/src/sql/payload.hpp"

#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql::payload {

Result<std::string> typed_envelope_sql(std::string_view prefix, std::string_view column) {
  auto quoted = validation::quote_column(column);
  if (!quoted) return fail(std::move(quoted.error()));
  const std::string x = std::string(prefix) + "." + *quoted;
  // 9e999 reads as +Inf in SQLite; NaN is never stored (SQLite keeps it as NULL). The
  // column name passed the name check, so it cannot end the literal early.
  return "(CASE typeof(" + x + ") WHEN 'null' THEN json_object('t','null')" +
         " WHEN 'integer' THEN json_object('t','i','v'," + x + ")" +
         " WHEN 'real' THEN CASE WHEN abs(" + x + ") >= 9e999 THEN RAISE(ABORT, '" +
         std::string(kInfiniteRealRefusal) + std::string(column) +
         "') ELSE json_object('t','r','v'," + x + ") END" +
         " WHEN 'text' THEN json_object('t','t','v'," + x + ")" +
         " ELSE json_object('t','b','v',hex(" + x + ")) END)";
}

Result<std::string> snapshot_json_sql(std::string_view prefix,
                                      const std::vector<std::string>& columns) {
  std::string out = "json_object(";
  bool first = true;
  for (const auto& column : columns) {
    auto envelope = typed_envelope_sql(prefix, column);
    if (!envelope) return fail(std::move(envelope.error()));
    if (!first) out += ", ";
    first = false;
    out += "'" + column + "', " + *envelope;
  }
  return out + ")";
}

}  // namespace vemo_sync_core::sql::payload
