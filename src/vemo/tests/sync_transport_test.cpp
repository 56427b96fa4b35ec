// The paced transport over a real WebSocket client and the scripted hub on 127.0.0.1, on a
// clock the test moves by hand: pacing, the reply limit, refusals without a rid, the
// "versions" observer, and no redial.
#include "src/vemo/sync_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/scripted_hub.hpp"
#include "vemo-sync-core/src/link/ws_client.hpp"

namespace vemo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwick_test_support::eventually;
using tarnwick_test_support::HubSession;
using tarnwick_test_support::IoThread;
using tarnwick_test_support::ScriptedHub;
using vemo_sync_core::HubMessage;
using vemo_sync_core::Result;
using vemo_sync_core::SyncError;
using vemo_sync_core::WsClient;

using Received = Result<std::optional<HubMessage>>;

// A clock that stands still until the test moves it. Sleepers wake when a move reaches
// their deadline; all of them run on the test's one I/O thread.
class ManualClock final : public PaceClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  asio::awaitable<bool> sleep_until(TimePoint deadline) override {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (now_ >= deadline) co_return true;
        sleepers_.insert(timer);
      }
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mu_);
        sleepers_.erase(timer);
      }
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return false;
      }
    }
  }

  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
    for (const auto& timer : sleepers_) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
  std::size_t sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};                 // guarded by mu_
  std::set<std::shared_ptr<asio::steady_timer>> sleepers_;  // guarded by mu_
};

nlohmann::json request(std::string rid) {
  return {{"type", "version_check"}, {"rid", std::move(rid)}};
}

template <typename T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

// The engine's own reply wait: the receive raced against a deadline of the caller's.
// Answers which side finished first.
asio::awaitable<std::size_t> recv_or_give_up(std::shared_ptr<PacedTransport> paced,
                                             std::shared_ptr<ManualClock> clock,
                                             std::chrono::seconds patience) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (paced->recv() || clock->sleep_until(clock->now() + patience));
  co_return first.index();
}

class PacedTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = io_.run(WsClient::connect_with_token("device-1", hub_.url(), "device-1"));
    ASSERT_TRUE(client) << client.error().to_string();
    ws_ = *client;
    session_ = hub_.wait_session(0, 5s);
    ASSERT_TRUE(session_);
    paced_ = std::make_shared<PacedTransport>(
        ws_,
        [this](std::span<const std::string_view> tables) {
          std::lock_guard lock(seen_mu_);
          seen_.emplace_back(tables.begin(), tables.end());
        },
        clock_);
  }

  std::future<Result<void>> start_send(nlohmann::json message) {
    return io_.start(paced_->send(std::move(message)));
  }
  Result<void> send(nlohmann::json message) { return start_send(std::move(message)).get(); }
  std::future<Received> start_recv() { return io_.start(paced_->recv()); }

  // Requests (pings aside) the hub has received.
  std::size_t hub_requests() const {
    std::size_t n = 0;
    for (const auto& frame : session_->received()) {
      n += frame.find("\"version_check\"") != std::string::npos ? 1 : 0;
    }
    return n;
  }
  bool hub_requests_reach(std::size_t count) const {
    return eventually([&] { return hub_requests() >= count; }, 5s);
  }

  std::vector<std::set<std::string>> seen_tables() {
    std::lock_guard lock(seen_mu_);
    std::vector<std::set<std::string>> out;
    for (const auto& call : seen_) out.emplace_back(call.begin(), call.end());
    return out;
  }

  ScriptedHub hub_;
  IoThread io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<WsClient> ws_;
  std::shared_ptr<HubSession> session_;
  std::shared_ptr<PacedTransport> paced_;
  std::mutex seen_mu_;
  std::vector<std::vector<std::string>> seen_;  // guarded by seen_mu_
};

