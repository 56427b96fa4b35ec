// Hub messages: their names and the strict reader of the frames the hub sends.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vemo-sync-core/src/base/utf8.hpp"
#include "vemo-sync-core/src/wire/json_lexer.hpp"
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
// A refused page, the last variant, names the kind it claimed to be.
static_assert(kHubTypes.size() + 1 == std::variant_size_v<HubMessage::Variant>);
constexpr std::size_t kChangesIndex = 2;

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

std::string_view HubMessage::type_name() const {
  return kHubTypes[value.index() < kHubTypes.size() ? value.index() : kChangesIndex];
}

std::optional<std::string> HubMessage::RefusedPage::record_id(std::string_view pk_column) const {
  if (row.empty()) return std::nullopt;
  std::size_t at = 0;
  while (at < keys.size() && keys[at] != pk_column) ++at;
  if (at == keys.size()) return std::nullopt;
  const RowView values = *row.begin();
  if (at >= values.size()) return std::nullopt;
  const RowValue& v = values[at];
  if (v.is_string()) return std::string(v.str());
  if (v.is_number() && v.number_kind() == RowValue::NumberKind::Int) return std::string(v.raw());
  return std::nullopt;
}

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
// The strict reader. A recursive-descent reader over the frame text on top of the strict
// lexer: the generic JSON DOM would accept repeated members, integers past the signed
// 64-bit range and any depth, all of which a hub frame must not carry. Recursion is
// bounded by the depth limit, so hostile nesting cannot exhaust the stack. Each payload
// is read by one generic loop over its table of members.
// ---------------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 7> kVariantShapes = {
    "struct variant HubMessage::AuthResult", "struct variant HubMessage::Versions",
    "struct variant HubMessage::Changes",    "struct variant HubMessage::PushResult",
    "struct variant HubMessage::Notify",     "struct variant HubMessage::Error",
    "struct variant HubMessage::Pong"};

class Reader;

// Where a table's parents go while a "versions" payload is read.
struct ParentsInto {
  TableVersions* into = nullptr;
};
// One table of a "versions" payload while it is read.
struct TableSlot {
  std::int64_t data = 0;
  std::int64_t schema = 0;
  ParentsInto depends_on;
};

// One member of a payload: its name, whether an object must carry it, and how its value
// is read into the payload.
template <typename T>
struct Member {
  std::string_view name;
  bool required;
  bool (*read)(Reader&, T&, int depth);
};

template <typename>
struct MemberPointer;
template <typename C, typename F>
struct MemberPointer<F C::*> {
  using Owner = C;
};
template <auto M>
using OwnerOf = typename MemberPointer<decltype(M)>::Owner;

class Reader {
 public:
  explicit Reader(std::string_view text) : lex_(text, kMaxHubMessageDepth) {}

  bool message(HubMessage& m) {
    if (lex_.text().starts_with("\xEF\xBB\xBF")) return lex_.fail("expected value");
    lex_.ws();
    bool ok;
    if (peek() == '{') {
      ok = object_message(m);
    } else if (peek() == '[') {
      ok = array_message(m);
    } else if (lex_.at_end()) {
      return lex_.fail("EOF while parsing a value");
    } else {
      return lex_.invalid_type("internally tagged enum HubMessage");
    }
    if (!ok) return false;
    lex_.ws();
    if (!lex_.at_end()) return lex_.fail("trailing characters");
    return true;
  }
  std::string error_text() const { return lex_.error_text(); }
  // Where the page row that was being read when the frame was refused begins; npos when
  // the fault lay outside the rows.
  std::size_t failed_row() const { return failed_row_; }

 private:
  int peek() const { return lex_.peek(); }

  // Reads member M of its payload: the entry of a member table.
  template <auto M>
  static bool field(Reader& r, OwnerOf<M>& owner, int depth) {
    return r.read(owner.*M, depth);
  }

