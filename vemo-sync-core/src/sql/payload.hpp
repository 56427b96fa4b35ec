// SQL expressions that turn a captured row into its JSON payload. Each column value is
// wrapped in a typed envelope that keeps SQLite's storage class, so the receiver can
// tell the integer 1 from the text "1" and a blob from its hexadecimal text:
//   {"t":"null"}  {"t":"i","v":1}  {"t":"r","v":1.5}  {"t":"t","v":"x"}  {"t":"b","v":"0A1B"}
// The expressions are meant for the bodies of the capture triggers (prefix NEW or OLD).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"

namespace vemo_sync_core::sql::payload {

// JSON has no form for an infinite number (SQLite would write the invalid token Inf
// and every later reader of the payload would fail). The envelope therefore aborts
// the capturing statement, and with it the application's own write, with this text
// followed by the column name; nothing is queued.
inline constexpr std::string_view kInfiniteRealRefusal =
    "Infinite REAL values cannot be synced; column: ";

// The envelope of prefix.column. InvalidColumnName when the column fails the name check.
[[nodiscard]] Result<std::string> typed_envelope_sql(std::string_view prefix,
                                                     std::string_view column);

// json_object('col', <envelope>, ...) over the columns in order; "json_object()" for none.
[[nodiscard]] Result<std::string> snapshot_json_sql(std::string_view prefix,
                                                    const std::vector<std::string>& columns);

// The same payload read from a table's rows outside a trigger (prefix: the table's name),
// where the statement cannot be aborted from within: an infinite real, which no payload
// can hold, is written as a null envelope, as the push writes it from a row.
[[nodiscard]] Result<std::string> row_snapshot_json_sql(std::string_view prefix,
                                                        const std::vector<std::string>& columns);

}  // namespace vemo_sync_core::sql::payload
