// The sync status record, its reporter and the sync service handle.
#include "src/vemo/sync_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "vemo-sync-core/src/runner/sync_runner.hpp"

namespace vemo {
namespace {

namespace asio = boost::asio;

// Records every event the service emits.
struct Events {
  std::vector<std::pair<std::string, nlohmann::json>> got;
  // The emitter keeps a pointer to this object, so the object must outlive each reporter or
  // service call that uses it. In the fixture below it is declared before the service and the
  // starts, and is therefore destroyed after them.
  EventEmitter emitter() {
    return [this](std::string_view name, nlohmann::json payload) {
      got.emplace_back(std::string(name), std::move(payload));
    };
  }
};

// Whole seconds, the unit of last_synced_at. Fractions are cut off, so a time taken before and one
// taken after an event can be equal to it, and the comparisons have to allow that.
std::uint64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SyncStatusJson, AllThreeMembersInOrder) {
  // Comparing the dumped text fixes the order of the members, which comparing parsed objects would
  // not. Values that are not set are written as null instead of being left out.
  EXPECT_EQ(status_json(SyncStatus{}).dump(),
            R"({"phase":"stopped","last_synced_at":null,"error":null})");
  EXPECT_EQ(status_json({SyncPhase::Offline, 1700000000, "connection lost"}).dump(),
            R"({"phase":"offline","last_synced_at":1700000000,"error":"connection lost"})");
  const std::pair<SyncPhase, const char*> phases[] = {{SyncPhase::Stopped, "stopped"},
                                                      {SyncPhase::Connecting, "connecting"},
                                                      {SyncPhase::Syncing, "syncing"},
                                                      {SyncPhase::Idle, "idle"},
                                                      {SyncPhase::Offline, "offline"}};
  for (const auto& [phase, text] : phases) EXPECT_EQ(phase_text(phase), text);
}

// phase() stores the new phase, emits one event and returns the phase it replaced, or nothing once
// the shutdown was sent. The last sync time is set by going from Syncing to Idle; going from
// Connecting to Idle leaves it empty.
TEST(Reporter, PhasesAndTheLastSyncTime) {
  Events events;
  auto shared = std::make_shared<SharedStatus>();
  ShutdownSender shutdown;
  Reporter reporter(events.emitter(), shared, shutdown.subscribe());

  EXPECT_EQ(reporter.phase(SyncPhase::Connecting, std::nullopt), SyncPhase::Stopped);
  EXPECT_EQ(reporter.phase(SyncPhase::Idle, std::nullopt), SyncPhase::Connecting);
  EXPECT_FALSE(shared->status.last_synced_at);  // authenticated, no cycle yet
  reporter.phase(SyncPhase::Offline, "sync failed");
  EXPECT_EQ(reporter.error(), "sync failed");
  reporter.phase(SyncPhase::Syncing, std::nullopt);
  // The time is taken on both sides of the report, so the test does not depend on how long the
  // report takes.
  const auto before = now_seconds();
  reporter.phase(SyncPhase::Idle, std::nullopt);
  ASSERT_TRUE(shared->status.last_synced_at);
  EXPECT_GE(*shared->status.last_synced_at, before);
  EXPECT_LE(*shared->status.last_synced_at, now_seconds());
  EXPECT_FALSE(shared->status.error);

  // One event for each report so far: connecting, idle, offline, syncing, idle. Index 2 is
  // therefore the offline one.
  ASSERT_EQ(events.got.size(), 5u);
  for (const auto& [name, payload] : events.got) EXPECT_EQ(name, "sync-status");
  EXPECT_EQ(
      events.got[2].second,
      nlohmann::json::parse(R"({"phase":"offline","last_synced_at":null,"error":"sync failed"})"));

  // Once the run is told to end, its reports change nothing and emit nothing.
  shutdown.send(true);
  EXPECT_FALSE(reporter.phase(SyncPhase::Offline, "late"));
  EXPECT_EQ(shared->status.phase, SyncPhase::Idle);
  EXPECT_EQ(events.got.size(), 5u);
}

// The emitter throws on each call, but the exception must not reach the caller, and the new phase
// must be stored all the same. The reporter here has no shutdown receiver at all.
TEST(Reporter, AFailingEmitterLosesNothing) {
  auto shared = std::make_shared<SharedStatus>();
  Reporter reporter([](std::string_view, nlohmann::json) { throw std::runtime_error("gone"); },
                    shared, std::nullopt);
  EXPECT_EQ(reporter.phase(SyncPhase::Offline, "x"), SyncPhase::Stopped);
  EXPECT_EQ(shared->status.phase, SyncPhase::Offline);
}

// A spawner that records what each start hands over.
struct Spawned : SupervisorTask {
  // The number of the start that made this task, counted from 1. It lets a test tell which run a
  // handle belongs to.
  int n;
  explicit Spawned(int n) : n(n) {}
};

class SyncServiceTest : public ::testing::Test {
 protected:
  SpawnSupervisor spawner() {
    return [this](SupervisorStart start) {
      // Stored before the size is read, so the first start gets number 1. Keeping the whole start
      // lets tests act as the supervisor through its reporter, shutdown and requests.
      starts.push_back(std::move(start));
      return std::make_shared<Spawned>(static_cast<int>(starts.size()));
    };
  }
  Events events;
  SyncService service;
  std::vector<SupervisorStart> starts;
  const SyncTarget a{"s1", "wss://hub/sync", "dev", vemo_sync_core::SecretText::copy_of("tok")};
  // Differs from the target above in the token alone, so a new token is enough to count as a new
  // target.
  const SyncTarget b{"s1", "wss://hub/sync", "dev", vemo_sync_core::SecretText::copy_of("tok2")};
};

// No run was started, and stop still announces the stopped state once.
TEST_F(SyncServiceTest, StopEmitsExactlyOneStopped) {
  service.stop(events.emitter());
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].first, "sync-status");
  // The payload is a plain nlohmann::json, which sorts its keys. Parsing and dumping the expected
  // text puts its keys in the same order.
  EXPECT_EQ(
      events.got[0].second.dump(),
      nlohmann::json::parse(R"({"phase":"stopped","last_synced_at":null,"error":null})").dump());
  EXPECT_EQ(service.status(), SyncStatus{});
}