  // --- typed values ---------------------------------------------------------------------
  bool read(std::string& out, int) {
    if (peek() != '"') return lex_.invalid_type("a string");
    out.clear();
    return lex_.string(&out);
  }
  bool read(bool& out, int) {
    if (lex_.text().substr(lex_.pos(), 4) == "true") {
      lex_.seek(lex_.pos() + 4);
      out = true;
      return true;
    }
    if (lex_.text().substr(lex_.pos(), 5) == "false") {
      lex_.seek(lex_.pos() + 5);
      out = false;
      return true;
    }
    return lex_.invalid_type("a boolean");
  }
  bool read(std::int64_t& out, int) {
    const int c = peek();
    if (c != '-' && (c < '0' || c > '9')) return lex_.invalid_type("i64");
    const std::size_t start = lex_.pos();
    JsonLexer::Number n;
    if (!lex_.scan_number(n)) return false;
    switch (n.kind) {
      case JsonLexer::Number::Kind::Int:
        out = n.i;
        return true;
      case JsonLexer::Number::Kind::Float:
        return lex_.fail_at(start, fmt::format("invalid type: floating point `{}`, expected i64",
                                               JsonLexer::shown_number(n.text)));
      default:
        return lex_.fail_at(start, fmt::format("invalid value: integer `{}`, expected i64",
                                               JsonLexer::shown_number(n.text)));
    }
  }
  bool read(ErrorCode& out, int depth) {
    const std::size_t start = lex_.pos();
    std::string name;
    if (!read(name, depth)) return false;
    auto code = error_code_from_wire(name);
    if (!code) return lex_.fail_at(start, code.error());
    out = *code;
    return true;
  }
  template <typename T>
  bool read(std::optional<T>& out, int depth) {
    if (lex_.is_null()) {
      lex_.seek(lex_.pos() + 4);
      out.reset();
      return true;
    }
    out.emplace();
    return read(*out, depth);
  }
  // A JSON array at the cursor whose elements are read by element(depth of an element).
  template <typename F>
  bool list(int depth, F&& element) {
    if (peek() != '[') return lex_.invalid_type("a sequence");
    if (!lex_.enter(depth)) return false;
    lex_.ws();
    if (peek() == ']') {
      lex_.seek(lex_.pos() + 1);
      return true;
    }
    do {
      if (!element(depth + 1) || !lex_.next_or_close(']')) return false;
    } while (lex_.more());
    return true;
  }
  bool read(std::vector<std::string>& out, int depth) {
    return list(depth, [&](int d) { return read(out.emplace_back(), d); });
  }
  // A page's column names, in one buffer sized from the array's real extent.
  bool read(StringList& out, int depth) {
    // Each name takes at least three bytes of the text: its quotes and a separator.
    const JsonLexer::Extent extent = lex_.array_extent();
    out.reserve(std::min(extent.elements, extent.bytes / 3 + 1), extent.bytes);
    return list(depth, [&](int d) {
      if (!read(text_, d)) return false;
      out.push_back(text_);
      return true;
    });
  }
  // A conflict's data: one row of values of any type, in the compact form of a page's rows
  // and in a buffer sized from the array's real extent (never from a count it states).
  bool read(RowValues& out, int depth) {
    if (peek() != '[') return lex_.invalid_type("a sequence");
    PageRows row;
    PageRowsWriter writer(row);
    writer.reserve(lex_.array_extent().bytes + 1);
    writer.begin_row();
    if (!list(depth, [&](int d) { return row_value(writer, d); })) return false;
    out = RowValues::adopt(std::move(row));
    return true;
  }
  // The rows of a page, written into the page's one buffer as they are read. The buffer
  // never outgrows the text it is read from, so room for the rest of the frame is taken
  // once (a size the frame really has, never a count it states) and what is left over is
  // given back at the end.
  bool read(PageRows& out, int depth) {
    PageRowsWriter rows(out);
    rows.reserve(lex_.text().size() - lex_.pos() + 16);
    const bool ok = list(depth, [&](int d) {
      if (peek() != '[') return lex_.invalid_type("a sequence");
      const std::size_t row_start = lex_.pos();
      rows.begin_row();
      if (list(d, [&](int vd) { return row_value(rows, vd); })) return true;
      failed_row_ = row_start;
      return false;
    });
    rows.shrink();
    return ok;
  }
  // One value of a row, of any type.
  bool row_value(PageRowsWriter& rows, int depth) {
    switch (peek()) {
      case '"':
        if (!lex_.string(&rows.string())) return false;
        rows.end_text();
        return true;
      case '{':
      case '[':
        if (!lex_.compact(rows.nested(), depth)) return false;
        rows.end_text();
        return true;
      case 't':
        rows.boolean(true);
        return lex_.literal("true");
      case 'f':
        rows.boolean(false);
        return lex_.literal("false");
      case 'n':
        rows.null();
        return lex_.literal("null");
      case -1:
        return lex_.fail("EOF while parsing a value");
      default: {
        JsonLexer::Number n;
        if (!lex_.scan_number(n)) return false;
        if (n.kind == JsonLexer::Number::Kind::Float || n.kind == JsonLexer::Number::Kind::BigInt) {
          double unused;
          if (!lex_.to_double(n, unused)) return false;
        }
        rows.number().append(n.text);
        return true;
      }
    }
  }
  // The tables of a "versions" payload: table name -> its versions; a name given twice
  // keeps the later value. Each table goes straight into the payload's flat buffers, with
  // room for the entries taken from the object's real extent.
  bool read(TableVersions& tables, int depth) {
    if (peek() != '{') return lex_.invalid_type("a map");
    // The shortest table entry, `"":[0,0,[]]`, takes eleven bytes and a separator besides
    // its name's characters; what is left of the object's text after eleven bytes a table
    // bounds both the names and the parents.
    const JsonLexer::Extent extent = lex_.array_extent();
    const std::size_t entries = std::min(extent.elements, extent.bytes / 12 + 1);
    const std::size_t spare = extent.bytes > 11 * entries ? extent.bytes - 11 * entries : 0;
    tables.reserve(entries, spare, spare);
    if (!lex_.enter(depth)) return false;
    lex_.ws();
    if (peek() == '}') {
      lex_.seek(lex_.pos() + 1);
      tables.finish();
      return true;
    }
    do {
      if (!lex_.key(&key_)) return false;
      tables.begin(key_, {});
      TableSlot slot{0, 0, {&tables}};
      if (!read(slot, depth + 1)) return false;
      tables.set_last({slot.data, slot.schema});
      if (!lex_.next_or_close('}')) return false;
    } while (lex_.more());
    tables.finish();
    return true;
  }
  // A table's parent list (or null), appended to the payload's one list of parents.
  bool read(ParentsInto& p, int depth) {
    if (lex_.is_null()) {
      lex_.seek(lex_.pos() + 4);
      return true;
    }
    const bool ok = list(depth, [&](int d) {
      if (!read(text_, d)) return false;
      p.into->add_parent(text_);
      return true;
    });
    if (ok) p.into->end_parents();
    return ok;
  }

