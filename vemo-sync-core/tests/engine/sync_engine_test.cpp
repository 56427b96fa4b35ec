// The engine object without the network: blocked tables restored from the store, state and
// callbacks, dependency order, push-batch loading and the exchange lock.
#include "vemo-sync-core/src/engine/sync_engine.hpp"
#include "vemo-sync-core/src/engine/push_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <set>
#include <thread>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/tests/engine_internals.hpp"
#include "vemo-sync-core/tests/offline_transport.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;
using testing::OfflineTransport;
using testing::TempStore;

// The transport is an offline one, so an engine made here works on the local store alone. The
// device id is the same "dev-1" that the tests pass to install_bookkeeping.
std::shared_ptr<SyncEngine> engine_over(std::shared_ptr<SyncDb> db, std::vector<TableConfig> t) {
  return SyncEngine::make(std::move(db), std::make_shared<OfflineTransport>(), SyncConfig{},
                          "dev-1", SecretText::copy_of("token-1"), std::move(t));
}

// Only c1 and c2 may block anything, and together they block one table. c3 belongs to a table that
// is not configured, and c4 is already resolved, so 'tag' stays open although it is configured.
TEST(SyncEngineTest, RestoresBlockedTablesOfConfiguredTablesOnly) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  store.exec(
      "INSERT INTO vemosync_conflicts (id, table_name, record_id, resolved, created_at) VALUES "
      "('c1', 'thread', 'a', 0, 0), ('c2', 'thread', 'b', 0, 0), ('c3', 'gone', 'x', 0, 0), "
      "('c4', 'tag', 'y', 1, 0)");
  // Has to be open before the engine is made, because the stored conflicts are read and the
  // warning is logged during construction.
  logging::CaptureScope capture;
  auto engine =
      engine_over(store.shared_db(), {TableConfig::make("thread"), TableConfig::make("tag")});
  EXPECT_TRUE(engine->is_table_blocked("thread"));
  // Table names are compared with case, although SQLite itself would treat both spellings as the
  // same table.
  EXPECT_FALSE(engine->is_table_blocked("Thread"));
  EXPECT_EQ(engine->blocked_tables(), std::vector<std::string>{"thread"});
  auto warn = capture.sink().with_message("Tables blocked by unresolved conflicts");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("tables"), R"(["thread"])");
  EXPECT_EQ(engine->get_state(), SyncState::Disconnected);
  EXPECT_EQ(SyncEngineInternals::clock_offset(*engine), 0);
  EXPECT_FALSE(SyncEngineInternals::is_authenticated(*engine));

  // Blocking a table twice has no further effect. The list comes out sorted by name, so 'tag'
  // stands before 'thread' even though it was blocked later.
  EngineStatus& status = SyncEngineInternals::status(*engine);
  status.block_table("tag");
  status.block_table("tag");
  EXPECT_TRUE(engine->is_table_blocked("tag"));
  EXPECT_EQ(engine->blocked_tables(), (std::vector<std::string>{"tag", "thread"}));
}

// The bookkeeping is not installed, so reading the conflicts fails. The engine is still made with
// nothing blocked, and the failure leaves exactly one record, at debug level.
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

// The first call sets the state the engine already has and the third repeats Idle, yet each
// reaches the callback. A listener must therefore not take a call as proof that the state changed.
TEST(SyncEngineTest, SetStateAlwaysCallsTheCallback) {
  TempStore store;
  auto engine = engine_over(store.shared_db(), {TableConfig::make("thread")});
  EngineStatus& status = SyncEngineInternals::status(*engine);
  std::vector<SyncState> seen;
  engine->with_state_callback([&](SyncState s) {
    seen.push_back(s);
    // The status lock is not held during the call: the engine can be asked again.
    EXPECT_EQ(engine->get_state(), s);
    EXPECT_FALSE(engine->is_table_blocked("thread"));
  });
  status.set_state(SyncState::Disconnected);
  status.set_state(SyncState::Idle);
  status.set_state(SyncState::Idle);
  EXPECT_EQ(seen,
            (std::vector<SyncState>{SyncState::Disconnected, SyncState::Idle, SyncState::Idle}));
  std::vector<std::string> conflicts;
  engine->with_conflict_callback([&](const std::string& t, const std::string& r) {
    conflicts.push_back(t + "/" + r);
    EXPECT_EQ(engine->blocked_tables(), std::vector<std::string>{"thread"});
  });
  // Blocking comes before the notification, so a callback that asks for the blocked tables already
  // finds this one. block_table does not call the callback itself, which is why a single entry is
  // expected.
  status.block_table("thread");
  status.notify_conflict("thread", "t1");
  EXPECT_EQ(conflicts, std::vector<std::string>{"thread/t1"});
}

