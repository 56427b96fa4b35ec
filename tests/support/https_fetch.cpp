/*
 * Sends one blocking HTTP/1.1 request per call: the URL is split, the host resolved and connected,
 * then the request is written and the reply read over the bare TCP stream or a TLS stream wrapped
 * around it. Calls share nothing but the captured CA text. Failures come back as error text, while
 * an HTTP status such as 404 is an ordinary response.
 */
#include "tests/support/https_fetch.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <chrono>

namespace tarnwick_test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The size check comes first because std::equal reads b for the whole length of a. The casts keep
// std::tolower defined for bytes above 127, which a signed char would pass as negative numbers.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// After a successful split_url, host is non-empty and has no IPv6 brackets, port is non-empty text
// for the resolver, and path starts with a slash.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // with the query
};

std::expected<Target, std::string> split_url(std::string_view url) {
  Target t;
  if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::unexpected("unsupported URL scheme");
  }
  // The scheme has to be gone by now, or its own slashes would be found first.
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // An IPv6 literal is full of colons, so its port is looked for after the closing bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad host");
    t.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    t.port = authority.starts_with(':') ? std::string(authority.substr(1)) : "";
  } else {
    const auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    t.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  }
  if (t.host.empty()) return std::unexpected("bad host");
  // Covers both a missing port and a bare trailing colon.
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

template <typename Stream>
std::expected<HttpResponse, std::string> exchange(Stream& stream, const Target& target,
                                                  const HttpRequest& request) {
  http::request<http::vector_body<std::uint8_t>> req;
  req.method_string(request.method);
  req.target(target.path);
  req.version(11);
  req.set(http::field::host, target.host + ":" + target.port);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = request.body;
  // Works out the length headers from the method and body, so it must follow both.
  req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return std::unexpected("write failed: " + ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // 256 MiB, well above the parser's default; a longer body ends as "read failed".
  parser.body_limit(256u << 20);
  http::read(stream, buffer, parser, ec);
  if (ec) return std::unexpected("read failed: " + ec.message());
  auto res = parser.release();
  HttpResponse out;
  out.status = res.result_int();
  for (const auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  return out;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

Fetch https_fetch(std::string ca_pem) {
  return [ca_pem = std::move(ca_pem)](
             const HttpRequest& request) -> std::expected<HttpResponse, std::string> {
    auto target = split_url(request.url);
    if (!target) return std::unexpected(target.error());
    asio::io_context io;
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(target->host, target->port, ec);
    if (ec) return std::unexpected("resolve failed: " + ec.message());
    beast::tcp_stream tcp_stream(io);
    tcp_stream.expires_after(std::chrono::seconds(20));
    tcp_stream.connect(endpoints, ec);
    if (ec) return std::unexpected("connect failed: " + ec.message());
    // Plain HTTP leaves here, so the CA text is not even parsed for it.
    if (!target->tls) return exchange(tcp_stream, *target, request);

    // A new context trusts no roots, so the server's chain must lead to ca_pem.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(ca_pem), ec);
    if (ec) return std::unexpected("bad CA: " + ec.message());
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls);
    stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
    // Like the verify callback, this must precede the handshake: the name travels in the client's
    // first message.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
      return std::unexpected("SNI failed");
    }
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return std::unexpected("TLS handshake failed: " + ec.message());
    auto out = exchange(stream, *target, request);
    // The result is already complete, so ec is left unread.
    stream.shutdown(ec);  // the peer may close first; nothing rides on it
    return out;
  };
}

}  // namespace tarnwick_test_support
