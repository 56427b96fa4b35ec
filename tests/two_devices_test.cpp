// Two devices of one owner keep three tables in step through the reference hub over a real
// WebSocket on 127.0.0.1: edits, deletes and edits of the same record on both sides
// converge; edits made while the hub is down go out once it is back; a revoked device's
// runner stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/forwarding_sync_db.hpp"
#include "tests/support/io_thread.hpp"
#include "tests/support/reference_hub.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/vemo_sync.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using tarnwick_test::DeviceAccess;
using tarnwick_test::HubTableConfig;
using tarnwick_test::ReferenceHub;
using tarnwick_test_support::eventually;
using tarnwick_test_support::IoThread;
using testing::TempStore;

// One device: its own database file, runtime and sync client.
class Device {
 public:
  Device(std::string id, std::string token, const ReferenceHub& hub) : id_(std::move(id)) {
    store_.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT, pinned INTEGER)");
    store_.exec("CREATE TABLE message (id TEXT PRIMARY KEY, thread_id TEXT, body TEXT)");
    store_.exec("CREATE TABLE thread_tag (id TEXT PRIMARY KEY, thread_id TEXT, tag TEXT)");
    SyncConfig config = SyncConfig::application();
    config.sync_interval_secs = 3600;  // cycles only on request; the first one at once
    RunnerTiming timing;
    // The reconnection delays are recorded and shortened to a few milliseconds.
    timing.sleep = [this](milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        delays_.push_back(d);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto builder = VemoSyncBuilder()
                       .database(store_.shared_db())
                       .device_id(id_)
                       .token(SecretText::copy_of(token))
                       .hub_url(hub.url())
                       .config(config)
                       .runner_timing(std::move(timing))
                       .table(TableConfig::make("thread").with_accept_hub_on_conflict(true))
                       .table(TableConfig::make("message").with_depends_on({"thread"}))
                       .table(TableConfig::make("thread_tag")
                                  .with_depends_on({"thread"})
                                  .with_accept_hub_on_conflict(true));
    auto client = io_.run(std::move(builder).build());
    if (!client) throw std::runtime_error(client.error().to_string());
    client_.emplace(std::move(*client));
    auto ready = client_->init();
    if (!ready) throw std::runtime_error(ready.error().to_string());
    io_.run(client_->start());
  }
  ~Device() {
    io_.run(client_->stop());
    client_.reset();
  }

  TempStore& store() { return store_; }
  VemoSync& client() { return *client_; }
  std::vector<milliseconds> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  // The rows of a table, in id order.
  std::vector<Row> rows(const std::string& table) {
    return store_.rows("SELECT * FROM " + table + " ORDER BY id");
  }
  std::size_t pending() {
    return static_cast<std::size_t>(
        *store_.scalar("SELECT COUNT(*) FROM vemosync_pending").as_integer());
  }
  bool synced_idle() { return pending() == 0 && client_->state() == SyncState::Idle; }

 private:
  const std::string id_;
  TempStore store_;
  IoThread io_;
  std::mutex mu_;
  std::vector<milliseconds> delays_;  // guarded by mu_
  std::optional<VemoSync> client_;
};

std::vector<HubTableConfig> hub_tables() {
  return {{"thread", 1, "id", {}},
          {"message", 1, "id", {"thread"}},
          {"thread_tag", 1, "id", {"thread"}}};
}

class TwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.add_device("dev-a", "tok-a");
    hub_.add_device("dev-b", "tok-b");
    ASSERT_TRUE(hub_.start());
    a_ = std::make_unique<Device>("dev-a", "tok-a", hub_);
    b_ = std::make_unique<Device>("dev-b", "tok-b", hub_);
    ASSERT_TRUE(eventually([&] { return a_->synced_idle() && b_->synced_idle(); }));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  // Both devices hold the same rows in every table, the hub the same live ids, and neither
  // device has a change queued or a cycle running.
  bool converged() {
    for (const std::string table : {"thread", "message", "thread_tag"}) {
      const auto rows = a_->rows(table);
      if (rows != b_->rows(table)) return false;
      std::vector<std::string> ids;
      for (const auto& r : rows) ids.push_back(*r[0].as_text());
      if (ids != hub_.live_ids(table)) return false;
    }
    // Idle too: a cycle still under way would push an edit the test makes next.
    return a_->synced_idle() && b_->synced_idle();
  }

  // What both devices logged, to show with a failure.
  std::string log() const {
    std::string out;
    for (const auto& r : capture_.sink().records()) {
      out += r.target + ": " + r.message;
      for (const auto& f : r.fields) out += " " + f.name + "=" + f.value;
      out += "\n";
    }
    return out;
  }

  logging::CaptureScope capture_;
  ReferenceHub hub_{hub_tables()};
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

