// The owner check of the local copy and the hub-tags record, on a real store.
#include "src/vemo/sync_reset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vemo/local_mail/stats.hpp"
#include "src/vemo/search_index/index.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-client/src/store.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

namespace vemo {
namespace {

using tarnwick_test_support::TempSyncDb;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;
namespace store = vemo_client::store;

// These four tables must be empty after a change of owner. vemosync_meta is not in the list
// because its device_id and triggers_on rows are still there after a reset, so a plain count of
// zero would be wrong for it.
const std::vector<std::string> kBookkeepingTables = {
    "vemosync_pending", "vemosync_conflicts", "vemosync_local_state", "vemosync_snapshot_seen"};

// The outer result is a failed query, the inner optional a missing row, and both must be checked
// before the value is read. Either one records a test failure and gives -1, which also fails the
// callers' checks for 0, for 1 and for more than 0. The check is an EXPECT because ASSERT macros
// can't be used in a function that returns a value.
std::int64_t count(SyncDb& db, const std::string& table) {
  auto row = db.query_one_values("SELECT count(*) FROM \"" + table + "\"", {});
  EXPECT_TRUE(row && *row) << table;
  return row && *row ? *(**row)[0].as_integer() : -1;
}

// An empty answer normally means that the key has no row. A read that fails gives the same answer
// but has already marked the test as failed, so the two cases can't be confused.
std::optional<std::string> local_value(SyncDb& db, std::string_view key) {
  auto value = store::get_local_value(db, key);
  EXPECT_TRUE(value);
  return value ? *value : std::nullopt;
}

class SyncResetTest : public ::testing::Test {
 protected:
  // The owner and hub-tags records are read through the store's local values, so its schema has to
  // exist before any test calls the reset.
  void SetUp() override { ASSERT_TRUE(store::init_schema(db())); }
  SyncDb& db() { return store_.db(); }

  // A synced copy: mail tables with capture installed, one row in each mail table, and
  // something in every bookkeeping table.
  void fill_synced_copy() {
    // The order matters. The reset makes the bookkeeping but no mail tables, so those come next,
    // and the capture is installed before the rows go in. Nothing else in this helper writes
    // vemosync_pending, so rows inserted earlier would leave it empty and fail the last check.
    ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-1"));
    ASSERT_TRUE(create_sync_tables(db()));
    ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db(), "device-1", synced_table_configs()));
    for (const SyncedTable& table : SYNCED_TABLES) {
      // thread_tag's link points at thread t, so deleting the thread cascades to it.
      const std::string extra = table.name == "thread_tag" ? ", \"thread_tag_thread_id\"" : "";
      // Each row has just its key, 't'. For thread_tag, extra adds a second column and a second
      // value, giving VALUES ('t', 't'); for the other tables both additions are empty and the
      // statement ends in VALUES ('t').
      ASSERT_TRUE(db().run("INSERT INTO \"" + std::string(table.name) + "\" (\"" +
                               std::string(table.key) + "\"" + extra + ") VALUES ('t'" +
                               (extra.empty() ? "" : ", 't'") + ")",
                           {}));
    }
    // A row of the kind the reset has to remove from vemosync_meta while the table's other
    // settings stay usable.
    ASSERT_TRUE(db().execute(
        "INSERT OR REPLACE INTO vemosync_meta (key, value) VALUES ('lww_seen:thread', '5')"));
    ASSERT_TRUE(
        db().execute("INSERT INTO vemosync_conflicts (id, table_name, record_id, created_at) "
                     "VALUES ('c', 'tag', 't', 0)"));
    ASSERT_TRUE(db().execute(
        "INSERT INTO vemosync_snapshot_seen (table_name, record_id) VALUES ('tag', 't')"));
    // An UPDATE adds no rows, so vemosync_local_state must already have been filled by the steps
    // above. The check on the next line would catch it if it were empty.
    ASSERT_TRUE(db().execute("UPDATE vemosync_local_state SET last_synced_version = 5"));
    // Without this check, a test that expects empty tables after a reset could pass on tables that
    // never held anything.
    for (const std::string& table : kBookkeepingTables) ASSERT_GT(count(db(), table), 0) << table;
  }

