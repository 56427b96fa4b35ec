// Unicode text helpers of the tag and search code: trimming white space, lower-casing with
// the full Unicode mapping (the same mapping the search words use), and the SQL function
// that gives the store the same lower-casing, so a name pre-filter in SQL agrees with the
// test in memory ("Émile" is found by "émile").
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace vemo::local_mail::unicode {

// The text without the characters of the Unicode White_Space property at either end
// (U+0085 included, U+FEFF not). Ill-formed bytes are not white space.
[[nodiscard]] std::string_view trim(std::string_view text);

// The text lower-cased as a whole with the full Unicode mapping (root locale: final sigma,
// U+0130 to "i" + U+0307). Ill-formed UTF-8 bytes become U+FFFD.
[[nodiscard]] std::string lower(std::string_view text);

// The SQL function `unicode_lower(x)`: `lower` of a text, NULL for NULL, other values as
// SQLite's own text of them lower-cased. Deterministic, so indexes and the planner may use it.
inline constexpr std::string_view kSqlLower = "unicode_lower";

// Registers `unicode_lower` on one connection; SQLite's result code. The application's
// store opener runs it on the connection it opens (a vemo_sync_sqlite::ConnectionSetup).
int register_sql_lower(sqlite3* db);

}  // namespace vemo::local_mail::unicode