  // --- payloads -------------------------------------------------------------------------
  // Reads a payload by its member table, as an object (members by name, in any order;
  // unknown ones skipped) or as an array (members by position). The array form needs at
  // least min_elements elements and at most one per member.
  template <typename T, std::size_t N>
  bool record(std::string_view shape, const std::array<Member<T>, N>& members,
              std::size_t min_elements, T& out, int depth) {
    static_assert(N <= 32);
    const int c = peek();
    if (c == '{') {
      if (!lex_.enter(depth)) return false;
      std::uint32_t seen = 0;
      lex_.ws();
      if (peek() == '}') {
        lex_.seek(lex_.pos() + 1);
      } else {
        do {
          const std::size_t key_pos = lex_.pos();
          if (!lex_.key(&key_)) return false;
          std::size_t i = 0;
          while (i < N && members[i].name != key_) ++i;
          if (i == N) {
            if (!lex_.skip(depth + 1)) return false;
          } else {
            if (seen & (1u << i)) {
              return lex_.fail_at(key_pos, fmt::format("duplicate field `{}`", members[i].name));
            }
            seen |= 1u << i;
            if (!members[i].read(*this, out, depth + 1)) return false;
          }
          if (!lex_.next_or_close('}')) return false;
        } while (lex_.more());
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (members[i].required && !(seen & (1u << i))) {
          return lex_.fail(fmt::format("missing field `{}`", members[i].name));
        }
      }
      return true;
    }
    if (c == '[') {
      if (!lex_.enter(depth)) return false;
      std::size_t count = 0;
      lex_.ws();
      if (peek() == ']') {
        lex_.seek(lex_.pos() + 1);
      } else {
        do {
          if (count == N) {
            return lex_.fail(fmt::format("invalid length {}, expected {} with {} elements",
                                         count + 1, shape, N));
          }
          if (!members[count++].read(*this, out, depth + 1) || !lex_.next_or_close(']')) {
            return false;
          }
        } while (lex_.more());
      }
      if (count < min_elements) {
        return lex_.fail(fmt::format("invalid length {}, expected {} with {} elements", count,
                                     shape, min_elements));
      }
      return true;
    }
    return lex_.invalid_type(shape);
  }

