// The HTTP client against a real TLS server on 127.0.0.1 with certificates from a test CA:
// peer verification, the scope on the first address and on every redirect, headers kept
// from another origin, the body limit.
#include "src/lib/plugins/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "tests/support/test_pki.hpp"

namespace app_lib::plugins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tarnwick_test_support::TestCert;
using tarnwick_test_support::TestPki;
using tcp = asio::ip::tcp;

// One request as the server received it; a header that was not sent is recorded as an empty
// string.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

// Answers one connection at a time: "/ok" with "hello", "/big" with 1,000 bytes, and
// redirects: "/hop" to "/ok", "/away" and "/cross" (307) to the same server by its IP
// address, "/see-other" (303) to "/ok".
class TlsServer {
 public:
  // Port 0 lets the system pick a free one, which port() reports. The certificate and key are
  // loaded before the thread starts, since loop uses them at once. The acceptor already listens by
  // then, so a client may connect before the first accept.
  explicit TlsServer(TestCert cert) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    const auto& pair = TestPki::instance().server(cert);
    tls_.use_certificate_chain(asio::buffer(pair.cert_pem));
    tls_.use_private_key(asio::buffer(pair.key_pem), ssl::context::pem);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    // Set before the connection below, which exists only to release a blocked accept. In the
    // opposite order the loop could take that connection and then wait again.
    stop_ = true;
    tcp::socket wake(io_);
    beast::error_code ec;
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy, because the server thread may append while a test examines the list.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      // Goes back to the loop condition, which ends the thread once stop_ is set; the destructor's
      // wake-up connection ends here.
      if (ec || stop_) continue;
      ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      const std::string target(req.target());
      {
        // Recorded after the handshake and a complete read, but before the reply is written. An
        // empty list thus means that no request arrived, and a fetch that got its answer finds its
        // request here.
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(req.method_string()), target,
                         std::string(req[http::field::authorization]), req.body()});
      }
      http::response<http::string_body> res{http::status::ok, 11};
      // The same server under another host: to a client that started from localhost, this is a
      // different origin.
      const std::string by_ip = "https://127.0.0.1:" + std::to_string(port()) + "/ok";
      if (target == "/ok") {
        res.body() = "hello";
      } else if (target == "/big") {
        res.body() = std::string(1000, 'x');
      } else if (target == "/hop") {
        res.result(http::status::found);
        res.set(http::field::location, "/ok");
      } else if (target == "/away") {
        res.result(http::status::found);
        res.set(http::field::location, by_ip);
      } else if (target == "/cross") {
        res.result(http::status::temporary_redirect);
        res.set(http::field::location, by_ip);
      } else if (target == "/see-other") {
        res.result(http::status::see_other);
        res.set(http::field::location, "/ok");
      } else {
        res.result(http::status::not_found);
      }
      // Sets Content-Length from the body, 5 for "hello", so this must follow the branches that
      // fill it.
      res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  // Declared before acceptor_, which is constructed from it.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::thread thread_;
};

// EXPECT rather than ASSERT, because ASSERT needs a function returning void; value_or lets the
// test carry on after the recorded failure.
HttpScope scope_of(std::vector<std::string> patterns) {
  auto scope = HttpScope::from_patterns(patterns);
  EXPECT_TRUE(scope.has_value());
  return scope.value_or(HttpScope{});
}

// Starting point for the tests: the test CA is the extra anchor, and the time-out stops a hanging
// exchange from blocking the run.
HttpClientOptions trusting_test_ca() {
  HttpClientOptions options;
  options.extra_ca_pem = TestPki::instance().ca_pem();
  options.timeout = std::chrono::seconds(20);
  return options;
}

std::string text(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

// Runs one fetch per certificate, host and trust setting. The third case differs from the first
// only in lacking the test CA, so it shows that the anchor is what makes the first succeed.
TEST(HttpClientTest, PeerVerification) {
  struct Case {
    TestCert cert;
    std::string_view host;
    bool trust_test_ca;
    bool ok;
  };
  const Case cases[] = {
      {TestCert::Valid, "localhost", true, true},
      {TestCert::Valid, "127.0.0.1", true, true},  // the certificate names the address
      {TestCert::Valid, "localhost", false, false},
      {TestCert::WrongHost, "localhost", true, false},
      {TestCert::UnknownCa, "localhost", true, false},
      {TestCert::Expired, "localhost", true, false},
  };
  // Both hosts are in scope on any port, since the port is chosen at run time; a failure can then
  // come only from the certificate.
  const HttpScope scope = scope_of({"https://localhost:*", "https://127.0.0.1:*"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.cert)) + " " + std::string(c.host));
    // A new server for each case, so it presents that case's certificate and its list of requests
    // starts empty.
    TlsServer server(c.cert);
    HttpClientOptions options = trusting_test_ca();
    if (!c.trust_test_ca) options.extra_ca_pem.clear();
    const std::string url =
        "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/ok";
    auto res = fetch({"GET", url, {}, {}}, scope, options);
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error());
    if (c.ok) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(text(res->body), "hello");
    } else {
      EXPECT_TRUE(res.error().starts_with("TLS handshake with https://")) << res.error();
      // The refusal has to happen in the handshake, before the request and its headers are
      // written.
      EXPECT_TRUE(server.seen().empty());
    }
  }
}

