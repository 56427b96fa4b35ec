#include "vemo-sync-core/src/engine/snapshot_state.hpp"

#include <gtest/gtest.h>

#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

using testing::TempStore;

TEST(SnapshotStateTest, StoreWithoutTheColumnHasNoSnapshot) {
  TempStore store;
  store.exec(
      "CREATE TABLE vemosync_local_state (table_name TEXT PRIMARY KEY, last_synced_version "
      "INTEGER DEFAULT 0, schema_version INTEGER DEFAULT 1)");
  store.exec("INSERT INTO vemosync_local_state (table_name) VALUES ('thread')");
  EXPECT_EQ(snapshot_state::snapshot_version(store.db(), "thread"),
            Result<std::optional<std::int64_t>>(std::nullopt));
  EXPECT_TRUE(
      store.rows("SELECT name FROM sqlite_master WHERE name = 'vemosync_snapshot_seen'").empty());

  // Starting one migrates the old layout, then resets the table's position.
  store.exec("UPDATE vemosync_local_state SET last_synced_version = 42");
  ASSERT_TRUE(snapshot_state::begin_snapshot(store.db(), "thread").has_value());
  store.exec("INSERT INTO vemosync_snapshot_seen VALUES ('thread', 'a'), ('other', 'b')");
  EXPECT_EQ(snapshot_state::snapshot_version(store.db(), "thread"),
            Result<std::optional<std::int64_t>>(0));

  store.exec("UPDATE vemosync_local_state SET last_synced_version = 42, snapshot_version = 7");
  ASSERT_TRUE(snapshot_state::begin_snapshot(store.db(), "thread").has_value());
  EXPECT_EQ(store.rows("SELECT last_synced_version, snapshot_version FROM vemosync_local_state"),
            (std::vector<Row>{{SqlValue(0), SqlValue(0)}}));
  EXPECT_EQ(store.rows("SELECT table_name FROM vemosync_snapshot_seen"),
            (std::vector<Row>{{SqlValue("other")}}));

  store.exec("UPDATE vemosync_local_state SET snapshot_version = 'x'");
  EXPECT_EQ(snapshot_state::snapshot_version(store.db(), "thread"),
            Result<std::optional<std::int64_t>>(std::nullopt));
  EXPECT_EQ(snapshot_state::snapshot_version(store.db(), "missing"),
            Result<std::optional<std::int64_t>>(std::nullopt));
}

TEST(SnapshotStateTest, BuildersRefuseBadNamesAndQuoteKeywordKeys) {
  EXPECT_EQ(sql::snapshot::start_snapshot("select").error(),
            SyncError::invalid_table_name("select"));
  EXPECT_EQ(sql::snapshot::set_snapshot_version("a-b", 1).error(),
            SyncError::invalid_table_name("a-b"));
  EXPECT_EQ(sql::snapshot::select_unseen_keys("thread", "bad name").error(),
            SyncError::invalid_column_name("bad name"));
  auto unseen = sql::snapshot::select_unseen_keys("thread", "order");
  ASSERT_TRUE(unseen.has_value());
  EXPECT_EQ(unseen->sql,
            "SELECT \"order\" FROM thread WHERE CAST(\"order\" AS TEXT) NOT IN (SELECT "
            "record_id FROM vemosync_snapshot_seen WHERE table_name = ?)");
  EXPECT_EQ(unseen->params, Params{SqlValue("thread")});

  // The unseen query compares keys as text, so integer keys match their seen text.
  TempStore store;
  store.exec(sql::snapshot::create_snapshot_seen_table());
  store.exec("CREATE TABLE thread (\"order\" INTEGER PRIMARY KEY)");
  store.exec("INSERT INTO thread VALUES (1), (2), (-3)");
  store.exec("INSERT INTO vemosync_snapshot_seen VALUES ('thread', '2')");
  EXPECT_EQ(store.rows(unseen->sql, unseen->params),
            (std::vector<Row>{{SqlValue(-3)}, {SqlValue(1)}}));
}

}  // namespace
}  // namespace vemo_sync_core
