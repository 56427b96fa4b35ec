// The sync runner over an in-process scripted hub: lifecycle and its records, requests
// answered and folded, a stop during an exchange, refusals, notifies between cycles, and
// the reconnection policy with its delays recorded instead of waited out.
#include "vemo-sync-core/src/runner/sync_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/hub_script.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/scripted_transport.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/tests/engine_internals.hpp"
#include "vemo-sync-core/tests/offline_transport.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;
namespace frames = tarnwick_test_support::frames;
using std::chrono::milliseconds;
using tarnwick_test_support::eventually;
using tarnwick_test_support::HubScript;
using tarnwick_test_support::IoThread;
using tarnwick_test_support::ScriptedTransport;
using testing::OfflineTransport;
using testing::TempStore;

// The hub's answer to "version_check" in this fixture. One test raises the data version to 3 to go
// with the page it adds.
const nlohmann::json kVersions = {{"thread", {{"data", 0}, {"schema", 1}}}};

// Delays of the reconnection policy, recorded and not waited.
struct SleepLog {
  // Mutable so that get() can lock it from a const method: delays are added on the io thread while
  // a test reads them on its own.
  mutable std::mutex mu;
  std::vector<milliseconds> slept;  // guarded by mu
  RunnerTiming timing() {
    RunnerTiming t;
    // The coroutine finishes without suspending, so a reconnection goes straight on to its
    // attempt. It keeps a pointer to this SleepLog, which therefore has to outlive every runner
    // given the timing.
    t.sleep = [this](milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(mu);
      slept.push_back(d);
      co_return;
    };
    return t;
  }
  std::vector<milliseconds> get() const {
    std::lock_guard lock(mu);
    return slept;
  }
};

class RunnerTest : public ::testing::Test {
 protected:
  // The responder is handed over once, here; tests still change the hub's behaviour afterwards
  // through script_.on(), and later requests get the new answer.
  void SetUp() override {
    store_.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
    tables_ = {TableConfig::make("thread")};
    ASSERT_TRUE(install_bookkeeping(store_.db(), "dev-1", tables_).has_value());
    script_.set_versions(kVersions);
    transport_ =
        std::make_shared<ScriptedTransport>(io_.context().get_executor(), script_.responder());
    // The engine may close a refused link; a redial then brings a fresh one.
    transport_->set_can_reconnect(true);
  }
  // Stops the runner on the io thread before the members it uses are destroyed. A test may have
  // stopped it already, since a repeated stop() does nothing, or may have reset runner_ to skip
  // this.
  void TearDown() override {
    if (runner_) io_.run(runner_->stop());
  }

  // May be called again within a test: engine and runner are replaced, while the store, the
  // transport and the script stay. Counts taken from those three therefore run on across rounds,
  // and the looping tests compare them with a value taken earlier.
  void make_runner(SyncConfig config = quiet_config()) {
    engine_ = SyncEngine::make(store_.shared_db(), transport_, config, "dev-1",
                               SecretText::copy_of("tok"), tables_);
    runner_ = std::make_unique<SyncRunner>(engine_, config, sleeps_.timing());
  }
  // Only the first tick falls due during a test.
  static SyncConfig quiet_config() {
    SyncConfig config = SyncConfig::application();
    // An hour between ticks, so tests that count cycles can put the later ones down to
    // request_sync() or to another start().
    config.sync_interval_secs = 3600;
    return config;
  }
  // Counts the requests that reached the hub, so a cycle that is held back before asking for
  // versions does not show up here.
  std::size_t cycles() const { return script_.requests_of("version_check").size(); }
  // Counts since the capture was last cleared. Tests that loop over cases clear it first, so that
  // they can expect exactly one record per round.
  std::size_t records(std::string_view message) const {
    return capture_.sink().with_message(message).size();
  }
  std::string dump() const {
    std::string out;
    for (const auto& r : capture_.sink().records()) out += r.target + ": " + r.message + "\n";
    return out;
  }
  // The count is a total and not per run: after a stop and a second start, completed(2) means one
  // cycle from each run. Waiting for "at least n" still succeeds if a further cycle slips in.
  bool completed(std::size_t n) {
    return eventually([&] { return records("Periodic sync completed successfully") >= n; });
  }
  // version_check requests are stashed unanswered while `hold` is set.
  void hold_versions() {
    // An empty list of replies leaves the request open, so the runner stays in the exchange until
    // a test delivers the answer itself. The request id is kept because that late answer has to
    // name the request it belongs to.
    script_.on("version_check", [this](const nlohmann::json& request) {
      std::lock_guard lock(held_mu_);
      if (holding_) {
        held_rids_.push_back(tarnwick_test_support::rid_of(request));
        return std::vector<std::string>{};
      }
      return std::vector<std::string>{
          frames::versions(tarnwick_test_support::rid_of(request), kVersions)};
    });
  }
  // Affects requests that arrive from now on. One that is already stashed stays unanswered until
  // its reply is delivered by hand.
  void set_holding(bool on) {
    std::lock_guard lock(held_mu_);
    holding_ = on;
  }
  // Returns a copy, so a test can look at the ids while the io thread may still add to them.
  std::vector<std::string> held() {
    std::lock_guard lock(held_mu_);
    return held_rids_;
  }

