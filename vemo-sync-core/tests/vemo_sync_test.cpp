// The client facade: build refusals, the database preparation of init (repeatable, with
// capture installed) and the one-time repair of millisecond time stamps.
#include "vemo-sync-core/src/vemo_sync.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/io_thread.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/tests/engine_internals.hpp"
#include "vemo-sync-core/tests/offline_transport.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

using testing::OfflineTransport;
using testing::TempStore;

// Runs the client against a temporary database and a substitute transport, so the tests see what
// building, init and the time stamp repair do to local data. build() consumes a builder and runs
// its build() to the end on a temporary IoThread, which leaves a plain Result to check. The init
// tests first create application tables with plain SQL, then let the fixture build a client on the
// same store, call init(), and read the bookkeeping tables back through that store. The tables
// must exist before init, because init installs triggers on them; rows meant for the repair must
// also be there before it runs.
Result<VemoSync> build(VemoSyncBuilder builder) {
  return tarnwick_test_support::IoThread().run(std::move(builder).build());
}

TEST(VemoSyncBuilderTest, RefusesIncompleteSettingsInOrder) {
  TempStore store;
  // The flags say which settings are given. The hub URL has no flag because no row sets it, so
  // every row must be refused.
  struct Case {
    bool db, device, token;
    std::string expected;
  };
  // A row shows precedence where two settings are missing: the second lacks both device and token
  // and must name the device, and the third lacks token and URL and must name the token.
  for (const Case& c :
       std::vector<Case>{{false, true, true, "Protocol error: Database is required"},
                         {true, false, false, "Protocol error: Device ID is required"},
                         {true, true, false, "Protocol error: Token is required"},
                         {true, true, true, "Protocol error: Hub URL is required"}}) {
    VemoSyncBuilder builder;
    // The setters are called on an rvalue and their result is assigned back, which lets each
    // setting be added on its own condition.
    if (c.db) builder = std::move(builder).database(store.shared_db());
    if (c.device) builder = std::move(builder).device_id("dev-1");
    if (c.token) builder = std::move(builder).token(SecretText::copy_of("tok"));
    auto built = build(std::move(builder));
    ASSERT_FALSE(built.has_value()) << c.expected;
    EXPECT_EQ(built.error().to_string(), c.expected);
  }
}

// No hub URL is set, yet the build must succeed: a given transport lifts that requirement.
TEST(VemoSyncBuilderTest, BuildsWithGivenTransportAndForwardsOnlyToItsRunner) {
  TempStore store;
  // Declared before the client, so it is destroyed after it; the callback holds a reference to
  // this vector.
  std::vector<SyncState> states;
  auto built = build(VemoSyncBuilder()
                         .database(store.shared_db())
                         .device_id("dev-1")
                         .token(SecretText::copy_of("tok"))
                         .transport(std::make_shared<OfflineTransport>())
                         .on_state_change([&](SyncState s) { states.push_back(s); })
                         .table(TableConfig::make("thread")));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ(built->state(), SyncState::Disconnected);
  EXPECT_FALSE(built->is_running());
  // The capture has to be in place before the request, or the message would be missed.
  logging::CaptureScope capture;
  built->request_sync();
  EXPECT_EQ(capture.sink().with_message("Sync runner not running, ignoring sync request").size(),
            1u);
  // No sync runs here, so the status is changed through the engine's internals. Finding exactly
  // one state afterwards also shows that neither the build nor the ignored request reported one.
  SyncEngineInternals::status(*built->engine()).set_state(SyncState::Idle);
  EXPECT_EQ(states, std::vector<SyncState>{SyncState::Idle});
  // Settings default to the library's.
  EXPECT_EQ(SyncEngineInternals::context(*built->engine()).config(),
            SyncConfig::library_defaults());
}

