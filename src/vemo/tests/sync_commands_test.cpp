// Sync start and the whole sync service end to end: two devices, each an in-process shell
// host with its own data directory, a joined server row and an unlocked vault, syncing the
// thirteen mail tables through the reference hub over a loopback WebSocket.
#include "src/vemo/sync_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/sync_reset.hpp"
#include "src/vemo/sync_supervisor.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/eventually.hpp"
#include "vemo-client/src/store.hpp"
#include "tests/support/reference_hub.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/link/ws_client.hpp"

namespace vemo {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarnwick_test_support::eventually;
using tarnwick_test_support::HubTableConfig;
using tarnwick_test_support::ReferenceHub;
using vemo_sync_core::SqlValue;

TEST(HubAddress, FromTheStoredServerAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  HTTPS://Mail.Example.org:8443/Team/Hub///  ", "wss://Mail.Example.org:8443/Team/Hub/sync"},
      {"http://127.0.0.1:4000", "ws://127.0.0.1:4000/sync"},
      {"https://h/", "wss://h/sync"},
      {"\u00a0\u2003https://h\u3000", "wss://h/sync"},
      // The path ends before a query or a fragment.
      {"https://h/x?a=b", "wss://h/x/sync?a=b"},
      {"https://h/x/?a=b/", "wss://h/x/sync?a=b"},
      {"https://h#top", "wss://h/sync#top"},
      {"hTTp://h/p", "ws://h/p/sync"},
      {"h/p", std::nullopt},
      {"ftp://h", std::nullopt},
      {"wss://h", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stored, hub] : cases) EXPECT_EQ(sync_commands::hub_url_for(stored), hub) << stored;
}

// The hub's side of the thirteen tables.
std::vector<HubTableConfig> hub_tables() {
  std::vector<HubTableConfig> out;
  // Built from the client's own table list, so names, keys and parents cannot drift apart between
  // the two ends. The schema numbers are set here by hand.
  for (const auto& t : SYNCED_TABLES) {
    HubTableConfig c;
    c.name = std::string(t.name);
    c.schema = (t.name == "thread" || t.name == "message") ? 2 : 1;
    c.primary_key = std::string(t.key);
    for (auto p : t.parents) c.depends_on.emplace_back(p);
    out.push_back(std::move(c));
  }
  return out;
}

// The supervisor's waits, shortened and recorded. Back-offs of 8 s and more last an hour
// while `hold_long` is set, so the test can act during a back-off.
struct Waits {
  std::mutex mu;
  std::vector<seconds> backoffs;  // guarded by mu
  std::vector<std::string> dialled;  // guarded by mu; the final URL of every dial
  // Atomic because the tests set it without taking mu.
  std::atomic<bool> hold_long{false};

  // Returns a copy made under the lock, since the supervisor may add a back-off while the test
  // compares.
  std::vector<seconds> recorded() {
    std::lock_guard lock(mu);
    return backoffs;
  }
};