TEST_F(TwoDevicesTest, EditsDeletesAndSameRecordEditsConverge) {
  a_->store().exec("INSERT INTO thread VALUES ('t1', 'from a', 0), ('t2', 'doomed', 0)");
  a_->store().exec("INSERT INTO message VALUES ('m1', 't1', 'hello')");
  a_->client().request_sync();
  b_->store().exec("INSERT INTO thread VALUES ('t3', 'from b', 1)");
  b_->store().exec("INSERT INTO thread_tag VALUES ('tt1', 't3', 'work')");
  b_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged() && a_->rows("thread").size() == 3; }));

  // A deletes what B syncs later; both edit t1 (A first), B's cycle runs first, so A's
  // push loses: the hub's version is written into A's row.
  a_->store().exec("DELETE FROM thread WHERE id = 't2'");
  a_->store().exec("UPDATE thread SET subject = 'a edit' WHERE id = 't1'");
  b_->store().exec("UPDATE thread SET subject = 'b edit' WHERE id = 't1'");
  b_->client().request_sync();
  ASSERT_TRUE(eventually([&] {
    return b_->synced_idle() && hub_.row("thread", "t1")->values["subject"] == "b edit";
  }));
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged(); }));
  EXPECT_EQ(a_->store().scalar("SELECT subject FROM thread WHERE id = 't1'"), SqlValue("b edit"));
  EXPECT_EQ(hub_.live_ids("thread"), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_TRUE(hub_.row("thread", "t2")->deleted());

  // Without the hub-wins setting the losing edit is parked and its table blocked.
  a_->store().exec("UPDATE message SET body = 'a body' WHERE id = 'm1'");
  b_->store().exec("UPDATE message SET body = 'b body' WHERE id = 'm1'");
  b_->client().request_sync();
  ASSERT_TRUE(eventually(
      [&] { return b_->synced_idle() && hub_.row("message", "m1")->values["body"] == "b body"; }));
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return a_->client().engine()->is_table_blocked("message"); }))
      << log();
  EXPECT_EQ(a_->store().scalar("SELECT COUNT(*) FROM vemosync_conflicts WHERE table_name = "
                               "'message' AND record_id = 'm1'"),
            SqlValue(1));
  EXPECT_EQ(b_->store().scalar("SELECT body FROM message WHERE id = 'm1'"), SqlValue("b body"));
}

// A deletes a record that B edits later; B's edit reaches the hub first, so on the
// hub-wins table A's deletion loses. A must end with the hub's whole row, not a row that
// holds only the key its deletion pushed.
TEST_F(TwoDevicesTest, DeletionThatLosesToAnEditEndsWithTheHubsWholeRow) {
  a_->store().exec("INSERT INTO thread VALUES ('t5', 'first', 3)");
  a_->store().exec("INSERT INTO thread_tag VALUES ('tt5', 't5', 'keep')");
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged() && b_->rows("thread").size() == 1; }));

  a_->store().exec("DELETE FROM thread WHERE id = 't5'");
  a_->store().exec("UPDATE vemosync_pending SET updated_at = updated_at - 100");
  b_->store().exec("UPDATE thread SET subject = 'b edit', pinned = 7 WHERE id = 't5'");
  b_->client().request_sync();
  ASSERT_TRUE(eventually([&] {
    return b_->synced_idle() && hub_.row("thread", "t5")->values["subject"] == "b edit";
  }));
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged(); })) << log();
  const auto rows = a_->rows("thread");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{SqlValue("t5"), SqlValue("b edit"), SqlValue(7)}));
  EXPECT_FALSE(hub_.row("thread", "t5")->deleted());
}