class VemoSyncInitTest : public ::testing::Test {
 protected:
  // Stops short of init(), so each test decides when the database is prepared and can look at the
  // error itself. Tables are registered in the order given.
  VemoSync client(std::vector<TableConfig> tables) {
    VemoSyncBuilder builder = VemoSyncBuilder()
                                  .database(store_.shared_db())
                                  .device_id("dev-1")
                                  .token(SecretText::copy_of("tok"))
                                  .transport(std::make_shared<OfflineTransport>());
    for (auto& t : tables) builder = std::move(builder).table(std::move(t));
    auto built = build(std::move(builder));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  // A null result is how the failed-repair test sees that no marker value was stored.
  SqlValue meta(const std::string& key) {
    return store_.scalar("SELECT value FROM vemosync_meta WHERE key = ?", {key});
  }
  TempStore store_;
};

TEST_F(VemoSyncInitTest, RepeatedInitKeepsVersionsAndExactlyThreeTriggersPerTable) {
  store_.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
  store_.exec("CREATE TABLE message (id TEXT PRIMARY KEY, thread_id TEXT, body TEXT)");
  auto sync =
      client({TableConfig::make("thread"),
              TableConfig::make("message").with_depends_on({"thread"}).with_schema_version(2)});
  ASSERT_TRUE(sync.init().has_value());
  // Plants a version between the two calls. If the second init wrote the row afresh, 42 would fall
  // back to the starting 0 that the message row still shows.
  store_.exec(
      "UPDATE vemosync_local_state SET last_synced_version = 42 WHERE table_name = 'thread'");
  auto again = sync.init();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();

  EXPECT_EQ(store_.rows("SELECT table_name, last_synced_version, schema_version FROM "
                        "vemosync_local_state ORDER BY table_name"),
            (std::vector<Row>{{"message", 0, 2}, {"thread", 42, 1}}));
  // Two tables times three operations gives six names. A leftover or second trigger under another
  // name with this prefix would add a row and fail the comparison.
  EXPECT_EQ(store_.rows("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                        "'vemosync_%' ORDER BY name"),
            (std::vector<Row>{{"vemosync_message_delete"},
                              {"vemosync_message_insert"},
                              {"vemosync_message_update"},
                              {"vemosync_thread_delete"},
                              {"vemosync_thread_insert"},
                              {"vemosync_thread_update"}}));
  EXPECT_EQ(meta("triggers_on"), SqlValue("1"));
  EXPECT_EQ(meta("device_id"), SqlValue("dev-1"));
  EXPECT_EQ(meta("migration_lww_v1"), SqlValue("done"));
  // Capture works after init: a local write is queued.
  store_.exec("INSERT INTO thread (id, subject) VALUES ('t1', 's')");
  // A count of one also shows that the second init did not make a single insert queue twice.
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM vemosync_pending WHERE table_name = 'thread'"),
            SqlValue(1));
}

TEST_F(VemoSyncInitTest, RepairRewritesMillisecondCountsInTheTablesOwnTextShape) {
  // 1700000000000 ms is 2023-11-14 22:13:20 UTC.
  struct Case {
    std::string sample;  // an existing text value of the table
    std::string expected;
  };
  // Only the shape is taken from the sample, not its digits: .123 asks for three fraction digits,
  // and they come out as .000 because 1700000000000 divides evenly by 1000.
  const std::vector<Case> cases = {
      {"2020-01-01T00:00:00Z", "2023-11-14T22:13:20Z"},
      {"2020-01-01T00:00:00.123Z", "2023-11-14T22:13:20.000Z"},
      {"2020-01-01T00:00:00.123+00:00", "2023-11-14T22:13:20.000+00:00"},
      {"2020-01-01T00:00:00+00:00", "2023-11-14T22:13:20+00:00"},
      {"2020-01-01 00:00:00", "2023-11-14 22:13:20"},
      {"", "2023-11-14T22:13:20Z"},  // no text sample: the whole-second Z form
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string table = "note" + std::to_string(i);
    // updated_at has no declared type, so SQLite converts nothing on insert: the digits stay text
    // and 1700000000000.5 stays a real. A typed column could change the very values under test.
    store_.exec("CREATE TABLE " + table + " (id TEXT PRIMARY KEY, updated_at)");
    store_.exec("INSERT INTO " + table + " VALUES ('ms', '1700000000000')");
    if (!cases[i].sample.empty()) {
      store_.exec("INSERT INTO " + table + " VALUES ('text', ?)", {cases[i].sample});
    }
  }
  std::vector<TableConfig> tables;
  for (std::size_t i = 0; i < cases.size(); ++i)
    tables.push_back(TableConfig::make("note" + std::to_string(i)));
  // Values the repair must leave alone.
  store_.exec(
      "INSERT INTO note0 VALUES ('small', '100000000000'), ('neg', '-1700000000000'), "
      "('real', 1700000000000.5), ('mixed', '1700000000000x')");
  // The client comes after all inserts because init() itself runs the repair and then stores the
  // marker that stops later runs.
  auto sync = client(tables);
  ASSERT_TRUE(sync.init().has_value());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(store_.scalar("SELECT updated_at FROM note" + std::to_string(i) + " WHERE id = 'ms'"),
              SqlValue(cases[i].expected))
        << cases[i].sample;
  }
  // Each value misses in one way: too small, negative, stored as a real rather than text, or not
  // made of digits throughout. The real has the right magnitude, so size alone does not qualify a
  // value.
  EXPECT_EQ(store_.rows("SELECT id, updated_at FROM note0 WHERE id IN ('small', 'neg', 'real', "
                        "'mixed') ORDER BY id"),
            (std::vector<Row>{{"mixed", "1700000000000x"},
                              {"neg", "-1700000000000"},
                              {"real", 1700000000000.5},
                              {"small", "100000000000"}}));
  // The rewrite was not captured as local changes.
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM vemosync_pending"), SqlValue(0));
}

