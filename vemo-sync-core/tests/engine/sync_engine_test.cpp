// The engine object without the network: blocked tables restored from the store, state and
// callbacks, dependency order, push-batch loading, the stall check and the exchange lock.
#include "vemo-sync-core/src/engine/sync_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/tests/offline_transport.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;
using testing::OfflineTransport;
using testing::TempStore;

std::shared_ptr<SyncEngine> engine_over(std::shared_ptr<SyncDb> db, std::vector<TableConfig> t) {
  return SyncEngine::make(std::move(db), std::make_shared<OfflineTransport>(), SyncConfig{},
                          "dev-1", "token-1", std::move(t));
}

TEST(SyncEngineTest, RestoresBlockedTablesOfConfiguredTablesOnly) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  store.exec(
      "INSERT INTO vemosync_conflicts (id, table_name, record_id, resolved, created_at) VALUES "
      "('c1', 'thread', 'a', 0, 0), ('c2', 'thread', 'b', 0, 0), ('c3', 'gone', 'x', 0, 0), "
      "('c4', 'tag', 'y', 1, 0)");
  logging::CaptureScope capture;
  auto engine =
      engine_over(store.shared_db(), {TableConfig::make("thread"), TableConfig::make("tag")});
  EXPECT_TRUE(engine->is_table_blocked("thread"));
  EXPECT_FALSE(engine->is_table_blocked("Thread"));
  EXPECT_EQ(engine->blocked_tables(), std::vector<std::string>{"thread"});
  auto warn = capture.sink().with_message("Tables blocked by unresolved conflicts");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("tables"), R"(["thread"])");
  EXPECT_EQ(engine->get_state(), SyncState::Disconnected);
  EXPECT_EQ(engine->get_clock_offset(), 0);
  EXPECT_FALSE(engine->is_authenticated());

  engine->block_table("tag");
  engine->block_table("tag");
  EXPECT_EQ(engine->blocked_tables(), (std::vector<std::string>{"tag", "thread"}));
}

TEST(SyncEngineTest, StoreWithoutConflictsTableBlocksNothing) {
  TempStore store;
  logging::CaptureScope capture;
  auto engine = engine_over(store.shared_db(), {TableConfig::make("thread")});
  EXPECT_TRUE(engine->blocked_tables().empty());
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Debug);
  EXPECT_TRUE(records[0].message.starts_with("No stored conflicts read: Database error: "));
}

TEST(SyncEngineTest, SetStateAlwaysCallsTheCallback) {
  TempStore store;
  auto engine = engine_over(store.shared_db(), {});
  std::vector<SyncState> seen;
  engine->with_state_callback([&](SyncState s) {
    seen.push_back(s);
    EXPECT_EQ(engine->get_state(), s);  // the state lock is not held during the call
  });
  engine->set_state(SyncState::Disconnected);
  engine->set_state(SyncState::Idle);
  engine->set_state(SyncState::Idle);
  EXPECT_EQ(seen,
            (std::vector<SyncState>{SyncState::Disconnected, SyncState::Idle, SyncState::Idle}));
  std::vector<std::string> conflicts;
  engine->with_conflict_callback(
      [&](const std::string& t, const std::string& r) { conflicts.push_back(t + "/" + r); });
  engine->notify_conflict("thread", "t1");
  EXPECT_EQ(conflicts, std::vector<std::string>{"thread/t1"});
}

