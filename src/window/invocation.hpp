// How the window's page reaches the core, apart from GTK: an invocation is a same-origin
// POST to the app scheme at /__invoke/<command>, with a JSON body (the arguments), raw bytes
// (the file commands, their parameters in x-attachment-* headers) or none; the reply is
// JSON (200, application/json), bytes (200, application/octet-stream) or the error's text
// (400, text/plain), which the page's global script resolves or rejects with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lib/request.hpp"

namespace window {

inline constexpr std::string_view kInvokePrefix = "/__invoke/";

// The command a request path invokes (percent-decoded), or nothing for any other path.
[[nodiscard]] std::optional<std::string> invoked_command(std::string_view path);

// The origin of a URL as "scheme://host[:port]" (scheme and host in lower case), or "" when
// it has none that can be compared (no "//" authority, user-info, an empty host).
[[nodiscard]] std::string url_origin(std::string_view url);
// A page of the application's own: exactly the app origin.
[[nodiscard]] bool is_app_url(std::string_view url);
// A link the system's handler opens: http, https, mailto or tel.
[[nodiscard]] bool is_external_link(std::string_view url);

struct Incoming {
  std::string command;
  std::string content_type;  // of the body; "" when none was sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string origin;        // the calling page's origin
  std::string window_label;  // the calling window
};
// The request for the router, or the text the invocation is refused with. The body's text
// is zeroed once read.
[[nodiscard]] std::expected<app_lib::Request, std::string> make_request(Incoming incoming);

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
};
// The reply as the page receives it; the caller wipes the reply (app_lib::wipe_reply) and,
// once sent, the body.
[[nodiscard]] HttpReply encode_reply(const app_lib::Reply& reply);

}  // namespace window
