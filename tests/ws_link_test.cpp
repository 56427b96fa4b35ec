// The WebSocket link to the hub, end to end against the scripted hub on 127.0.0.1, over
// "ws" and verified "wss".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/hub_script.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/scripted_hub.hpp"
#include "tests/support/test_pki.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"
#include "vemo-sync-core/src/link/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick_test_support::eventually;
namespace frames = tarnwick_test_support::frames;
using tarnwick_test_support::HubOptions;
using tarnwick_test_support::HubSession;
using tarnwick_test_support::IoThread;
using tarnwick_test_support::ScriptedHub;
using tarnwick_test_support::TestCert;
using tarnwick_test_support::TestPki;
using vemo_sync_core::HubMessage;
using vemo_sync_core::Result;
using vemo_sync_core::SyncError;
using vemo_sync_core::WsClient;
using vemo_sync_core::WsClientConfig;
namespace logging = vemo_sync_core::logging;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 30s;  // guards a hang only: every wait ends at its event

// The request id of a frame the client sent.
std::string rid_of(const std::string& frame) {
  // The qualification matters: a bare rid_of would find this function itself, not the helper that
  // takes parsed JSON. A frame that is not JSON makes parse throw, which fails the calling test.
  return tarnwick_test_support::rid_of(nlohmann::json::parse(frame));
}

// The steady clock keeps the interval from going negative or jumping when the system time is
// changed.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Shared ground for the link tests. gtest builds a new fixture object for each test, so captured
// log records and the I/O thread never carry over. Test bodies stay ordinary blocking code: they
// hand the client's coroutines to io_, either waiting for the result with run or getting a future
// from start.
class WsLinkBase : public ::testing::Test {
 protected:
  // With the defaults a link sends its first ping at once and the next only 30 seconds later, so
  // short tests see one ping and no time-out. The extra CA lets the client accept the hub's test
  // certificate over wss.
  static WsClientConfig config(std::chrono::milliseconds ping_interval = 30s,
                               std::chrono::milliseconds pong_timeout = 10s) {
    WsClientConfig c;
    c.ping_interval = ping_interval;
    c.pong_timeout = pong_timeout;
    c.extra_ca_pem = TestPki::instance().ca_pem();
    return c;
  }

  // Returns the outcome without judging it, so that tests of refused dials can look at the error.
  Result<std::shared_ptr<WsClient>> dial(std::string url, WsClientConfig c,
                                         std::optional<std::string> token = std::nullopt) {
    return io_.run(
        WsClient::connect_with_config("device-1", std::move(url), std::move(token), std::move(c)));
  }

  // Records a failed dial with EXPECT, because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns one. The test therefore goes on, and the caller has
  // to check for null itself.
  std::shared_ptr<WsClient> must_dial(const ScriptedHub& hub, WsClientConfig c = config()) {
    auto client = dial(hub.url(), std::move(c));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().to_string());
    return client ? *client : nullptr;
  }

  // A client dialled to `hub` and the hub's end of that link, its `index`-th session.
  // Both are null unless the dial succeeded and the session appeared.
  struct Link {
    std::shared_ptr<WsClient> client;
    std::shared_ptr<HubSession> session;
  };
  // The index counts the hub's sessions from 0 over the hub's whole life. A second dial to the
  // same hub must pass 1; the default would hand back the first, older session together with the
  // new client.
  Link must_link(const ScriptedHub& hub, std::size_t index = 0, WsClientConfig c = config()) {
    auto client = must_dial(hub, std::move(c));
    if (!client) return {};
    auto session = hub.wait_session(index, kWait);
    EXPECT_TRUE(session) << "no hub session " << index;
    if (!session) return {};
    return {std::move(client), std::move(session)};
  }

  Result<void> send(WsClient& client, nlohmann::json message) {
    return io_.run(client.send(std::move(message)));
  }
  // There are two layers: the outer Result tells whether the call failed, the inner optional is
  // empty once the link is down. An outer failure is also returned as empty, but it is recorded as
  // a test failure first, so a test that expects an ended link cannot pass because of an error.
  std::optional<HubMessage> recv(WsClient& client) {
    auto received = io_.run(client.recv());
    EXPECT_TRUE(received.has_value());
    return received ? std::move(*received) : std::nullopt;
  }

  std::vector<logging::Record> logged(std::string_view message) const {
    return logs_.sink().with_message(message);
  }
  // Polls, because the link's task logs from the I/O thread and its record may come after the call
  // under test has returned.
  bool logged_eventually(std::string_view message) const {
    return eventually([&] { return !logged(message).empty(); });
  }
  // For records whose tail varies, such as a parser's or a socket's error text.
  std::size_t logged_with_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : logs_.sink().records()) n += r.message.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Declared before io_ on purpose to be kept: members are destroyed in reverse order, so the I/O
  // thread goes first and anything logged during its teardown still meets the capture.
  logging::CaptureScope logs_;
  IoThread io_;
};