// The error is not raised when the engine is made: construction succeeds even with a bad
// configuration, and the failure is returned by tables_in_dependency_order.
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
  // Each table comes after what it depends on, and otherwise the configured order holds. M lists Z
  // before Y, and that order wins over the one in the table list. In the two-table cycle the error
  // names A, the first table configured. In the last case the second A replaces the first and
  // drops its dependency on B, but A keeps its first place; with the earlier entry the order would
  // be B, A.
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
    const auto& order = SyncEngineInternals::context(*engine).tables_in_dependency_order();
    if (c.error.empty()) {
      ASSERT_TRUE(order.has_value()) << c.name << ": " << order.error().to_string();
      EXPECT_EQ(*order, c.order) << c.name;
    } else {
      ASSERT_FALSE(order.has_value()) << c.name;
      EXPECT_EQ(order.error().to_string(), c.error) << c.name;
    }
  }
}

// A stored value that cannot be used gives the caller's default and no error, so a damaged row
// does not stop a sync. A bad table name is still reported as an error.
TEST(SyncEngineTest, SingleValueQueriesFallBackOnUnexpectedValues) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  struct Case {
    const char* stored;
    std::uint32_t expected;
  };
  // The accepted range is that of a 32-bit unsigned integer. 4294967295 is its largest value and
  // is returned as it is; 4294967296 is one too many and gives the default 9, where a plain cast
  // would have wrapped it to 0.
  const Case cases[] = {
      {"-1", 9}, {"4294967296", 9}, {"'two'", 9}, {"2", 2}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    store.exec(std::string("UPDATE vemosync_local_state SET schema_version = ") + c.stored);
    EXPECT_EQ(load_local_schema_version_or_default(store.db(), "thread", 9),
              Result<std::uint32_t>(c.expected))
        << c.stored;
  }
  EXPECT_EQ(load_local_schema_version_or_default(store.db(), "missing", 9),
            Result<std::uint32_t>(9));
  EXPECT_EQ(load_local_schema_version_or_default(store.db(), "select", 9).error().kind(),
            SyncError::Kind::InvalidTableName);

  auto q = sql::queries::get_last_synced_version("thread");
  ASSERT_TRUE(q.has_value());
  store.exec("UPDATE vemosync_local_state SET last_synced_version = 12");
  // The default of -1 differs from the stored 12, so the two checks after this one show that both
  // a text value and an empty result lead to the default.
  EXPECT_EQ(query_first_i64_or_default(store.db(), *q, -1), Result<std::int64_t>(12));
  store.exec("UPDATE vemosync_local_state SET last_synced_version = 'x'");
  EXPECT_EQ(query_first_i64_or_default(store.db(), *q, -1), Result<std::int64_t>(-1));
  EXPECT_EQ(query_first_i64_or_default(store.db(), {"SELECT 1 WHERE 0", {}}, -1),
            Result<std::int64_t>(-1));
}

// The fields are set by position: table, schema version, key column and the largest number of
// changes in a batch, followed by two settings that stay the same in all these tests.
PushQueue::Settings thread_queue(std::uint32_t schema, std::uint64_t batch_size = 50) {
  return {"thread", schema, "id", batch_size, 1048576, 0};
}

// A batch names its columns once for all its records, so changes with different column sets cannot
// share one. The first change in the queue decides, and those that do not fit wait for a later
// batch.
TEST(PushQueueTest, BatchesShareTheFirstChangesColumnSet) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT, updated_at INTEGER)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  const auto ignore = [](const std::vector<pending::SetAsideChange>&) {};
  {
    // An empty queue is a success holding no batch. Callers have to check both layers, first for
    // an error and then for a batch.
    PushQueue queue(store.shared_db(), thread_queue(1), ignore);
    auto none = queue.next();
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_FALSE(none->has_value());
  }

  // The insert and the deletion of 'b' leave one queued change, the deletion, so two changes wait
  // here: an update-style one for 'a' and a delete for 'b'.
  store.exec("INSERT INTO thread VALUES ('a', 's1', 5), ('b', 's2', 6)");
  store.exec("DELETE FROM thread WHERE id = 'b'");
  PushQueue queue(store.shared_db(), thread_queue(3), ignore);
  auto batch = queue.next();
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_TRUE(batch->has_value());
  const PushBatch& b = **batch;
  EXPECT_EQ(b.table, "thread");
  EXPECT_EQ(b.schema, 3u);
  // The insert and the delete have different column sets: the first change's set wins.
  EXPECT_EQ(b.keys, (std::vector<std::string>{"id", "subject", "updated_at", "device_id",
                                              "deleted_at", "sync_version", "_lww_ts"}));
  // The limit is 50, so it is the differing column set and not the size that keeps the deletion
  // out of this batch.
  ASSERT_EQ(b.changes.size(), 1u);
  EXPECT_EQ(b.changes[0].record_id, "a");
  ASSERT_EQ(b.recs.size(), 1u);
  EXPECT_EQ(b.recs[0][0], "a");
  // Values stand in the order of b.keys, so index 3 is device_id.
  EXPECT_EQ(b.recs[0][3], "dev-1");
  // The delete left behind comes next, then nothing.
  auto second = queue.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  ASSERT_EQ((*second)->changes.size(), 1u);
  EXPECT_EQ((*second)->changes[0].record_id, "b");
  EXPECT_EQ((*second)->changes[0].operation, PendingOperation::Delete);
}