TEST(SyncEngineTest, DependencyOrder) {
  struct Case {
    const char* name;
    std::vector<TableConfig> tables;
    std::vector<std::string> order;  // empty with an error
    std::string error;
  };
  auto t = [](const char* name, std::vector<std::string> deps = {}) {
    return TableConfig::make(name).with_depends_on(std::move(deps));
  };
  const Case cases[] = {
      {"Chain", {t("C", {"B"}), t("B", {"A"}), t("A")}, {"A", "B", "C"}, ""},
      {"Independent", {t("A"), t("B")}, {"A", "B"}, ""},
      {"DependenciesInListOrder", {t("M", {"Z", "Y"}), t("Y"), t("Z")}, {"Z", "Y", "M"}, ""},
      {"RepeatedDependency", {t("B", {"A", "A"}), t("A")}, {"A", "B"}, ""},
      {"Empty", {}, {}, ""},
      {"NotConfigured",
       {t("A"), t("B", {"A", "X"})},
       {},
       "Protocol error: Table 'B' depends on 'X' which is not configured"},
      {"SelfDependency",
       {t("A", {"A"})},
       {},
       "Protocol error: Circular dependency detected involving table 'A'"},
      {"Cycle",
       {t("A", {"B"}), t("B", {"A"})},
       {},
       "Protocol error: Circular dependency detected involving table 'A'"},
      {"LastConfigurationWins", {t("A", {"B"}), t("B"), t("A")}, {"A", "B"}, ""},
  };
  TempStore store;
  for (const auto& c : cases) {
    auto engine = engine_over(store.shared_db(), c.tables);
    auto order = engine->tables_in_dependency_order();
    if (c.error.empty()) {
      ASSERT_TRUE(order.has_value()) << c.name << ": " << order.error().to_string();
      EXPECT_EQ(*order, c.order) << c.name;
    } else {
      ASSERT_FALSE(order.has_value()) << c.name;
      EXPECT_EQ(order.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(SyncEngineTest, StallCheck) {
  struct Case {
    std::vector<std::pair<const char*, int>> stalls;
    bool error;
  };
  const Case cases[] = {{{{"thread", 3}}, true}, {{{"thread", 3}, {"tag", 2}}, false}, {{}, false}};
  TempStore store;
  for (const auto& c : cases) {
    auto engine = engine_over(store.shared_db(), {});
    for (const auto& [table, n] : c.stalls) {
      for (int i = 0; i < n; ++i) engine->note_push_stall(table);
    }
    logging::CaptureScope capture;
    EXPECT_TRUE(engine->fail_if_all_pushes_stalled().has_value());
    EXPECT_EQ(engine->get_state() == SyncState::Error, c.error);
    EXPECT_EQ(capture.sink().with_message("all pushes stalled at the no-progress bound").size(),
              c.error ? 1u : 0u);
  }
}

TEST(SyncEngineTest, ZipAckedGens) {
  std::vector<PendingChange> batch(3);
  batch[0].record_id = "r1";
  batch[0].gen = 4;
  batch[1].record_id = "r2";
  batch[1].gen = 7;
  batch[2].record_id = "r1";
  batch[2].gen = 9;
  using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(SyncEngine::zip_acked_gens({"r2", "x", "r1"}, batch), (Pairs{{"r2", 7}, {"r1", 4}}));
  EXPECT_TRUE(SyncEngine::zip_acked_gens({"r1"}, {}).empty());
}

TEST(SyncEngineTest, SingleValueQueriesFallBackOnUnexpectedValues) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  auto engine = engine_over(store.shared_db(), {TableConfig::make("thread")});
  struct Case {
    const char* stored;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"-1", 9}, {"4294967296", 9}, {"'two'", 9}, {"2", 2}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    store.exec(std::string("UPDATE vemosync_local_state SET schema_version = ") + c.stored);
    EXPECT_EQ(engine->load_local_schema_version_or_default("thread", 9),
              Result<std::uint32_t>(c.expected))
        << c.stored;
  }
  EXPECT_EQ(engine->load_local_schema_version_or_default("missing", 9), Result<std::uint32_t>(9));
  EXPECT_EQ(engine->load_local_schema_version_or_default("select", 9).error().kind(),
            SyncError::Kind::InvalidTableName);

  auto q = sql::queries::get_last_synced_version("thread");
  ASSERT_TRUE(q.has_value());
  store.exec("UPDATE vemosync_local_state SET last_synced_version = 12");
  EXPECT_EQ(engine->query_first_i64_or_default(*q, -1), Result<std::int64_t>(12));
  store.exec("UPDATE vemosync_local_state SET last_synced_version = 'x'");
  EXPECT_EQ(engine->query_first_i64_or_default(*q, -1), Result<std::int64_t>(-1));
  EXPECT_EQ(engine->query_first_i64_or_default({"SELECT 1 WHERE 0", {}}, -1),
            Result<std::int64_t>(-1));
}

TEST(SyncEngineTest, LoadNextPushBatch) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT, updated_at INTEGER)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  auto engine = engine_over(store.shared_db(), {TableConfig::make("thread")});
  auto none = engine->load_next_push_batch("thread", 1, "id");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());

  store.exec("INSERT INTO thread VALUES ('a', 's1', 5), ('b', 's2', 6)");
  store.exec("DELETE FROM thread WHERE id = 'b'");
  auto batch = engine->load_next_push_batch("thread", 3, "id");
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_TRUE(batch->has_value());
  const PushBatch& b = **batch;
  EXPECT_EQ(b.table, "thread");
  EXPECT_EQ(b.schema, 3u);
  // The insert and the delete have different column sets: the first change's set wins.
  EXPECT_EQ(b.keys, (std::vector<std::string>{"id", "subject", "updated_at", "device_id",
                                              "deleted_at", "sync_version", "_lww_ts"}));
  ASSERT_EQ(b.changes.size(), 1u);
  EXPECT_EQ(b.changes[0].record_id, "a");
  ASSERT_EQ(b.recs.size(), 1u);
  EXPECT_EQ(b.recs[0][0], "a");
  EXPECT_EQ(b.recs[0][3], "dev-1");
}

TEST(ExchangeLockTest, TryAcquireAndHandOverAcrossThreads) {
  ExchangeLock lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_acquire());

  asio::io_context io;
  std::vector<int> order;
  auto waiter = [&](int n) -> asio::awaitable<void> {
    auto permit = co_await lock.acquire();
    order.push_back(n);
    EXPECT_TRUE(permit.held());
    co_return;  // the permit goes back when the coroutine ends
  };
  asio::co_spawn(io, waiter(1), asio::detached);
  asio::co_spawn(io, waiter(2), asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());  // both wait for the permit

  // Released on another thread: the waiters still resume on their own context, in order.
  std::thread([&] { held.release(); }).join();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(lock.is_held());
  EXPECT_TRUE(lock.try_acquire());
}

}  // namespace
}  // namespace vemo_sync_core