  bool read(AuthResultPayload& p, int depth) {
    using P = AuthResultPayload;
    static constexpr std::array<Member<P>, 2> kMembers = {{
        {"ok", true, field<&P::ok>},
        {"clock_offset_seconds", false, field<&P::clock_offset_seconds>},
    }};
    return record("struct AuthResultPayload", kMembers, 2, p, depth);
  }
  bool read(TableSlot& t, int depth) {
    using P = TableSlot;
    static constexpr std::array<Member<P>, 3> kMembers = {{
        {"data", true, field<&P::data>},
        {"schema", true, field<&P::schema>},
        {"depends_on", false, field<&P::depends_on>},
    }};
    return record("struct TableVersion", kMembers, 3, t, depth);
  }
  bool read(VersionsPayload& p, int depth) {
    using P = VersionsPayload;
    static constexpr std::array<Member<P>, 1> kMembers = {{
        {"tables", true, field<&P::tables>},
    }};
    return record("struct VersionsPayload", kMembers, 1, p, depth);
  }
  bool read(NotifyPayload& p, int depth) {
    using P = NotifyPayload;
    static constexpr std::array<Member<P>, 2> kMembers = {{
        {"table", true, field<&P::table>},
        {"version", true, field<&P::version>},
    }};
    return record("struct NotifyPayload", kMembers, 2, p, depth);
  }
  bool read(ErrorPayload& p, int depth) {
    using P = ErrorPayload;
    static constexpr std::array<Member<P>, 4> kMembers = {{
        {"code", true, field<&P::code>},
        {"table", false, field<&P::table>},
        {"your_schema", false, field<&P::your_schema>},
        {"required_schema", false, field<&P::required_schema>},
    }};
    return record("struct ErrorPayload", kMembers, 4, p, depth);
  }
  bool read(ChangesPayload& p, int depth) {
    using P = ChangesPayload;
    static constexpr std::array<Member<P>, 7> kMembers = {{
        {"table", true, field<&P::table>},
        {"snapshot", true, field<&P::snapshot>},
        {"keys", true, field<&P::keys>},
        {"recs", true, field<&P::recs>},
        {"version", true, field<&P::version>},
        {"complete", true, field<&P::complete>},
        {"snapshot_version", false, field<&P::snapshot_version>},
    }};
    // The array form may leave off snapshot_version.
    return record("struct ChangesPayload", kMembers, 6, p, depth);
  }
  bool read(ConflictVersion& v, int depth) {
    using P = ConflictVersion;
    static constexpr std::array<Member<P>, 3> kMembers = {{
        {"data", false, field<&P::data>},
        {"device_id", true, field<&P::device_id>},
        {"version", false, field<&P::version>},
    }};
    return record("struct ConflictVersion", kMembers, 3, v, depth);
  }
  bool read(ConflictInfo& c, int depth) {
    using P = ConflictInfo;
    static constexpr std::array<Member<P>, 3> kMembers = {{
        {"record_id", true, field<&P::record_id>},
        {"your_version", true, field<&P::your_version>},
        {"winning_version", true, field<&P::winning_version>},
    }};
    return record("struct ConflictInfo", kMembers, 3, c, depth);
  }
  bool read(PushResultPayload& p, int depth) {
    using P = PushResultPayload;
    static constexpr std::array<Member<P>, 5> kMembers = {{
        {"ok", true, field<&P::ok>},
        {"applied", true, field<&P::applied>},
        {"conflict", false, field<&P::conflict>},
        {"not_processed", true, field<&P::not_processed>},
        {"hub_data_version", true, field<&P::hub_data_version>},
    }};
    return record("struct PushResultPayload", kMembers, 5, p, depth);
  }

  // --- the envelope ---------------------------------------------------------------------
  bool message_type(int& index) {
    if (peek() != '"') return lex_.invalid_type("variant identifier");
    const std::size_t start = lex_.pos();
    std::string name;
    if (!lex_.string(&name)) return false;
    for (std::size_t i = 0; i < kHubTypes.size(); ++i) {
      if (kHubTypes[i] == name) {
        index = static_cast<int>(i);
        return true;
      }
    }
    std::string expected;
    for (auto t : kHubTypes) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", t);
    return lex_.fail_at(start, fmt::format("unknown variant {}, expected one of {}",
                                           debug_quoted_bounded(name), expected));
  }