TEST_F(TwoDevicesTest, EditsWhileTheHubIsDownArePushedWhenItReturns) {
  hub_.stop();
  a_->store().exec("INSERT INTO thread VALUES ('t9', 'offline', 0)");
  a_->client().request_sync();
  // The attempts fail while the hub is away, with delays 1, 2, 4, 8, 16 s, then the long
  // wait (each shortened here).
  ASSERT_TRUE(eventually([&] { return a_->delays().size() >= 7; }));
  const auto delays = a_->delays();
  EXPECT_EQ(std::vector<milliseconds>(delays.begin(), delays.begin() + 7),
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                       milliseconds(8000), milliseconds(16000),
                                       milliseconds(3600000), milliseconds(1000)}));
  EXPECT_TRUE(a_->client().is_running());
  ASSERT_TRUE(hub_.start());
  ASSERT_TRUE(eventually([&] { return hub_.row("thread", "t9").has_value(); }));
  ASSERT_TRUE(eventually([&] { return converged(); }));
  EXPECT_EQ(b_->store().scalar("SELECT subject FROM thread WHERE id = 't9'"), SqlValue("offline"));
}

// ---- A hub that lost its state --------------------------------------------------------

class HubStateLossTest : public TwoDevicesTest {
 protected:
  static constexpr const char* kOffered =
      "hub version is below the synced version; offering the table's rows again and restoring "
      "it with a snapshot pull";

  // Five threads and three tags synced on both devices, each rewritten a few times, so the
  // hub's versions stand well above the number of rows. Everything written here is dated
  // 1000 s back: the later edits of the test are newer than all of it.
  void sync_history() {
    a_->store().exec(
        "INSERT INTO thread VALUES ('t1', 's1', 0), ('t2', 's2', 0), ('t3', 's3', 0), "
        "('t4', 's4', 0), ('t5', 's5', 0)");
    a_->store().exec(
        "INSERT INTO thread_tag VALUES ('tt1', 't1', 'g1'), ('tt2', 't2', 'g2'), "
        "('tt3', 't3', 'g3')");
    push_aged(*a_);
    for (int round = 0; round < 4; ++round) {
      const std::string n = std::to_string(round);
      a_->store().exec("UPDATE thread SET subject = subject || '." + n + "'");
      a_->store().exec("UPDATE thread_tag SET tag = tag || '." + n + "'");
      push_aged(*a_);
    }
  }

  // Dates the device's queued changes 1000 s back, syncs it and waits for both devices.
  void push_aged(Device& device) {
    device.store().exec("UPDATE vemosync_pending SET updated_at = updated_at - 1000");
    device.client().request_sync();
    ASSERT_TRUE(eventually([&] { return converged() && device.pending() == 0; })) << log();
  }

  // Dates the device's queued changes 100 s ahead: made offline, after every synced one.
  static void date_offline_edits(Device& device) {
    device.store().exec("UPDATE vemosync_pending SET updated_at = updated_at + 100");
  }

  std::vector<std::string> ids(Device& device, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : device.rows(table)) out.push_back(*r[0].as_text());
    return out;
  }

  // For each device, whether its first push of thread_tag after `from` came after its first
  // push of thread: children are offered after their parents.
  bool parents_pushed_first(std::size_t from) {
    std::map<std::string, std::vector<std::string>> order;  // device -> tables in push order
    const auto received = hub_.received();
    for (std::size_t i = from; i < received.size(); ++i) {
      const auto& m = received[i];
      if (m.value("type", "") != "push_changes") continue;
      const auto& payload = m["payload"];
      const auto& keys = payload["keys"];
      std::size_t at = 0;
      while (at < keys.size() && keys[at] != "device_id") ++at;
      if (at == keys.size() || payload["recs"].empty()) continue;
      order[payload["recs"][0][at].get<std::string>()].push_back(payload["table"]);
    }
    for (const auto& [device, tables] : order) {
      auto parent = std::find(tables.begin(), tables.end(), "thread");
      auto child = std::find(tables.begin(), tables.end(), "thread_tag");
      if (child != tables.end() && (parent == tables.end() || parent > child)) return false;
    }
    return !order.empty();
  }
};

