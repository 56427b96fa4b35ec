// The strict JSON lexer: tokens, strings with their escapes and UTF-8, numbers, and
// whole values checked, skipped or copied compactly.
#include "vemo-sync-core/src/wire/json_lexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/utf8.hpp"

namespace vemo_sync_core {
namespace {

// Multiplying kOnes by a byte value repeats that value in all eight bytes of a word; kHighs masks
// the top bit of each byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero exactly when some byte of x is zero. The subtraction can borrow into the next byte, so
// 0x0100 flags its 0x01 byte as well as the zero one. Test the result against zero, and don't use
// it to locate the byte.
constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Encodes one code point in one to four bytes, so 0x20AC becomes E2 82 AC. There is no check for
// surrogates here: escape() joins or refuses them first. A null out means the string is being
// checked without being kept.
void put_utf8(std::string* out, unsigned cp) {
  if (!out) return;
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The suffix gives the full length, so a reader of the message can tell that digits were left out.
std::string JsonLexer::shown_number(std::string_view text) {
  if (text.size() <= kShownTextLimit) return std::string(text);
  return std::string(text.substr(0, kShownTextLimit)) + "... (" + std::to_string(text.size()) +
         " characters)";
}

// The first fault wins: later calls leave its message and position alone, so callers may fail
// again while they unwind. The result is false in every case, which lets a caller write `return
// fail(...)`.
bool JsonLexer::fail_at(std::size_t pos, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
    error_pos_ = pos;
  }
  return false;
}

std::string JsonLexer::error_text() const {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < error_pos_ && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format("{} at line {} column {}", error_, line, col);
}

// Names the value from its first byte, so a word starting with t, f or n is named without being
// checked in full. Call it with no fault recorded, because the number case clears failed_.
std::string JsonLexer::found() {
  switch (peek()) {
    case '"':
      return "string";
    case '{':
      return "map";
    case '[':
      return "sequence";
    case 't':
      return "boolean `true`";
    case 'f':
      return "boolean `false`";
    case 'n':
      return "null";
    case -1:
      return "end of input";
    default: {
      // A trial scan to get the number's text. The cursor is put back and failed_ cleared, so that
      // invalid_type() can record its own fault at the start of the value instead of the scan's.
      const std::size_t save = p_;
      Number n;
      const bool ok = scan_number(n);
      p_ = save;
      failed_ = false;
      if (!ok) return "an unexpected character";
      return fmt::format("{} `{}`", n.kind == Number::Kind::Float ? "floating point" : "integer",
                         shown_number(n.text));
    }
  }
}

bool JsonLexer::invalid_type(std::string_view expected) {
  const std::size_t pos = p_;
  // Must come before found(), which would otherwise clear the flag of an earlier fault and let
  // this message replace it.
  if (failed_) return false;
  return fail_at(pos, fmt::format("invalid type: {}, expected {}", found(), expected));
}

bool JsonLexer::enter(int depth) {
  // With a limit of 3, depths 1 and 2 open and depth 3 fails. This check also bounds the recursion
  // of skip() and compact().
  if (depth >= max_depth_) return fail("recursion limit exceeded");
  ++p_;
  return true;
}

// A comma is accepted without a look at what follows, so a trailing one is caught by the next
// read: in `[1,]` the element reader meets `]` and fails, and in `{"a":1,}` key() does.
bool JsonLexer::next_or_close(char close) {
  ws();
  const int c = peek();
  if (c == ',') {
    ++p_;
    ws();
    // There is one more_ flag for all levels, and nested values overwrite it. A loop must test it
    // right after its own next_or_close(), before reading anything else.
    more_ = true;
    return true;
  }
  if (c == close) {
    ++p_;
    more_ = false;
    return true;
  }
  if (c < 0) return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
}

bool JsonLexer::key(std::string* out) {
  if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
  // string() appends, so the old key has to be cleared before a buffer is reused for the next
  // member.
  if (out) out->clear();
  if (!string(out)) return false;
  ws();
  if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
  ++p_;
  ws();
  return true;
}

// Compares just the word's own bytes. In `[truex]` the word passes and the x is refused by the
// next_or_close() that follows.
bool JsonLexer::literal(std::string_view word) {
  if (s_.substr(p_, word.size()) != word) return fail("expected value");
  p_ += word.size();
  return true;
}

bool JsonLexer::hex4(unsigned& out) {
  // Tests for all four digits at once, so the loop below can index without a bounds check.
  if (p_ + 4 > s_.size()) return fail("EOF while parsing a string");
  out = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[p_ + k];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return fail_at(p_ + k, "invalid escape");
    // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 14, then 14 * 16 + 9 =
    // 233.
    out = out * 16 + d;
  }
  p_ += 4;
  return true;
}

// Starts on the backslash and leaves the cursor after the whole escape, which for a surrogate pair
// is twelve bytes.
bool JsonLexer::escape(std::string* out) {
  ++p_;  // the backslash
  if (at_end()) return fail("EOF while parsing a string");
  char c = s_[p_++];
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      unsigned cp = 0;
      if (!hex4(cp)) return false;
      // The leading half has to come first; a trailing half met here has nothing to pair with and
      // no UTF-8 form.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (s_.substr(p_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
        p_ += 2;
        unsigned lo = 0;
        if (!hex4(lo)) return false;
        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      put_utf8(out, cp);
      return true;
    }
    default:
      // The cursor has already passed the bad letter, so the fault is placed one byte back.
      return fail_at(p_ - 1, "invalid escape");
  }
  if (out) *out += plain;
  return true;
}