// Batches come in queue order across window reads, each change once while it is untaken,
// and what the hub did not take off the queue is offered again after the window.
TEST(PushQueueTest, WindowsKeepQueueOrderAndOfferUntakenChangesAgain) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  // A window holds kPushWindowBatches batches of 3 changes. Two full windows and 2 more changes
  // force the queue to be read several times.
  const int rows = static_cast<int>(2 * kPushWindowBatches * 3 + 2);  // two windows and a bit
  for (int i = 0; i < rows; ++i) {
    store.exec("INSERT INTO thread VALUES ('r" + std::to_string(1000 + i) + "', 's')");
    // Rows inserted in quick succession could share a creation time. Giving each its own number
    // makes the queue order certain, and ids that start at 1000 all have the same length.
    store.exec("UPDATE vemosync_pending SET created_at = " + std::to_string(i) +
               " WHERE record_id = 'r" + std::to_string(1000 + i) + "'");
  }
  std::vector<pending::SetAsideChange> set_aside;
  PushQueue queue(store.shared_db(), thread_queue(1, 3), [&](const auto& rows_aside) {
    set_aside.insert(set_aside.end(), rows_aside.begin(), rows_aside.end());
  });
  std::vector<std::string> order;
  std::vector<std::string> first_offers;
  std::set<std::string> seen;
  // r1000 is never taken off, so the queue never runs empty and the loop needs other ends: it
  // stops once each row has been offered, or after 2 * rows passes if that never happens.
  for (int pass = 0; pass < 2 * rows && first_offers.size() < static_cast<std::size_t>(rows);
       ++pass) {
    auto batch = queue.next();
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    if (!batch->has_value()) break;
    EXPECT_LE((*batch)->changes.size(), 3u);
    for (const auto& c : (*batch)->changes) {
      order.push_back(c.record_id);
      if (seen.insert(c.record_id).second) first_offers.push_back(c.record_id);
    }
    // Everything is acknowledged except r1000, which the hub never takes.
    std::vector<pending::AckedChange> acked;
    // An acknowledgement names the entry together with its gen, so it stands for the version that
    // was pushed and not for whatever the record has become since.
    for (const auto& c : (*batch)->changes) {
      if (c.record_id != "r1000") acked.push_back({c.id, c.gen});
    }
    ASSERT_TRUE(pending::delete_acknowledged(store.db(), "thread", acked).has_value());
  }
  // Must stop the test on failure, because order is read at exactly this index further down. The
  // size check on first_offers protects the loop in the same way.
  ASSERT_GT(order.size(), kPushWindowBatches * 3);
  ASSERT_EQ(first_offers.size(), static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) EXPECT_EQ(first_offers[i], "r" + std::to_string(1000 + i));
  // The first window fills indexes 0 to kPushWindowBatches * 3 - 1. The next entry is the first
  // one read afresh, and r1000 is then the oldest change still queued.
  EXPECT_EQ(order[kPushWindowBatches * 3], "r1000") << "offered again once the window was used";
  EXPECT_TRUE(set_aside.empty());
}