  // Declared first and so destroyed last: records written while the other members go away still
  // have a sink.
  logging::CaptureScope capture_;
  TempStore store_;
  IoThread io_;
  HubScript script_;
  SleepLog sleeps_;
  std::vector<TableConfig> tables_;
  std::shared_ptr<ScriptedTransport> transport_;
  std::shared_ptr<SyncEngine> engine_;
  // Declared after the engine, the transport, sleeps_ and io_, so it is destroyed before them; its
  // timing points into sleeps_.
  std::unique_ptr<SyncRunner> runner_;
  std::mutex held_mu_;
  bool holding_ = false;                // guarded by held_mu_
  std::vector<std::string> held_rids_;  // guarded by held_mu_
};

TEST_F(RunnerTest, LifecycleRunsAFirstCycleAndStopsQuietly) {
  make_runner();
  runner_->request_sync();  // before start: dropped, and not remembered
  EXPECT_EQ(records("Sync runner not running, ignoring sync request"), 1u);
  io_.run(runner_->start());
  // Starting a running runner does nothing, which the single "Starting sync runner" record below
  // confirms.
  io_.run(runner_->start());
  EXPECT_TRUE(runner_->is_running());
  EXPECT_EQ(records("Starting sync runner"), 1u);
  ASSERT_TRUE(completed(1));
  EXPECT_EQ(records("Connected and authenticated with hub"), 1u);
  EXPECT_EQ(records("Periodic sync timer triggered"), 1u);
  EXPECT_EQ(records("Received sync trigger signal"), 0u);

  // Stopped while it waits for the next event: nothing is outstanding, but nobody reads
  // the link any more, so it is closed (without the record of an abandoned exchange).
  ASSERT_TRUE(eventually([&] { return !runner_->in_exchange(); }));
  io_.run(runner_->stop());
  // The second stop() finds nothing to do: one "Stopping" record and one close of the link are
  // expected for both calls.
  io_.run(runner_->stop());
  EXPECT_FALSE(runner_->is_running());
  EXPECT_EQ(records("Stopping sync runner"), 1u);
  EXPECT_EQ(records("Sync loop stopped"), 1u);
  EXPECT_EQ(records("Stopped during an exchange with the hub; closing the connection"), 0u);
  EXPECT_EQ(transport_->close_count(), 1u);
  EXPECT_FALSE(transport_->is_connected());
  runner_->request_sync();
  EXPECT_EQ(records("Sync runner not running, ignoring sync request"), 2u);
  EXPECT_EQ(cycles(), 1u);

  // A later start dials afresh and syncs again.
  io_.run(runner_->start());
  ASSERT_TRUE(completed(2)) << dump();
  EXPECT_TRUE(transport_->is_connected());
}

TEST_F(RunnerTest, RequestIsAnsweredWithACycleAndRequestsDuringACycleCountAsOne) {
  // The handler goes in before the start but with holding off, so the first cycle is answered as
  // usual.
  hold_versions();
  make_runner();
  io_.run(runner_->start());
  ASSERT_TRUE(completed(1));

  set_holding(true);
  runner_->request_sync();
  ASSERT_TRUE(eventually([&] { return held().size() == 1; }));
  for (int i = 0; i < 3; ++i) runner_->request_sync();
  // Holding has to end before the answer goes out. The cycle for the folded requests follows the
  // held one, and its own "version_check" would otherwise be stashed too and never complete.
  set_holding(false);
  transport_->deliver(frames::versions(held()[0], kVersions));
  // Three cycles: the one at the start, the held one, and a single one for the three requests made
  // meanwhile. The last two each took a trigger signal, hence the count of 2 below.
  ASSERT_TRUE(completed(3));
  io_.run(runner_->stop());
  EXPECT_EQ(records("Received sync trigger signal"), 2u);
  EXPECT_EQ(cycles(), 3u);
}