TEST_F(PacedTransportTest, EightyFitInTheWindowAndTheNextWaitsForTheOldestToLeaveIt) {
  ASSERT_TRUE(send(request("first")));
  clock_->advance(5s);
  for (int i = 0; i < 79; ++i) ASSERT_TRUE(send(request("r" + std::to_string(i))));
  ASSERT_TRUE(hub_requests_reach(80));

  clock_->advance(1s);  // 6 s after the first send
  auto eighty_first = start_send(request("81st"));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));

  // A receive is not held up by the waiting sender.
  auto received = start_recv();
  session_->send(R"({"type":"notify","payload":{"table":"thread","version":3}})");
  ASSERT_TRUE(ready(received, 5s));
  ASSERT_TRUE(received.get().value()->is<HubMessage::Notify>());

  clock_->advance(3999ms);  // 9.999 s after the first send: still waiting
  EXPECT_FALSE(ready(eighty_first, 100ms));
  EXPECT_EQ(hub_requests(), 80u);
  clock_->advance(1ms);  // the first send's time + 10 s
  ASSERT_TRUE(ready(eighty_first, 5s));
  EXPECT_TRUE(eighty_first.get());
  ASSERT_TRUE(hub_requests_reach(81));

  // The 81st counts from the moment it was let through: with the 79 of the 5-second mark
  // it fills the window again until the 15-second mark.
  auto eighty_second = start_send(request("82nd"));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(4999ms);
  EXPECT_FALSE(ready(eighty_second, 100ms));
  clock_->advance(1ms);
  ASSERT_TRUE(ready(eighty_second, 5s));
  EXPECT_TRUE(hub_requests_reach(82));
}

TEST_F(PacedTransportTest, ASendExactlyTenSecondsAfterTheOldestGoesAtOnce) {
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(send(request("r" + std::to_string(i))));
  clock_->advance(10s);
  auto next = start_send(request("next"));
  ASSERT_TRUE(ready(next, 5s));
  EXPECT_TRUE(next.get());
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(PacedTransportTest, ReceiveIsLimitedOnlyWhileAStringRidIsAwaited) {
  // Nothing awaited: the receive waits however long it takes.
  auto idle = start_recv();
  clock_->advance(1h);
  EXPECT_FALSE(ready(idle, 100ms));
  EXPECT_EQ(clock_->sleepers(), 0u);
  session_->send(R"({"type":"auth_result","rid":"x","payload":{"ok":true}})");
  ASSERT_TRUE(ready(idle, 5s));

  // A rid that is no string, or none at all, awaits nothing either.
  for (nlohmann::json message : {nlohmann::json{{"type", "version_check"}, {"rid", 7}},
                                 nlohmann::json{{"type", "version_check"}}}) {
    ASSERT_TRUE(send(message));
    auto pending = start_recv();
    EXPECT_FALSE(ready(pending, 100ms));
    EXPECT_EQ(clock_->sleepers(), 0u) << message.dump();
    session_->send(R"({"type":"auth_result","rid":"x","payload":{"ok":true}})");
    ASSERT_TRUE(ready(pending, 5s));
  }

  // An awaited request: 60 s without a message is a time-out, after which nothing is
  // awaited any more.
  ASSERT_TRUE(send(request("r1")));
  auto limited = start_recv();
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(59s);
  EXPECT_FALSE(ready(limited, 100ms));
  clock_->advance(1s);
  ASSERT_TRUE(ready(limited, 5s));
  auto timed_out = limited.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), SyncError::timeout());
  auto after = start_recv();
  EXPECT_FALSE(ready(after, 100ms));
  EXPECT_EQ(clock_->sleepers(), 0u);
  session_->send(R"({"type":"auth_result","rid":"r1","payload":{"ok":true}})");
  ASSERT_TRUE(ready(after, 5s));
}