// Both devices edited while the hub was away, and the hub came back empty: every row either
// device had comes back whole, on the hub and on both devices, less what was deleted offline.
TEST_F(HubStateLossTest, AHubThatComesBackEmptyGetsEveryRowBackWhole) {
  sync_history();
  hub_.stop();
  // A: a new thread with a tag (a child of a parent the hub never had), one column of t2
  // changed, t4 deleted. B: a new thread, one column of t3 and of tt1 changed, t5 deleted.
  a_->store().exec("INSERT INTO thread VALUES ('t6', 'a new', 0)");
  a_->store().exec("INSERT INTO thread_tag VALUES ('tt4', 't6', 'a tag')");
  a_->store().exec("UPDATE thread SET subject = 'a offline' WHERE id = 't2'");
  a_->store().exec("DELETE FROM thread WHERE id = 't4'");
  b_->store().exec("INSERT INTO thread VALUES ('t7', 'b new', 1)");
  b_->store().exec("UPDATE thread SET pinned = 1 WHERE id = 't3'");
  b_->store().exec("UPDATE thread_tag SET tag = 'b offline' WHERE id = 'tt1'");
  b_->store().exec("DELETE FROM thread WHERE id = 't5'");
  date_offline_edits(*a_);
  date_offline_edits(*b_);

  hub_.forget_data();
  const std::size_t restart = hub_.received().size();
  ASSERT_TRUE(hub_.start());
  a_->client().request_sync();
  b_->client().request_sync();
  ASSERT_TRUE(eventually([&] {
    return converged() && ids(*a_, "thread").size() == 5 && ids(*a_, "thread_tag").size() == 4;
  })) << log();

  EXPECT_EQ(hub_.live_ids("thread"), (std::vector<std::string>{"t1", "t2", "t3", "t6", "t7"}));
  EXPECT_EQ(hub_.live_ids("thread_tag"), (std::vector<std::string>{"tt1", "tt2", "tt3", "tt4"}));
  const std::vector<Row> threads = {
      {SqlValue("t1"), SqlValue("s1.0.1.2.3"), SqlValue(0)},
      {SqlValue("t2"), SqlValue("a offline"), SqlValue(0)},
      {SqlValue("t3"), SqlValue("s3.0.1.2.3"), SqlValue(1)},
      {SqlValue("t6"), SqlValue("a new"), SqlValue(0)},
      {SqlValue("t7"), SqlValue("b new"), SqlValue(1)},
  };
  const std::vector<Row> tags = {
      {SqlValue("tt1"), SqlValue("t1"), SqlValue("b offline")},
      {SqlValue("tt2"), SqlValue("t2"), SqlValue("g2.0.1.2.3")},
      {SqlValue("tt3"), SqlValue("t3"), SqlValue("g3.0.1.2.3")},
      {SqlValue("tt4"), SqlValue("t6"), SqlValue("a tag")},
  };
  for (Device* device : {a_.get(), b_.get()}) {
    EXPECT_EQ(device->rows("thread"), threads);
    EXPECT_EQ(device->rows("thread_tag"), tags);
  }
  EXPECT_EQ(hub_.row("thread", "t3")->values["subject"], "s3.0.1.2.3");
  EXPECT_EQ(hub_.row("thread", "t2")->values["pinned"], 0);
  EXPECT_TRUE(parents_pushed_first(restart));

  // Each device warned once per table, with the versions and the count and nothing else.
  const auto warnings = capture_.sink().with_message(kOffered);
  EXPECT_EQ(warnings.size(), 4u) << log();
  for (const auto& w : warnings) {
    std::vector<std::string> names;
    for (const auto& f : w.fields) names.push_back(f.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"table", "hub_version", "synced_version", "rows_offered"}));
  }
}

