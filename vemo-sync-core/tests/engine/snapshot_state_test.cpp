/*
 * Checks the stored state that decides whether a table is pulled as a snapshot, and the requeuing
 * of a whole table for the hub. begin_snapshot and reoffer_table both set the table's position in
 * vemosync_local_state back to 0. The keys met during a snapshot are collected in
 * vemosync_snapshot_seen, and a query built from that table finds the local rows that were not
 * met. The latest time taken from the hub is kept per table in vemosync_meta and serves
 * reoffer_table for rows without a usable time of their own.
 */
#include "vemo-sync-core/src/engine/snapshot_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

using testing::TempStore;

// The table is created here in its old layout, without snapshot_version. Reading must answer "no
// snapshot" instead of failing on the unknown column, and must not migrate anything: the seen
// table is still absent afterwards.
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
  // Version 0 and no value mean different things: 0 is a snapshot that has been started and has
  // got nowhere yet, std::nullopt is no snapshot at all.
  EXPECT_EQ(snapshot_state::snapshot_version(store.db(), "thread"),
            Result<std::optional<std::int64_t>>(0));

  // Starts again on the migrated layout with a snapshot already at 7. Both numbers go back to 0,
  // and only this table's seen keys are cleared, so the entry for 'other' remains.
  store.exec("UPDATE vemosync_local_state SET last_synced_version = 42, snapshot_version = 7");
  ASSERT_TRUE(snapshot_state::begin_snapshot(store.db(), "thread").has_value());
  EXPECT_EQ(store.rows("SELECT last_synced_version, snapshot_version FROM vemosync_local_state"),
            (std::vector<Row>{{SqlValue(0), SqlValue(0)}}));
  EXPECT_EQ(store.rows("SELECT table_name FROM vemosync_snapshot_seen"),
            (std::vector<Row>{{SqlValue("other")}}));

  // SQLite keeps text that is not a number as text even in an INTEGER column, so such a value can
  // really be read back. It counts as no snapshot, just like a table without a row.
  store.exec("UPDATE vemosync_local_state SET snapshot_version = 'x'");
  EXPECT_EQ(snapshot_state::snapshot_version(store.db(), "thread"),
            Result<std::optional<std::int64_t>>(std::nullopt));
  EXPECT_EQ(snapshot_state::snapshot_version(store.db(), "missing"),
            Result<std::optional<std::int64_t>>(std::nullopt));
}

// Every row is queued whole at the time it last had: its own "updated_at" in whole seconds,
// else the latest time taken from the hub; a queued change keeps the newer of its time and
// that one; a queued deletion stays; the table is set back to be pulled as a snapshot.
TEST(SnapshotStateTest, ReofferQueuesEveryRowWholeAtTheTimeItLastHad) {
  TempStore store;
  // updated_at has no declared type, so SQLite stores each value as given: the date stays text and
  // the others stay integers.
  store.exec("CREATE TABLE doc (id TEXT PRIMARY KEY, title TEXT, n INTEGER, updated_at)");
  ASSERT_TRUE(install_bookkeeping(store.db(), "dev-1", {TableConfig::make("doc")}));
  // These four rows are loaded with capture off and so start without pending entries. After that
  // only 'partial' and 'gone' are queued, by the captured edits that follow.
  store.exec(sql::queries::disable_triggers());
  store.exec(
      "INSERT INTO doc VALUES ('synced', 's', 1, '2026-01-01'), ('stamped', 't', 2, 700), "
      "('ms', 'm', 3, 1700000000000), ('partial', 'p', 4, 300)");
  store.exec(sql::queries::enable_triggers());
  store.exec("UPDATE doc SET title = 'edited' WHERE id = 'partial'");
  store.exec("INSERT INTO doc VALUES ('gone', 'g', 5, 1)");
  store.exec("DELETE FROM doc WHERE id = 'gone'");
  // Gives both queued entries a known time and gen, so it shows which of them the requeuing
  // touches: 'partial' goes from gen 3 to 4, 'gone' stays at 3.
  store.exec("UPDATE vemosync_pending SET updated_at = 2000, gen = 3");
  store.exec("UPDATE vemosync_local_state SET last_synced_version = 40");
  auto seen = sql::snapshot::note_lww_seen("doc", 500);
  ASSERT_TRUE(seen);
  store.exec(seen->sql, seen->params);

  // The last argument is added to the time each row had. 'stamped' gets 700 + 10 = 710. The text
  // date and the millisecond value are not whole seconds, so both fall back to the hub's 500 and
  // get 510. 'partial' keeps its queued 2000, which is newer.
  auto queued = snapshot_state::reoffer_table(store.db(), "doc", "id", 10);
  ASSERT_TRUE(queued.has_value()) << queued.error().to_string();
  // Counts the four rows present in doc. The deletion of 'gone' stays queued but is not part of
  // the number.
  EXPECT_EQ(*queued, 4u);
  EXPECT_EQ(
      store.rows("SELECT record_id, operation, updated_at, gen FROM vemosync_pending "
                 "ORDER BY record_id"),
      (std::vector<Row>{{SqlValue("gone"), SqlValue("delete"), SqlValue(2000), SqlValue(3)},
                        {SqlValue("ms"), SqlValue("update"), SqlValue(510), SqlValue(0)},
                        {SqlValue("partial"), SqlValue("update"), SqlValue(2000), SqlValue(4)},
                        {SqlValue("stamped"), SqlValue("update"), SqlValue(710), SqlValue(0)},
                        {SqlValue("synced"), SqlValue("update"), SqlValue(510), SqlValue(0)}}));
  // The edit touched only title, yet the payload must now carry all four columns. Each value is
  // stored with a type tag, "t" for text and "i" for integer.
  const auto payload =
      store.scalar("SELECT payload FROM vemosync_pending WHERE record_id = 'partial'");
  ASSERT_NE(payload.as_text(), nullptr);
  EXPECT_EQ(nlohmann::json::parse(*payload.as_text()),
            nlohmann::json::parse(R"({"id":{"t":"t","v":"partial"},"title":{"t":"t","v":"edited"},
                                      "n":{"t":"i","v":4},"updated_at":{"t":"i","v":300}})"));
  EXPECT_EQ(store.scalar("SELECT last_synced_version FROM vemosync_local_state"), SqlValue(0));

  // A later time from the hub raises the kept one; an earlier one leaves it.
  for (std::int64_t lww : {800, 600}) {
    // The kept time is 500 at this point. 800 raises it, and 600 then changes nothing, so late or
    // repeated notes cannot move it backwards.
    auto note = sql::snapshot::note_lww_seen("doc", lww);
    ASSERT_TRUE(note);
    store.exec(note->sql, note->params);
  }
  EXPECT_EQ(store.scalar("SELECT value FROM vemosync_meta WHERE key = 'lww_seen:doc'"),
            SqlValue("800"));
}

// Table and column names are placed directly in the SQL text, so the builders check them and
// return an error in place of a statement. A keyword is refused as a table name but accepted as a
// key column, where it is quoted.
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
  // The seen text '2' removes the integer key 2. The statement has no ORDER BY; the expected order
  // is that of the integer primary key, -3 before 1.
  EXPECT_EQ(store.rows(unseen->sql, unseen->params),
            (std::vector<Row>{{SqlValue(-3)}, {SqlValue(1)}}));
}

}  // namespace
}  // namespace vemo_sync_core