// The parameter selects the scheme: false runs a test over ws, true over wss. Each TEST_P below
// thus runs twice, and its expectations, log texts included, must hold for both.
class WsLinkTest : public WsLinkBase, public ::testing::WithParamInterface<bool> {
 protected:
  HubOptions hub_options() const {
    HubOptions options;
    options.tls = GetParam();
    return options;
  }
};

TEST_P(WsLinkTest, FirstPingGoesOutAtOnceAndMatchingPongsKeepTheLinkUp) {
  ScriptedHub hub(hub_options());
  {
    // With a 30-second interval only the immediate first tick can send this ping.
    auto [client, session] = must_link(hub);
    // The structured bindings are null if must_link failed, so this check has to come before any
    // use of them.
    ASSERT_TRUE(client && session);
    ASSERT_TRUE(session->wait_received(1, kWait));
    // Besides the id's form, the pattern fixes the exact bytes: keys in sorted order, no spaces
    // and a number without leading zeros.
    EXPECT_TRUE(std::regex_match(session->received()[0],
                                 std::regex(R"(\{"rid":"ping_[1-9][0-9]*","type":"ping"\})")))
        << session->received()[0];
  }
  // Every pong clears its ping, so a new ping goes out at each tick and the link stays up
  // long after the pong time-out.
  auto [client, session] = must_link(hub, 1, config(100ms, 50ms));
  // The first link took index 0 on this hub, so this one is session 1.
  ASSERT_TRUE(client && session);
  // Pings leave at about 0, 100, 200, 300 and 400 ms. The fifth one therefore shows a link that
  // has outlived its 50 ms pong time-out about eight times over.
  EXPECT_TRUE(session->wait_received(5, kWait));
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(logged("Received pong for rid " + rid_of(session->received()[0])).size(), 1u);
}