// The push's own rhythm: each batch is cut (prepare) while the one before is with the hub,
// its acknowledgements go to the queue, and they leave vemosync_pending together before the
// queue is read again. Across two window reads no change goes twice, except the one changed
// locally after its push, which goes again with its new gen.
TEST(PushQueueTest, AcknowledgementsLeaveTogetherAndNothingGoesTwice) {
  TempStore store;
  store.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, subject TEXT)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("thread")}));
  // With batches of 2 the first window covers 2 * kPushWindowBatches changes. The remaining 3,
  // plus the one edited again, make up the second.
  const int rows = static_cast<int>(2 * kPushWindowBatches + 3);  // batches of 2: two windows
  for (int i = 0; i < rows; ++i) {
    const std::string id = "r" + std::to_string(1000 + i);
    store.exec("INSERT INTO thread VALUES (?, 's')", {SqlValue(id)});
    store.exec("UPDATE vemosync_pending SET created_at = ? WHERE record_id = ?",
               {SqlValue(std::int64_t{i}), SqlValue(id)});
  }
  // Asks the store and not the queue object, so it shows whether an acknowledgement has really
  // been written yet.
  const auto queued = [&](const std::string& record) {
    return store.scalar("SELECT COUNT(*) FROM vemosync_pending WHERE record_id = ?",
                        {SqlValue(record)}) == SqlValue(std::int64_t{1});
  };
  std::map<std::string, int> offers;
  std::vector<std::string> order;
  {
    PushQueue queue(store.shared_db(), thread_queue(1, 2),
                    [](const auto&) { ADD_FAILURE() << "nothing is set aside"; });
    // The bound only keeps a fault from looping forever. Normally the loop ends when next()
    // returns no batch.
    for (int round = 0; round < 2 * rows; ++round) {
      auto batch = queue.next();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      if (!batch->has_value()) break;
      PushBatch& b = **batch;
      ASSERT_EQ(b.queue, &queue);
      // Called before the current batch is acknowledged, so the next one is cut while these
      // changes are still in vemosync_pending. It must leave them out all the same, or they would
      // go to the hub twice.
      queue.prepare();  // the next batch, cut while this one is "in flight"
      StringList applied;
      for (const auto& c : b.changes) {
        applied.push_back(c.record_id);
        order.push_back(c.record_id);
        ++offers[c.record_id];
      }
      // Pairs the record ids the hub applied with the changes of this batch, which supply the gen
      // that was pushed.
      ASSERT_TRUE(queue.acknowledge(pending::acknowledged_changes(applied, b.changes)));
      if (round == 0) {
        // Acknowledged but still queued until the queue is read again: a crash now pushes
        // them once more, and nothing is lost.
        EXPECT_TRUE(queued("r1000"));
        // The acknowledgement of r1001 has been collected but not yet written. This edit raises
        // the entry's gen, so the older acknowledgement no longer matches and the new subject
        // stays queued.
        store.exec("UPDATE thread SET subject = 'later' WHERE id = 'r1001'");
      }
    }
  }
  // The first window in queue order; the second starts with r1001, still the oldest change
  // queued (its queue row kept its time), then the rest.
  std::vector<std::string> expected;
  // Counted in changes: kPushWindowBatches batches of 2. r1001 is expected again exactly at this
  // index, ahead of the rows not offered so far.
  const int window = static_cast<int>(2 * kPushWindowBatches);
  for (int i = 0; i < rows; ++i) {
    if (i == window) expected.push_back("r1001");
    expected.push_back("r" + std::to_string(1000 + i));
  }
  EXPECT_EQ(order, expected);
  for (const auto& [id, n] : offers) EXPECT_EQ(n, id == "r1001" ? 2 : 1) << id;
  // Counted after the block above has ended, so acknowledgements that were still collected at that
  // point are included.
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM vemosync_pending"), SqlValue(std::int64_t{0}));

  // Acknowledgements still collected when the queue goes are taken off the queue then.
  store.exec("INSERT INTO thread VALUES ('last', 's')");
  {
    PushQueue queue(store.shared_db(), thread_queue(1, 2), [](const auto&) {});
    auto batch = queue.next();
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    ASSERT_TRUE(queue.acknowledge(pending::acknowledged_changes({"last"}, (*batch)->changes)));
    // Still queued although acknowledged, since nothing has read the queue again. The check after
    // the block shows that destroying the queue removes it.
    EXPECT_TRUE(queued("last"));
  }
  EXPECT_FALSE(queued("last"));
}

// A permit represents the lock: while one is held, try_acquire returns an empty one at once,
// whereas acquire suspends the coroutine until the permit is free.
TEST(ExchangeLockTest, TryAcquireAndHandOverAcrossThreads) {
  ExchangeLock lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_acquire());

  asio::io_context io;
  std::vector<int> order;
  // The coroutines reach lock and order through this lambda's captures, so the lambda must outlive
  // them. It is a named variable for that reason; a temporary would be gone before they resume.
  auto waiter = [&](int n) -> asio::awaitable<void> {
    auto permit = co_await lock.acquire();
    order.push_back(n);
    EXPECT_TRUE(permit.held());
    co_return;  // the permit goes back when the coroutine ends
  };
  asio::co_spawn(io, waiter(1), asio::detached);
  asio::co_spawn(io, waiter(2), asio::detached);
  // Runs both coroutines up to their wait without blocking. They were started as 1 and then 2,
  // which fixes their places in the line.
  io.poll();
  EXPECT_TRUE(order.empty());  // both wait for the permit

  // Released on another thread: the waiters still resume on their own context, in order.
  std::thread([&] { held.release(); }).join();
  // The releasing thread has been joined, so the permit is already free here. Waiter 1 gets it
  // first, and when that coroutine ends its permit passes to waiter 2.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Both coroutines have ended and given their permits back, so the lock can be taken again at
  // once.
  EXPECT_FALSE(lock.is_held());
  EXPECT_TRUE(lock.try_acquire());
}

}  // namespace
}  // namespace vemo_sync_core
