// Reading an invocation's JSON body as the front ends receive it. The body is parsed once
// into a DOM for the router; a repeated member name, which a DOM would silently collapse, is
// found on the way and reported against the argument it sits in, so that a command whose
// argument is read strictly still refuses it.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

// The body's arguments, or the failure text the invocation is answered with: the router's
// "invalid args `key` for command `name`: duplicate field `member`" for a repeated member,
// "invalid JSON body: ..." for text that is not one JSON object.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_body(std::string_view command,
                                                                        std::string_view text);

// The same for a body whose arguments sit in the member `args` of an envelope object (the
// headless tool's lines). The envelope's own members are not checked for repeats.
struct Envelope {
  nlohmann::json value;  // the whole object
  // (argument, member) of the first repeated member inside `args`.
  std::optional<std::pair<std::string, std::string>> repeat;
};
[[nodiscard]] std::optional<Envelope> parse_envelope(std::string_view text);

// The failure text for a repeat found by parse_envelope.
[[nodiscard]] std::string repeat_text(std::string_view command,
                                      const std::pair<std::string, std::string>& repeat);

}  // namespace app_lib
