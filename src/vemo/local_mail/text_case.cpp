/*
 * Text is decoded one code point at a time through ICU, so a byte offset lands only on a character
 * boundary or past an ill-formed byte. Trimming and splitting share that decoder and return views
 * into the caller's buffer, which must outlive them; lower-casing builds a new string.
 */
#include "src/vemo/local_mail/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vemo::local_mail::text_case {
namespace {

bool ascii_only(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The code point at `i` and where the next begins; an ill-formed byte reads as a negative
// value (never white space).
UChar32 next(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
          c);
  return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string lower(std::string_view text) {
  // Pure ASCII needs no ICU conversion: its lower case is a byte-wise shift.
  if (ascii_only(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view text) {
  std::int32_t begin = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (begin < size) {
    std::int32_t at = begin;
    if (!is_space(next(text, at))) break;
    begin = at;
  }
  std::int32_t end = begin;
  // The end moves only past a non-space, so inner spaces survive: " a b " gives begin 1, end 4 and
  // "a b". All-space text leaves both at size, an empty view.
  for (std::int32_t i = begin; i < size;) {
    if (!is_space(next(text, i))) end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  const auto size = static_cast<std::int32_t>(text.size());
  // A start of -1 means no piece is open.
  std::int32_t start = -1;
  for (std::int32_t i = 0; i < size;) {
    const std::int32_t at = i;
    if (is_space(next(text, i))) {
      if (start >= 0) out.push_back(text.substr(start, at - start));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(text.substr(start));
  return out;
}

}  // namespace vemo::local_mail::text_case