TEST_F(RunnerTest, CycleStepHoldsBackWhileSyncingOrWithinTheMinimumGap) {
  SyncConfig config = quiet_config();
  config.min_sync_gap_secs = 3600;
  make_runner(config);
  io_.run(runner_->start());
  ASSERT_TRUE(completed(1));  // the first cycle is never held back

  runner_->request_sync();
  ASSERT_TRUE(eventually([&] { return records("Received sync trigger signal") == 1; }));
  // The number of milliseconds differs from run to run, so the text on either side of it is
  // matched.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : capture_.sink().records()) {
      if (r.message.starts_with("Debouncing sync, only ") &&
          r.message.ends_with("ms since last sync"))
        return true;
    }
    return false;
  }));
  // The state is set by hand, with no real cycle under way. The hour-long gap still applies, so
  // getting the "already in progress" record shows that the state is checked before the gap.
  SyncEngineInternals::status(*engine_).set_state(SyncState::Syncing);
  runner_->request_sync();
  ASSERT_TRUE(eventually([&] { return records("Sync already in progress, skipping") == 1; }));
  EXPECT_EQ(cycles(), 1u);
}

TEST_F(RunnerTest, StopDuringAnExchangeClosesTheLink) {
  hold_versions();
  // Set before the start, so the very first cycle hangs in its "version_check". Waiting for the
  // held id below makes sure the stop falls inside that exchange.
  set_holding(true);
  make_runner();
  io_.run(runner_->start());
  ASSERT_TRUE(eventually([&] { return held().size() == 1; }));
  io_.run(runner_->stop());
  EXPECT_EQ(records("Stopped during an exchange with the hub; closing the connection"), 1u);
  EXPECT_EQ(transport_->close_count(), 1u);
  EXPECT_EQ(engine_->get_state(), SyncState::Disconnected);
  EXPECT_EQ(records("Sync loop stopped"), 1u);
}

TEST_F(RunnerTest, RefusedFirstConnectionEndsTheLoopAndALaterStartBeginsAfresh) {
  for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"auth_failed", "Authentication failed"}, {"device_revoked", "Device revoked"}}) {
    capture_.sink().clear();
    script_.on("auth", tarnwick_test_support::error_reply(code));
    make_runner();
    io_.run(runner_->start());
    // Nobody calls stop() here: the loop ends by itself when the first authentication is refused.
    ASSERT_TRUE(eventually([&] { return records("Sync loop stopped") == 1; })) << code;
    EXPECT_FALSE(runner_->is_running());
    EXPECT_EQ(records("Initial authentication failed: " + text), 1u);
    EXPECT_EQ(records("Sync loop shutting down"), 0u);

    script_.on("auth", tarnwick_test_support::answer_with(
                           [](const std::string& rid) { return frames::auth_result(rid, true); }));
    // The script's request log is kept across rounds, so a new cycle is recognised by growth over
    // this value.
    const std::size_t before = cycles();
    io_.run(runner_->start());
    EXPECT_TRUE(runner_->is_running());
    ASSERT_TRUE(eventually([&] { return cycles() > before; }));
    io_.run(runner_->stop());
  }
}

TEST_F(RunnerTest, LoopTaskEndingByAnExceptionStopsRunningAndALaterStartBeginsAfresh) {
  // The exception leaves the hub's responder and surfaces in the runner's loop task, which must
  // turn it into a record and a stopped runner.
  script_.on("auth", [](const nlohmann::json&) -> std::vector<std::string> {
    throw std::runtime_error("scripted hub failure");
  });
  make_runner();
  io_.run(runner_->start());
  ASSERT_TRUE(eventually([&] { return records("Sync loop stopped") == 1; })) << dump();
  EXPECT_EQ(records("Sync loop failed: scripted hub failure"), 1u);
  // If this stayed true, the start() below would count as a repeated one and do nothing.
  EXPECT_FALSE(runner_->is_running());

  script_.on("auth", tarnwick_test_support::answer_with(
                         [](const std::string& rid) { return frames::auth_result(rid, true); }));
  io_.run(runner_->start());
  EXPECT_TRUE(runner_->is_running());
  ASSERT_TRUE(completed(1)) << dump();
}

