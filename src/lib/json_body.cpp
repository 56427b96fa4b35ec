#include "src/lib/json_body.hpp"

#include <set>
#include <utility>
#include <vector>

#include "src/lib/router.hpp"

namespace app_lib {
namespace {

using nlohmann::json;

struct Scan {
  json value;
  std::optional<std::pair<std::string, std::string>> repeat;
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

// Parses `text`, watching for repeated member names below the arguments object: at depth 1
// when the whole text is the arguments, below the top-level member `args` otherwise. Depths
// here count from the body itself (the reader's own array around it is level 0).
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
  auto watch = [&](int level, json::parse_event_t event, json& parsed) {
    const int depth = level - 1;
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>{});
        break;
      case json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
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
  json wrapped = json::parse(first, last, watch, /*allow_exceptions=*/false);
  // The two fillers and the body's one value.
  if (wrapped.is_discarded() || values != 3) {
    out.value = json(json::value_t::discarded);
  } else if (wrapped.empty()) {
    out.value = nullptr;  // a bare value: not an object
  } else {
    out.value = std::move(wrapped[0]);
  }
  out.repeat = std::move(repeat);
  return out;
}

}  // namespace

std::string repeat_text(std::string_view command,
                        const std::pair<std::string, std::string>& repeat) {
  return detail::invalid_args_text(repeat.first, command, "duplicate field `" + repeat.second + "`");
}

std::expected<json, std::string> parse_json_body(std::string_view command, std::string_view text) {
  Scan s = scan(text, false);
  if (s.value.is_discarded()) return std::unexpected(std::string("invalid JSON body: not JSON"));
  if (!s.value.is_object()) {
    return std::unexpected(std::string("invalid JSON body: expected an object of arguments"));
  }
  if (s.repeat) return std::unexpected(repeat_text(command, *s.repeat));
  return std::move(s.value);
}

std::optional<Envelope> parse_envelope(std::string_view text) {
  Scan s = scan(text, true);
  if (s.value.is_discarded() || !s.value.is_object()) return std::nullopt;
  return Envelope{std::move(s.value), std::move(s.repeat)};
}

}  // namespace app_lib
