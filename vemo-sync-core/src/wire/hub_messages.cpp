// Hub messages: their names and the strict reader of the frames the hub sends.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "vemo-sync-core/src/base/utf8.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Hub messages
// ---------------------------------------------------------------------------------------

namespace {

// The wire name of each hub message type, in the order of HubMessage::Variant.
constexpr std::array<std::string_view, 7> kHubTypes = {
    "auth_result", "versions", "changes", "push_result", "notify", "error", "pong"};
static_assert(kHubTypes.size() == std::variant_size_v<HubMessage::Variant>);

// A number's text as an error message shows it: a 400-digit number is cut.
std::string shown_number(std::string_view text) {
  if (text.size() <= kShownTextLimit) return std::string(text);
  return std::string(text.substr(0, kShownTextLimit)) + "... (" + std::to_string(text.size()) +
         " characters)";
}

template <typename T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + debug_quoted_bounded(*v) + ")";
  } else {
    return fmt::format("Some({})", *v);
  }
}

}  // namespace

std::string ErrorPayload::debug_string() const {
  return fmt::format("ErrorPayload {{ code: {}, table: {}, your_schema: {}, required_schema: {} }}",
                     display_name(code), debug_optional(table), debug_optional(your_schema),
                     debug_optional(required_schema));
}

std::string_view HubMessage::type_name() const { return kHubTypes[value.index()]; }

