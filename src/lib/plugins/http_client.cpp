/*
 * Sends one HTTP request and follows its redirects, blocking the calling thread until there is a
 * whole response or a failure text. fetch turns exceptions into text around run_hops, which
 * validates the request, prepares TLS and loops over hops. Each hop runs exchange on an event loop
 * and a connection of its own; exchange resolves, connects and, for https, shakes hands before
 * exchange_on sends and reads. The Hop, the TLS context and one deadline are shared by the whole
 * chain, and the scope is asked before the first hop and again before each redirect is followed.
 */
#include "src/lib/plugins/http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "context/config.hpp"

namespace app_lib::plugins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using capability::HostKind;
using capability::Url;
using tcp = asio::ip::tcp;

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so each step can word its own failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

using Result = std::expected<HttpResponse, std::string>;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Guards the method and header names: a space, colon or line break in one would change how the
// request's head is read. Empty is refused too.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Refuses CR, LF and other control characters, which could start a new header line; tab, bytes
// from 0x80 up and an empty value pass.
bool is_field_value(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would wrongly fall below 0x20
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) return false;
  }
  return true;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Headers the client sets itself, whatever the caller sent.
bool client_owned(std::string_view name) {
  for (auto n : {"host", "content-length", "transfer-encoding", "connection"}) {
    if (iequals(name, n)) return true;
  }
  return false;
}

// The request as the next exchange will send it. run_hops rewrites it between redirects, so it can
// differ from the caller's request in method, headers and body.
struct Hop {
  std::string method;
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Prefers OpenSSL's own reason for an error of the SSL category and falls back to the general
// message when there is none.
std::string tls_reason(const beast::error_code& ec) {
  std::string out = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      out = reason;
    }
  }
  return out;
}

