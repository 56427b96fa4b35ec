/*
 * Trims and lower-cases UTF-8 text, for C++ callers and for SQL statements alike. Trimming returns
 * a view into the caller's bytes, so the result lives no longer than they do. Lower-casing handles
 * plain ASCII byte by byte and otherwise goes through UTF-16 for ICU and back. The SQL callback
 * runs the same routine, so both sides fold a name alike, but a connection knows the function only
 * after it has been registered there.
 */
#include "src/vemo/local_mail/unicode_text.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <climits>

#include "src/vemo/search_index/words.hpp"

namespace vemo::local_mail::unicode {
namespace sw = vemo::search_index::words;

std::string_view trim(std::string_view text) {
  // The size stands for "nothing kept yet", as no character starts there. For " a b " begin
  // becomes 1 and end finishes at 4, which gives "a b"; inner spaces stay.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = sw::decode(text, i);
    if (!d.ok || !sw::is_white_space(d.c)) {
      if (begin == text.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string lower(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    // Beyond ICU's lengths: character by character (no special casings).
    for (std::size_t i = 0; i < text.size();) {
      const auto d = sw::decode(text, i);
      sw::append_utf8(
          out, d.ok ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.c))) : U'\uFFFD');
      i += d.length;
    }
    return out;
  }
  // UTF-8 never turns into more UTF-16 units than it has bytes, so this always fits, with one unit
  // for the terminator.
  std::u16string wide(text.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::u16string lowered(static_cast<std::size_t>(wide_length) + 8, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                           wide_length, "", &status);
  // Lower-casing can lengthen the text; n then holds the full length needed. The status must be
  // reset, because ICU does nothing when handed a failed one.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(n) + 1, u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_length,
                     "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U16_NEXT(lowered.data(), i, n, c);
    sw::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

namespace {

void sql_lower(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text call comes before the byte count: it may convert the value to UTF-8, and the count
  // must be of that form.
  const auto* bytes = sqlite3_value_text(argv[0]);
  const int length = sqlite3_value_bytes(argv[0]);
  if (bytes == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string out = lower(
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, as `out` is gone on return.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

int register_sql_lower(sqlite3* db) {
  return sqlite3_create_function_v2(db, kSqlLower.data(), 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    sql_lower, nullptr, nullptr, nullptr);
}

}  // namespace vemo::local_mail::unicode