// The timer lives in the coroutine's frame and so lasts as long as the wait. A cancelled wait
// leaves through an exception.
asio::awaitable<void> sleep_ms(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One device: a shell host with its own data directory and application state.
class Device {
 public:
  // Needs the port of a hub that has already started, because the port is written into the server
  // row. The state and the shortened waits are handed to the application before any test asks for
  // a sync.
  Device(std::string device_id, std::string token, std::uint16_t hub_port)
      : device_id_(std::move(device_id)), waits_(std::make_shared<Waits>()) {
    auto state = init(host_.root() / "data");
    // Throws, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!state) throw std::runtime_error(state.error().to_string());
    state_ = std::shared_ptr<AppState>(std::move(*state));
    // Replaces the indexing with a counter. It captures this, so the service must have ended
    // before the device goes.
    state_->schedule_index = [this](AppState&) { ++indexer_runs_; };
    EXPECT_TRUE(host_.app().manage(state_));

    auto tuning = std::make_shared<SyncTuning>();
    tuning->timing.tick = milliseconds(50);
    tuning->timing.cycle_poll = milliseconds(10);
    // The callbacks hold the record weakly: one that runs after the device is gone finds nothing
    // to write to and still does its wait or dial.
    std::weak_ptr<Waits> weak = waits_;
    tuning->timing.backoff_sleep = [weak](seconds d) -> asio::awaitable<void> {
      bool hold = false;
      if (auto w = weak.lock()) {
        std::lock_guard lock(w->mu);
        w->backoffs.push_back(d);
        // The delay asked for is what gets recorded; the real wait is 20 ms. With the hold on, 1,
        // 2 and 4 s still pass in 20 ms and 8 s is the first that lasts an hour.
        hold = w->hold_long && d >= seconds(8);
      }
      // The lock has been released by now. Held across the suspension, it would block a test
      // thread reading the record for the whole wait.
      co_await sleep_ms(hold ? milliseconds(3600'000) : milliseconds(20));
    };
    tuning->runner_timing.sleep = [](milliseconds) -> asio::awaitable<void> {
      co_await sleep_ms(milliseconds(20));
    };
    tuning->dial = [weak](std::string url, std::string token) {
      if (auto w = weak.lock()) {
        std::lock_guard lock(w->mu);
        // Records the joined URL, then passes the address and the token on unchanged to the real
        // dialer.
        w->dialled.push_back(vemo_sync_core::build_hub_url(url, token));
      }
      return websocket_dialer()(std::move(url), std::move(token));
    };
    EXPECT_TRUE(host_.app().manage(tuning));

    const vemo_sync_core::Params row = {
        SqlValue("srv-1"),     SqlValue("Tarnwick"),
        SqlValue("  HTTP://127.0.0.1:" + std::to_string(hub_port) + "//  "),
        SqlValue(device_id_),  SqlValue(std::move(token)),
        SqlValue("oak river"), SqlValue("pub="),
        SqlValue("c2VydmVy"),  SqlValue("joined"),
        SqlValue(1),           SqlValue(1),
        SqlValue::null(),      SqlValue::null()};
    auto inserted = state_->db->run("INSERT INTO vemo_servers (" +
                                        std::string(vemo_client::store::kServerColumns) +
                                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                    row);
    EXPECT_TRUE(inserted) << inserted.error().to_string();
    unlock();
  }

  // The supervisor must end before the members are destroyed, because the indexing hook refers to
  // this object.
  ~Device() { stop(); }

  // The two devices hold unrelated random keys, and the tests still expect their thread rows to
  // meet.
  void unlock() { state_->install_keys(SecretBytes::random(32), SecretBytes::random(32)); }

  // Stops the service and waits for its supervisor to end.
  void stop() {
    const app_lib::AppHandle app = host_.app();
    host_.on_main_thread([&] {
      state_->sync_service.stop(
          [app](std::string_view event, nlohmann::json payload) { app.emit(event, payload); });
    });
    // The cast gives null when there is no supervisor, so stopping a device that never started is
    // fine. The wait is made outside on_main_thread, which leaves the main thread free while the
    // supervisor finishes.
    if (auto task = std::dynamic_pointer_cast<SupervisorHandle>(
            state_->sync_service.supervisor_task())) {
      EXPECT_TRUE(task->wait_finished(seconds(30)));
    }
  }

  // Goes through the command as the user interface would. The answer is true when a run exists or
  // could be started, false when the vault is locked and nothing runs.
  bool sync_now() {
    auto reply = host_.invoke("sync_now", nlohmann::json::object()).get();
    EXPECT_EQ(reply.kind, app_lib::Reply::Kind::Json) << reply.error;
    return reply.value == true;
  }
  // Calls the start function directly on the main thread, which gives no answer; the tests look at
  // the status afterwards.
  void start_sync() {
    host_.on_main_thread([&] { sync_commands::start_sync(host_.app(), *state_); });
  }

  SyncStatus status() const { return state_->sync_service.status(); }
  // Idle alone is not enough: the phase is already idle after connecting, before the first cycle.
  // The time stamp shows that a cycle was completed, and the empty queue that no local edit is
  // waiting.
  bool idle_and_synced() {
    const auto s = status();
    return s.phase == SyncPhase::Idle && s.last_synced_at && pending() == 0;
  }
  // The "sync-status" phases emitted so far.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : host_.events().events()) {
      if (e.name == "sync-status") out.push_back(e.payload["phase"].get<std::string>());
    }
    return out;
  }
  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : host_.events().events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Returns nothing because ASSERT_TRUE needs a void function.
  void exec(const std::string& sql) {
    auto done = state_->db->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  }
  // Gives -1 for a failed query, a missing row or a value that is not an integer, so an error
  // cannot pass for a count of 0.
  std::int64_t count(const std::string& sql) {
    auto row = state_->db->query_one_values(sql, {});
    if (!row || !*row) return -1;
    const auto* n = (**row)[0].as_integer();
    return n ? *n : -1;
  }
  std::int64_t pending() { return count("SELECT COUNT(*) FROM vemosync_pending"); }
  // A failed read gives an empty set, so a test that polls for certain ids simply tries again.
  std::set<std::string> thread_ids() {
    std::set<std::string> out;
    auto rows = state_->db->query_all_values("SELECT thread_id FROM thread", {});
    if (rows) {
      for (const auto& r : *rows) out.insert(*r[0].as_text());
    }
    return out;
  }
  // The id is pasted into the SQL text and must not contain a quote.
  void add_thread(const std::string& id) {
    exec("INSERT INTO thread (thread_id, thread_subject, thread_updated) VALUES ('" + id +
         "', 'subject', '2026-12-27T00:00:00Z')");
  }

  app_lib::TestHost& host() { return host_; }
  AppState& state() { return *state_; }
  Waits& waits() { return *waits_; }
  int indexer_runs() const { return indexer_runs_.load(); }

 private:
  const std::string device_id_;
  app_lib::TestHost host_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Waits> waits_;
  // Atomic, as the hook counts from the service while the test reads.
  std::atomic<int> indexer_runs_{0};
};

class SyncServiceEndToEnd : public ::testing::Test {
 protected:
  // The hub starts first: its port is known only then, and both devices store it.
  void SetUp() override {
    hub_.add_device("dev-a", "tok-a");
    hub_.add_device("dev-b", "tok-b");
    ASSERT_TRUE(hub_.start());
    a_ = std::make_unique<Device>("dev-a", "tok-a", hub_.port());
    b_ = std::make_unique<Device>("dev-b", "tok-b", hub_.port());
  }
  // The devices go first, so that their supervisors end while the hub is still there and no
  // reconnecting begins during the teardown.
  void TearDown() override {
    a_.reset();
    b_.reset();
    hub_.stop();
  }
  void start_both() {
    ASSERT_TRUE(a_->sync_now());
    ASSERT_TRUE(b_->sync_now());
    ASSERT_TRUE(eventually([&] { return a_->idle_and_synced() && b_->idle_and_synced(); }))
        << status_json(a_->status()).dump() << " " << status_json(b_->status()).dump();
  }
  // The diagnostics events logged so far with that name.
  std::vector<nlohmann::json> diag(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& r : capture_.sink().records()) {
      if (r.target != "diag") continue;
      // Parses without exceptions: a message that is not JSON gives a discarded value, which the
      // object test then skips.
      auto line = nlohmann::json::parse(r.message, nullptr, false);
      if (line.is_object() && line.value("event", "") == name) out.push_back(line);
    }
    return out;
  }

  // Declared first, so it captures from before the hub and the devices exist until after they are
  // gone.
  vemo_sync_core::logging::CaptureScope capture_;
  ReferenceHub hub_{hub_tables()};
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

TEST_F(SyncServiceEndToEnd, StartsSyncsAndTellsWhichTablesChanged) {
  start_both();
  {
    std::lock_guard lock(a_->waits().mu);
    ASSERT_FALSE(a_->waits().dialled.empty());
    EXPECT_EQ(a_->waits().dialled[0],
              "ws://127.0.0.1:" + std::to_string(hub_.port()) + "/sync?token=dev-a");
  }
  const auto phases = a_->phases();
  ASSERT_GE(phases.size(), 4u);
  // Compares just the first four phases, since cycles started by the hub may already have added
  // more.
  EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 4),
            (std::vector<std::string>{"connecting", "idle", "syncing", "idle"}));
  // Only a completed cycle stamps the time.
  const auto statuses = a_->events_named("sync-status");
  // Entry 1 is the idle after connecting and has no time yet; entry 3 is the idle after the first
  // cycle.
  EXPECT_TRUE(statuses[1]["last_synced_at"].is_null());
  EXPECT_TRUE(statuses[3]["last_synced_at"].is_number());

  // B may be in a cycle of its own (a notify from the hub) at any moment: wait for it to settle.
  auto reply = b_->host().invoke("sync_status", nlohmann::json::object()).get();
  // Asks at most 100 times, 50 ms apart, so about 5 s before the checks below decide.
  for (int i = 0; i < 100 && reply.kind == app_lib::Reply::Kind::Json &&
                  reply.value["phase"] != "idle";
       ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    reply = b_->host().invoke("sync_status", nlohmann::json::object()).get();
  }
  ASSERT_EQ(reply.kind, app_lib::Reply::Kind::Json);
  EXPECT_EQ(reply.value["phase"], "idle");
  EXPECT_TRUE(reply.value["last_synced_at"].is_number());
  EXPECT_TRUE(reply.value["error"].is_null());

  // Earlier cycles may have reported changes too, so the new reports are counted from here.
  const auto data_before = b_->events_named("sync-data").size();
  const int indexer_before = b_->indexer_runs();
  a_->add_thread("thread-1");
  EXPECT_TRUE(a_->sync_now());
  // The row can be visible before the event is sent, which is why the event gets a wait of its
  // own.
  ASSERT_TRUE(eventually([&] { return b_->thread_ids() == std::set<std::string>{"thread-1"}; }));
  // A few more ticks: the change is reported once.
  ASSERT_TRUE(eventually([&] { return b_->events_named("sync-data").size() > data_before; }));
  // 300 ms is six ticks of 50 ms, time enough for a repeated report to show up.
  std::this_thread::sleep_for(milliseconds(300));
  const auto data = b_->events_named("sync-data");
  ASSERT_EQ(data.size(), data_before + 1);
  EXPECT_EQ(data.back(), nlohmann::json::parse(R"({"tables":["thread"]})"));
  EXPECT_EQ(b_->indexer_runs(), indexer_before + 1);
}

