#include "vemo-sync-core/src/sql/payload.hpp"

#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core::sql::payload {

namespace {

// The envelope of prefix.column; `infinite` is what an infinite real becomes.
Result<std::string> envelope_sql(std::string_view prefix, std::string_view column,
                                 const std::string& infinite) {
  auto quoted = validation::quote_column(column);
  if (!quoted) return fail(std::move(quoted.error()));
  const std::string x = std::string(prefix) + "." + *quoted;
  return "(CASE typeof(" + x + ") WHEN 'null' THEN json_object('t','null')" +
         " WHEN 'integer' THEN json_object('t','i','v'," + x + ")" +
         " WHEN 'real' THEN CASE WHEN abs(" + x + ") >= 9e999 THEN " + infinite +
         " ELSE json_object('t','r','v'," + x + ") END" +
         " WHEN 'text' THEN json_object('t','t','v'," + x + ")" +
         " ELSE json_object('t','b','v',hex(" + x + ")) END)";
}

template <typename Envelope>
Result<std::string> object_sql(const std::vector<std::string>& columns, Envelope envelope_of) {
  std::string out = "json_object(";
  bool first = true;
  for (const auto& column : columns) {
    auto envelope = envelope_of(column);
    if (!envelope) return fail(std::move(envelope.error()));
    if (!first) out += ", ";
    first = false;
    out += "'" + column + "', " + *envelope;
  }
  return out + ")";
}

}  // namespace

Result<std::string> typed_envelope_sql(std::string_view prefix, std::string_view column) {
  // 9e999 reads as +Inf in SQLite; NaN is never stored (SQLite keeps it as NULL). The
  // column name passed the name check, so it cannot end the literal early.
  return envelope_sql(
      prefix, column,
      "RAISE(ABORT, '" + std::string(kInfiniteRealRefusal) + std::string(column) + "')");
}

Result<std::string> snapshot_json_sql(std::string_view prefix,
                                      const std::vector<std::string>& columns) {
  return object_sql(columns,
                    [&](const std::string& column) { return typed_envelope_sql(prefix, column); });
}

Result<std::string> row_snapshot_json_sql(std::string_view prefix,
                                          const std::vector<std::string>& columns) {
  return object_sql(columns, [&](const std::string& column) {
    return envelope_sql(prefix, column, "json_object('t','null')");
  });
}

}  // namespace vemo_sync_core::sql::payload