  TempSyncDb store_;
};

TEST_F(SyncResetTest, FirstStartCreatesTheBookkeepingAndRecordsTheOwner) {
  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-1"));
  EXPECT_EQ(local_value(db(), kSyncOwnerValue), "server-1/device-1/2");
  for (const std::string& table : kBookkeepingTables) EXPECT_EQ(count(db(), table), 0) << table;
  auto meta = db().query_all_values("SELECT key, value FROM vemosync_meta ORDER BY key", {});
  ASSERT_TRUE(meta);
  // The whole table is compared, so an extra row written on first start fails here too. Capture is
  // already marked as on although no mail table exists yet.
  EXPECT_EQ(*meta, (std::vector<Row>{{"device_id", "device-1"}, {"triggers_on", "1"}}));
  EXPECT_TRUE(db().table_columns("thread")->empty()) << "mail tables are not the reset's to make";
}

// The second call gets the same server and device as the one inside fill_synced_copy, so it has to
// succeed without deleting anything.
TEST_F(SyncResetTest, TheSameOwnerKeepsEverything) {
  fill_synced_copy();
  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-1"));
  for (const SyncedTable& table : SYNCED_TABLES) {
    EXPECT_EQ(count(db(), std::string(table.name)), 1) << table.name;
  }
  for (const std::string& table : kBookkeepingTables) EXPECT_GT(count(db(), table), 0) << table;
}

TEST_F(SyncResetTest, ANewDeviceIdOrServerEmptiesTheCopyAndLeavesCaptureOn) {
  for (const auto& [server, device] :
       {std::pair{"server-1", "device-2"}, {"server-2", "device-2"}}) {
    SCOPED_TRACE(std::string(server) + "/" + device);
    // On the second pass the store still belongs to the previous pair. The reset inside this
    // helper moves it back to server-1 and device-1 and empties it, so the key 't' can be inserted
    // again and both passes start from the same state.
    fill_synced_copy();
    ASSERT_TRUE(reset_if_new_owner(db(), server, device));
    for (const SyncedTable& table : SYNCED_TABLES) {
      EXPECT_EQ(count(db(), std::string(table.name)), 0) << table.name;
    }
    // An empty vemosync_pending also shows that emptying the mail tables leaves no queued deletes
    // behind for the new owner.
    for (const std::string& table : kBookkeepingTables) EXPECT_EQ(count(db(), table), 0) << table;
    EXPECT_EQ(local_value(db(), kSyncOwnerValue), owner_key(server, device));
    // The times taken from the old hub go with the copy.
    auto seen =
        db().query_one_values("SELECT COUNT(*) FROM vemosync_meta WHERE key GLOB 'lww_seen:*'", {});
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((**seen)[0], SqlValue(0));
    auto capture =
        db().query_one_values("SELECT value FROM vemosync_meta WHERE key = 'triggers_on'", {});
    ASSERT_TRUE(capture && *capture);
    EXPECT_EQ((**capture)[0], SqlValue("1"));
    // The capture triggers are still in place: a local write is queued again.
    ASSERT_TRUE(db().execute("INSERT INTO tag (tag_id) VALUES ('new')"));
    // Exactly one entry: the queue was empty just before, so it can only come from the insert
    // above.
    EXPECT_EQ(count(db(), "vemosync_pending"), 1);
    ASSERT_TRUE(db().execute("DELETE FROM tag"));
  }
}

