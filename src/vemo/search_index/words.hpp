// The one rule that cuts text into search words, and the small UTF-8 helpers the search
// text code shares. The index, the match expression and the search post-filter must all
// see the same words, so every one of them splits through WordSplitter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::search_index::words {

// One step of strict UTF-8 decoding: the scalar value at the front and its length in bytes.
// An ill-formed sequence (overlong, surrogate, above U+10FFFF, truncated, stray continuation
// byte) gives ok == false and a length of one byte, so callers always make progress.
struct Decoded {
  char32_t c = 0;
  std::size_t length = 1;
  bool ok = false;
};
Decoded decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// The characters with the Unicode White_Space property (U+0085 included, U+FEFF not).
bool is_white_space(char32_t c);

// A character that belongs to a word: Alphabetic, or of general category Nd, Nl or No.
bool is_word_char(char32_t c);

// Walks a text and yields its words, each lower-cased as a whole with the full Unicode
// mapping (final sigma and the other special casings included). Ill-formed UTF-8 separates
// words like any other non-word character. The view given by next() stays valid until the
// following call.
class WordSplitter {
 public:
  explicit WordSplitter(std::string_view text) : text_(text) {}
  // The next word, or false when the text has no more.
  bool next(std::string_view& word);

 private:
  void lower_run(std::size_t begin, std::size_t end, bool ascii);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string word_;
  std::u16string wide_;
  std::u16string lowered_;
};

// Number of Unicode scalar values in a well-formed UTF-8 text (an ill-formed byte counts as
// one).
std::size_t char_count(std::string_view text);

// The byte length of the first n characters of the text, or the whole length when it has
// fewer; never inside a character.
std::size_t head_bytes(std::string_view text, std::size_t n);

}  // namespace vemo::search_index::words