// Timeline with a 300 ms interval and a 100 ms time-out: the ping leaves at 0 ms, is overdue from
// 100 ms, and is found overdue at the tick at 300 ms. That tick ends the link instead of sending
// another ping.
TEST_P(WsLinkTest, MissingOrWrongPongEndsTheLinkAtTheNextTick) {
  struct Case {
    const char* name;
    bool wrong_rid_pong;  // else the hub stays silent
  };
  for (const Case& c : {Case{"silent hub", false}, Case{"pong with another rid", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases log into the same capture, so the records of the first must go before those of
    // the second are counted.
    logs_.sink().clear();
    HubOptions options = hub_options();
    // Turns off the hub's own pongs, leaving the handler below as the only source of replies.
    options.answer_pings = false;
    ScriptedHub hub(options, [&](HubSession& session, const std::string& text) {
      if (!c.wrong_rid_pong || !ScriptedHub::pong_for(text)) return;
      session.send(R"({"rid":"ping_1","type":"pong"})");
      // Sent after the stray pong so that recv has something to return. If the pong were passed
      // on, recv would deliver it first and the Notify check would fail.
      session.send(frames::notify("thread", 7));
    });
    // Taken before the dial, so the measured time includes the dial and can only be longer than
    // the link's own life.
    const auto start = Clock::now();
    auto client = must_dial(hub, config(300ms, 100ms));
    ASSERT_TRUE(client);
    // Started before the link goes down, so in the silent case this is a pending recv that the end
    // of the link has to wake.
    auto received = io_.start(client->recv());

    ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
    // The time-out is looked at on ticks only: the link ends at the second one.
    EXPECT_GE(seconds_since(start), 0.25);
    auto session = hub.wait_session(0, kWait);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->received_count(), 1u) << "no second ping while one is outstanding";
    const std::string rid = rid_of(session->received()[0]);
    EXPECT_EQ(logged("Pong timeout for rid " + rid + ", marking disconnected").size(), 1u);

    // The stray pong never reaches recv; the notify after it does.
    auto message = received.get();
    ASSERT_TRUE(message.has_value());
    if (c.wrong_rid_pong) {
      ASSERT_TRUE(message->has_value());
      EXPECT_TRUE((*message)->is<HubMessage::Notify>());
    } else {
      EXPECT_FALSE(message->has_value());
    }
  }
}

// The recv is already pending when the close frame arrives, so the test covers both waking a
// waiting reader and refusing later sends.
TEST_P(WsLinkTest, HubCloseFrameEndsTheLink) {
  ScriptedHub hub(hub_options());
  auto [client, session] = must_link(hub);
  ASSERT_TRUE(client && session);
  auto waiting = io_.start(client->recv());
  session->close();

  // Waiting with a limit first turns a recv that is never woken into a failed assertion; get alone
  // would block with no limit.
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  auto message = waiting.get();
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->has_value());
  EXPECT_FALSE(client->is_connected());
  auto sent = send(*client, vemo_sync_core::VersionCheckMessage::make("r1").to_json());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), SyncError::connection_closed());
  EXPECT_EQ(logged("WebSocket connection closed by server").size(), 1u);
  EXPECT_EQ(logged("transport.send: not connected, returning ConnectionClosed").size(), 1u);
}

// The client's first ping makes the hub send six frames. Three reach recv in order: notify, error,
// notify. The non-JSON text and the unknown type are logged and dropped, and the pong with a
// foreign rid is dropped without a parse record, hence the count of 2 further down. An error
// message from the hub is delivered like any other and does not end the link.
TEST_P(WsLinkTest, MessagesFlowInOrderAndBadFramesAreSkipped) {
  ScriptedHub hub(hub_options(), [](HubSession& session, const std::string& text) {
    // The handler also runs for the messages the client sends later; without this guard each of
    // them would set off the whole batch again.
    if (!ScriptedHub::pong_for(text)) return;
    session.send(frames::notify("thread", 1));
    session.send("not json");
    session.send(R"({"type":"bogus","rid":"x"})");
    session.send(R"({"rid":"ping_2","type":"pong"})");
    session.send(R"({"type":"error","rid":"r9","payload":{"code":"server_error"}})");
    session.send(frames::notify("message", 2));
  });
  auto client = must_dial(hub);
  ASSERT_TRUE(client);

  auto first = recv(*client);
  ASSERT_TRUE(first && first->is<HubMessage::Notify>());
  EXPECT_EQ(first->get_if<HubMessage::Notify>()->payload.table, "thread");
  auto second = recv(*client);
  ASSERT_TRUE(second && second->is<HubMessage::Error>());
  EXPECT_EQ(second->get_if<HubMessage::Error>()->rid, "r9");
  auto third = recv(*client);
  ASSERT_TRUE(third && third->is<HubMessage::Notify>());
  EXPECT_EQ(third->get_if<HubMessage::Notify>()->payload.table, "message");
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(logged_with_prefix("Failed to parse incoming message: "), 2u);

  // Each client message goes out as one text frame of compact JSON with sorted keys.
  const nlohmann::json pull =
      vemo_sync_core::PullChangesMessage::make("r2", "thread", 1, 5, 1000).to_json();
  const nlohmann::json check = vemo_sync_core::VersionCheckMessage::make("r3").to_json();
  ASSERT_TRUE(send(*client, pull).has_value());
  ASSERT_TRUE(send(*client, check).has_value());
  auto session = hub.wait_session(0, kWait);
  // Three frames, because the immediate ping comes first: index 0 is the ping, 1 the pull and 2
  // the version check.
  ASSERT_TRUE(session && session->wait_received(3, kWait));
  const auto frames = session->received();
  EXPECT_EQ(frames[1], pull.dump());
  // Written out by hand, so that key order and spacing are pinned independently of dump, which the
  // line above relies on.
  EXPECT_EQ(frames[2], R"({"rid":"r3","type":"version_check"})");
}

