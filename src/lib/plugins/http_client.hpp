// The HTTP client the interface reaches the mail server through. Every address it
// connects to, the first and each redirect's, is checked against the HTTP scope on its
// parsed form before anything is sent; https peers are verified (chain against the
// system's trust store and any extra anchors, the host name or IP address, SNI sent).
//
//   HttpRequest req{"GET", "https://mail.example.org/users/me", {{"Authorization", a}}, {}};
//   auto res = app_lib::plugins::fetch(req, scope, {});
//   if (!res) ... res.error() says what failed ("url not allowed ...", "TLS ...", ...)
//
// Blocking: call it from the blocking pool, never from the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/capability/scope.hpp"

namespace app_lib::plugins {

using capability::HttpScope;

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct HttpClientOptions {
  std::string extra_ca_pem;                  // PEM certificates trusted besides the system's store
  std::chrono::milliseconds timeout{30000};  // the whole exchange, redirects included
  std::size_t max_redirects = 5;
  std::size_t max_body = 64 << 20;  // a larger response body fails the request
};

// Sends the request and answers the final response (a redirect is followed when its
// target is in scope; 303, and 301/302 after a POST, continue as GET without a body; a
// redirect to another origin drops the Authorization and Cookie headers). Host,
// Content-Length, Transfer-Encoding and Connection are the client's own: the caller's are
// ignored. The error text says what failed; nothing is sent to an address out of scope.
[[nodiscard]] std::expected<HttpResponse, std::string> fetch(const HttpRequest& request,
                                                             const HttpScope& scope,
                                                             const HttpClientOptions& options);

}  // namespace app_lib::plugins
