// The strict JSON lexer under the hub-message reader: a cursor over one frame's text that
// reads and checks the JSON tokens one at a time and keeps the first fault it meets.
//
// It accepts RFC 8259 JSON and nothing more: no comments, no byte order mark, no leading
// zeros, no lone surrogate escapes, no control characters or invalid UTF-8 inside strings,
// and arrays and objects nested no deeper than the limit given at construction. Every
// reading function returns false on a fault, after which error_text() describes the first
// one ("<what> at line L column C"). Nothing here throws except std::bad_alloc from the
// output strings; the reader's boundary turns that into a read error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vemo_sync_core {

class JsonLexer {
 public:
  // A scanned number: its text and, when written as an integer, its value. BigInt is an
  // integer outside both 64-bit ranges; Float one written with a fraction or an exponent.
  struct Number {
    enum class Kind { Int, Uint, BigInt, Float } kind = Kind::Int;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    std::string_view text;
  };

  // max_depth: arrays and objects at this depth or deeper are refused (depth 1 being the
  // outermost value).
  JsonLexer(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  // --- the cursor ---------------------------------------------------------------------
  std::string_view text() const { return s_; }
  std::size_t pos() const { return p_; }
  void seek(std::size_t pos) { p_ = pos; }
  bool at_end() const { return p_ >= s_.size(); }
  // The byte at the cursor, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[p_]); }
  // Skips JSON whitespace (space, tab, line feed, carriage return).
  void ws() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }
  bool is_null() const { return s_.substr(p_, 4) == "null"; }

  // --- structure ----------------------------------------------------------------------
  // Steps over the '{' or '[' at the cursor that opens a value at `depth`; refuses a
  // depth at or past the limit.
  bool enter(int depth);
  // After a member or element: reads a ',' (more() true) or the closing bracket (more()
  // false), with the whitespace around.
  bool next_or_close(char close);
  bool more() const { return more_; }
  // An object member's key (a string) and the colon after it; the cursor ends on the
  // value. The decoded key replaces *out; a null out only checks it.
  bool key(std::string* out);
  // The word at the cursor (true, false, null), or "expected value".
  bool literal(std::string_view word);

  // --- scalars ------------------------------------------------------------------------
  // The string at the cursor (on its opening quote), decoded and appended to *out; a null
  // out only checks it.
  bool string(std::string* out);
  // The number at the cursor; checks its syntax only.
  bool scan_number(Number& n);
  // A number that is not a 64-bit integer, as a finite double. A magnitude too large for
  // a double is refused ("number out of range"); one too small reads as a zero of the
  // same sign.
  bool to_double(const Number& n, double& out);

  // --- whole values -------------------------------------------------------------------
  // Checks one value of any type at `depth` without keeping it. A number is checked for
  // its syntax only: its value is never used, so one too large for a double is no fault.
  bool skip(int depth);
  // Checks one value of any type at `depth` and appends its text without the whitespace
  // between tokens (strings and numbers stay as written). Numbers must be usable as
  // values: one too large for a double is refused, as when it is read.
  bool compact(std::string& out, int depth);
  // Moves the cursor quickly to the end of the value at the cursor without checking it,
  // to find where a member ends before it can be read; false only at the end of the text.
  bool find_value_end();
  // A quick look at the array or object at the cursor, without checking it: how many
  // values (of an object: members) start after its opening bracket or a comma, and how
  // many bytes it spans, for sizing storage from what the text really holds. Both zero
  // when the cursor is not on an array or object that ends.
  struct Extent {
    std::size_t elements = 0;
    std::size_t bytes = 0;
  };
  Extent array_extent() const;

  // --- faults -------------------------------------------------------------------------
  bool fail(std::string message) { return fail_at(p_, std::move(message)); }
  bool fail_at(std::size_t pos, std::string message);
  // "invalid type: <what is at the cursor>, expected <expected>".
  bool invalid_type(std::string_view expected);
  bool failed() const { return failed_; }
  // The first fault with its line and column.
  std::string error_text() const;

  // A number's text as an error message shows it: a 400-digit number is cut.
  static std::string shown_number(std::string_view text);

 private:
  bool hex4(unsigned& out);
  bool escape(std::string* out);
  std::string found();

  std::string_view s_;
  int max_depth_;
  std::size_t p_ = 0;
  bool more_ = false;
  bool failed_ = false;
  std::string error_;
  std::size_t error_pos_ = 0;
};

}  // namespace vemo_sync_core