// An exception inside the link's task (here thrown by a log sink while the task reports a
// bad frame) ends the task, and the link with it: the client sees it down at once instead
// of taking it for connected until some deadline.
TEST_P(WsLinkTest, AnExceptionInTheTaskFinishesTheLink) {
  // Throws for the bad-frame record only and discards the rest, so the exception arises at just
  // one point of the task's work.
  struct ThrowingSink : logging::Sink {
    void write(const logging::Record& record) override {
      if (record.message.starts_with("Failed to parse incoming message")) {
        throw std::runtime_error("sink failure");
      }
    }
  };
  ScriptedHub hub(hub_options(), [](HubSession& session, const std::string& text) {
    if (ScriptedHub::pong_for(text)) session.send("not json");
  });
  auto client = must_dial(hub);
  ASSERT_TRUE(client);
  auto previous = logging::set_sink(std::make_shared<ThrowingSink>());
  // The result is kept and asserted only after the old sink is back. A failing ASSERT returns from
  // the test at once and would leave the throwing sink installed for the tests that follow.
  const bool down = eventually([&] { return !client->is_connected(); });
  logging::set_sink(previous);
  ASSERT_TRUE(down);
  EXPECT_FALSE(recv(*client).has_value());
}

// The client's own state is checked straight after close returns, without polling, whereas the
// hub's end and the task's end are waited for, since they follow in their own time.
TEST_P(WsLinkTest, CloseIsImmediateAndTheHubGetsACloseFrame) {
  ScriptedHub hub(hub_options());
  auto [client, session] = must_link(hub);
  ASSERT_TRUE(client && session);

  ASSERT_TRUE(io_.run(client->close()).has_value());
  EXPECT_FALSE(client->is_connected());
  // An empty object is enough: with the link down, send fails with ConnectionClosed whatever the
  // message holds.
  EXPECT_EQ(send(*client, nlohmann::json::object()).error(), SyncError::connection_closed());
  EXPECT_FALSE(recv(*client).has_value());
  EXPECT_EQ(logged("transport.recv: not connected, returning None").size(), 1u);
  EXPECT_TRUE(session->wait_ended(kWait));
  EXPECT_TRUE(logged_eventually("Background task finished"));
  // Counted after the task has finished, so a repeated shutdown record would be in the capture by
  // now.
  EXPECT_EQ(logged("Background task shutting down").size(), 1u);
}

