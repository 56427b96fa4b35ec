#include "src/lib/json_body.hpp"

#include <set>
#include <utility>
#include <vector>

#include "src/lib/router.hpp"

namespace app_lib {
namespace {

using nlohmann::json;

struct Scan {
  json value;  // discarded when the text did not parse
  std::optional<std::pair<std::string, std::string>> repeat;
  bool too_deep = false;
  // Why the text did not parse, when a value in it could not be held (a number out of
  // range, a string that is not UTF-8 or holds a lone surrogate); empty otherwise.
  std::string unholdable;
};

// The reader's text: the body between two filler strings, each as long as the whole body,
// as the array [filler, body, filler]. The reader keeps two scratch buffers (the current
// token's text and its raw characters) that it grows as it goes and frees unzeroed at the
// end. The leading filler grows both to their final size before any byte of the body is
// read, so no partial copy of an argument is left behind by a growth; the trailing one
// overwrites whatever the body left in them. Read from the three parts in place: the body
// is not copied.
class Padded {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Padded() = default;
  Padded(std::string_view body, std::size_t at) : body_(body), at_(at) {}
  [[nodiscard]] std::size_t size() const { return 2 * filler() + body_.size() + kFrame.size(); }

  char operator*() const {
    const std::size_t f = filler();
    // ["<filler>",<body>,"<filler>"]
    if (at_ < 2) return kFrame[at_];
    if (at_ < 2 + f) return 'x';
    if (at_ < 4 + f) return kFrame[at_ - f];
    if (at_ < 4 + f + body_.size()) return body_[at_ - 4 - f];
    const std::size_t tail = at_ - 4 - f - body_.size();  // in ,"<filler>"]
    if (tail < 2) return kFrame[4 + tail];
    if (tail < 2 + f) return 'x';
    return kFrame[6 + (tail - 2 - f)];
  }
  Padded& operator++() {
    ++at_;
    return *this;
  }
  Padded operator++(int) {
    Padded before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(const Padded& a, const Padded& b) { return a.at_ == b.at_; }

 private:
  static constexpr std::string_view kFrame = "[\"\",,\"\"]";
  [[nodiscard]] std::size_t filler() const { return body_.size() + 1; }

  std::string_view body_;
  std::size_t at_ = 0;
};

// The reader's own account of a value it cannot hold, without its position and echo of
// the bytes read; empty for any other failure (text that is not JSON at all).
std::string unholdable_reason(const json::exception& e) {
  std::string what = e.what();
  if (e.id == 406) return what.substr(what.find("] ") + 2);  // number overflow parsing '1e400'
  const auto at = what.find("invalid string: ");
  if (at == std::string::npos) return {};
  const auto end = what.find("; last read", at);
  return what.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Parses `text`, watching for repeated member names below the arguments object: at depth 1
// when the whole text is the arguments, below the top-level member `args` otherwise. Depths
// here count from the body itself (the reader's own array around it is level 0). A
// container opened past the nesting bound is dropped unread and marks the scan too deep.
Scan scan(std::string_view text, bool enveloped) {
  // The reader skips a byte-order mark only at the very start of its input.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // One set of member names per open object; an array level holds none.
  std::vector<std::optional<std::set<std::string>>> open;
  std::string top_key;
  std::string arg_key;
  std::optional<std::pair<std::string, std::string>> repeat;
  int values = 0;  // the body's values at the top level: exactly one
  const int arg_depth = enveloped ? 2 : 1;
  // `depth` counts the containers already open; the envelope adds one.
  const int max_open = enveloped ? kMaxNesting + 1 : kMaxNesting;
  bool too_deep = false;
  auto watch = [&](int level, json::parse_event_t event, json& parsed) {
    const int depth = level - 1;
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (depth >= max_open) {
          too_deep = true;
          return false;
        }
        if (event == json::parse_event_t::object_start) {
          open.emplace_back(std::set<std::string>{});
        } else {
          open.emplace_back(std::nullopt);
        }
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        if (depth == 0) ++values;
        break;
      case json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        if (depth == 1) top_key = name;
        if (depth == arg_depth) arg_key = name;
        const bool in_args = !enveloped || (depth >= 2 && top_key == "args");
        if (in_args && !repeat && !open.empty() && open.back() &&
            !open.back()->insert(name).second) {
          repeat.emplace(arg_key, name);
        }
        break;
      }
      case json::parse_event_t::value:
        // The fillers, and a body that is a bare value (refused below), are dropped.
        if (depth == 0) {
          ++values;
          return false;
        }
        break;
    }
    return true;
  };
  Scan out;
  const Padded first(text, 0);
  const Padded last(text, first.size());
  json wrapped;
  try {
    wrapped = json::parse(first, last, watch);
  } catch (const json::exception& e) {
    wrapped = json(json::value_t::discarded);
    out.unholdable = unholdable_reason(e);
  }
  // The two fillers and the body's one value.
  if (wrapped.is_discarded() || values != 3) {
    out.value = json(json::value_t::discarded);
  } else if (wrapped.empty()) {
    out.value = nullptr;  // a bare value: not an object
  } else {
    out.value = std::move(wrapped[0]);
  }
  out.repeat = std::move(repeat);
  out.too_deep = too_deep;
  return out;
}

// One member of an object's text as written: its name (unescaped) and its value's text.
struct Member {
  std::string name;
  std::string_view value;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the string that opens at `i`, or npos when it does not close.
std::size_t after_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The top-level members of an object's text, found by its brackets and quotes alone, in one
// pass and without reading any value, so that members stay readable beside a value that
// cannot be held. Where the shape breaks off, the members before the break; nothing when the
// text does not open an object.
std::optional<std::vector<Member>> top_members(std::string_view text) {
  std::vector<Member> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  skip();
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    if (text[i] != '"') return out;
    const std::size_t name_end = after_string(text, i);
    if (name_end == std::string_view::npos) return out;
    json name = json::parse(text.substr(i, name_end - i), nullptr, /*allow_exceptions=*/false);
    if (!name.is_string()) return out;
    i = name_end;
    skip();
    if (i >= text.size() || text[i] != ':') return out;
    ++i;
    skip();
    const std::size_t start = i;
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = after_string(text, i);
        if (i == std::string_view::npos) return out;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++i;
    }
    if (i >= text.size()) return out;
    std::size_t end = i;
    while (end > start && is_space(text[end - 1])) --end;
    out.push_back(Member{name.get<std::string>(), text.substr(start, end - start)});
    if (text[i] == '}') return out;
    ++i;  // the comma
    skip();
  }
  return out;
}

// The id's text as sent, when it is a JSON value of its own within the nesting bound.
std::optional<std::string> readable_id(std::string_view value) {
  Scan s = scan(value, false);
  if (s.value.is_discarded() || s.too_deep) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string too_deep_text() {
  return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

std::string repeat_text(std::string_view command,
                        const std::pair<std::string, std::string>& repeat) {
  return detail::invalid_args_text(repeat.first, command,
                                   "duplicate field `" + repeat.second + "`");
}

std::expected<json, std::string> parse_json_body(std::string_view command, std::string_view text) {
  Scan s = scan(text, false);
  if (s.too_deep) return std::unexpected(too_deep_text());
  if (s.value.is_discarded()) return std::unexpected(std::string("invalid JSON body: not JSON"));
  if (!s.value.is_object()) {
    return std::unexpected(std::string("invalid JSON body: expected an object of arguments"));
  }
  if (s.repeat) return std::unexpected(repeat_text(command, *s.repeat));
  return std::move(s.value);
}

std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text) {
  // The envelope's members first, apart from their values: the id for every answer, and
  // a repeated member, which the DOM below would collapse into its last value.
  EnvelopeError refused{"null", std::string(kEnvelopeShape)};
  std::optional<std::string> repeated;
  if (auto members = top_members(text)) {
    std::set<std::string> names;
    for (const auto& m : *members) {
      if (!names.insert(m.name).second && !repeated) repeated = m.name;
    }
    if (repeated != "id") {
      for (const auto& m : *members) {
        if (m.name != "id") continue;
        if (auto id = readable_id(m.value)) refused.id_text = std::move(*id);
      }
    }
  }
  Scan s = scan(text, true);
  if (s.too_deep) {
    refused.text = too_deep_text();
    return std::unexpected(std::move(refused));
  }
  if (!s.unholdable.empty()) {
    refused.text = "invalid line: " + s.unholdable;
    return std::unexpected(std::move(refused));
  }
  if (s.value.is_discarded() || !s.value.is_object()) return std::unexpected(std::move(refused));
  if (repeated) {
    refused.text = "invalid line: duplicate field `" + *repeated + "`";
    return std::unexpected(std::move(refused));
  }
  return Envelope{std::move(s.value), std::move(s.repeat), std::move(refused.id_text)};
}

}  // namespace app_lib
