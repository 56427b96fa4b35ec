/*
 * Runs install_bookkeeping against real SQLite stores and inspects what it leaves behind: the
 * bookkeeping tables, meta rows, per-table versions and capture triggers. The cases follow a
 * database through its life, from a first start through restarts with changed settings or columns
 * to an older layout that has to be migrated. Many tests prepare a state with plain SQL, call
 * start, and then query the tables directly instead of trusting the return value. The last test
 * covers starts that must fail and the errors they report.
 */
#include "vemo-sync-core/src/engine/bookkeeping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"
#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/src/sql/triggers.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

using testing::TempStore;

// The two names are chosen to collide: thread is a prefix of thread_tag, which matters for queue
// ids joined with underscores. Their schema versions, 1 by default and 2, let the tests see that
// each table gets its own.
std::vector<TableConfig> tables() {
  return {TableConfig::make("thread").with_primary_key("thread_id"),
          TableConfig::make("thread_tag").with_primary_key("thread_tag_id").with_schema_version(2)};
}

class BookkeepingTest : public ::testing::Test {
 protected:
  // The application tables must exist before start, because capture triggers are created on them;
  // a configured table without one makes the start fail.
  void SetUp() override {
    store_.exec("CREATE TABLE thread (thread_id TEXT PRIMARY KEY, subject TEXT)");
    store_.exec("CREATE TABLE thread_tag (thread_tag_id TEXT PRIMARY KEY, tag TEXT)");
  }
  // May be called repeatedly in a test to play a restart. A failed ASSERT here leaves this helper
  // only, and the calling test carries on.
  void start(std::string_view device = "dev-1") {
    auto r = install_bookkeeping(store_.db(), device, tables());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  SqlValue meta(const std::string& key) {
    return store_.scalar("SELECT value FROM vemosync_meta WHERE key = ?", {SqlValue(key)});
  }

  // The framework builds a new fixture for each test, so no state passes from one test to the
  // next.
  TempStore store_;
};

// SQLite keeps the creating statement with "IF NOT EXISTS" taken out.
std::string as_stored(std::string ddl) {
  const std::string clause = " IF NOT EXISTS";
  // The clause starts with a space, so "CREATE TABLE IF NOT EXISTS t" becomes "CREATE TABLE t"
  // with a single space left. It must be present: erase throws if find comes back with npos.
  ddl.erase(ddl.find(clause), clause.size());
  return ddl;
}

TEST_F(BookkeepingTest, FreshStartCreatesExactTablesMetaRowsAndCapture) {
  // Read before start, so write-ahead logging is already on when bookkeeping is installed.
  EXPECT_EQ(store_.scalar("PRAGMA journal_mode"), SqlValue("wal"));
  // The quote in the device id would break a statement that pasted it in unescaped; it must come
  // back from the meta table unchanged.
  start("dev-'1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"vemosync_meta", sql::schema::create_meta_table()},
      {"vemosync_pending", sql::schema::create_pending_table()},
      {"vemosync_conflicts", sql::schema::create_conflicts_table()},
      {"vemosync_local_state", sql::schema::create_local_state_table()},
      {"vemosync_snapshot_seen", sql::snapshot::create_snapshot_seen_table()},
  };
  for (const auto& [name, ddl] : expected) {
    EXPECT_EQ(store_.scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                            {SqlValue(name)}),
              SqlValue(as_stored(ddl)))
        << name;
  }
  EXPECT_EQ(meta("triggers_on"), SqlValue("1"));
  EXPECT_EQ(meta("device_id"), SqlValue("dev-'1"));
  // Both tables begin at synced version 0 and without a snapshot version, each with the schema
  // version from its own config.
  EXPECT_EQ(store_.rows("SELECT table_name, last_synced_version, schema_version, snapshot_version "
                        "FROM vemosync_local_state ORDER BY table_name"),
            (std::vector<Row>{{SqlValue("thread"), SqlValue(0), SqlValue(1), SqlValue()},
                              {SqlValue("thread_tag"), SqlValue(0), SqlValue(2), SqlValue()}}));
  for (const char* name : {"thread", "thread_tag"}) {
    auto tracked = sql::triggers::has_capture_trigger(store_.db(), name);
    ASSERT_TRUE(tracked.has_value());
    EXPECT_TRUE(*tracked) << name;
  }
  // Six triggers in all for two tables, so a stray or missing one changes the count.
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"),
            SqlValue(6));
}