TEST_P(WsLinkTest, ShutdownIsBoundedWhenThePeerStopsReading) {
  HubOptions options = hub_options();
  // A small receive buffer leaves little room for unread data, so the client's large write soon
  // has to wait.
  options.receive_buffer_bytes = 4096;
  // The first frame to arrive, the immediate ping, stops the reading. That is why both blocks wait
  // for one received frame before going on: from then on the hub takes nothing more.
  ScriptedHub hub(options, [](HubSession& session, const std::string&) { session.stop_reading(); });
  {
    // The close frame gets no answer: the task gives up on it by itself and ends, with
    // the peer still connected and silent.
    auto [client, session] = must_link(hub);
    ASSERT_TRUE(client && session && session->wait_received(1, kWait));
    logs_.sink().clear();
    ASSERT_TRUE(io_.run(client->close()).has_value());
    ASSERT_TRUE(logged_eventually("Background task finished"));
  }
  {
    // The task is stuck writing a message the peer never reads: shut stops waiting after
    // about two seconds and aborts the task.
    auto [client, session] = must_link(hub, 1);
    ASSERT_TRUE(client && session && session->wait_received(1, kWait));
    // 32 MiB, far more than the 4096-byte receive buffer asked for at the hub, so the write cannot
    // complete.
    const nlohmann::json big = {{"blob", std::string(32 * 1024 * 1024, 'x')}};
    // Trace is needed only to see the record that the write has begun. The level goes back to
    // Debug before the assertion, so a failure does not leave it raised.
    logging::set_max_level(logging::Level::Trace);
    ASSERT_TRUE(send(*client, big).has_value());
    const bool writing = logged_eventually("Writing message");
    logging::set_max_level(logging::Level::Debug);
    ASSERT_TRUE(writing) << "the task took the message and waits on the socket";
    // The first link's "Background task finished" is still in the capture and would break the
    // check for its absence below.
    logs_.sink().clear();
    // shut gives up waiting and returns although the task never ends by itself.
    auto shutting = io_.start(client->current()->shut());
    ASSERT_EQ(shutting.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(logged("Background task finished").empty()) << "the task was aborted, not ended";
  }
}

// One client goes through four states: closed, reconnected, left without a link by a refused dial,
// and reconnected again. The refused upgrade yields no session, so the hub's sessions are 0 for
// the first dial, 1 for the first reconnect and 2 for the last.
TEST_P(WsLinkTest, ReconnectReplacesTheLinkAndSurvivesAFailedDial) {
  ScriptedHub hub(hub_options());
  auto dialled = dial(hub.url(), config(), "tok");
  ASSERT_TRUE(dialled.has_value()) << dialled.error().to_string();
  auto client = *dialled;
  ASSERT_TRUE(io_.run(client->close()).has_value());
  ASSERT_FALSE(client->is_connected());

  ASSERT_TRUE(io_.run(client->reconnect()).has_value());
  EXPECT_TRUE(client->is_connected());
  auto second = hub.wait_session(1, kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request_target(), "/sync?token=tok") << "the same URL is dialled again";

  hub.refuse_upgrades(503);
  auto failed = io_.run(client->reconnect());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::WebSocket);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to connect: ")) << failed.error().text();
  EXPECT_NE(failed.error().text().find("503"), std::string::npos) << failed.error().text();
  // The client was connected before this reconnect. A failed dial does not fall back to the former
  // link: the client stays down until a later reconnect succeeds.
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(send(*client, nlohmann::json::object()).error(), SyncError::connection_closed());
  EXPECT_FALSE(recv(*client).has_value());

  // Clears the refusal, so the hub accepts upgrades again.
  hub.refuse_upgrades(std::nullopt);
  ASSERT_TRUE(io_.run(client->reconnect()).has_value());
  EXPECT_TRUE(client->is_connected());
  auto third = hub.wait_session(2, kWait);
  ASSERT_TRUE(third);
  third->send(frames::notify("thread", 3));
  auto message = recv(*client);
  ASSERT_TRUE(message && message->is<HubMessage::Notify>());
  ASSERT_TRUE(send(*client, vemo_sync_core::VersionCheckMessage::make("r5").to_json()));
  // Two frames: the new link's immediate ping and the version check.
  EXPECT_TRUE(third->wait_received(2, kWait));
}