TEST_F(PacedTransportTest, ANotifyRestartsTheLimitAndTheMatchingReplyEndsTheWait) {
  ASSERT_TRUE(send(request("r1")));
  auto first = start_recv();
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(30s);
  session_->send(R"({"type":"notify","payload":{"table":"thread","version":3}})");
  ASSERT_TRUE(ready(first, 5s));
  ASSERT_TRUE(first.get().value()->is<HubMessage::Notify>());

  // Still awaited, with a fresh 60 s from this call.
  auto second = start_recv();
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(59s);
  EXPECT_FALSE(ready(second, 100ms));
  session_->send(R"({"type":"auth_result","rid":"other","payload":{"ok":true}})");
  ASSERT_TRUE(ready(second, 5s));
  EXPECT_EQ(second.get().value()->rid(), "other");

  auto third = start_recv();
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  session_->send(R"({"type":"auth_result","rid":"r1","payload":{"ok":true}})");
  ASSERT_TRUE(ready(third, 5s));
  EXPECT_EQ(third.get().value()->rid(), "r1");

  auto unlimited = start_recv();
  EXPECT_FALSE(ready(unlimited, 100ms));
  EXPECT_EQ(clock_->sleepers(), 0u);
  session_->send(R"({"type":"notify","payload":{"table":"tag","version":1}})");
  ASSERT_TRUE(ready(unlimited, 5s));
}

TEST_F(PacedTransportTest, ACallerThatGivesUpLeavesTheRequestAwaited) {
  ASSERT_TRUE(send(request("r1")));
  auto given_up = io_.start(recv_or_give_up(paced_, clock_, 30s));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));
  clock_->advance(30s);
  ASSERT_TRUE(ready(given_up, 5s));
  EXPECT_EQ(given_up.get(), 1u);

  // No time-out happened, so r1 is still awaited and the next receive is limited.
  auto next = start_recv();
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  session_->send(R"({"type":"auth_result","rid":"r1","payload":{"ok":true}})");
  ASSERT_TRUE(ready(next, 5s));
  EXPECT_EQ(next.get().value()->rid(), "r1");
}

TEST_F(PacedTransportTest, AnErrorWithoutRidAnswersTheAwaitedRequest) {
  const std::string refusal = R"({"type":"error","rid":"","payload":{"code":"rate_limited"}})";
  ASSERT_TRUE(send(request("r1")));
  session_->send(refusal);
  auto refused = start_recv().get();
  ASSERT_TRUE(refused && *refused);
  const auto* error = (*refused)->get_if<HubMessage::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->rid, "r1");
  EXPECT_EQ(error->payload.code, vemo_sync_core::ErrorCode::RateLimited);

  // Nothing is awaited now, so the same refusal passes unchanged.
  session_->send(refusal);
  auto passed = start_recv();
  ASSERT_TRUE(ready(passed, 5s));
  EXPECT_EQ(clock_->sleepers(), 0u);
  auto unchanged = passed.get();
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->get_if<HubMessage::Error>()->rid, "");
}

TEST_F(PacedTransportTest, EveryVersionsMessageShowsItsTablesToTheObserver) {
  session_->send(
      R"({"type":"versions","rid":"v1","payload":{"tables":{"tag":{"data":1,"schema":1},)"
      R"("thread_tag":{"data":4,"schema":1},"thread":{"data":9,"schema":2}}}})");
  session_->send(R"({"type":"versions","rid":"v2","payload":{"tables":{}}})");
  session_->send(R"({"type":"notify","payload":{"table":"tag","version":2}})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start_recv().get().value());
  EXPECT_EQ(seen_tables(),
            (std::vector<std::set<std::string>>{{"tag", "thread_tag", "thread"}, {}}));
}

TEST_F(PacedTransportTest, NeverRedialsAndForwardsCloseAndTheLinkState) {
  ASSERT_TRUE(ws_->can_reconnect());
  EXPECT_FALSE(paced_->can_reconnect());
  EXPECT_EQ(io_.run(paced_->reconnect()).error(), SyncError::connection_closed());
  EXPECT_EQ(hub_.session_count(), 1u);

  EXPECT_TRUE(paced_->is_connected());
  ASSERT_TRUE(io_.run(paced_->close()));
  EXPECT_FALSE(paced_->is_connected());
  EXPECT_FALSE(ws_->is_connected());
  // The link is down: the inner results come back unchanged.
  EXPECT_EQ(send(request("late")).error(), SyncError::connection_closed());
  auto none = start_recv().get();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vemo