// Reads the string at the cursor (which is on its opening quote) into *out, or only
// checks it when out is null.
bool JsonLexer::string(std::string* out) {
  ++p_;
  const char* d = s_.data();
  const std::size_t n = s_.size();
  // Start of the bytes not yet copied. They are appended in one piece when an escape or the
  // closing quote is reached, so ordinary text is not copied byte by byte.
  std::size_t run = p_;
  while (true) {
    // Eight plain ASCII bytes at a time.
    while (p_ + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the word from any alignment.
      std::memcpy(&w, d + p_, 8);
      // Flags a word holding a non-ASCII byte, a quote, a backslash or a byte below 0x20; the XOR
      // turns the sought byte into zero. A borrow may flag too much but misses nothing, and the
      // code below looks at the bytes singly. Byte order doesn't matter, as the result is just
      // tested for zero.
      std::uint64_t special = (w & kHighs) | has_zero_byte(w ^ (kOnes * '"')) |
                              has_zero_byte(w ^ (kOnes * '\\')) |
                              ((w - kOnes * 0x20) & ~w & kHighs);
      if (special) break;
      p_ += 8;
    }
    if (p_ >= n) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(d[p_]);
    if (c == '"') {
      if (out) out->append(d + run, p_ - run);
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (out) out->append(d + run, p_ - run);
      if (!escape(out)) return false;
      // The pending run restarts after the escape, whose decoded form escape() has already
      // appended.
      run = p_;
    } else if (c < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c < 0x80) {
      ++p_;
    } else {
      std::size_t len = utf8::sequence_length(s_, p_);
      if (len == 0) return fail("invalid unicode code point");
      // Steps over the whole sequence, leaving its bytes in the pending run to be copied as they
      // are.
      p_ += len;
    }
  }
}