TEST_P(WsLinkTest, DialFailuresAreReportedAsWebSocketErrors) {
  struct Case {
    const char* name;
    // Changes the hub's options before the hub is built, on top of the scheme set by the
    // parameter.
    std::function<void(HubOptions&)> script;
    std::string expected_prefix;
    std::string expected_part;
  };
  const std::vector<Case> cases = {
      {"upgrade refused", [](HubOptions& o) { o.refuse_status = 403; },
       "Failed to connect: ", "403"},
      {"upgrade never answered", [](HubOptions& o) { o.never_answer = true; },
       "Connection timed out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubOptions options = hub_options();
    c.script(options);
    ScriptedHub hub(options);
    WsClientConfig cfg = config();
    // Keeps the never-answered case short; the refused upgrade is expected to fail on the hub's
    // reply, not on this limit.
    cfg.dial_timeout = 500ms;
    auto client = dial(hub.url(), cfg);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), SyncError::Kind::WebSocket);
    EXPECT_TRUE(client.error().text().starts_with(c.expected_prefix)) << client.error().text();
    EXPECT_NE(client.error().text().find(c.expected_part), std::string::npos)
        << client.error().text();
    // One accepted connection per dial: the client reports the failure and does not retry by
    // itself.
    EXPECT_EQ(hub.accepted_count(), 1u);
  }
  // Nobody listening.
  std::string closed_url;
  {
    // Lives only long enough to supply a URL; once it is destroyed, nothing listens at that port.
    ScriptedHub gone(hub_options());
    closed_url = gone.url();
  }
  auto refused = dial(closed_url, config());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Failed to connect: ")) << refused.error().text();
}

TEST_P(WsLinkTest, MessageOfTheMaximumSizePassesAndOneByteMoreClosesTheLink) {
  // A notify padded with an unknown member to an exact total size.
  auto padded_notify = [](std::size_t total) {
    const std::string head = R"({"type":"notify","payload":{"table":"big","version":1},"pad":")";
    const std::string tail = R"("})";
    // Head and tail take 62 and 2 bytes, so a total of 1000 gets 936 filler characters. A total
    // below 64 would wrap around in the unsigned subtraction.
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  ScriptedHub hub(hub_options());
  auto [client, session] = must_link(hub);
  ASSERT_TRUE(client && session);
  // Both frames are sent before anything is read. The frame at the limit must still be delivered,
  // and only the one after it brings the link down.
  session->send(padded_notify(vemo_sync_core::kMaxMessageBytes));
  session->send(padded_notify(vemo_sync_core::kMaxMessageBytes + 1));

  auto first = recv(*client);
  ASSERT_TRUE(first && first->is<HubMessage::Notify>());
  EXPECT_EQ(first->get_if<HubMessage::Notify>()->payload.table, "big");
  EXPECT_FALSE(recv(*client).has_value());
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(logged_with_prefix("WebSocket error: "), 1u);
}

// Nobody reads the link while the hub floods it: the link is closed at the queue's bound,
// with one record, instead of holding whatever the hub sends.
TEST_P(WsLinkTest, AFloodOfUnreadMessagesClosesTheLinkAtTheBound) {
  ScriptedHub hub(hub_options());
  WsClientConfig c = config();
  // A low bound that the 200 frames sent below exceed many times over.
  c.max_incoming_messages = 8;
  auto [client, session] = must_link(hub, 0, c);
  ASSERT_TRUE(client && session);
  for (int i = 0; i < 200; ++i) session->send(frames::notify("thread", i + 1));

  ASSERT_TRUE(session->wait_ended(kWait)) << "the client closed the link";
  ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  EXPECT_EQ(logged("Incoming queue full (8 messages unread), closing the connection").size(), 1u);
  EXPECT_TRUE(logged_eventually("Background task finished"));
  // The very first read after the close returns nothing: messages that were still unread are not
  // handed out afterwards.
  EXPECT_FALSE(recv(*client).has_value());
}