TEST_F(VemoSyncInitTest, MarkerStopsTheRepairOnlyWhenExactlyDone) {
  store_.exec("CREATE TABLE note (id TEXT PRIMARY KEY, updated_at)");
  auto sync = client({TableConfig::make("note")});
  // This first init meets an empty table and leaves the marker behind, which the loop then
  // overwrites.
  ASSERT_TRUE(sync.init().has_value());
  // The comparison is case-sensitive: "DONE" does not count as finished, so the repair runs, while
  // "done" makes the call succeed without touching the row.
  for (const auto& [marker, rewritten] :
       std::vector<std::pair<std::string, bool>>{{"DONE", true}, {"done", false}}) {
    store_.exec("UPDATE vemosync_meta SET value = ? WHERE key = 'migration_lww_v1'", {marker});
    // Removes the row of the previous round, so the query below finds just the new one. Capture is
    // on by now, so this delete and the insert are queued, and the queue is emptied before the
    // repair.
    store_.exec("DELETE FROM note");
    store_.exec("INSERT INTO note VALUES ('ms', '1700000000000')");
    store_.exec("DELETE FROM vemosync_pending");
    ASSERT_TRUE(sync.migrate_corrupted_timestamps().has_value());
    EXPECT_EQ(store_.scalar("SELECT updated_at FROM note"),
              rewritten ? SqlValue("2023-11-14T22:13:20Z") : SqlValue("1700000000000"))
        << marker;
  }
}

TEST_F(VemoSyncInitTest, FailedRepairRollsBackAndLeavesCaptureOn) {
  store_.exec("CREATE TABLE a (id TEXT PRIMARY KEY, updated_at)");
  store_.exec("CREATE TABLE b (id TEXT PRIMARY KEY, updated_at)");
  store_.exec("INSERT INTO a VALUES ('ms', '1700000000000')");
  store_.exec("INSERT INTO b VALUES ('ms', '1700000000000')");
  // Only updates of b fail, so the rest of init can proceed. ABORT undoes just the failing
  // statement and keeps the transaction open, so earlier changes in it disappear only if the
  // repair rolls back.
  store_.exec(
      "CREATE TRIGGER b_frozen BEFORE UPDATE ON b BEGIN SELECT RAISE(ABORT, 'b is frozen'); END");
  auto sync = client({TableConfig::make("a"), TableConfig::make("b")});
  auto result = sync.init();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Database error: b is frozen");
  // a is registered before b and has nothing wrong with it, yet it must hold its old digits again:
  // the tables are repaired together or not at all.
  EXPECT_EQ(store_.scalar("SELECT updated_at FROM a"), SqlValue("1700000000000"));
  EXPECT_EQ(meta("triggers_on"), SqlValue("1"));
  // Without the marker, a later call still sees the repair as undone and can try again.
  EXPECT_TRUE(meta("migration_lww_v1").is_null());
}

TEST_F(VemoSyncInitTest, RefusesATableNameThatIsNoIdentifier) {
  // The name would end one statement and start another if it were pasted into SQL.
  auto sync = client({TableConfig::make("note; DROP TABLE vemosync_meta")});
  auto result = sync.init();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SyncError::Kind::InvalidTableName);
  // The read needs vemosync_meta to exist, so it shows that the DROP in the name did not run, and
  // that the refusal left capture on.
  EXPECT_EQ(meta("triggers_on"), SqlValue("1"));
}

}  // namespace
}  // namespace vemo_sync_core
