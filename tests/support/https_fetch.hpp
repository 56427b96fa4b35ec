// The interface's HTTP calls in tests: one request in, one response or a transport failure
// out, in the same shape as the window's HTTP plugin, so a driver written against `Fetch`
// runs unchanged over either. This one is a small blocking HTTPS/HTTP client that verifies
// the server against a given CA (and the host name), for peers on 127.0.0.1.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick_test_support {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  // The first header of that name (ASCII case ignored), or empty.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] std::string text() const { return {body.begin(), body.end()}; }
};

using Fetch = std::function<std::expected<HttpResponse, std::string>(const HttpRequest&)>;

// A client for "https://" (verified against `ca_pem`, with SNI and the host-name check) and
// "http://" URLs. Every call opens its own connection; a failure to connect, a bad
// certificate or a broken reply is the error text.
[[nodiscard]] Fetch https_fetch(std::string ca_pem);

}  // namespace tarnwick_test_support
