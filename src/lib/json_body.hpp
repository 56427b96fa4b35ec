// Reading an invocation's JSON body as the front ends receive it. The body is parsed once
// into a DOM for the router; a repeated member name, which a DOM would silently collapse, is
// found on the way and reported against the argument it sits in, so that a command whose
// argument is read strictly still refuses it. Nesting is bounded here, at the edge, so no
// later step that walks a request's value (copying, writing it out) can run out of stack.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

// How deep a body's values may nest, the arguments object being the first level: far above
// any real argument, far below what walking a value recursively can survive.
inline constexpr int kMaxNesting = 128;
// The answer to a body nested deeper: "nested deeper than 128 levels".
[[nodiscard]] std::string too_deep_text();

// The body's arguments, or the failure text the invocation is answered with: the router's
// "invalid args `key` for command `name`: duplicate field `member`" for a repeated member,
// "invalid JSON body: ..." for text that is not one JSON object, too_deep_text() for one
// nested deeper than kMaxNesting.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_body(std::string_view command,
                                                                        std::string_view text);

// The same for a body whose arguments sit in the member `args` of an envelope object (the
// headless tool's lines); the envelope itself counts no level, and its own members may not
// repeat. The envelope's `id` is kept as the text it was sent as, so that any number (one
// past what a JSON number holds exactly included) is echoed unchanged.
struct Envelope {
  nlohmann::json value;  // the whole object
  // (argument, member) of the first repeated member inside `args`.
  std::optional<std::pair<std::string, std::string>> repeat;
  std::string id_text = "null";  // the id's JSON text as sent; "null" without one
};
// A line that is refused as a whole, with the id it carried when that could be read.
struct EnvelopeError {
  std::string id_text = "null";
  std::string text;
};
// The shape text the tool answers for a line that is not an invocation.
inline constexpr std::string_view kEnvelopeShape =
    R"(expected {"id": ..., "cmd": name, "args": {...}})";
[[nodiscard]] std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text);

// The failure text for a repeat found by parse_envelope.
[[nodiscard]] std::string repeat_text(std::string_view command,
                                      const std::pair<std::string, std::string>& repeat);

}  // namespace app_lib