TEST_P(WsLinkTest, TheLogShowsTheUrlWithTheTokenRedacted) {
  ScriptedHub hub(hub_options());
  const std::string token = "s3cr&t #x?";
  auto client = dial(hub.url(), config(), token);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  auto session = hub.wait_session(0, kWait);
  ASSERT_TRUE(session);
  // The token contains characters with a meaning in URLs. Unescaped, the & would start another
  // parameter and the # would cut off the rest as a fragment; they become %26 and %23, the space
  // %20 and the question mark %3F.
  EXPECT_EQ(session->request_target(), "/sync?token=s3cr%26t%20%23x%3F");

  const auto lines = logged("Connected to WebSocket at " + hub.url() + "?token=<redacted>");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Debug);
  EXPECT_EQ(lines[0].target, "vemo_sync_core::ws_connection");
  // The searched prefix consists of characters that percent-encoding leaves alone, so it finds the
  // token in both its raw and its encoded form. Structured fields are searched as well as the
  // message text.
  for (const auto& r : logs_.sink().records()) {
    EXPECT_EQ(r.message.find("s3cr"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("s3cr"), std::string::npos);
  }
}

// The generator names the instances by scheme, so a failing test shows ws or wss instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Schemes, WsLinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// Kept apart from the parameterised suite because these tests always use TLS and choose
// certificate, host and trust case by case.
class WsTlsTest : public WsLinkBase {};

// The plain dial entry points build their default settings inside the coroutine; this is
// where g++ 12 once freed a temporary too early.
TEST_F(WsLinkBase, DialsWithDefaultSettings) {
  HubOptions options;
  // The entry points tested here take no settings, so the test CA cannot be passed to them; the
  // hub therefore speaks plain ws.
  options.tls = false;
  ScriptedHub hub(options);
  for (bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with token" : "without token");
    auto client = with_token ? io_.run(WsClient::connect_with_token("device-1", hub.url(), "t&k n"))
                             : io_.run(WsClient::connect("device-1", hub.url()));
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    EXPECT_TRUE((*client)->is_connected());
    EXPECT_TRUE(io_.run((*client)->close()).has_value());
  }
}

TEST_F(WsTlsTest, ServerCertificatesAreVerified) {
  struct Case {
    const char* name;
    TestCert cert;
    // The name or address put in the URL. The certificate is checked against it, so the same hub
    // can pass under one and fail under another.
    const char* host;
    bool trust_test_ca;
    const char* refusal;  // nullptr: the dial succeeds
  };
  const Case cases[] = {
      {"valid, by name", TestCert::Valid, "localhost", true, nullptr},
      {"valid, by address", TestCert::Valid, "127.0.0.1", true, nullptr},
      {"test CA not trusted", TestCert::Valid, "localhost", false,
       "unable to get local issuer certificate"},
      {"wrong host", TestCert::WrongHost, "localhost", true, "hostname mismatch"},
      {"wrong address", TestCert::WrongHost, "127.0.0.1", true, "IP address mismatch"},
      {"expired", TestCert::Expired, "localhost", true, "certificate has expired"},
      {"unknown CA", TestCert::UnknownCa, "localhost", true,
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubOptions options;
    options.tls = true;
    options.cert = c.cert;
    ScriptedHub hub(options);
    WsClientConfig cfg = config();
    // Verification stays on; the client just no longer knows the issuer. It therefore refuses a
    // valid certificate with the same text as one from an unknown CA.
    if (!c.trust_test_ca) cfg.extra_ca_pem.clear();
    auto client = dial(hub.url("/sync", c.host), cfg);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(client.has_value()) << client.error().to_string();
      EXPECT_TRUE((*client)->is_connected());
      continue;
    }
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), SyncError::Kind::WebSocket);
    // The whole text is compared, including the reason in OpenSSL's wording, so each case must
    // fail for its own cause and not merely fail.
    EXPECT_EQ(client.error().text(),
              std::string("Failed to connect: TLS certificate verification failed: ") + c.refusal);
    // The refusal comes during the TLS handshake, before the WebSocket upgrade, so the hub never
    // gets a session.
    EXPECT_EQ(hub.session_count(), 0u);
  }
}

}  // namespace