  // Reads the variant's "rid" (member 0) or "payload" (member 1) at the cursor; a member
  // the variant does not have is checked and skipped.
  bool member(HubMessage& m, int which, int depth) {
    return std::visit(
        [&](auto& v) -> bool {
          if (which == 0) {
            if constexpr (requires { v.rid; }) return read(v.rid, depth);
          } else {
            if constexpr (requires { v.payload; }) return read(v.payload, depth);
          }
          return lex_.skip(depth);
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

  // The members of the message object. Members before "type" are found by a quick scan
  // and read strictly once the type is known.
  bool object_message(HubMessage& m) {
    struct Deferred {
      int which;
      std::size_t start, end;
    };
    std::vector<Deferred> deferred;
    int type = -1;
    bool seen[2] = {false, false};
    lex_.seek(lex_.pos() + 1);  // depth 1 is always allowed
    lex_.ws();
    if (peek() == '}') {
      lex_.seek(lex_.pos() + 1);
    } else {
      do {
        const std::size_t key_pos = lex_.pos();
        if (!lex_.key(&key_)) return false;
        const int which = key_ == "rid" ? 0 : key_ == "payload" ? 1 : -1;
        if (key_ == "type") {
          if (type >= 0) return lex_.fail_at(key_pos, "duplicate field `type`");
          if (!message_type(type)) return false;
          m = make_variant(type);
        } else if (which < 0) {
          if (!lex_.skip(2)) return false;
        } else if (type >= 0) {
          if (has_member(m, which)) {
            if (seen[which]) {
              return lex_.fail_at(key_pos, fmt::format("duplicate field `{}`", key_));
            }
            seen[which] = true;
          }
          if (!member(m, which, 2)) return false;
        } else {
          const std::size_t start = lex_.pos();
          if (!lex_.find_value_end()) {
            lex_.seek(start);
            return lex_.skip(2) ? lex_.fail("EOF while parsing an object") : false;
          }
          deferred.push_back({which, start, lex_.pos()});
        }
        if (!lex_.next_or_close('}')) return false;
      } while (lex_.more());
    }
    const std::size_t end = lex_.pos();
    if (type < 0) return lex_.fail("missing field `type`");
    for (const auto& d : deferred) {
      lex_.seek(d.start);
      if (has_member(m, d.which)) {
        if (seen[d.which]) {
          return lex_.fail(fmt::format("duplicate field `{}`", d.which == 0 ? "rid" : "payload"));
        }
        seen[d.which] = true;
      }
      if (!member(m, d.which, 2)) return false;
      if (lex_.pos() != d.end) return lex_.fail("expected `,` or `}`");
    }
    lex_.seek(end);
    for (int which = 0; which < 2; ++which) {
      if (has_member(m, which) && !seen[which]) {
        return lex_.fail(fmt::format("missing field `{}`", which == 0 ? "rid" : "payload"));
      }
    }
    return true;
  }

  // The message as an array: the type name, then the variant's members by position.
  bool array_message(HubMessage& m) {
    lex_.seek(lex_.pos() + 1);
    lex_.ws();
    if (peek() == ']') return lex_.fail("missing field `type`");
    int type;
    if (!message_type(type)) return false;
    m = make_variant(type);
    int members[2];
    std::size_t count = 0;
    for (int which = 0; which < 2; ++which) {
      if (has_member(m, which)) members[count++] = which;
    }
    const std::string_view shape = kVariantShapes[type];
    std::size_t read_count = 0;
    if (!lex_.next_or_close(']')) return false;
    while (lex_.more()) {
      if (read_count == count) {
        return lex_.fail(fmt::format("invalid length {}, expected {} with {} element{}",
                                     read_count + 1, shape, count, count == 1 ? "" : "s"));
      }
      if (!member(m, members[read_count++], 2) || !lex_.next_or_close(']')) return false;
    }
    if (read_count < count) {
      return lex_.fail(fmt::format("invalid length {}, expected {} with {} element{}", read_count,
                                   shape, count, count == 1 ? "" : "s"));
    }
    return true;
  }

  JsonLexer lex_;
  std::string key_;   // scratch for member names
  std::string text_;  // scratch for list texts
  std::size_t failed_row_ = std::string_view::npos;
};

// A refused "changes" frame read again for what names its request and its record: its
// envelope (refused unless the frame is one well-formed value whose "type", "rid" and
// "payload" each appear once, the rid a string) and, of the payload, what the strict
// reader did not already take from it.
class RefusedPageReader {
 public:
  // Strings longer than this in the refused row are not kept: no record id is that long.
  static constexpr std::size_t kMaxKeptString = 256;

  explicit RefusedPageReader(std::string_view frame) : lex_(frame, kMaxHubMessageDepth) {}

  // `partial` is what the strict reader read of the payload before it stopped.
  std::optional<HubMessage::RefusedPage> read(ChangesPayload&& partial, std::size_t failed_row,
                                              std::string reason) {
    if (lex_.text().starts_with("\xEF\xBB\xBF")) return std::nullopt;
    lex_.ws();
    const std::size_t start = lex_.pos();
    if (!lex_.skip(1)) return std::nullopt;
    lex_.ws();
    if (!lex_.at_end()) return std::nullopt;
    lex_.seek(start);

    HubMessage::RefusedPage page;
    std::optional<std::size_t> payload;
    if (!envelope(page.rid, payload) || !payload) return std::nullopt;
    if (!partial.table.empty()) page.table = std::move(partial.table);
    if (!partial.keys.empty()) page.keys = std::move(partial.keys);
    partial = ChangesPayload{};  // its rows are no use here
    lex_.seek(*payload);
    payload_members(page);
    if (failed_row != std::string_view::npos && failed_row < lex_.text().size()) {
      lex_.seek(failed_row);
      refused_row(page.row);
    }
    page.reason = std::move(reason);
    return page;
  }

 private:
  // Depths as the strict reader counts them: the message 1, its payload 2, a page's rows 4
  // and their values 5.
  static constexpr int kPayloadDepth = 2;
  static constexpr int kValueDepth = 5;

  int peek() const { return lex_.peek(); }

  bool string_at_cursor(std::string& out) {
    if (peek() != '"') return false;
    out.clear();
    return lex_.string(&out);
  }

  // The message's "type" (must be "changes"), "rid" and where its payload starts.
  bool envelope(std::string& rid, std::optional<std::size_t>& payload) {
    bool have_type = false;
    bool have_rid = false;
    std::string text;
    if (peek() == '[') {
      // ["changes", rid, payload]
      lex_.seek(lex_.pos() + 1);
      lex_.ws();
      for (int element = 0;; ++element) {
        if (element == 0) {
          if (!string_at_cursor(text) || text != "changes") return false;
          have_type = true;
        } else if (element == 1) {
          if (!string_at_cursor(rid)) return false;
          have_rid = true;
        } else if (element == 2) {
          payload = lex_.pos();
          if (!lex_.skip(kPayloadDepth)) return false;
        } else {
          return false;
        }
        if (!lex_.next_or_close(']')) return false;
        if (!lex_.more()) break;
      }
      return have_type && have_rid;
    }
    if (peek() != '{') return false;
    lex_.seek(lex_.pos() + 1);
    lex_.ws();
    if (peek() == '}') return false;
    do {
      if (!lex_.key(&key_)) return false;
      if (key_ == "type") {
        if (have_type || !string_at_cursor(text) || text != "changes") return false;
        have_type = true;
      } else if (key_ == "rid") {
        if (have_rid || !string_at_cursor(rid)) return false;
        have_rid = true;
      } else if (key_ == "payload") {
        if (payload) return false;
        payload = lex_.pos();
        if (!lex_.skip(kPayloadDepth)) return false;
      } else if (!lex_.skip(kPayloadDepth)) {
        return false;
      }
      if (!lex_.next_or_close('}')) return false;
    } while (lex_.more());
    return have_type && have_rid;
  }

  // The payload's table and keys (by name in an object, by position in an array) where the
  // strict reader did not get them.
  void payload_members(HubMessage::RefusedPage& page) {
    const bool object = peek() == '{';
    if (!object && peek() != '[') return;
    lex_.seek(lex_.pos() + 1);
    lex_.ws();
    if (peek() == '}' || peek() == ']') return;
    for (int element = 0;; ++element) {
      std::string_view member;
      if (object) {
        if (!lex_.key(&key_)) return;
        member = key_;
      } else {
        member = element == 0 ? "table" : element == 2 ? "keys" : "";
      }
      if (member == "table" && !page.table && peek() == '"') {
        std::string table;
        if (!lex_.string(&table)) return;
        page.table = std::move(table);
      } else if (member == "keys" && page.keys.empty() && peek() == '[') {
        if (!keys(page.keys)) return;
      } else if (!lex_.skip(kPayloadDepth + 1)) {
        return;
      }
      if (!lex_.next_or_close(object ? '}' : ']') || !lex_.more()) return;
    }
  }

  // The column names, kept only when every one is a string.
  bool keys(StringList& out) {
    const JsonLexer::Extent extent = lex_.array_extent();
    StringList names;
    names.reserve(std::min(extent.elements, extent.bytes / 3 + 1), extent.bytes);
    lex_.seek(lex_.pos() + 1);
    lex_.ws();
    if (peek() == ']') {
      lex_.seek(lex_.pos() + 1);
      return true;
    }
    bool all_strings = true;
    do {
      if (peek() == '"') {
        if (!lex_.string(&text_)) return false;
        names.push_back(text_);
        text_.clear();
      } else {
        all_strings = false;
        if (!lex_.skip(kPayloadDepth + 2)) return false;
      }
      if (!lex_.next_or_close(']')) return false;
    } while (lex_.more());
    if (all_strings) out = std::move(names);
    return true;
  }

  // The refused row: its short strings and its integers, null in place of anything else.
  void refused_row(PageRows& out) {
    if (peek() != '[') return;
    PageRows row;
    PageRowsWriter writer(row);
    writer.begin_row();
    lex_.seek(lex_.pos() + 1);
    lex_.ws();
    if (peek() != ']') {
      do {
        const std::size_t at = lex_.pos();
        bool kept = false;
        if (peek() == '"') {
          // Escapes take more bytes than they decode to: a value whose text is short
          // enough is decoded, longer ones are only stepped over.
          if (!lex_.find_value_end()) return;
          const bool short_enough = lex_.pos() - at <= 6 * kMaxKeptString + 2;
          lex_.seek(at);
          if (short_enough) {
            if (!lex_.string(&text_)) return;
            if (text_.size() <= kMaxKeptString) {
              writer.string().append(text_);
              writer.end_text();
              kept = true;
            }
            text_.clear();
          } else if (!lex_.skip(kValueDepth)) {
            return;
          }
        } else if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          JsonLexer::Number n;
          if (!lex_.scan_number(n)) return;
          if (n.kind == JsonLexer::Number::Kind::Int) {
            writer.number().append(n.text);
            kept = true;
          }
        } else if (!lex_.skip(kValueDepth)) {
          return;
        }
        if (!kept) writer.null();
        if (!lex_.next_or_close(']')) return;
      } while (lex_.more());
    }
    out = std::move(row);
  }

  JsonLexer lex_;
  std::string key_;
  std::string text_;
};

}  // namespace

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

namespace {

Result<HubMessage> read_frame(std::string_view frame, bool refused_pages) {
  // Nothing the frame holds may end the program or throw out of the reader: whatever the
  // reading throws (memory running out, say) becomes a read error here.
  try {
    Reader reader(frame);
    HubMessage m{HubMessage::Pong{}};
    if (reader.message(m)) return m;
    std::string reason = reader.error_text();
    if (auto* changes = m.get_if<HubMessage::Changes>(); refused_pages && changes != nullptr) {
      auto refused =
          RefusedPageReader(frame).read(std::move(changes->payload), reader.failed_row(), reason);
      if (refused) return HubMessage{std::move(*refused)};
    }
    return fail(SyncError::serialization(std::move(reason)));
  } catch (const std::bad_alloc&) {
    return fail(SyncError::serialization("frame could not be read: out of memory"));
  } catch (const std::exception& e) {
    return fail(SyncError::serialization(std::string("frame could not be read: ") + e.what()));
  } catch (...) {
    return fail(SyncError::serialization("frame could not be read"));
  }
}

}  // namespace

Result<HubMessage> parse_hub_message(std::string_view frame) { return read_frame(frame, false); }

Result<HubMessage> read_hub_frame(std::string_view frame) { return read_frame(frame, true); }

}  // namespace vemo_sync_core
