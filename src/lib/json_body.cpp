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

// Parses `text`, watching for repeated member names below the arguments object: at depth 1
// when the whole text is the arguments, below the top-level member `args` otherwise.
Scan scan(std::string_view text, bool enveloped) {
  // One set of member names per open object; an array level holds none.
  std::vector<std::optional<std::set<std::string>>> open;
  std::string top_key;
  std::string arg_key;
  std::optional<std::pair<std::string, std::string>> repeat;
  const int arg_depth = enveloped ? 2 : 1;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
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
        break;
    }
    return true;
  };
  Scan out;
  out.value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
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
