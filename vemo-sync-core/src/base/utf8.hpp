// The one rule for well-formed UTF-8 shared by every reader of text: no overlong forms,
// no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo_sync_core::utf8 {

// The length of the well-formed sequence that starts at s[i] (1 for ASCII), or 0 when
// the bytes there do not form one; `i` must be inside `s`. When `prefix` is given it
// receives the length of the longest start of a well-formed sequence found at s[i] (at
// least 1): the bytes one replacement character stands for when the sequence is bad.
// Inline: the frame reader calls it for every non-ASCII character.
inline std::size_t sequence_length(std::string_view s, std::size_t i,
                                   std::size_t* prefix = nullptr) {
  std::size_t ignored;
  std::size_t& good = prefix ? *prefix : ignored;
  good = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the byte after the lead
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    good = k + 1;
  }
  return len;
}

// Whether the whole text is well-formed UTF-8.
[[nodiscard]] bool is_valid(std::string_view s);

}  // namespace vemo_sync_core::utf8
