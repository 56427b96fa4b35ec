#include "src/window/invocation.hpp"

#include <algorithm>
#include <cctype>

#include "src/lib/capability/scope.hpp"
#include "src/lib/capability/url.hpp"
#include "src/lib/json_body.hpp"
#include "src/lib/wiping.hpp"

namespace window {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> invoked_command(std::string_view path) {
  if (!path.starts_with(kInvokePrefix)) return std::nullopt;
  const std::string_view raw = path.substr(kInvokePrefix.size());
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Origins and link kinds are read by the capability's strict URL reader, the one the
// permission checks use, so the window and the checker can never read a URL two ways.
std::string url_origin(std::string_view url) {
  auto parsed = app_lib::capability::parse_url(url);
  if (!parsed || parsed->host.empty() || parsed->has_userinfo) return {};
  return parsed->origin();
}

bool is_app_url(std::string_view url) {
  return app_lib::capability::decide_navigation(url) == app_lib::capability::Navigation::Stay;
}

bool is_external_link(std::string_view url) {
  return app_lib::capability::decide_navigation(url) ==
         app_lib::capability::Navigation::OpenExternally;
}

std::expected<app_lib::Request, std::string> make_request(Incoming in) {
  app_lib::Request request;
  request.command = std::move(in.command);
  request.origin = std::move(in.origin);
  request.window_label = std::move(in.window_label);
  for (auto& [name, value] : in.headers) request.headers.add(std::move(name), std::move(value));
  const std::string type = lower(in.content_type.substr(0, in.content_type.find(';')));
  // The body's text goes once read: it holds arguments such as the master password, or a
  // file's plaintext.
  if (type == "application/json") {
    auto args = app_lib::parse_json_body(request.command, in.body);
    app_lib::wipe_text(in.body);
    if (!args) return std::unexpected(std::move(args.error()));
    request.payload = std::move(*args);
  } else if (!in.body.empty() || type == "application/octet-stream") {
    request.payload = app_lib::Bytes(in.body.begin(), in.body.end());
    app_lib::wipe_text(in.body);
  }
  // No body and no type: a command without arguments, whose payload stays the empty object.
  return request;
}

HttpReply encode_reply(const app_lib::Reply& reply) {
  switch (reply.kind) {
    case app_lib::Reply::Kind::Json:
      return {200, "application/json", app_lib::dump_wiping(reply.value)};
    case app_lib::Reply::Kind::Bytes:
      return {200, "application/octet-stream", std::string(reply.body.begin(), reply.body.end())};
    case app_lib::Reply::Kind::Failure:
      break;
  }
  return {400, "text/plain; charset=utf-8", reply.error};
}

}  // namespace window