TEST_F(SyncServiceEndToEnd, BacksOffWhileTheHubIsDownAndLosesNoEdit) {
  start_both();
  // Must be set before the hub stops. Otherwise the 8 s delay would pass in 20 ms and the list
  // would grow beyond four entries.
  a_->waits().hold_long = true;
  hub_.stop();
  ASSERT_TRUE(eventually([&] { return a_->waits().recorded().size() >= 4; }));
  // The delays double from 1 s. The fourth is held for an hour, so the list stands still while it
  // is compared.
  EXPECT_EQ(a_->waits().recorded(),
            (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));
  EXPECT_EQ(a_->status().phase, SyncPhase::Offline);
  ASSERT_TRUE(a_->status().error);
  EXPECT_FALSE(a_->status().error->empty());
  auto lost = diag("sync.connection_lost");
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0]["outcome"], "synced_before");
  auto refused = diag("sync.connect_failed");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back()["code"], "connection_refused");
  EXPECT_EQ(refused.back()["phase"], "socket");

  // Edits made meanwhile on both sides.
  a_->add_thread("from-a-1");
  a_->add_thread("from-a-2");
  b_->add_thread("from-b-1");

  // A request during the 8 s wait retries at once and starts the delays over.
  EXPECT_TRUE(a_->sync_now());
  ASSERT_TRUE(eventually([&] { return a_->waits().recorded().size() >= 5; }));
  // The hub is still down, so the retry fails and a new delay is recorded. It is 1 s and not 16 s,
  // which shows that the request reset the series.
  EXPECT_EQ(a_->waits().recorded()[4], seconds(1));

  // This affects later back-offs only. If the device has climbed to 8 s again and is being held,
  // the sync_now after the restart ends that wait.
  a_->waits().hold_long = false;
  // The device rows still hold the old port, so the hub has to come back on the same one.
  ASSERT_TRUE(hub_.start());
  EXPECT_TRUE(a_->sync_now());
  EXPECT_TRUE(b_->sync_now());
  const std::set<std::string> all{"from-a-1", "from-a-2", "from-b-1"};
  ASSERT_TRUE(eventually([&] {
    return a_->thread_ids() == all && b_->thread_ids() == all && a_->pending() == 0 &&
           b_->pending() == 0;
  }));
  const auto live = hub_.live_ids("thread");
  EXPECT_EQ(std::set<std::string>(live.begin(), live.end()), all);
  // The set hides duplicates; the size of the list shows that no edit was stored twice.
  EXPECT_EQ(live.size(), all.size());
  // Counts rows for the same reason: thread_ids returns a set.
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM thread"), 3);
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM thread"), 3);
}