// The server shares one list across the steps, so the order of the fetches matters for the counts
// checked below.
TEST(HttpClientTest, ScopeOnFirstAddressAndEveryRedirect) {
  TlsServer server(TestCert::Valid);
  const std::string base = "https://localhost:" + std::to_string(server.port());
  const HttpScope localhost_only = scope_of({"https://localhost:*"});

  // Out of scope from the start: nothing is sent.
  auto refused =
      fetch({"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/ok", {}, {}},
            localhost_only, trusting_test_ca());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(server.seen().empty());

  // A redirect within scope is followed.
  auto hop = fetch({"GET", base + "/hop", {}, {}}, localhost_only, trusting_test_ca());
  ASSERT_TRUE(hop.has_value()) << hop.error();
  EXPECT_EQ(text(hop->body), "hello");

  // A redirect out of scope fails, and the out-of-scope address gets no request.
  auto away = fetch({"GET", base + "/away", {}, {}}, localhost_only, trusting_test_ca());
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error(), "redirect to https://127.0.0.1:" + std::to_string(server.port()) +
                              " not allowed on the configured scope");
  const auto seen = server.seen();
  // The refused fetch adds nothing, the followed redirect adds /hop and /ok, and the last one adds
  // only /away: 0 + 2 + 1 = 3.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back().target, "/away");

  // No more redirects than allowed.
  HttpClientOptions none = trusting_test_ca();
  // With none allowed, the first redirect is already an error, although its target is in scope.
  none.max_redirects = 0;
  EXPECT_FALSE(fetch({"GET", base + "/hop", {}, {}}, localhost_only, none).has_value());
}

// Both origins are in scope here, so each redirect is followed and only the treatment of method,
// body and header differs.
TEST(HttpClientTest, RedirectsKeepCredentialsToTheirOrigin) {
  TlsServer server(TestCert::Valid);
  const std::string base = "https://localhost:" + std::to_string(server.port());
  const HttpScope both = scope_of({"https://localhost:*", "https://127.0.0.1:*"});
  const std::vector<std::uint8_t> body{'{', '}'};

  // 307 to another origin: method and body stay, the Authorization header does not.
  auto cross = fetch({"POST", base + "/cross", {{"Authorization", "Vemo secret"}}, body}, both,
                     trusting_test_ca());
  ASSERT_TRUE(cross.has_value()) << cross.error();
  // 303 on the same origin: a GET without the body, the header kept.
  auto other = fetch({"POST", base + "/see-other", {{"Authorization", "Vemo secret"}}, body}, both,
                     trusting_test_ca());
  ASSERT_TRUE(other.has_value()) << other.error();

  const auto seen = server.seen();
  // Each fetch makes two requests: 0 is POST /cross, 1 its follow-up at the IP address, 2 is POST
  // /see-other and 3 its follow-up on localhost.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].authorization, "Vemo secret");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  // Empty means the header was absent. Index 0 shows that it did reach the first origin.
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].body, "");
  EXPECT_EQ(seen[3].authorization, "Vemo secret");
}

TEST(HttpClientTest, BadRequestsAndLimits) {
  TlsServer server(TestCert::Valid);
  const std::string base = "https://localhost:" + std::to_string(server.port());
  const HttpScope scope = scope_of({"https://localhost:*"});

  HttpClientOptions small = trusting_test_ca();
  // Well under the 1,000 bytes that /big answers with.
  small.max_body = 100;
  auto big = fetch({"GET", base + "/big", {}, {}}, scope, small);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "the response body is larger than 100 bytes");

  // A line break within a value would end the header and begin another one, so the request must be
  // refused before it is written.
  EXPECT_FALSE(
      fetch({"GET", base + "/ok", {{"X-Evil", "a\r\nInjected: 1"}}, {}}, scope, trusting_test_ca())
          .has_value());
  // A space in the method would shift the parts of the request line, so this is refused too.
  EXPECT_FALSE(fetch({"GET /x", base + "/ok", {}, {}}, scope, trusting_test_ca()).has_value());
  auto missing = fetch({"GET", base + "/nothing", {}, {}}, scope, trusting_test_ca());
  // An HTTP error status is still a response; the error side is for exchanges that fail.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  // The two are /big and /nothing.
  EXPECT_EQ(server.seen().size(), 2u);  // the malformed requests sent nothing
}

}  // namespace
}  // namespace app_lib::plugins