TEST_F(RunnerTest, NotifiedTableIsPulledBetweenCycles) {
  make_runner();
  io_.run(runner_->start());
  ASSERT_TRUE(completed(1));
  const std::size_t pulls = script_.requests_of("pull_changes").size();

  frames::Page page;
  page.table = "thread";
  // Names the columns of the record below by position: id "t1", subject "hello", a null deleted_at
  // for a live row, written by "dev-2" (this device is "dev-1"), sync_version 3 and _lww_ts 10.
  page.keys = {"id", "subject", "deleted_at", "device_id", "sync_version", "_lww_ts"};
  page.recs =
      nlohmann::json::array({nlohmann::json::array({"t1", "hello", nullptr, "dev-2", 3, 10})});
  page.version = 3;
  script_.add_page(page);
  script_.set_versions({{"thread", {{"data", 3}, {"schema", 1}}}});
  // A notify for a table the device does not sync is logged and dropped; the next notify, for
  // "thread", shows that the loop carries on.
  transport_->deliver(frames::notify("nosuch", 1));
  ASSERT_TRUE(eventually([&] { return records("Received notify for unknown table: \"nosuch\"") == 1; }))
      << dump();
  transport_->deliver(frames::notify("thread", 3));
  ASSERT_TRUE(eventually([&] {
    return store_.scalar("SELECT count(*) FROM thread WHERE id = 't1'") == SqlValue(1);
  })) << dump();
  EXPECT_GT(script_.requests_of("pull_changes").size(), pulls);
  EXPECT_EQ(store_.scalar("SELECT subject FROM thread WHERE id = 't1'"), SqlValue("hello"));
  EXPECT_EQ(cycles(), 1u);  // pulled without a cycle
}

// An unsolicited "auth_failed": the runner authenticates again on the same link (a second
// "auth" goes out) and goes on.
TEST_F(RunnerTest, UnsolicitedAuthFailedAuthenticatesAgain) {
  make_runner();
  io_.run(runner_->start());
  ASSERT_TRUE(completed(1));
  EXPECT_EQ(transport_->sent_of("auth").size(), 1u);
  transport_->deliver(frames::error("", "auth_failed"));
  ASSERT_TRUE(eventually([&] { return records("Reconnection successful") == 1; })) << dump();
  EXPECT_EQ(records("Auth error received, attempting re-authentication"), 1u);
  EXPECT_EQ(transport_->sent_of("auth").size(), 2u);
  // Even with the link up, authenticating again goes through the reconnection policy and waits its
  // first delay of one second.
  EXPECT_EQ(sleeps_.get(), std::vector<milliseconds>{milliseconds(1000)});
  EXPECT_TRUE(runner_->is_running());
}

// "device_revoked" ends the runner whenever it comes, with the link still up: between
// cycles (unsolicited) or as the answer to a request of a cycle. No further "auth" is sent.
TEST_F(RunnerTest, DeviceRevokedWithTheLinkUpEndsTheRunner) {
  for (bool unsolicited : {true, false}) {
    SCOPED_TRACE(unsolicited ? "unsolicited" : "answer to version_check");
    capture_.sink().clear();
    make_runner();
    io_.run(runner_->start());
    ASSERT_TRUE(completed(1));
    // Taken per round, because the transport is shared and its list of sent frames keeps growing.
    const std::size_t auths = transport_->sent_of("auth").size();
    if (unsolicited) {
      transport_->deliver(frames::error("", "device_revoked"));
    } else {
      // Replaced after the first cycle has completed, so the refusal meets the requested cycle and
      // not the start.
      script_.on("version_check", tarnwick_test_support::error_reply("device_revoked"));
      runner_->request_sync();
    }
    ASSERT_TRUE(eventually([&] { return records("Sync loop stopped") == 1; })) << dump();
    EXPECT_FALSE(runner_->is_running());
    EXPECT_EQ(records("The hub refused this device (Device revoked), stopping sync"), 1u);
    EXPECT_EQ(transport_->sent_of("auth").size(), auths);
    io_.run(runner_->stop());
    script_.on("version_check", [](const nlohmann::json& r) {
      return std::vector<std::string>{
          frames::versions(tarnwick_test_support::rid_of(r), kVersions)};
    });
  }
}

