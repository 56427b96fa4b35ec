// The supervisor's pure rules (back-off, failure classes) and the failure classes of the
// connection errors this program's WebSocket client really produces.
#include "src/vemo/sync_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>

#include "tests/support/io_thread.hpp"
#include "tests/support/scripted_hub.hpp"
#include "tests/support/test_pki.hpp"

namespace vemo {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using tarnwick_test_support::HubOptions;
using tarnwick_test_support::IoThread;
using tarnwick_test_support::ScriptedHub;
using tarnwick_test_support::TestCert;
using tarnwick_test_support::TestPki;

// The delay is 2 to the power of attempts, in seconds, limited to 300: 8 attempts give 256, while
// 9 would give 512 and are cut to 300. The largest 32-bit count is included because doubling
// without a bound would overflow long before it.
TEST(SupervisorBackoff, DoublesFromOneSecondUpToFiveMinutes) {
  const std::pair<std::uint32_t, seconds> cases[] = {
      {0, seconds(1)},   {1, seconds(2)},   {2, seconds(4)},    {3, seconds(8)},
      {8, seconds(256)}, {9, seconds(300)}, {16, seconds(300)}, {17, seconds(300)},
      {0xffffffffu, seconds(300)}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(backoff_delay(attempts), delay) << attempts;
}

// Each value is pinned, so a change to any of them has to be made here as well. The payload limit
// of 1048576 bytes is 1024 times 1024.
TEST(SupervisorSettings, TheApplicationsRecord) {
  const auto c = supervisor_sync_config();
  EXPECT_EQ(c.push_batch_size, 50u);
  EXPECT_EQ(c.max_push_payload_bytes, 1048576u);
  EXPECT_EQ(c.pull_page_limit, 1000u);
  EXPECT_EQ(c.sync_interval_secs, 60u);
  EXPECT_EQ(c.min_sync_gap_secs, 0u);
  EXPECT_EQ(c.max_reconnect_attempts, 5u);
  EXPECT_EQ(c.request_timeout_secs, 30u);
}

TEST(SupervisorErrors, HttpStatusAndClassByText) {
  // One text goes through both functions. In these cases the code is "http" exactly when a status
  // was found.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> status;
    const char* code;
  };
  // A number outside the accepted statuses, such as 42 or 600, is no status, and the rest of the
  // text decides the class. A number too long for the integer type is dropped as well. The HTTP
  // marker must be in capitals, while the class words match in any case, as "REFUSED" shows. When
  // several classes fit, the order of the checks counts: an expired certificate wins over a
  // timeout in the same text.
  const Case cases[] = {
      // What the WebSocket client writes for a declined upgrade.
      {"WebSocket error: Failed to connect: The WebSocket handshake was declined by the remote "
       "peer (HTTP 401 Unauthorized)",
       401, "http"},
      {"HTTP error: 401 Unauthorized", 401, "http"},
      {"HTTP error: 42", std::nullopt, "other"},
      {"HTTP error: 600 connection refused", std::nullopt, "connection_refused"},
      {"(HTTP 99999999999999999999999 x)", std::nullopt, "other"},
      {"http error: 401", std::nullopt, "other"},
      {"Failed to connect: Connection REFUSED", std::nullopt, "connection_refused"},
      {"certificate expired; operation timed out", std::nullopt, "tls_certificate"},
      {"Failed to connect: TLS handshake failed: wrong version number", std::nullopt, "tls"},
      {"WebSocket error: Connection timed out", std::nullopt, "timed_out"},
      {"Failed to connect: Host not found (authoritative)", std::nullopt, "dns"},
      {"Failed to connect: Connection reset by peer", std::nullopt, "connection_reset"},
      {"Failed to connect: end of stream", std::nullopt, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_status(c.text), c.status) << c.text;
    EXPECT_EQ(socket_error_code(c.text), c.code) << c.text;
  }
}

// A TCP listener that reads the first bytes of each connection, then resets it.
class ResettingListener {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening before the thread
  // starts, so a client can connect at once, even if accept has not been reached yet.
  ResettingListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      // Accepts a single connection, after which the thread ends. A second dial to the same
      // listener would get no answer from it.
      acceptor_.accept(socket, ec);
      if (ec) return;
      char buf[16];
      // Waits for 16 bytes, which the client's upgrade request exceeds. The reset therefore hits a
      // connection that is already established, not the connect itself.
      asio::read(socket, asio::buffer(buf), ec);
      // Lingering with a timeout of zero makes the close below send a reset instead of the normal
      // end of stream, which the client would report as a different failure.
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
    });
  }
  ~ResettingListener() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Starts from the default options and lets the caller change some of them, so a hub can be
// configured inside its constructor call.
HubOptions options(auto&& set) {
  HubOptions o;
  set(o);
  return o;
}

