/*
 * Splits UTF-8 text into lower-cased words and supplies the decoding helpers this rests on.
 * WordSplitter::next skips to a word character, extends the run while word characters follow, and
 * passes the byte range to lower_run, which fills the buffer that the returned view points into.
 * Pure ASCII runs are folded byte by byte; others go through UTF-16 and ICU. Non-ASCII steps
 * advance by the length decode returns, which is at least one even for ill-formed bytes, so a walk
 * cannot stall.
 */
#include "src/vemo/search_index/words.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <climits>
#include <cstdint>

namespace vemo::search_index::words {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool ascii_word_char(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

// ICU takes 32-bit lengths; a single word beyond this is lower-cased character by character.
constexpr std::size_t kIcuRunLimit = INT32_MAX / 4;

}  // namespace

// The caller must pass a pos below text.size(), because the first byte is read unchecked. For the
// bytes E2 82 AC, need is 2 and c starts as 0x02, becomes 0x82 after the second byte and 0x20AC
// after the third, giving a length of 3.
Decoded decode(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Bytes 80 to BF are continuations, and C0 or C1 could only start an overlong form of an ASCII
  // character.
  if (b0 < 0xC2) {
    return {};
  } else if (b0 < 0xE0) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  // left includes the lead byte, so at least need + 1 bytes must remain; testing this first keeps
  // the reads below inside the view.
  if (left <= need) return {};
  // The second byte alone decides whether the sequence is overlong, a surrogate or too large, so
  // later bytes need only be continuations. ED A0 80 would be U+D800 and fails here because A0 is
  // above 9F.
  const unsigned char b1 = at(1);
  if (b1 < lo || b1 > hi) return {};
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i <= need; ++i) {
    if (!is_continuation(at(i))) return {};
    c = (c << 6) | (at(i) & 0x3F);
  }
  return {c, need + 1, true};
}

// The value is encoded as given, so callers must pass scalar values only. U+00DF takes the second
// branch and gives C3 9F.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return ascii_word_char(static_cast<unsigned char>(c));
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  // Digits are not Alphabetic, so numbers are admitted by category; this also lets in characters
  // such as superscript two.
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// On success pos_ rests on the character that ended the word, and the following call skips it.
// "Don't 3x" yields "don", "t" and "3x".
bool WordSplitter::next(std::string_view& word) {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b < 0x80) {
      if (!ascii_word_char(b)) {
        ++pos_;
        continue;
      }
    } else {
      const Decoded d = decode(text_, pos_);
      if (!d.ok || !is_word_char(d.c)) {
        pos_ += d.length;
        continue;
      }
    }
    // The character at pos_ has just passed the word test, so the loop below takes at least one
    // character and the run is never empty.
    const std::size_t begin = pos_;
    bool ascii = true;
    while (pos_ < size) {
      const auto head = static_cast<unsigned char>(text_[pos_]);
      if (head < 0x80) {
        if (!ascii_word_char(head)) break;
        ++pos_;
        continue;
      }
      const Decoded d = decode(text_, pos_);
      if (!d.ok || !is_word_char(d.c)) break;
      ascii = false;
      pos_ += d.length;
    }
    lower_run(begin, pos_, ascii);
    word = word_;
    return true;
  }
  return false;
}

void WordSplitter::lower_run(std::size_t begin, std::size_t end, bool ascii) {
  word_.clear();
  if (ascii) {
    for (std::size_t i = begin; i < end; ++i) {
      char ch = text_[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      word_ += ch;
    }
    return;
  }
  // The run is well-formed (only decoded word characters make it up), so it converts
  // to UTF-16 without loss. ICU lower-cases the run as a whole, which is what gives a
  // word-final capital sigma its final form.
  wide_.clear();
  for (std::size_t i = begin; i < end;) {
    const Decoded d = decode(text_, i);
    // UTF-16 needs a surrogate pair above U+FFFF: U+10400 becomes D801 DC00.
    if (d.c <= 0xFFFF) {
      wide_ += static_cast<char16_t>(d.c);
    } else {
      wide_ += static_cast<char16_t>(U16_LEAD(d.c));
      wide_ += static_cast<char16_t>(U16_TRAIL(d.c));
    }
    i += d.length;
  }
  int32_t lowered_length = -1;
  if (wide_.size() <= kIcuRunLimit) {
    // Lower-casing can lengthen a run, so a few spare units usually spare the second call.
    lowered_.resize(wide_.size() + 8);
    UErrorCode status = U_ZERO_ERROR;
    const auto source_length = static_cast<int32_t>(wide_.size());
    int32_t n = u_strToLower(lowered_.data(), static_cast<int32_t>(lowered_.size()), wide_.data(),
                             source_length, "", &status);
    // On overflow ICU returns the length it needs. The status must be reset, since ICU functions
    // return at once when entered with a failure. An exact fit leaves no room for a terminator,
    // which is only a warning and still passes U_SUCCESS.
    if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
      lowered_.resize(static_cast<std::size_t>(n));
      status = U_ZERO_ERROR;
      n = u_strToLower(lowered_.data(), n, wide_.data(), source_length, "", &status);
    }
    if (U_SUCCESS(status)) lowered_length = n;
  }
  if (lowered_length < 0) {
    // Only when ICU refuses the run: the simple (one-to-one) mapping, character by character.
    for (std::size_t i = begin; i < end;) {
      const Decoded d = decode(text_, i);
      append_utf8(word_, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.c))));
      i += d.length;
    }
    return;
  }
  // U16_NEXT moves i past one or two units itself. The bound is lowered_length, not the buffer's
  // size, which includes the spare units.
  for (int32_t i = 0; i < lowered_length;) {
    UChar32 c;
    U16_NEXT(lowered_.data(), i, lowered_length, c);
    append_utf8(word_, static_cast<char32_t>(c));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decode(text, i).length) ++count;
  return count;
}

// Counts characters but returns bytes: for "aßc" and n = 2 the result is 3, one byte for "a" and
// two for "ß".
std::size_t head_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += decode(text, i).length;
  return i;
}

}  // namespace vemo::search_index::words