TEST_F(SyncServiceTest, StopEndsTheRunAndSilencesItsReporters) {
  service.start(events.emitter(), a, spawner());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].previous);
  starts[0].reporter.phase(SyncPhase::Connecting, std::nullopt);
  starts[0].reporter.phase(SyncPhase::Syncing, std::nullopt);
  starts[0].reporter.phase(SyncPhase::Idle, std::nullopt);
  // Syncing followed by Idle has set this time. Stopping must keep it, which the last check
  // compares.
  const auto synced = service.status().last_synced_at;
  ASSERT_TRUE(synced);

  events.got.clear();
  service.stop(events.emitter());
  EXPECT_TRUE(starts[0].shutdown.value());
  EXPECT_FALSE(service.request());
  EXPECT_FALSE(starts[0].reporter.phase(SyncPhase::Offline, "late"));
  // Only the event from stop itself; the late report just above added none.
  EXPECT_EQ(events.got.size(), 1u);
  EXPECT_EQ(service.status(), (SyncStatus{SyncPhase::Stopped, synced, std::nullopt}));
}

TEST_F(SyncServiceTest, StartingTwiceWithTheSameTargetKeepsTheRun) {
  service.start(events.emitter(), a, spawner());
  starts[0].reporter.phase(SyncPhase::Offline, "boom");
  service.start(events.emitter(), a, spawner());
  EXPECT_EQ(starts.size(), 1u);
  // The error of the running supervisor survives, so the second call did not reset the status
  // either.
  EXPECT_EQ(service.status().error, "boom");
  EXPECT_FALSE(starts[0].shutdown.value());
}

TEST_F(SyncServiceTest, ANewTargetReplacesTheRun) {
  service.start(events.emitter(), a, spawner());
  // These three reports leave both a sync time and an error in the status, so that there is
  // something for the new start to clear.
  starts[0].reporter.phase(SyncPhase::Syncing, std::nullopt);
  starts[0].reporter.phase(SyncPhase::Idle, std::nullopt);
  starts[0].reporter.phase(SyncPhase::Offline, "boom");
  events.got.clear();

  service.start(events.emitter(), b, spawner());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0].shutdown.value());
  EXPECT_FALSE(starts[1].shutdown.value());
  EXPECT_EQ(starts[1].target, b);
  // The new supervisor gets the previous one's handle, to wait for it.
  ASSERT_TRUE(starts[1].previous);
  // The cast is valid because this fixture's spawner creates nothing but Spawned tasks.
  EXPECT_EQ(static_cast<Spawned&>(*starts[1].previous).n, 1);
  // Cleared at once, without an event; the phase stays.
  EXPECT_EQ(service.status(), (SyncStatus{SyncPhase::Offline, std::nullopt, std::nullopt}));
  EXPECT_TRUE(events.got.empty());
  EXPECT_FALSE(starts[0].reporter.phase(SyncPhase::Idle, std::nullopt));
  // The new run's first report returns Offline, the phase left by the replaced run, because the
  // status carries over from one run to the next.
  EXPECT_EQ(starts[1].reporter.phase(SyncPhase::Connecting, std::nullopt), SyncPhase::Offline);
}

// request() tells whether there is a run to wake, not whether the wake is new. Two requests before
// the supervisor looks are merged into one, so the second take finds nothing.
TEST_F(SyncServiceTest, RequestsWakeTheSupervisorOnce) {
  EXPECT_FALSE(service.request());
  service.start(events.emitter(), a, spawner());
  EXPECT_TRUE(service.request());
  EXPECT_TRUE(service.request());
  EXPECT_TRUE(starts[0].requests->try_take());
  EXPECT_FALSE(starts[0].requests->try_take());
}

TEST(ShutdownWatch, WaitersWakeOnSendAndOnTheSenderGoing) {
  asio::io_context io;
  // Runs what is ready; the context stops whenever it runs out of work, so restart first.
  auto poll = [&io] {
    io.restart();
    io.poll();
  };
  // Held by pointer so that the test can destroy the sender while a receiver is still waiting.
  auto sender = std::make_unique<ShutdownSender>();
  auto first = sender->subscribe();
  auto second = sender->subscribe();
  EXPECT_TRUE(sender->has_receivers());
  int woke = 0;
  // The coroutine uses the receiver and this lambda's captures by reference, so both must stay
  // alive until the wait has completed.
  auto wait = [&](ShutdownReceiver& r) -> asio::awaitable<void> {
    co_await r.changed();
    ++woke;
  };
  asio::co_spawn(io, wait(first), asio::detached);
  poll();
  EXPECT_EQ(woke, 0);
  sender->send(true);
  poll();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(first.value());

  // A change that happened before the wait completes it at once.
  asio::co_spawn(io, wait(second), asio::detached);
  poll();
  EXPECT_EQ(woke, 2);

  // This receiver has already seen the change to true, so its new wait does not complete at once.
  // It ends when the sender goes away, without any new value.
  asio::co_spawn(io, wait(first), asio::detached);
  poll();
  EXPECT_EQ(woke, 2);
  sender.reset();
  poll();
  EXPECT_EQ(woke, 3);
}

}  // namespace
}  // namespace vemo