// A port that was free a moment ago and has no listener now.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The port is read before the acceptor is destroyed at the end of the function. That closes the
  // listener, and a dial to the port is then refused.
  return acceptor.local_endpoint().port();
}

class DialFailures : public ::testing::Test {
 protected:
  // The display text of the dial's failure, or "connected".
  std::string dial(const std::string& url, vemo_sync_core::ConnectionConfig config = {}) {
    auto dialer = websocket_dialer(std::move(config));
    // Blocks the test thread until the dial has finished on the I/O thread, so the local dialer
    // stays alive for the whole attempt.
    auto result = io_.run(dialer(url, "dev-1"));
    return result ? "connected" : result.error().to_string();
  }
  IoThread io_;
};

// Where the table test above uses fixed texts, this one collects them from real dials and
// classifies them at the end. A change in the wording of the client or its libraries shows up
// here.
TEST_F(DialFailures, EveryClassComesFromARealFailure) {
  std::vector<std::pair<std::string, std::string>> texts;  // text, expected class

  texts.emplace_back(dial("ws://127.0.0.1:" + std::to_string(closed_port()) + "/sync"),
                     "connection_refused");

  for (TestCert cert : {TestCert::WrongHost, TestCert::UnknownCa}) {
    ScriptedHub hub(options([&](HubOptions& o) {
      o.tls = true;
      o.cert = cert;
    }));
    vemo_sync_core::ConnectionConfig config;
    // Both dials are given the test CA, so neither fails merely because that CA was not supplied.
    config.extra_ca_pem = TestPki::instance().ca_pem();
    texts.emplace_back(dial(hub.url(), config), "tls_certificate");
  }
  {
    ScriptedHub plain;  // speaks no TLS at all
    vemo_sync_core::ConnectionConfig config;
    config.extra_ca_pem = TestPki::instance().ca_pem();
    // The URL asks for TLS but the hub answers in plain text. The handshake breaks before any
    // certificate is seen, so the class is "tls" and not "tls_certificate".
    texts.emplace_back(dial("wss://127.0.0.1:" + std::to_string(plain.port()) + "/sync", config),
                       "tls");
  }
  {
    ScriptedHub refusing(options([](HubOptions& o) { o.refuse_status = 401; }));
    const std::string text = dial(refusing.url());
    // Checks that the status can be read back from the message the client really writes, not just
    // from the sample in the table.
    EXPECT_EQ(http_status(text), 401u) << text;
    texts.emplace_back(text, "http");
  }
  // Names under .invalid are reserved and never resolve, so the dial fails at the lookup and the
  // port number is not used.
  texts.emplace_back(dial("ws://no-such-host.invalid:9/sync"), "dns");
  {
    ScriptedHub silent(options([](HubOptions& o) { o.never_answer = true; }));
    vemo_sync_core::ConnectionConfig config;
    // The hub never answers, so the dial runs into its own time limit. A short one keeps the test
    // quick.
    config.dial_timeout = std::chrono::milliseconds(300);
    texts.emplace_back(dial(silent.url(), config), "timed_out");
  }
  {
    ResettingListener resetting;
    // This dial is also what lets the listener's thread get past accept and finish, so that the
    // destructor can join it.
    texts.emplace_back(dial("ws://127.0.0.1:" + std::to_string(resetting.port()) + "/sync"),
                       "connection_reset");
  }

  for (const auto& [text, code] : texts) {
    EXPECT_TRUE(text.starts_with("WebSocket error: ")) << text;
    EXPECT_EQ(socket_error_code(text), code) << text;
  }
}

TEST(SupervisorHandle, FinishesOnceAndWakesJoiners) {
  IoThread io;
  auto handle = std::make_shared<SupervisorHandle>();
  auto strand = asio::make_strand(io.context());
  // Atomic because the coroutine sets it on the I/O thread while the test thread reads it.
  std::atomic<bool> joined{false};
  asio::co_spawn(
      strand,
      [handle, &joined]() -> asio::awaitable<void> {
        co_await handle->join();
        joined = true;
      },
      asio::detached);
  // Nothing has finished yet, so this waits the full 20 ms and returns false. The pause also gives
  // the coroutine time to reach its join.
  EXPECT_FALSE(handle->wait_finished(std::chrono::milliseconds(20)));
  EXPECT_FALSE(joined);
  handle->finish();
  // A second call must be harmless and leave the handle finished.
  handle->finish();
  EXPECT_TRUE(handle->wait_finished(std::chrono::milliseconds(0)));
  // The joiner resumes on the I/O thread, possibly after finish() has returned, so the flag can't
  // be checked right away. The loop gives it up to 500 times 2 ms, about one second, and stops as
  // soon as it is set.
  for (int i = 0; i < 500 && !joined; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(joined);
}

}  // namespace
}  // namespace vemo