// Taking a pushed batch off the queue finds its rows through the primary key rather than
// scanning the queue, and the queue carries no other index: a database made by an earlier
// version loses its record-id index at the next start.
TEST_F(BookkeepingTest, AcknowledgedChangesAreFoundByPrimaryKeyWithoutAnExtraIndex) {
  // Sets up the queue and the old index before the start, so there is something for it to drop.
  store_.exec(sql::schema::create_pending_table());
  store_.exec("CREATE INDEX vemosync_pending_record ON vemosync_pending (record_id)");
  start();
  // Indexes that SQLite makes itself for a primary key have NULL in the sql column, so this filter
  // leaves just those made by a CREATE INDEX.
  EXPECT_EQ(store_.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                        "tbl_name = 'vemosync_pending' AND sql IS NOT NULL"),
            std::vector<Row>{});

  auto del = sql::queries::delete_pending_by_ids_and_gen("thread", 3);
  ASSERT_TRUE(del.has_value());
  // The parameters are the table name, then an id and a gen for each row: 1 + 3 * 2 = 7 values for
  // the three changes asked for above.
  std::vector<SqlValue> params{SqlValue("thread")};
  for (int i = 0; i < 3; ++i) {
    params.emplace_back("pending_thread:t" + std::to_string(i));
    params.emplace_back(1);
  }
  const auto plan = store_.rows("EXPLAIN QUERY PLAN " + del->sql, params);
  std::string details;
  // The readable description is the last column of each plan row; the steps are joined so that one
  // search covers the whole plan.
  for (const Row& step : plan) details += step.back().as_text() ? *step.back().as_text() + "\n" : "";
  // This is the name SQLite gives the automatic index behind the queue's text primary key.
  EXPECT_NE(details.find("USING INDEX sqlite_autoindex_vemosync_pending_1"), std::string::npos)
      << details;
  EXPECT_EQ(details.find("SCAN vemosync_pending"), std::string::npos) << details;
}

TEST_F(BookkeepingTest, RestartKeepsVersionsAndReenablesCapture) {
  start();
  store_.exec(
      "UPDATE vemosync_local_state SET last_synced_version = 42, snapshot_version = 7 "
      "WHERE table_name = 'thread'");
  // Leaves capture switched off, as a start must be able to turn it on again whatever it finds.
  store_.exec("UPDATE vemosync_meta SET value = '0' WHERE key = 'triggers_on'");
  auto configs = tables();
  // Raises the schema version from 1 to 3, to show which columns follow the config and which keep
  // their progress.
  configs[0] = std::move(configs[0]).with_schema_version(3);
  ASSERT_TRUE(install_bookkeeping(store_.db(), "dev-2", configs).has_value());
  // Synced version 42 and snapshot version 7 survive, while the schema version becomes 3.
  // Resetting the first two would lose the record of what was already synced.
  EXPECT_EQ(store_.rows("SELECT last_synced_version, schema_version, snapshot_version "
                        "FROM vemosync_local_state WHERE table_name = 'thread'"),
            (std::vector<Row>{{SqlValue(42), SqlValue(3), SqlValue(7)}}));
  EXPECT_EQ(meta("triggers_on"), SqlValue("1"));
  EXPECT_EQ(meta("device_id"), SqlValue("dev-2"));
}

TEST_F(BookkeepingTest, RestartCapturesColumnsAddedSinceTheLastStart) {
  start();
  store_.exec("ALTER TABLE thread ADD COLUMN pinned INTEGER");
  // The second start must rebuild the triggers: those from the first were made before the pinned
  // column existed and would leave it out of the payload.
  start();
  store_.exec("INSERT INTO thread (thread_id, subject, pinned) VALUES ('t1', 's', 1)");
  EXPECT_EQ(store_.scalar("SELECT json_extract(payload, '$.pinned.v') FROM vemosync_pending"),
            SqlValue(1));
}