TEST_F(SyncServiceEndToEnd, ARevokedDeviceIsToldSo) {
  start_both();
  // The access is withdrawn during a live connection. The revoked device must go offline with the
  // fixed text, while the other one stays idle.
  hub_.set_device_access("dev-b", tarnwick_test_support::DeviceAccess::kRevoked);
  ASSERT_TRUE(eventually([&] {
    const auto s = b_->status();
    return s.phase == SyncPhase::Offline && s.error == std::string(kDeviceRevokedText);
  })) << status_json(b_->status()).dump();
  EXPECT_EQ(a_->status().phase, SyncPhase::Idle);
}

TEST_F(SyncServiceEndToEnd, AnotherDeviceIdClearsTheLocalCopy) {
  start_both();
  // Brings in a row from the hub, so that the local copy holds received data as well as the edit
  // made next.
  hub_.put_row("thread", {{"thread_id", "hub-thread"}, {"thread_subject", "s"}}, 1000);
  ASSERT_TRUE(eventually([&] { return a_->thread_ids().count("hub-thread") == 1; }));
  a_->add_thread("queued-before-the-change");
  hub_.stop();  // the new device cannot reach the hub: what the reset left stays visible

  // Changes the device id under a running service. The start that follows has to notice that the
  // local copy belongs to another owner.
  a_->exec("UPDATE vemo_servers SET device_id = 'dev-c'");
  a_->start_sync();
  ASSERT_TRUE(eventually([&] { return !diag("sync.local_copy_cleared").empty(); }));
  // The copy is cleared although the hub cannot be reached, so the reset does not depend on a
  // connection.
  ASSERT_TRUE(eventually([&] { return a_->status().phase == SyncPhase::Offline; }));
  for (const auto& t : SYNCED_TABLES) {
    EXPECT_EQ(a_->count("SELECT COUNT(*) FROM \"" + std::string(t.name) + "\""), 0) << t.name;
  }
  // The queue, the conflicts and the sync state must go too, or the old device's edits would be
  // sent under the new id.
  for (const char* t : {"vemosync_pending", "vemosync_conflicts", "vemosync_local_state"}) {
    EXPECT_EQ(a_->count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  auto owner = vemo_client::store::get_local_value(*a_->state().db, kSyncOwnerValue);
  ASSERT_TRUE(owner);
  // The stored owner now names the new pair of server and device.
  EXPECT_EQ(*owner, owner_key("srv-1", "dev-c"));
}

TEST_F(SyncServiceEndToEnd, SyncNowByLockAndRun) {
  struct Case {
    bool unlocked;
    bool running;
    bool answer;
    bool runs_after;
  };
  const Case cases[] = {
      {true, true, true, true},
      {false, true, true, true},  // a run answers without a look at the vault
      {false, false, false, false},
      {true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "unlocked " << c.unlocked << " running " << c.running);
    // The previous case may have left the vault locked, and a run can only be started while it is
    // unlocked.
    a_->unlock();
    if (c.running) {
      ASSERT_TRUE(a_->sync_now());
    } else {
      a_->stop();
    }
    // Locks after the start, which is the one way to get a run going with a locked vault.
    if (!c.unlocked) a_->state().lock();
    EXPECT_EQ(a_->sync_now(), c.answer);
    // The request reports whether a run is there to take it, so it also tells whether sync_now
    // started one.
    EXPECT_EQ(a_->state().sync_service.request(), c.runs_after);
    // Nothing starts while locked, whoever asks.
    if (!c.unlocked && !c.running) {
      a_->start_sync();
      EXPECT_FALSE(a_->state().sync_service.request());
      EXPECT_EQ(a_->status().phase, SyncPhase::Stopped);
    }
    // Ends any run, so that the next case begins from a stopped service.
    a_->stop();
  }
}

TEST_F(SyncServiceEndToEnd, StopEndsInStoppedAndDropsLateReports) {
  start_both();
  a_->add_thread("thread-x");
  // Asks for a cycle just before stopping, so that reports may still be on their way.
  EXPECT_TRUE(a_->sync_now());
  a_->stop();
  const auto phases = a_->phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "stopped");
  std::this_thread::sleep_for(milliseconds(200));
  // After 200 ms no phase may have followed "stopped"; a late report would make the list longer.
  EXPECT_EQ(a_->phases().size(), phases.size());
  EXPECT_EQ(a_->status().phase, SyncPhase::Stopped);
  EXPECT_FALSE(a_->status().error);
}

}  // namespace
}  // namespace vemo