// A stop while the runner waits out a reconnection delay is a normal stop: no failure
// record, and the loop ends at once.
TEST_F(RunnerTest, StopDuringTheReconnectionDelayIsNoError) {
  // Built without make_runner(), which would pass the recording sleep: this test needs a delay
  // that really lasts, so that the stop can interrupt it.
  engine_ = SyncEngine::make(store_.shared_db(), transport_, quiet_config(), "dev-1",
                             SecretText::copy_of("tok"), tables_);
  RunnerTiming timing;  // real timers: the first delay is a whole second
  runner_ = std::make_unique<SyncRunner>(engine_, quiet_config(), timing);
  transport_->set_can_reconnect(false);
  io_.run(runner_->start());
  ASSERT_TRUE(completed(1));
  transport_->end_link();
  // The record is written before the wait begins, so seeing it leaves about a second in which to
  // stop the runner mid-delay.
  ASSERT_TRUE(eventually([&] { return records("Reconnecting in 1000ms (attempt 1)") == 1; }))
      << dump();
  io_.run(runner_->stop());
  EXPECT_EQ(records("Sync loop stopped"), 1u);
  for (const auto& r : capture_.sink().records()) {
    EXPECT_FALSE(r.message.starts_with("Sync loop failed")) << r.message;
  }
}

TEST(ReconnectionPolicyTest, DelaysDoubleToSixteenSecondsThenTheLongWaitOrGivingUp) {
  using std::chrono::seconds;
  struct Case {
    bool redial;
    std::vector<milliseconds> slept;
    bool running_after;
    std::string last_record;
  };
  // Six calls are made per case. With redial, five sleep 1, 2, 4, 8 and 16 s; the sixth takes the
  // long wait of 60 s, starts counting afresh and sleeps 1 s, seven delays in all. Without redial
  // the sixth sleeps nothing and clears the running flag. In two_devices_test.cpp, where
  // sync_interval_secs is 3600, the long wait is 3600000 ms.
  const std::vector<Case> cases = {
      {true,
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(60), seconds(1)},
       true,
       "Reconnection failed: WebSocket error: Failed to connect: refused"},
      {false,
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)},
       false,
       "Max reconnection attempts reached (5) and the transport cannot redial, giving up"},
  };
  for (const Case& c : cases) {
    logging::CaptureScope capture;
    TempStore store;
    ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {}).has_value());
    IoThread io;
    const SyncConfig config = SyncConfig::application();
    auto engine = SyncEngine::make(store.shared_db(), std::make_shared<OfflineTransport>(c.redial),
                                   config, "dev-1", SecretText::copy_of("tok"), {});
    SleepLog sleeps;
    const RunnerTiming timing = sleeps.timing();
    std::atomic<bool> running{true};
    // Carries the attempt count from one call to the next, so it lives outside the loop; a new one
    // inside would make every delay 1 s.
    RunnerPacing pacing;
    for (int call = 0; call < 6; ++call) {
      io.run(SyncRunner::handle_reconnection(*engine, pacing, config, running, timing));
    }
    EXPECT_EQ(sleeps.get(), c.slept) << c.redial;
    EXPECT_EQ(running.load(), c.running_after);
    ASSERT_FALSE(capture.sink().records().empty());
    EXPECT_EQ(capture.sink().records().back().message, c.last_record);
    EXPECT_EQ(capture.sink().with_message("Reconnecting in 16000ms (attempt 5)").size(), 1u);
  }
}

TEST_F(RunnerTest, RefusalStopsTheRunnerOnlyDuringAReconnectionAttempt) {
  script_.on("auth", tarnwick_test_support::error_reply("auth_failed"));
  make_runner();
  const SyncConfig config = quiet_config();
  const RunnerTiming timing = sleeps_.timing();
  RunnerPacing pacing;
  std::atomic<bool> running{true};
  // The handlers are static and take the running flag by reference, so they are tested directly,
  // without a loop. Here a refused authentication is recorded as a failed sync and leaves the flag
  // set.
  io_.run(SyncRunner::handle_sync(*engine_, pacing, config, running, timing));
  EXPECT_TRUE(running.load());
  EXPECT_EQ(records("Sync failed: Authentication failed"), 1u);

  // The same refusal met while reconnecting is final and clears the flag.
  io_.run(SyncRunner::handle_reconnection(*engine_, pacing, config, running, timing));
  EXPECT_FALSE(running.load());
  EXPECT_EQ(records("The hub refused this device (Authentication failed), stopping sync"), 1u);
  // This runner was never started; with the pointer empty, TearDown() skips the stop.
  runner_.reset();
}

}  // namespace
}  // namespace vemo_sync_core