// Sends one request and reads one response, over plain TCP or TLS alike. It sets no timeout of its
// own: the deadline exchange put on the underlying tcp_stream applies here too.
template <class Stream>
asio::awaitable<Result> exchange_on(Stream& stream, const Hop& hop, std::size_t max_body) {
  http::request<http::vector_body<std::uint8_t>> req;
  req.method_string(hop.method);
  req.target(hop.url.target);
  req.version(11);
  req.set(http::field::host, hop.url.authority());
  req.set(http::field::user_agent,
          std::string(context::kProductName) + "/" + std::string(context::kVersion));
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (const auto& [name, value] : hop.headers) req.insert(name, value);
  // The connection serves this hop alone, so the server is told not to keep it open.
  req.set(http::field::connection, "close");
  req.body() = hop.body;
  // prepare_payload sets Content-Length. An empty POST, PUT or PATCH still announces a length of
  // 0, while a GET without a body announces none.
  if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    req.prepare_payload();
  }
  auto writing = http::async_write(stream, req, kTuple);
  auto [wec, written] = co_await std::move(writing);
  (void)written;
  if (wec) co_return std::unexpected("sending the request failed: " + wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // Both limits must be in place before reading starts. A body over max_body ends the read with
  // body_limit, so an oversized response is never returned cut short.
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(max_body);
  // A HEAD response may announce a Content-Length but carries no body; without skip the parser
  // would wait for bytes that do not come.
  if (hop.method == "HEAD") parser.skip(true);
  auto reading = http::async_read(stream, buffer, parser, kTuple);
  auto [rec, read] = co_await std::move(reading);
  (void)read;
  if (rec == http::error::body_limit) {
    co_return std::unexpected("the response body is larger than " + std::to_string(max_body) +
                              " bytes");
  }
  if (rec == beast::error::timeout) co_return std::unexpected(std::string("the request timed out"));
  if (rec) co_return std::unexpected("reading the response failed: " + rec.message());
  auto res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  // Repeated headers, such as several Set-Cookie lines, stay separate entries.
  for (const auto& field : res.base()) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

// Runs one hop from name lookup to response. tls and hop are held by reference across suspensions,
// so the caller must keep both alive and unchanged until the coroutine ends.
asio::awaitable<Result> exchange(ssl::context& tls, const Hop& hop,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::size_t max_body) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  beast::tcp_stream tcp_stream(executor);
  // An absolute time, so connecting, handshake, sending and reading draw on the same allowance
  // rather than each getting a fresh one.
  tcp_stream.expires_at(deadline);
  // The host as parsed: a bracketed IPv6 address goes to the resolver without brackets.
  // Named locals only around co_await: g++ 12 destroys a co_await expression's
  // temporaries twice.
  const std::string service = std::to_string(hop.url.port);
  auto resolving = resolver.async_resolve(hop.url.host, service, kTuple);
  auto [ec, results] = co_await std::move(resolving);
  if (ec)
    co_return std::unexpected("could not resolve " + hop.url.host_text() + ": " + ec.message());
  auto connecting = tcp_stream.async_connect(results, kTuple);
  auto [cec, endpoint] = co_await std::move(connecting);
  (void)endpoint;
  if (cec == beast::error::timeout) co_return std::unexpected(std::string("the request timed out"));
  if (cec)
    co_return std::unexpected("could not connect to " + hop.url.origin() + ": " + cec.message());

  if (hop.url.scheme == "http") {
    auto plain = exchange_on(tcp_stream, hop, max_body);
    Result result = co_await std::move(plain);
    co_return result;
  }

  // Takes over the connected stream together with its deadline; tcp_stream must not be used after
  // this.
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls);
  SSL* ssl_handle = stream.native_handle();
  // The names must be set before the handshake, which sends SNI in its first message and checks
  // the certificate against the expected name.
  if (hop.url.host_kind == HostKind::Name) {
    // SNI, and the name the certificate must carry.
    if (SSL_set_tlsext_host_name(ssl_handle, hop.url.host.c_str()) != 1 ||
        SSL_set1_host(ssl_handle, hop.url.host.c_str()) != 1) {
      co_return std::unexpected(std::string("TLS set-up failed"));
    }
  } else {
    // An address: the certificate must name that IP address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), hop.url.host.c_str()) != 1) {
      co_return std::unexpected(std::string("TLS set-up failed"));
    }
  }
  SSL_set_verify(ssl_handle, SSL_VERIFY_PEER, nullptr);
  auto handshaking = stream.async_handshake(ssl::stream_base::client, kTuple);
  auto [hec] = co_await std::move(handshaking);
  if (hec == beast::error::timeout) co_return std::unexpected(std::string("the request timed out"));
  if (hec) {
    std::string why = tls_reason(hec);
    // The verification result says more than the handshake error, for example that the certificate
    // has expired rather than just that verification failed.
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
    co_return std::unexpected("TLS handshake with " + hop.url.origin() + " failed: " + why);
  }
  auto exchanging = exchange_on(stream, hop, max_body);
  // The result is complete before the TLS shutdown starts, so the shutdown's outcome cannot alter
  // it.
  Result result = co_await std::move(exchanging);
  auto closing = stream.async_shutdown(kTuple);
  auto [sec] = co_await std::move(closing);
  (void)sec;  // a peer that closes without its close_notify changes nothing here
  co_return result;
}

// Fills the context that all hops share. Extra anchors are added to the system's trust store and
// do not replace it; either failing to load stops the request before anything is sent.
std::expected<void, std::string> prepare_tls(ssl::context& tls, const HttpClientOptions& options) {
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return std::unexpected("the system's trust store could not be loaded: " + ec.message());
  if (!options.extra_ca_pem.empty()) {
    tls.add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
    if (ec) return std::unexpected("an extra trust anchor does not read: " + ec.message());
  }
  tls.set_verify_mode(ssl::verify_peer);
  return {};
}