std::optional<std::string_view> HubMessage::rid() const {
  return std::visit(
      [](const auto& m) -> std::optional<std::string_view> {
        if constexpr (requires { m.rid; }) {
          return std::string_view(m.rid);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// ---------------------------------------------------------------------------------------
// The strict reader. A hand-written recursive-descent reader over the frame text: the
// generic JSON DOM would accept repeated members, integers past the signed 64-bit range
// and any depth, all of which a hub frame must not carry. Recursion is bounded by the
// depth limit, so hostile nesting cannot exhaust the stack.
// ---------------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 7> kVariantShapes = {
    "struct variant HubMessage::AuthResult", "struct variant HubMessage::Versions",
    "struct variant HubMessage::Changes",    "struct variant HubMessage::PushResult",
    "struct variant HubMessage::Notify",     "struct variant HubMessage::Error",
    "struct variant HubMessage::Pong"};

struct Field {
  std::string_view name;
  bool required;  // In object form; in array form every position up to the minimum is.
};

// A scanned number: its text and, when written as an integer, its value.
struct Number {
  enum class Kind { Int, Uint, BigInt, Float } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view text;
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

 private:
  // --- failures -------------------------------------------------------------------------
  bool fail_at(std::size_t pos, std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(message);
      error_pos_ = pos;
    }
    return false;
  }
  bool fail(std::string message) { return fail_at(p_, std::move(message)); }
  std::string error_text() const {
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

  // --- lexing ---------------------------------------------------------------------------
  bool at_end() const { return p_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[p_]); }
  void ws() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }
  bool enter(int depth) {
    if (depth >= kMaxHubMessageDepth) return fail("recursion limit exceeded");
    ++p_;
    return true;
  }
  // After a member or element: true with more_ set when a separator was read, true with
  // more_ clear at the closing bracket.
  bool next_or_close(char close) {
    ws();
    int c = peek();
    if (c == ',') {
      ++p_;
      ws();
      more_ = true;
      return true;
    }
    if (c == close) {
      ++p_;
      more_ = false;
      return true;
    }
    if (c < 0)
      return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  }
  // Describes the value at the cursor for an "invalid type" message.
  std::string found() {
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
        std::size_t save = p_;
        Number n;
        bool ok = scan_number(n);
        p_ = save;
        failed_ = false;
        if (!ok) return "an unexpected character";
        return fmt::format("{} `{}`", n.kind == Number::Kind::Float ? "floating point" : "integer",
                           shown_number(n.text));
      }
    }
  }
  bool invalid_type(std::string_view expected) {
    std::size_t pos = p_;
    if (failed_) return false;
    return fail_at(pos, fmt::format("invalid type: {}, expected {}", found(), expected));
  }

  bool literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return fail("expected value");
    p_ += word.size();
    return true;
  }
  bool is_null() { return s_.substr(p_, 4) == "null"; }

  bool hex4(unsigned& out) {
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
      out = out * 16 + d;
    }
    p_ += 4;
    return true;
  }

  static void put_utf8(std::string* out, unsigned cp) {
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

  bool escape(std::string* out) {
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
        return fail_at(p_ - 1, "invalid escape");
    }
    if (out) *out += plain;
    return true;
  }

  // Reads the string at the cursor (which is on its opening quote) into *out, or only
  // checks it when out is null.
  bool string(std::string* out) {
    ++p_;
    const char* d = s_.data();
    const std::size_t n = s_.size();
    std::size_t run = p_;
    while (true) {
      // Eight plain ASCII bytes at a time.
      while (p_ + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, d + p_, 8);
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
        run = p_;
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        ++p_;
      } else {
        std::size_t len = utf8::sequence_length(s_, p_);
        if (len == 0) return fail("invalid unicode code point");
        p_ += len;
      }
    }
  }

  bool scan_number(Number& n) {
    std::size_t start = p_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++p_;
    }
    auto digit = [&] { return peek() >= '0' && peek() <= '9'; };
    if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    std::size_t int_start = p_;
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
    for (std::size_t i = int_start; i < int_end && !overflow; ++i) {
      overflow = __builtin_mul_overflow(mag, 10u, &mag) ||
                 __builtin_add_overflow(mag, static_cast<unsigned>(s_[i] - '0'), &mag);
    }
    constexpr std::uint64_t kMinMagnitude = 1ULL << 63;
    if (overflow || (neg && mag > kMinMagnitude)) {
      n.kind = Number::Kind::BigInt;
    } else if (neg) {
      n.kind = Number::Kind::Int;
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
  bool to_double(const Number& n, double& out) {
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
      for (char c : es) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1LL << 40);
      if (eneg) exp10 = -exp10;
    }
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::size_t nz = ip.find_first_not_of('0');
    long long lead = nz == ip.npos ? 0 : static_cast<long long>(ip.size() - nz);
    if (lead == 0 && dot != mant.npos) {
      std::string_view fp = mant.substr(dot + 1);
      std::size_t fz = fp.find_first_not_of('0');
      lead = fz == fp.npos ? -(1LL << 40) : -static_cast<long long>(fz);
    }
    if (lead + exp10 > 0) return fail("number out of range");
    out = neg ? -0.0 : 0.0;
    return true;
  }

  // --- generic values -------------------------------------------------------------------
  // Checks one value of any type without keeping it.
  bool skip(int depth) {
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
        // A skipped number is checked for its syntax only: its value is never used, so one
        // too large for a double (1e400, a 400-digit integer) is no reason to refuse.
        Number n;
        return scan_number(n);
      }
    }
  }

  // Reads one value of any type into out. Repeated object members keep the later value.
  bool value(nlohmann::json& out, int depth) {
    switch (peek()) {
      case '"':
        out = nlohmann::json(nlohmann::json::value_t::string);
        return string(out.get_ptr<std::string*>());
      case '{': {
        if (!enter(depth)) return false;
        out = nlohmann::json(nlohmann::json::value_t::object);
        auto& obj = *out.get_ptr<nlohmann::json::object_t*>();
        ws();
        if (peek() == '}') {
          ++p_;
          return true;
        }
        do {
          std::string k;
          if (!key(&k)) return false;
          nlohmann::json v;
          if (!value(v, depth + 1)) return false;
          obj.insert_or_assign(std::move(k), std::move(v));
          if (!next_or_close('}')) return false;
        } while (more_);
        return true;
      }
      case '[': {
        if (!enter(depth)) return false;
        out = nlohmann::json(nlohmann::json::value_t::array);
        auto& arr = *out.get_ptr<nlohmann::json::array_t*>();
        ws();
        if (peek() == ']') {
          ++p_;
          return true;
        }
        do {
          arr.emplace_back();
          if (!value(arr.back(), depth + 1) || !next_or_close(']')) return false;
        } while (more_);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      case -1:
        return fail("EOF while parsing a value");
      default: {
        Number n;
        if (!scan_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::Int:
            out = n.i;
            return true;
          case Number::Kind::Uint:
            out = n.u;
            return true;
          default: {
            double d;
            if (!to_double(n, d)) return false;
            out = d;
            return true;
          }
        }
      }
    }
  }

  // An object member's key and the colon after it; the cursor ends on the value.
  bool key(std::string* out) {
    if (peek() != '"') {
      return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
    }
    if (out) out->clear();
    if (!string(out)) return false;
    ws();
    if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
    ++p_;
    ws();
    return true;
  }

  // --- typed values ---------------------------------------------------------------------
  bool read(std::string& out) {
    if (peek() != '"') return invalid_type("a string");
    out.clear();
    return string(&out);
  }
  bool read(bool& out) {
    if (s_.substr(p_, 4) == "true") {
      p_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(p_, 5) == "false") {
      p_ += 5;
      out = false;
      return true;
    }
    return invalid_type("a boolean");
  }
  bool read(std::int64_t& out) {
    int c = peek();
    if (c != '-' && (c < '0' || c > '9')) return invalid_type("i64");
    std::size_t start = p_;
    Number n;
    if (!scan_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Int:
        out = n.i;
        return true;
      case Number::Kind::Float:
        return fail_at(start,
                       fmt::format("invalid type: floating point `{}`, expected i64", shown_number(n.text)));
      default:
        return fail_at(start, fmt::format("invalid value: integer `{}`, expected i64", shown_number(n.text)));
    }
  }
  template <typename T>
  bool read(std::optional<T>& out, int depth) {
    if (is_null()) {
      p_ += 4;
      out.reset();
      return true;
    }
    out.emplace();
    if constexpr (requires(T & t) { read(t, depth); }) {
      return read(*out, depth);
    } else {
      return read(*out);
    }
  }
  // A JSON array at the cursor whose elements are read by element(depth of an element).
  template <typename F>
  bool list(int depth, F&& element) {
    if (peek() != '[') return invalid_type("a sequence");
    if (!enter(depth)) return false;
    ws();
    if (peek() == ']') {
      ++p_;
      return true;
    }
    do {
      if (!element(depth + 1) || !next_or_close(']')) return false;
    } while (more_);
    return true;
  }
  bool read(std::vector<std::string>& out, int depth) {
    return list(depth, [&](int) { return read(out.emplace_back()); });
  }
  // A list of JSON values of any type (a row, or a conflict's data).
  bool read(std::vector<nlohmann::json>& out, int depth) {
    return list(depth, [&](int d) { return value(out.emplace_back(), d); });
  }
  // Rows of a page. A row's storage is sized up front only from the row before it, a count
  // of values this frame really held: never from a count the frame merely states (the
  // key count), which a page of many empty rows would turn into an allocation far beyond
  // the frame's size.
  bool read(std::vector<std::vector<nlohmann::json>>& out, int depth) {
    std::size_t previous = 0;
    return list(depth, [&](int d) {
      auto& row = out.emplace_back();
      row.reserve(previous);
      const bool ok = read(row, d);
      previous = row.size();
      return ok;
    });
  }
  bool read(ErrorCode& out) {
    std::size_t start = p_;
    std::string name;
    if (!read(name)) return false;
    auto code = error_code_from_wire(name);
    if (!code) return fail_at(start, code.error());
    out = *code;
    return true;
  }

  // Reads a record by its fields, as an object (by name) or an array (by position).
  // read_field(i, depth) reads field i at the cursor. Array form needs at least
  // min_elements elements and at most fields.size().
  template <std::size_t N, typename F>
  bool record(std::string_view shape, const std::array<Field, N>& fields, std::size_t min_elements,
              int depth, F&& read_field) {
    static_assert(N <= 32);
    int c = peek();
    if (c == '{') {
      if (!enter(depth)) return false;
      std::uint32_t seen = 0;
      ws();
      if (peek() == '}') {
        ++p_;
      } else {
        do {
          std::size_t key_pos = p_;
          if (!key(&key_)) return false;
          std::size_t i = 0;
          while (i < N && fields[i].name != key_) ++i;
          if (i == N) {
            if (!skip(depth + 1)) return false;
          } else {
            if (seen & (1u << i)) {
              return fail_at(key_pos, fmt::format("duplicate field `{}`", fields[i].name));
            }
            seen |= 1u << i;
            if (!read_field(i, depth + 1)) return false;
          }
          if (!next_or_close('}')) return false;
        } while (more_);
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !(seen & (1u << i))) {
          return fail(fmt::format("missing field `{}`", fields[i].name));
        }
      }
      return true;
    }
    if (c == '[') {
      if (!enter(depth)) return false;
      std::size_t count = 0;
      ws();
      if (peek() == ']') {
        ++p_;
      } else {
        do {
          if (count == N) {
            return fail(fmt::format("invalid length {}, expected {} with {} elements", count + 1,
                                    shape, N));
          }
          if (!read_field(count++, depth + 1) || !next_or_close(']')) return false;
        } while (more_);
      }
      if (count < min_elements) {
        return fail(fmt::format("invalid length {}, expected {} with {} elements", count, shape,
                                min_elements));
      }
      return true;
    }
    return invalid_type(shape);
  }

  // --- payloads -------------------------------------------------------------------------
  bool read(AuthResultPayload& p, int depth) {
    static constexpr std::array<Field, 2> kFields = {
        {{"ok", true}, {"clock_offset_seconds", false}}};
    return record("struct AuthResultPayload", kFields, 2, depth, [&](std::size_t i, int d) {
      return i == 0 ? read(p.ok) : read(p.clock_offset_seconds, d);
    });
  }
  bool read(TableVersion& t, int depth) {
    static constexpr std::array<Field, 3> kFields = {
        {{"data", true}, {"schema", true}, {"depends_on", false}}};
    return record("struct TableVersion", kFields, 3, depth, [&](std::size_t i, int d) {
      switch (i) {
        case 0:
          return read(t.data);
        case 1:
          return read(t.schema);
        default:
          return read(t.depends_on, d);
      }
    });
  }
  bool read_tables(std::unordered_map<std::string, TableVersion>& tables, int depth) {
    if (peek() != '{') return invalid_type("a map");
    if (!enter(depth)) return false;
    ws();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    do {
      std::string name;
      if (!key(&name)) return false;
      TableVersion t;
      if (!read(t, depth + 1)) return false;
      tables.insert_or_assign(std::move(name), std::move(t));  // the later one wins
      if (!next_or_close('}')) return false;
    } while (more_);
    return true;
  }
  bool read(VersionsPayload& p, int depth) {
    static constexpr std::array<Field, 1> kFields = {{{"tables", true}}};
    return record("struct VersionsPayload", kFields, 1, depth,
                  [&](std::size_t, int d) { return read_tables(p.tables, d); });
  }
  bool read(NotifyPayload& p, int depth) {
    static constexpr std::array<Field, 2> kFields = {{{"table", true}, {"version", true}}};
    return record("struct NotifyPayload", kFields, 2, depth,
                  [&](std::size_t i, int) { return i == 0 ? read(p.table) : read(p.version); });
  }
  bool read(ErrorPayload& p, int depth) {
    static constexpr std::array<Field, 4> kFields = {
        {{"code", true}, {"table", false}, {"your_schema", false}, {"required_schema", false}}};
    return record("struct ErrorPayload", kFields, 4, depth, [&](std::size_t i, int d) {
      switch (i) {
        case 0:
          return read(p.code);
        case 1:
          return read(p.table, d);
        case 2:
          return read(p.your_schema, d);
        default:
          return read(p.required_schema, d);
      }
    });
  }
  bool read(ChangesPayload& p, int depth) {
    static constexpr std::array<Field, 7> kFields = {{{"table", true},
                                                      {"snapshot", true},
                                                      {"keys", true},
                                                      {"recs", true},
                                                      {"version", true},
                                                      {"complete", true},
                                                      {"snapshot_version", false}}};
    return record("struct ChangesPayload", kFields, 6, depth, [&](std::size_t i, int d) {
      switch (i) {
        case 0:
          return read(p.table);
        case 1:
          return read(p.snapshot);
        case 2:
          return read(p.keys, d);
        case 3:
          return read(p.recs, d);
        case 4:
          return read(p.version);
        case 5:
          return read(p.complete);
        default:
          return read(p.snapshot_version, d);
      }
    });
  }
  bool read(ConflictVersion& v, int depth) {
    static constexpr std::array<Field, 3> kFields = {
        {{"data", false}, {"device_id", true}, {"version", false}}};
    return record("struct ConflictVersion", kFields, 3, depth, [&](std::size_t i, int d) {
      switch (i) {
        case 0:
          return read(v.data, d);
        case 1:
          return read(v.device_id);
        default:
          return read(v.version, d);
      }
    });
  }
  bool read(ConflictInfo& c, int depth) {
    static constexpr std::array<Field, 3> kFields = {
        {{"record_id", true}, {"your_version", true}, {"winning_version", true}}};
    return record("struct ConflictInfo", kFields, 3, depth, [&](std::size_t i, int d) {
      switch (i) {
        case 0:
          return read(c.record_id);
        case 1:
          return read(c.your_version, d);
        default:
          return read(c.winning_version, d);
      }
    });
  }
  bool read(PushResultPayload& p, int depth) {
    static constexpr std::array<Field, 5> kFields = {{{"ok", true},
                                                      {"applied", true},
                                                      {"conflict", false},
                                                      {"not_processed", true},
                                                      {"hub_data_version", true}}};
    return record("struct PushResultPayload", kFields, 5, depth, [&](std::size_t i, int d) {
      switch (i) {
        case 0:
          return read(p.ok);
        case 1:
          return read(p.applied, d);
        case 2:
          return read(p.conflict, d);
        case 3:
          return read(p.not_processed, d);
        default:
          return read(p.hub_data_version);
      }
    });
  }

  // --- the envelope ---------------------------------------------------------------------
  bool message_type(int& index) {
    if (peek() != '"') return invalid_type("variant identifier");
    std::size_t start = p_;
    std::string name;
    if (!string(&name)) return false;
    for (std::size_t i = 0; i < kHubTypes.size(); ++i) {
      if (kHubTypes[i] == name) {
        index = static_cast<int>(i);
        return true;
      }
    }
    std::string expected;
    for (auto t : kHubTypes) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", t);
    return fail_at(start, fmt::format("unknown variant {}, expected one of {}",
                                      debug_quoted_bounded(name), expected));
  }

  // Reads the variant's "rid" (member 0) or "payload" (member 1) at the cursor; a member
  // the variant does not have is checked and skipped.
  bool member(HubMessage& m, int which, int depth) {
    return std::visit(
        [&](auto& v) -> bool {
          if (which == 0) {
            if constexpr (requires { v.rid; }) return read(v.rid);
          } else {
            if constexpr (requires { v.payload; }) return read(v.payload, depth);
          }
          return skip(depth);
        },
        m.value);
  }

  static bool has_member(const HubMessage& m, int which) {
    return std::visit(
        [&](const auto& v) {
          if (which == 0) return requires {
              v.rid;
            };
          return requires { v.payload; };
        },
        m.value);
  }

  static HubMessage make_variant(int index) {
    switch (index) {
      case 0:
        return {HubMessage::AuthResult{}};
      case 1:
        return {HubMessage::Versions{}};
      case 2:
        return {HubMessage::Changes{}};
      case 3:
        return {HubMessage::PushResult{}};
      case 4:
        return {HubMessage::Notify{}};
      case 5:
        return {HubMessage::Error{}};
      default:
        return {HubMessage::Pong{}};
    }
  }

  // Skips a value quickly to find where it ends, without checking it; the value is read
  // strictly later, once the message type is known. False only at the end of the text.
  bool find_value_end() {
    const std::size_t n = s_.size();
    int nest = 0;
    while (p_ < n) {
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        while (p_ < n && s_[p_] != '"') p_ += s_[p_] == '\\' ? 2 : 1;
        if (p_ >= n) return false;
        ++p_;
      } else if (c == '{' || c == '[') {
        ++nest;
        ++p_;
      } else if (c == '}' || c == ']') {
        if (nest == 0) return true;
        --nest;
        ++p_;
      } else if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (nest == 0) return true;
        ++p_;
      } else {
        ++p_;
      }
      if (nest == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
    return nest == 0;
  }

  bool object_message(HubMessage& m) {
    struct Deferred {
      int which;
      std::size_t start, end;
    };
    std::vector<Deferred> deferred;
    int type = -1;
    bool seen[2] = {false, false};
    ++p_;  // depth 1 is always allowed
    ws();
    if (peek() == '}') {
      ++p_;
    } else {
      do {
        std::size_t key_pos = p_;
        if (!key(&key_)) return false;
        int which = key_ == "rid" ? 0 : key_ == "payload" ? 1 : -1;
        if (key_ == "type") {
          if (type >= 0) return fail_at(key_pos, "duplicate field `type`");
          if (!message_type(type)) return false;
          m = make_variant(type);
        } else if (which < 0) {
          if (!skip(2)) return false;
        } else if (type >= 0) {
          if (has_member(m, which)) {
            if (seen[which]) return fail_at(key_pos, fmt::format("duplicate field `{}`", key_));
            seen[which] = true;
          }
          if (!member(m, which, 2)) return false;
        } else {
          std::size_t start = p_;
          if (!find_value_end()) {
            p_ = start;
            return skip(2) ? fail("EOF while parsing an object") : false;
          }
          deferred.push_back({which, start, p_});
        }
        if (!next_or_close('}')) return false;
      } while (more_);
    }
    std::size_t end = p_;
    if (type < 0) return fail("missing field `type`");
    for (const auto& d : deferred) {
      p_ = d.start;
      if (has_member(m, d.which)) {
        if (seen[d.which]) {
          return fail(fmt::format("duplicate field `{}`", d.which == 0 ? "rid" : "payload"));
        }
        seen[d.which] = true;
      }
      if (!member(m, d.which, 2)) return false;
      if (p_ != d.end) return fail("expected `,` or `}`");
    }
    p_ = end;
    for (int which = 0; which < 2; ++which) {
      if (has_member(m, which) && !seen[which]) {
        return fail(fmt::format("missing field `{}`", which == 0 ? "rid" : "payload"));
      }
    }
    return true;
  }

  bool array_message(HubMessage& m) {
    ++p_;
    ws();
    if (peek() == ']') return fail("missing field `type`");
    int type;
    if (!message_type(type)) return false;
    m = make_variant(type);
    int members[2];
    std::size_t count = 0;
    for (int which = 0; which < 2; ++which) {
      if (has_member(m, which)) members[count++] = which;
    }
    std::string_view shape = kVariantShapes[type];
    std::size_t read_count = 0;
    if (!next_or_close(']')) return false;
    while (more_) {
      if (read_count == count) {
        return fail(fmt::format("invalid length {}, expected {} with {} element{}", read_count + 1,
                                shape, count, count == 1 ? "" : "s"));
      }
      if (!member(m, members[read_count++], 2) || !next_or_close(']')) return false;
    }
    if (read_count < count) {
      return fail(fmt::format("invalid length {}, expected {} with {} element{}", read_count, shape,
                              count, count == 1 ? "" : "s"));
    }
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  bool more_ = false;
  std::string key_;  // scratch for member names
  bool failed_ = false;
  std::string error_;
  std::size_t error_pos_ = 0;

 public:
  bool message(HubMessage& m) {
    if (s_.starts_with("\xEF\xBB\xBF")) return fail("expected value");
    ws();
    bool ok;
    if (peek() == '{') {
      ok = object_message(m);
    } else if (peek() == '[') {
      ok = array_message(m);
    } else if (at_end()) {
      return fail("EOF while parsing a value");
    } else {
      return invalid_type("internally tagged enum HubMessage");
    }
    if (!ok) return false;
    ws();
    if (!at_end()) return fail("trailing characters");
    return true;
  }
  std::string take_error() const { return error_text(); }
};

}  // namespace

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

Result<HubMessage> parse_hub_message(std::string_view frame) {
  // Nothing the frame holds may end the program or throw out of the reader: whatever the
  // reading throws (memory running out, say) becomes a read error here.
  try {
    Reader reader(frame);
    HubMessage m{HubMessage::Pong{}};
    if (!reader.message(m)) return fail(SyncError::serialization(reader.take_error()));
    return m;
  } catch (const std::bad_alloc&) {
    return fail(SyncError::serialization("frame could not be read: out of memory"));
  } catch (const std::exception& e) {
    return fail(SyncError::serialization(std::string("frame could not be read: ") + e.what()));
  } catch (...) {
    return fail(SyncError::serialization("frame could not be read"));
  }
}

}  // namespace vemo_sync_core