// The hub was restored from a copy of its state taken earlier: what was created and changed
// after the copy comes back, and edits made while it was away are kept.
TEST_F(HubStateLossTest, AHubRestoredFromAnOlderCopyGetsTheLaterRowsBack) {
  sync_history();
  const auto copy = hub_.copy_data();
  // After the copy: a new thread on A, then rewrites on B that move the versions on.
  a_->store().exec("INSERT INTO thread VALUES ('t8', 'after the copy', 0)");
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged() && b_->rows("thread").size() == 6; })) << log();
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    b_->store().exec("UPDATE thread SET subject = 'b " + n + "' WHERE id = 't1'");
    b_->store().exec("UPDATE thread SET pinned = pinned + 1 WHERE id <> 't1'");
    b_->store().exec("UPDATE thread_tag SET tag = 'b " + n + "'");
    b_->client().request_sync();
    ASSERT_TRUE(eventually([&] { return converged() && b_->pending() == 0; })) << log();
  }

  hub_.stop();
  a_->store().exec("UPDATE thread SET subject = 'a offline' WHERE id = 't8'");
  b_->store().exec("UPDATE thread SET subject = 'b offline' WHERE id = 't2'");
  date_offline_edits(*a_);
  date_offline_edits(*b_);
  const std::vector<Row> expected = {
      {SqlValue("t1"), SqlValue("b 2"), SqlValue(0)},
      {SqlValue("t2"), SqlValue("b offline"), SqlValue(3)},
      {SqlValue("t3"), SqlValue("s3.0.1.2.3"), SqlValue(3)},
      {SqlValue("t4"), SqlValue("s4.0.1.2.3"), SqlValue(3)},
      {SqlValue("t5"), SqlValue("s5.0.1.2.3"), SqlValue(3)},
      {SqlValue("t8"), SqlValue("a offline"), SqlValue(3)},
  };

  hub_.restore_data(*copy);
  ASSERT_TRUE(hub_.start());
  a_->client().request_sync();
  b_->client().request_sync();
  ASSERT_TRUE(eventually([&] {
    return converged() && a_->rows("thread") == expected && b_->pending() == 0;
  })) << log();
  EXPECT_EQ(b_->rows("thread"), expected);
  for (Device* device : {a_.get(), b_.get()}) {
    for (const auto& r : device->rows("thread_tag")) EXPECT_EQ(r[2], SqlValue("b 2"));
  }
  EXPECT_EQ(hub_.row("thread", "t8")->values["subject"], "a offline");
  EXPECT_EQ(hub_.row("thread", "t1")->values["subject"], "b 2");
}

// Queued changes that cannot be pushed as they are stored are set aside whole: nothing goes
// up as a key alone, the device's rows stay as they are, the other rows and the later table
// still go up, and a local edit of such a record queues the whole row, which reaches the hub.
TEST_F(TwoDevicesTest, DamagedQueuedChangesAreSetAsideAndTheRecordStaysEditable) {
  struct Case {
    const char* name;
    const char* operation;
    const char* payload;  // SQL expression
  };
  const std::vector<Case> cases = {
      {"not JSON", "insert", "'not json'"},
      {"truncated", "insert", R"('{"id":{"t":"t","v":"c1"},"subject":{"t":"t","v":')"},
      {"an array", "insert", "'[1,2,3]'"},
      {"an empty object", "insert", "'{}'"},
      {"plain values", "insert", R"('{"id":"c4","subject":"x","pinned":1}')"},
      {"an unknown kind", "insert",
       R"('{"id":{"t":"t","v":"c5"},"subject":{"t":"q","v":"x"},"pinned":{"t":"i","v":1}}')"},
      // {"\xFF": {"t":"t","v":"x"}}
      {"a key that is not UTF-8", "insert",
       "CAST(X'7B22FF223A7B2274223A2274222C2276223A2278227D7D' AS TEXT)"},
      {"an unknown operation", "upsert",
       R"('{"id":{"t":"t","v":"c7"},"subject":{"t":"t","v":"x"},"pinned":{"t":"i","v":1}}')"},
      {"an update that names no column", "update", R"('{"id":{"t":"t","v":"c8"}}')"},
  };
  std::vector<Row> before;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    a_->store().exec("INSERT INTO thread VALUES (?, ?, ?)",
                     {SqlValue(id), SqlValue("subject " + id), SqlValue(static_cast<int>(i + 1))});
    a_->store().exec(std::string("UPDATE vemosync_pending SET operation = '") + cases[i].operation +
                         "', payload = " + cases[i].payload + " WHERE record_id = ?",
                     {SqlValue(id)});
  }
  before = a_->rows("thread");
  a_->store().exec("INSERT INTO thread VALUES ('good', 'pushed', 9)");
  a_->store().exec("INSERT INTO thread_tag VALUES ('tt', 'good', 'later table')");
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] {
    return hub_.row("thread", "good").has_value() && hub_.row("thread_tag", "tt").has_value() &&
           a_->client().state() == SyncState::Idle;
  })) << log();

  // Nothing went up as a key alone or a part of a row; the device's rows are as they were.
  for (const auto& m : hub_.received()) {
    if (m.value("type", "") != "push_changes" || m["payload"]["table"] != "thread") continue;
    EXPECT_EQ(m["payload"]["keys"].size(), 7u) << m.dump();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto row = hub_.row("thread", "c" + std::to_string(i));
    if (!row) continue;  // set aside
    EXPECT_EQ(row->values["subject"], "subject c" + std::to_string(i));
    EXPECT_EQ(row->values["pinned"], static_cast<int>(i + 1));
  }
  auto rows = a_->rows("thread");
  rows.pop_back();  // "good"
  EXPECT_EQ(rows, before);
  EXPECT_FALSE(
      capture_.sink()
          .with_message("pending change set aside: it cannot be pushed as stored and stays queued")
          .empty());

  // A local edit of each record succeeds and sends the whole row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    a_->store().exec("UPDATE thread SET subject = 'edited' WHERE id = ?",
                     {SqlValue("c" + std::to_string(i))});
  }
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto row = hub_.row("thread", "c" + std::to_string(i));
      if (!row || row->values["subject"] != "edited") return false;
    }
    return converged();
  })) << log();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = "c" + std::to_string(i);
    EXPECT_EQ(hub_.row("thread", id)->values["pinned"], static_cast<int>(i + 1));
    EXPECT_EQ(b_->store().scalar("SELECT pinned FROM thread WHERE id = ?", {SqlValue(id)}),
              SqlValue(static_cast<int>(i + 1)));
  }
}