TEST_F(SyncResetTest, ANewOwnerAlsoEmptiesTheSearchIndex) {
  fill_synced_copy();
  const std::vector<std::uint8_t> material(32, 7);
  const auto key = search_index::tokens::IndexKey::derive(material);
  ASSERT_TRUE(search_index::index::open(db(), key));
  // One call may handle only part of the work, so the loop goes on until a batch reports zero
  // threads handled.
  for (;;) {
    auto handled = search_index::index::index_batch(db(), key, {}, std::nullopt);
    ASSERT_TRUE(handled);
    if (*handled == 0) break;
  }
  // The loop above has drained the queue, so a row is put in by hand. That gives each of the four
  // index tables exactly one row before the reset.
  ASSERT_TRUE(db().execute("INSERT INTO mail_search_dirty (thread_id, gen) VALUES ('x', 1)"));
  const std::vector<std::string> index_tables = {"mail_search", "mail_search_doc",
                                                 "mail_search_dirty", "mail_search_meta"};
  for (const std::string& table : index_tables) EXPECT_EQ(count(db(), table), 1) << table;

  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-2"));
  for (const std::string& table : index_tables) EXPECT_EQ(count(db(), table), 0) << table;
}

TEST_F(SyncResetTest, ANewOwnersStatisticsCountNothingOfThePreviousOne) {
  fill_synced_copy();
  // The helper's message has nothing but its key. It needs a thread and a status before the
  // statistics can show it under both.
  ASSERT_TRUE(db().execute("UPDATE message SET message_thread_id = 't', message_status = 'inbox'"));
  auto before = local_mail::stats::snapshot(db(), "2000-01-01T00:00:00Z");
  ASSERT_TRUE(before) << before.error().to_string();
  ASSERT_EQ(before->first["messages"], 1);

  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-2"));
  auto after = local_mail::stats::snapshot(db(), "2000-01-01T00:00:00Z");
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->first["messages"], 0);
  EXPECT_EQ(after->first["threads"], 0);
  // The object must be empty, so an "inbox" entry left behind with a count of 0 would fail as
  // well.
  EXPECT_EQ(after->first["statuses"], nlohmann::json::object());
  // The counts are kept again for the new owner's mail.
  ASSERT_TRUE(db().execute("INSERT INTO thread (thread_id) VALUES ('n')"));
  ASSERT_TRUE(db().execute(
      "INSERT INTO message (message_id, message_thread_id, message_status) VALUES ('m', 'n', 'inbox')"));
  auto later = local_mail::stats::snapshot(db(), "2000-01-01T00:00:00Z");
  ASSERT_TRUE(later) << later.error().to_string();
  // The result is 1 and not 2: counting restarts from zero and the old owner's message is not
  // carried over.
  EXPECT_EQ(later->first["messages"], 1);
  EXPECT_EQ(later->first["statuses"], (nlohmann::json{{"inbox", 1}}));
}

TEST_F(SyncResetTest, AFailureInsideTheTransactionLeavesEveryRowAndTheOldOwner) {
  fill_synced_copy();
  // The trigger fires for each deleted row, so it depends on the one tag row from the helper. It
  // makes the reset fail part-way, and whatever was emptied before tag has to come back with the
  // rollback.
  ASSERT_TRUE(
      db().execute("CREATE TRIGGER hold_tags BEFORE DELETE ON tag "
                   "BEGIN SELECT RAISE(ABORT, 'tag rows are held'); END"));
  auto reset = reset_if_new_owner(db(), "server-1", "device-2");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), AppError::Kind::Database);
  EXPECT_EQ(reset.error().to_string(), "database error: Database error: tag rows are held");
  for (const SyncedTable& table : SYNCED_TABLES) {
    EXPECT_EQ(count(db(), std::string(table.name)), 1) << table.name;
  }
  for (const std::string& table : kBookkeepingTables) EXPECT_GT(count(db(), table), 0) << table;
  // Because the old owner is still recorded, the next call with device-2 sees a difference again
  // and repeats the reset.
  EXPECT_EQ(local_value(db(), kSyncOwnerValue), "server-1/device-1/2");
}