// Other 3xx answers, such as 304, go back to the caller as ordinary responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives the first match, or null. The pointer leads into res and holds only while its headers stay
// unchanged.
const std::string* header(const HttpResponse& res, std::string_view name) {
  for (const auto& [n, v] : res.headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

Result run_hops(const HttpRequest& request, const HttpScope& scope,
                const HttpClientOptions& options) {
  if (!is_token(request.method)) return std::unexpected(std::string("invalid request method"));
  Hop hop;
  hop.method = request.method;
  // The method comparisons further on are exact, so "post" has to become "POST" here to be treated
  // as one.
  for (char& c : hop.method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  auto url = scope.check(request.url);
  if (!url) return std::unexpected(url.error());
  hop.url = std::move(*url);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::unexpected("invalid header name \"" + name + "\"");
    if (!is_field_value(value)) return std::unexpected("invalid value of header " + name);
    if (!client_owned(name)) hop.headers.emplace_back(name, value);
  }
  hop.body = request.body;

  ssl::context tls(ssl::context::tls_client);
  if (auto ready = prepare_tls(tls, options); !ready) return std::unexpected(ready.error());
  // Fixed once, before the loop: with a timeout of 30 s and two hops of 10 s each, the third has
  // 10 s left.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  // redirects counts those already followed. With max_redirects at 2, two are followed and a third
  // answers the error; at 0 the first one does.
  for (std::size_t redirects = 0;; ++redirects) {
    asio::io_context io;
    std::optional<Result> result;
    // The handler captures locals by reference, which holds because io.run() returns only once the
    // exchange has finished. An exception inside the coroutine arrives as failure.
    asio::co_spawn(io, exchange(tls, hop, deadline, options.max_body),
                   [&](std::exception_ptr failure, Result r) {
                     if (failure) {
                       result = std::unexpected(std::string("the request failed"));
                     } else {
                       result = std::move(r);
                     }
                   });
    io.run();
    if (!result) return std::unexpected(std::string("the request failed"));
    if (!*result) return std::move(*result);
    HttpResponse& res = **result;
    const std::string* location = header(res, "location");
    // A redirect status without a Location gives nowhere to go, so it is returned as it stands.
    if (!is_redirect(res.status) || location == nullptr) return std::move(res);
    if (redirects >= options.max_redirects) {
      return std::unexpected("more than " + std::to_string(options.max_redirects) + " redirects");
    }
    // Location may be relative, so it is read against the URL that sent it.
    auto next = capability::resolve_location(hop.url, *location);
    if (!next) return std::unexpected("a redirect went to an unreadable address: " + next.error());
    if (!scope.admits(*next)) {
      return std::unexpected("redirect to " + next->origin() +
                             " not allowed on the configured scope");
    }
    // Credentials meant for one origin must not reach another. They are erased for the rest of the
    // chain, so a later redirect back to the first origin goes without them.
    if (next->origin() != hop.url.origin()) {
      std::erase_if(hop.headers, [](const auto& h) {
        return iequals(h.first, "authorization") || iequals(h.first, "cookie");
      });
    }
    // A 303 turns everything but HEAD into GET; 301 and 302 do so for POST alone. A POST answered
    // 302 is followed by a GET without a body, while a PUT answered 302, or a POST answered 307,
    // is sent again with its body.
    const bool to_get = (res.status == 303 && hop.method != "HEAD") ||
                        ((res.status == 301 || res.status == 302) && hop.method == "POST");
    if (to_get) {
      hop.method = "GET";
      hop.body.clear();
      // It described the body that was just dropped.
      std::erase_if(hop.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    }
    // Comes last, since resolving the location and comparing origins need the old URL.
    hop.url = std::move(*next);
  }
}

}  // namespace

// Setting up the TLS context or allocating may throw; catching here keeps the caller to one way of
// failing, the returned text.
std::expected<HttpResponse, std::string> fetch(const HttpRequest& request, const HttpScope& scope,
                                               const HttpClientOptions& options) {
  try {
    return run_hops(request, scope, options);
  } catch (const std::exception& e) {
    return std::unexpected("the request failed: " + std::string(e.what()));
  }
}

}  // namespace app_lib::plugins