// The device token travels only inside "auth": no record of a whole run, at the most
// detailed level, shows it (connect, authenticate, push, pull, a redial and the stop).
TEST_F(TwoDevicesTest, NoLogRecordOfAFullRunShowsTheDeviceToken) {
  logging::set_max_level(logging::Level::Trace);
  b_.reset();
  b_ = std::make_unique<Device>("dev-b", "tok-b", hub_);
  a_->store().exec("INSERT INTO thread VALUES ('t1', 'from a', 0)");
  a_->client().request_sync();
  b_->store().exec("INSERT INTO message VALUES ('m1', 't1', 'from b')");
  b_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged() && b_->rows("message").size() == 1; }));
  hub_.stop();
  ASSERT_TRUE(hub_.start());
  b_->store().exec("INSERT INTO thread VALUES ('t2', 'after the redial', 0)");
  b_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged() && a_->rows("thread").size() == 2; })) << log();
  a_.reset();
  b_.reset();
  logging::set_max_level(logging::Level::Debug);

  const auto records = capture_.sink().records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    for (const std::string token : {"tok-a", "tok-b"}) {
      EXPECT_EQ(r.message.find(token), std::string::npos) << r.target << ": " << r.message;
      for (const auto& f : r.fields) {
        EXPECT_EQ(f.value.find(token), std::string::npos) << r.message << " " << f.name;
      }
    }
  }
}

// A row value the devices cannot hold (an integer of 400 digits) in one table's page holds
// back that table alone, named in the log and in the status: the other tables still pull
// and local changes still go up. Once the hub replaces the value the table syncs again,
// with nothing lost on either side.
TEST_F(TwoDevicesTest, AnUnreadablePageHoldsBackOnlyItsTable) {
  a_->store().exec("INSERT INTO thread VALUES ('t1', 'first', 0)");
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] { return converged() && b_->rows("thread").size() == 1; }));

  hub_.put_row(
      "thread",
      {{"id", "t9"}, {"subject", "huge"}, {"pinned", hub_.raw_value(std::string(400, '9'))}}, 5000);
  ASSERT_TRUE(eventually([&] {
    return a_->client().engine()->is_table_blocked("thread") &&
           b_->client().engine()->blocked_tables() == std::vector<std::string>{"thread"};
  })) << log();
  bool named = false;
  for (const auto& r : capture_.sink().records()) {
    if (r.message.find("could not be read") == std::string::npos) continue;
    for (const auto& f : r.fields) named = named || (f.name == "record_id" && f.value == "\"t9\"");
  }
  EXPECT_TRUE(named) << log();

  // One requested cycle of A: the message the hub wrote comes down, A's edit of the held
  // table and its new tag link go up.
  hub_.put_row("message", {{"id", "m9"}, {"thread_id", "t1"}, {"body", "from the hub"}}, 5001);
  a_->store().exec("UPDATE thread SET subject = 'edited' WHERE id = 't1'");
  a_->store().exec("INSERT INTO thread_tag VALUES ('tt1', 't1', 'local')");
  a_->client().request_sync();
  ASSERT_TRUE(eventually([&] {
    return a_->synced_idle() && a_->rows("message").size() == 1 &&
           hub_.row("thread_tag", "tt1").has_value() &&
           hub_.row("thread", "t1")->values["subject"] == "edited";
  })) << log();
  EXPECT_TRUE(a_->client().engine()->is_table_blocked("thread"));
  EXPECT_EQ(a_->rows("thread").size(), 1u);

  hub_.put_row("thread", {{"id", "t9"}, {"subject", "huge"}, {"pinned", 1}}, 5002);
  ASSERT_TRUE(eventually([&] { return converged() && a_->rows("thread").size() == 2; })) << log();
  EXPECT_TRUE(a_->client().engine()->blocked_tables().empty());
  EXPECT_TRUE(b_->client().engine()->blocked_tables().empty());
  EXPECT_EQ(b_->store().scalar("SELECT subject FROM thread WHERE id = 't1'"), SqlValue("edited"));
  EXPECT_EQ(b_->store().scalar("SELECT pinned FROM thread WHERE id = 't9'"), SqlValue(1));
  EXPECT_EQ(b_->rows("thread_tag").size(), 1u);
  EXPECT_EQ(b_->rows("message").size(), 1u);
}