TEST_F(BookkeepingTest, OldLayoutIsMigratedOnceAndLoggedOnce) {
  // Tables as an earlier version made them, with rows queued under the old id form,
  // including two records whose old ids were indistinguishable in form.
  store_.exec(
      "CREATE TABLE vemosync_pending (id TEXT PRIMARY KEY, table_name TEXT NOT NULL, "
      "record_id TEXT NOT NULL, operation TEXT NOT NULL, device_id TEXT NOT NULL, "
      "updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL)");
  store_.exec(
      "CREATE TABLE vemosync_local_state (table_name TEXT PRIMARY KEY, "
      "last_synced_version INTEGER DEFAULT 0, schema_version INTEGER DEFAULT 1)");
  store_.exec("INSERT INTO vemosync_local_state VALUES ('thread', 42, 1)");
  // The old id joins table and record with an underscore, so pending_thread_tag_X could mean
  // record tag_X of thread or record X of thread_tag. The new form puts a colon after the table
  // name, giving pending_thread:tag_X.
  store_.exec(
      "INSERT INTO vemosync_pending VALUES "
      "('pending_thread_tag_X', 'thread', 'tag_X', 'update', 'old', 10, 10), "
      "('pending_other_a', 'other', 'a', 'insert', 'old', 11, 11)");

  const std::vector<std::pair<std::string, std::string>> lines = {
      {"vemo_sync_core::sql::schema",
       "Added 'gen' column to vemosync_pending (existing rows migrated to gen 0)"},
      {"vemo_sync_core::sql::schema",
       "Added 'payload' column to vemosync_pending (existing rows keep NULL)"},
      {"vemo_sync_core::sql::snapshot", "Added 'snapshot_version' column to vemosync_local_state"},
  };
  {
    // Confined to a block so that this capture ends before the later statements and the second
    // start.
    logging::CaptureScope capture;
    start();
    for (const auto& [target, message] : lines) {
      auto found = capture.sink().with_message(message);
      // Exactly one record: none would mean a silent migration, two a step that ran twice.
      ASSERT_EQ(found.size(), 1u) << message;
      EXPECT_EQ(found[0].target, target);
      EXPECT_EQ(found[0].level, logging::Level::Info);
    }
  }
  EXPECT_EQ(store_.rows("SELECT id, gen, payload FROM vemosync_pending ORDER BY created_at"),
            (std::vector<Row>{{SqlValue("pending_thread:tag_X"), SqlValue(0), SqlValue()},
                              // Not a configured table: its row is left as it was.
                              {SqlValue("pending_other_a"), SqlValue(0), SqlValue()}}));
  // The added column starts as NULL and the synced version of 42 is carried over.
  EXPECT_EQ(store_.scalar("SELECT snapshot_version IS NULL AND last_synced_version = 42 "
                          "FROM vemosync_local_state WHERE table_name = 'thread'"),
            SqlValue(1));

  // A later capture of the migrated record lands on the same row.
  store_.exec("INSERT INTO thread VALUES ('tag_X', 's')");
  // The id matches the migrated one, so gen rises from 0 to 1 and created_at stays 10. A mismatch
  // in the id form would have queued the same record twice.
  EXPECT_EQ(store_.rows("SELECT id, gen, created_at FROM vemosync_pending WHERE "
                        "table_name = 'thread'"),
            (std::vector<Row>{{SqlValue("pending_thread:tag_X"), SqlValue(1), SqlValue(10)}}));

  // With the columns already in place a further start has nothing to migrate, so it must log
  // nothing at all.
  logging::CaptureScope again;
  start();
  EXPECT_TRUE(again.sink().records().empty());
}

TEST_F(BookkeepingTest, FailuresStopTheSequence) {
  // A configured table that does not exist: its triggers cannot be created.
  auto r = install_bookkeeping(store_.db(), "d", {TableConfig::make("missing")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Database);
  // SQLite's own message is passed on without a prefix in text().
  EXPECT_EQ(r.error().text(), "no such table: main.missing");

  // "order" is well formed but a keyword, so the name check refuses it, with an error kind of its
  // own, and no version row is left for it.
  r = install_bookkeeping(store_.db(), "d", {TableConfig::make("order")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::invalid_table_name("order"));
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM vemosync_local_state WHERE table_name = 'order'"),
            SqlValue(0));

  // A pending table whose column differs only in case is not recognised; SQLite then
  // refuses the duplicate column and the start reports it.
  TempStore other;
  other.exec(
      "CREATE TABLE vemosync_pending (id TEXT PRIMARY KEY, table_name TEXT NOT NULL, "
      "record_id TEXT NOT NULL, operation TEXT NOT NULL, device_id TEXT NOT NULL, "
      "updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL, GEN INTEGER)");
  // Calls the table-creating step by itself, since this second store has no application tables to
  // put triggers on.
  r = create_bookkeeping(other.db(), "d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::database("duplicate column name: gen"));
}

}  // namespace
}  // namespace vemo_sync_core