// On success n.text views the lexer's input, without a copy. n.i is set just for Int and n.u just
// for Uint, so check the kind before using either.
bool JsonLexer::scan_number(Number& n) {
  std::size_t start = p_;
  bool neg = false;
  if (peek() == '-') {
    neg = true;
    ++p_;
  }
  auto digit = [&] { return peek() >= '0' && peek() <= '9'; };
  if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
  std::size_t int_start = p_;
  // A leading zero ends the integer part. In `[01]` the scan stops after the 0, and
  // next_or_close() then refuses the 1.
  if (peek() == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  std::size_t int_end = p_;
  bool is_float = false;
  if (peek() == '.') {
    ++p_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++p_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++p_;
    if (peek() == '+' || peek() == '-') ++p_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++p_;
    is_float = true;
  }
  n.text = s_.substr(start, p_ - start);
  if (is_float) {
    n.kind = Number::Kind::Float;
    return true;
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  // Builds the magnitude without its sign and stops at the first overflow, after which mag is not
  // used.
  for (std::size_t i = int_start; i < int_end && !overflow; ++i) {
    overflow = __builtin_mul_overflow(mag, 10u, &mag) ||
               __builtin_add_overflow(mag, static_cast<unsigned>(s_[i] - '0'), &mag);
  }
  // The magnitude of INT64_MIN, one more than INT64_MAX. So -9223372036854775808 is still an Int,
  // while -9223372036854775809 becomes a BigInt.
  constexpr std::uint64_t kMinMagnitude = 1ULL << 63;
  if (overflow || (neg && mag > kMinMagnitude)) {
    n.kind = Number::Kind::BigInt;
  } else if (neg) {
    n.kind = Number::Kind::Int;
    // 2^63 has no positive int64_t form to negate, so INT64_MIN is given directly.
    n.i = mag == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(mag);
  } else if (mag <= static_cast<std::uint64_t>(INT64_MAX)) {
    n.kind = Number::Kind::Int;
    n.i = static_cast<std::int64_t>(mag);
  } else {
    n.kind = Number::Kind::Uint;
    n.u = mag;
  }
  return true;
}

// A number that is not a signed 64-bit integer, as a double. Finite values only; a
// magnitude too small for a double reads as zero of the same sign.
bool JsonLexer::to_double(const Number& n, double& out) {
  auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return fail("invalid number");
  // Out of range: tell overflow from underflow by the decimal exponent.
  std::string_view t = n.text;
  bool neg = !t.empty() && t[0] == '-';
  std::size_t e = t.find_first_of("eE");
  std::string_view mant =
      t.substr(neg ? 1 : 0, e == std::string_view::npos ? t.npos : e - (neg ? 1 : 0));
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view es = t.substr(e + 1);
    bool eneg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    // Capped at 2^40, so an exponent of any length cannot overflow the arithmetic.
    for (char c : es) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1LL << 40);
    if (eneg) exp10 = -exp10;
  }
  std::size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::size_t nz = ip.find_first_not_of('0');
  // lead places the first nonzero digit relative to the decimal point, so the value is 0.ddd times
  // 10^(lead + exp10). For 123e400 that is 3 + 400, too large; for 0.001e-400 it is -2 - 400, too
  // small.
  long long lead = nz == ip.npos ? 0 : static_cast<long long>(ip.size() - nz);
  if (lead == 0 && dot != mant.npos) {
    std::string_view fp = mant.substr(dot + 1);
    std::size_t fz = fp.find_first_not_of('0');
    // A mantissa of zeros gets a lead low enough that even the capped exponent cannot bring the
    // sum above zero.
    lead = fz == fp.npos ? -(1LL << 40) : -static_cast<long long>(fz);
  }
  // The sign of the sum is enough, since a value already out of a double's range lies far from 1
  // on one side or the other.
  if (lead + exp10 > 0) return fail("number out of range");
  out = neg ? -0.0 : 0.0;
  return true;
}