TEST_F(TwoDevicesTest, RevokedDeviceStopsItsRunner) {
  hub_.set_device_access("dev-b", DeviceAccess::kRevoked);
  ASSERT_TRUE(eventually([&] { return !b_->client().is_running(); }));
  EXPECT_TRUE(a_->client().is_running());
}

// The store of one device that, when the engine first writes a page (the page's
// transaction, once the hub has sent a page), waits until the hub holds the request for the
// page after it. The engine asks for that page before writing the one in hand, and the
// link, which runs on the engine's thread, must have sent the request by then: otherwise
// the hub would idle while the page is written.
class PageWriteWatch final : public tarnwick_test_support::ForwardingSyncDb {
 public:
  PageWriteWatch(std::shared_ptr<SyncDb> inner, const ReferenceHub& hub)
      : ForwardingSyncDb(*inner), owned_(std::move(inner)), hub_(hub) {}

  // Whether the next page was asked for while the first one was being written; none until
  // a page was written.
  std::optional<bool> asked_ahead() const { return asked_ahead_.load(); }

  Result<void> with_transaction(TransactionAction action) override {
    if (!asked_ahead_.load() && pulls() >= 1) {
      asked_ahead_ = eventually([&] { return pulls() >= 2; }, std::chrono::seconds(10));
    }
    return inner().with_transaction(std::move(action));
  }

 private:
  std::size_t pulls() const {
    std::size_t n = 0;
    for (const auto& m : hub_.received()) n += m.value("type", "") == "pull_changes";
    return n;
  }

  const std::shared_ptr<SyncDb> owned_;  // the store passed on to, kept alive
  const ReferenceHub& hub_;
  std::atomic<std::optional<bool>> asked_ahead_{std::nullopt};
};

TEST(PulledPages, TheNextPageIsAskedForBeforeThisOneIsWritten) {
  ReferenceHub hub({{"thread", 1, "id", {}}});
  hub.add_device("dev-a", "tok-a");
  ASSERT_TRUE(hub.start());
  const int rows = 1500;  // two pages of the default limit
  for (int i = 0; i < rows; ++i) {
    std::string id = std::to_string(i);  // no operator+ here: g++ 12 misreads it at -O3
    id.insert(id.begin(), 't');
    hub.put_row("thread", {{"id", id}, {"subject", "s"}}, 1000 + i);
  }
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
  auto watch = std::make_shared<PageWriteWatch>(store.shared_db(), hub);
  IoThread io;
  auto client = io.run(VemoSyncBuilder()
                           .database(watch)
                           .device_id("dev-a")
                           .token(SecretText::copy_of("tok-a"))
                           .hub_url(hub.url())
                           .config(SyncConfig::application())
                           .table(TableConfig::make("thread"))
                           .build());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->init());
  io.run(client->start());
  EXPECT_TRUE(eventually(
      [&] { return store.scalar("SELECT COUNT(*) FROM thread") == SqlValue(std::int64_t{rows}); }));
  io.run(client->stop());
  EXPECT_EQ(watch->asked_ahead(), std::optional<bool>(true));
}

}  // namespace
}  // namespace vemo_sync_core