// The record holds the owner text when the hub syncs tags and an empty text when it does not. The
// answer is yes only if the record equals the current owner: a record of "server-1/device-1/2"
// stops counting once the owner is "server-1/device-2/2", without having to be erased.
TEST_F(SyncResetTest, HubTagsCountOnlyForTheCurrentOwner) {
  // No owner recorded yet: even a hub that syncs tags gives the empty text.
  ASSERT_TRUE(record_hub_tags(db(), true));
  EXPECT_EQ(local_value(db(), kHubTagsValue), "");
  EXPECT_FALSE(hub_has_tags(db()));

  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-1"));
  EXPECT_FALSE(hub_has_tags(db()));
  ASSERT_TRUE(record_hub_tags(db(), true));
  EXPECT_EQ(local_value(db(), kHubTagsValue), "server-1/device-1/2");
  EXPECT_TRUE(hub_has_tags(db()));
  ASSERT_TRUE(record_hub_tags(db(), false));
  EXPECT_EQ(local_value(db(), kHubTagsValue), "");
  EXPECT_FALSE(hub_has_tags(db()));

  // After an owner change the record still names the previous owner.
  ASSERT_TRUE(record_hub_tags(db(), true));
  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-2"));
  EXPECT_FALSE(hub_has_tags(db()));

  // A store that cannot be read counts as no tags.
  ASSERT_TRUE(db().execute("DROP TABLE vemo_local_kv"));
  EXPECT_FALSE(hub_has_tags(db()));
  // Reading hides the failure as "no tags", but writing reports it to the caller.
  EXPECT_FALSE(record_hub_tags(db(), true));
}

TEST_F(SyncResetTest, TheWatchWritesAtTheFirstMessageAndWhenTheAnswerChanges) {
  ASSERT_TRUE(reset_if_new_owner(db(), "server-1", "device-1"));
  // The worker pool: jobs wait here until the test runs them, so the watch is seen to
  // return before its write.
  std::vector<std::move_only_function<void()>> pool;
  const BlockingPost post = [&](std::move_only_function<void()> job) {
    pool.push_back(std::move(job));
  };
  const auto run_pool = [&] {
    // A job must not post another one while this loop runs, because adding to the vector would
    // invalidate the iteration.
    for (auto& job : pool) job();
    pool.clear();
  };
  using Tables = std::vector<std::string_view>;

  TableObserver watch = hub_tags_watch(store_.shared_db(), post);
  // The answer is yes because both tag and thread_tag are named; thread plays no part in it.
  watch(Tables{"thread", "tag", "thread_tag"});
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(local_value(db(), kHubTagsValue), std::nullopt);
  run_pool();
  EXPECT_TRUE(hub_has_tags(db()));

  watch(Tables{"thread_tag", "tag"});  // same answer: no write
  EXPECT_TRUE(pool.empty());
  watch(Tables{"thread_tag"});  // one tag table is not enough
  ASSERT_EQ(pool.size(), 1u);
  run_pool();
  EXPECT_FALSE(hub_has_tags(db()));
  // An empty list also means no, which is the answer already recorded, so nothing is posted.
  watch(Tables{});
  EXPECT_TRUE(pool.empty());

  // The next connection's watch records its first message again.
  TableObserver next = hub_tags_watch(store_.shared_db(), post);
  // The stored answer is already no, yet a job is posted: each watch compares with its own last
  // answer and not with the store.
  next(Tables{});
  ASSERT_EQ(pool.size(), 1u);
  // Planted between the post and the run, so the empty text read afterwards can only have been
  // written by the job.
  ASSERT_TRUE(store::set_local_value(db(), kHubTagsValue, "stale", 0));
  run_pool();
  EXPECT_EQ(local_value(db(), kHubTagsValue), "");

  // A failing write is only logged.
  ASSERT_TRUE(db().execute("DROP TABLE vemo_local_kv"));
  // The answer goes from no to yes, so a write is queued against the dropped table. The test
  // passes if running that job throws nothing.
  next(Tables{"tag", "thread_tag"});
  run_pool();
}

}  // namespace
}  // namespace vemo