// The cursor must be on the value's first byte, as no whitespace is skipped before it. It ends
// just after the value.
bool JsonLexer::skip(int depth) {
  switch (peek()) {
    case '"':
      return string(nullptr);
    case '{': {
      if (!enter(depth)) return false;
      ws();
      if (peek() == '}') {
        ++p_;
        return true;
      }
      do {
        if (!key(nullptr)) return false;
        if (!skip(depth + 1) || !next_or_close('}')) return false;
      } while (more_);
      return true;
    }
    case '[': {
      if (!enter(depth)) return false;
      ws();
      if (peek() == ']') {
        ++p_;
        return true;
      }
      do {
        if (!skip(depth + 1) || !next_or_close(']')) return false;
      } while (more_);
      return true;
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case -1:
      return fail("EOF while parsing a value");
    default: {
      Number n;
      return scan_number(n);
    }
  }
}

// Follows the same path as skip() but writes as it reads, so after a failure out keeps the part
// already appended.
bool JsonLexer::compact(std::string& out, int depth) {
  switch (peek()) {
    case '"': {
      const std::size_t start = p_;
      if (!string(nullptr)) return false;
      // Copies the source bytes with their quotes, which keeps the escapes as written.
      out.append(s_.data() + start, p_ - start);
      return true;
    }
    case '{': {
      if (!enter(depth)) return false;
      out += '{';
      ws();
      if (peek() == '}') {
        ++p_;
        out += '}';
        return true;
      }
      do {
        if (peek() != '"') {
          return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
        }
        // The checks of key() are repeated here because key() yields the decoded name, and the
        // output needs the written one.
        const std::size_t start = p_;
        if (!string(nullptr)) return false;
        out.append(s_.data() + start, p_ - start);
        ws();
        if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
        ++p_;
        ws();
        out += ':';
        if (!compact(out, depth + 1) || !next_or_close('}')) return false;
        // next_or_close() has just read either a comma or the brace, and more_ tells which one to
        // write.
        out += more_ ? ',' : '}';
      } while (more_);
      return true;
    }
    case '[': {
      if (!enter(depth)) return false;
      out += '[';
      ws();
      if (peek() == ']') {
        ++p_;
        out += ']';
        return true;
      }
      do {
        if (!compact(out, depth + 1) || !next_or_close(']')) return false;
        out += more_ ? ',' : ']';
      } while (more_);
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      out += "true";
      return true;
    case 'f':
      if (!literal("false")) return false;
      out += "false";
      return true;
    case 'n':
      if (!literal("null")) return false;
      out += "null";
      return true;
    case -1:
      return fail("EOF while parsing a value");
    default: {
      Number n;
      if (!scan_number(n)) return false;
      // Int and Uint values always fit a double's range, so just the other two kinds need the
      // conversion: 1e400 is refused here although skip() accepts it.
      if (n.kind == Number::Kind::Float || n.kind == Number::Kind::BigInt) {
        double unused;
        if (!to_double(n, unused)) return false;
      }
      out.append(n.text);
      return true;
    }
  }
}

// Tracks nesting by count alone, without matching bracket kinds. Skip whitespace before calling: a
// space at the cursor ends the scan at once.
bool JsonLexer::find_value_end() {
  const std::size_t n = s_.size();
  int nest = 0;
  while (p_ < n) {
    const char c = s_[p_];
    if (c == '"') {
      ++p_;
      while (p_ < n && s_[p_] != '"') p_ += s_[p_] == '\\' ? 2 : 1;
      if (p_ >= n) return false;
      ++p_;
    } else if (c == '{' || c == '[') {
      ++nest;
      ++p_;
    } else if (c == '}' || c == ']') {
      // At nesting 0 a closing bracket belongs to the enclosing container, so the cursor stays on
      // it. In `12]` the scan ends on the bracket.
      if (nest == 0) return true;
      --nest;
      ++p_;
    } else if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (nest == 0) return true;
      ++p_;
    } else {
      ++p_;
    }
    // c is the first byte of what was just stepped over: a string at the top level, or the bracket
    // that closed the value, ends it here. Other scalars run on to a separator.
    if (nest == 0 && (c == '"' || c == '}' || c == ']')) return true;
  }
  // A bare number or word may end with the text; an open array or object may not.
  return nest == 0;
}

// Works on its own index and leaves the cursor alone. `[1,[2,3],4]` gives 3 elements and 11 bytes,
// both brackets included.
JsonLexer::Extent JsonLexer::array_extent() const {
  const std::size_t n = s_.size();
  if (p_ >= n || (s_[p_] != '[' && s_[p_] != '{')) return {};
  // Counts the values that start right after the opening bracket or a comma, so that
  // stray commas or values without separators never add to the count.
  std::size_t elements = 0;
  bool expect_value = true;
  int nest = 0;
  for (std::size_t i = p_; i < n; ++i) {
    const char c = s_[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Taken before nest changes, so a nested opening bracket counts as an element of the outer
    // value while the outermost bracket doesn't count itself.
    const bool top = nest == 1;
    if (c == ',') {
      if (top) expect_value = true;
      continue;
    }
    if (top && expect_value && c != ']' && c != '}') {
      ++elements;
      // Cleared until the next comma, so an object's member counts once, at its key, and its value
      // adds nothing.
      expect_value = false;
    }
    if (c == '"') {
      for (++i; i < n && s_[i] != '"'; ++i) {
        // Steps over the escaped byte, so an escaped quote doesn't end the string.
        if (s_[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      ++nest;
    } else if (c == ']' || c == '}') {
      if (--nest == 0) return {elements, i + 1 - p_};
    }
  }
  return {};
}

}  // namespace vemo_sync_core
