/*
 * Exercises the SQLite triggers that copy local writes into the queue table vemosync_pending. The
 * fixture creates a table, installs the triggers and can switch capture off and on; tests then
 * write with ordinary SQL and inspect the queue. A record's queue id is built from its table and
 * key, so a later captured write to the same record updates the queued row and raises its gen.
 * Other tests compare the generated trigger text directly, without running it, and check which
 * names are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/sql/changed_columns.hpp"
#include "vemo-sync-core/src/sql/payload.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/triggers.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core::sql {
namespace {

using nlohmann::json;
using testing::TempStore;

// A test that needs further tables must create them before calling `start`, which installs
// triggers on the configured tables. Writes made after `start` are captured until
// `capture(false)`. The columns of `item` cover text, integer, real and blob values.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.exec(
        "CREATE TABLE item (id TEXT PRIMARY KEY, name TEXT, n INTEGER, score REAL, data BLOB)");
  }
  // The device id ends up in vemosync_meta, where the triggers look it up on each write. Tests can
  // therefore change or delete it after installation.
  void start(std::vector<TableConfig> configs = {TableConfig::make("item")}) {
    auto r = install_bookkeeping(store_.db(), "dev-1", configs);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // The triggers stay installed either way; their WHEN clause reads a flag from vemosync_meta.
  void capture(bool on) {
    store_.exec(on ? queries::enable_triggers() : queries::disable_triggers());
  }
  // Ordered by id so that results with several rows compare predictably. Timestamps are left out
  // because they depend on the clock.
  std::vector<Row> pending() {
    return store_.rows(
        "SELECT id, table_name, record_id, operation, gen FROM vemosync_pending ORDER BY id");
  }

  TempStore store_;
};

// `gen` is 0 for a newly filed row and goes up by one with each captured write that meets it in
// the queue.
struct Expected {
  std::string operation;
  std::int64_t gen;
  bool kept;  // filed by `first` and refreshed by `then`, rather than filed by `then`
  const char* payload;
};

// The steps run in the order seed, first, then. No `expected` value means the queue must be empty
// afterwards.
struct EffectCase {
  const char* name;
  std::vector<std::string> seed;   // written with capture off
  std::vector<std::string> first;  // captured; the queued row is then aged
  std::vector<std::string> then;   // captured
  std::optional<Expected> expected;
};

// One value per storage class. The blob x'0A1B' shows up in the payload as the hexadecimal text
// "0A1B".
constexpr const char* kSeed = "INSERT INTO item VALUES ('a', 'x', 1, 1.5, x'0A1B')";
// Each column travels as an object whose `t` gives the storage class: t text, i integer, r real, b
// blob. A NULL is {"t":"null"} with no `v`.
constexpr const char* kFull =
    R"({"id":{"t":"t","v":"a"},"name":{"t":"t","v":"x"},"n":{"t":"i","v":1},
        "score":{"t":"r","v":1.5},"data":{"t":"b","v":"0A1B"}})";

// One table of local write sequences and the single queued row each must leave.
TEST_F(CaptureTest, WriteSequencesLeaveTheExpectedQueuedRow) {
  // In "later updates merge", the first write queues id and n=2 at gen 0, and the second adds name
  // at gen 1. NULL has to be an object here: a bare JSON null would make json_patch remove the
  // column from the payload. In "storage classes are kept", 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so a detour through floating point would change it.
  const std::vector<EffectCase> cases = {
      {"insert files the full payload", {}, {}, {kSeed}, Expected{"insert", 0, false, kFull}},
      {"update of a queued insert stays insert and merges",
       {},
       {kSeed},
       {"UPDATE item SET name = 'y' WHERE id = 'a'"},
       Expected{"insert", 1, true,
                R"({"id":{"t":"t","v":"a"},"name":{"t":"t","v":"y"},"n":{"t":"i","v":1},
                    "score":{"t":"r","v":1.5},"data":{"t":"b","v":"0A1B"}})"}},
      {"update to the current values files nothing",
       {kSeed},
       {},
       {"UPDATE item SET name = name, n = n, score = score, data = data"},
       std::nullopt},
      {"update files the key and the changed columns",
       {kSeed},
       {},
       {"UPDATE item SET n = 2 WHERE id = 'a'"},
       Expected{"update", 0, false, R"({"id":{"t":"t","v":"a"},"n":{"t":"i","v":2}})"}},
      {"later updates merge, a column set to NULL stays",
       {kSeed},
       {"UPDATE item SET n = 2"},
       {"UPDATE item SET name = NULL"},
       Expected{"update", 1, true,
                R"({"id":{"t":"t","v":"a"},"n":{"t":"i","v":2},"name":{"t":"null"}})"}},
      {"a column changed again takes the new value",
       {kSeed},
       {"UPDATE item SET n = 2"},
       {"UPDATE item SET n = 3"},
       Expected{"update", 1, true, R"({"id":{"t":"t","v":"a"},"n":{"t":"i","v":3}})"}},
      {"delete of a queued insert files the old row",
       {},
       {kSeed},
       {"DELETE FROM item"},
       Expected{"delete", 1, true, kFull}},
      {"delete after an update replaces the merged payload",
       {kSeed},
       {"UPDATE item SET n = 2"},
       {"DELETE FROM item"},
       Expected{"delete", 1, true,
                R"({"id":{"t":"t","v":"a"},"name":{"t":"t","v":"x"},"n":{"t":"i","v":2},
                    "score":{"t":"r","v":1.5},"data":{"t":"b","v":"0A1B"}})"}},
      {"insert over a queued row replaces the payload",
       {},
       {kSeed},
       {"INSERT OR REPLACE INTO item VALUES ('a', 'z', NULL, NULL, NULL)"},
       Expected{"insert", 1, true,
                R"({"id":{"t":"t","v":"a"},"name":{"t":"t","v":"z"},"n":{"t":"null"},
                    "score":{"t":"null"},"data":{"t":"null"}})"}},
      {"storage classes are kept",
       {},
       {},
       {"INSERT INTO item VALUES ('a', '12', 9007199254740993, 2.0, x'')"},
       Expected{"insert", 0, false,
                R"({"id":{"t":"t","v":"a"},"name":{"t":"t","v":"12"},
                    "n":{"t":"i","v":9007199254740993},"score":{"t":"r","v":2.0},
                    "data":{"t":"b","v":""}})"}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture may still be on from the previous case, so this delete can itself queue rows. The
    // queue must be cleared after it, not before.
    store_.exec("DELETE FROM item");
    store_.exec("DELETE FROM vemosync_pending");
    store_.exec("UPDATE vemosync_meta SET value = 'dev-1' WHERE key = 'device_id'");
    // Seed rows must exist without a queue entry, so that the first captured update or delete
    // files a new row instead of meeting a queued insert.
    capture(false);
    for (const auto& s : c.seed) store_.exec(s);
    capture(true);
    for (const auto& s : c.first) store_.exec(s);
    // unixepoch() counts whole seconds, so a fast test could not tell a kept timestamp from a
    // refreshed one. Setting both to 1 and switching the device to dev-2 makes the difference
    // visible.
    store_.exec("UPDATE vemosync_pending SET created_at = 1, updated_at = 1");
    store_.exec("UPDATE vemosync_meta SET value = 'dev-2' WHERE key = 'device_id'");
    for (const auto& s : c.then) store_.exec(s);

    auto rows = store_.rows(
        "SELECT id, table_name, record_id, operation, gen, device_id, created_at, updated_at, "
        "payload FROM vemosync_pending");
    if (!c.expected) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    const Row& r = rows[0];
    EXPECT_EQ(r[0], SqlValue("pending_item:a"));
    EXPECT_EQ(r[1], SqlValue("item"));
    EXPECT_EQ(r[2], SqlValue("a"));
    EXPECT_EQ(r[3], SqlValue(c.expected->operation));
    EXPECT_EQ(r[4], SqlValue(c.expected->gen));
    // The conflict branch of the triggers does not assign device_id or created_at, so a refreshed
    // row still says dev-1 and 1. A row filed by `then` picks up dev-2.
    EXPECT_EQ(r[5], SqlValue(c.expected->kept ? "dev-1" : "dev-2"));
    ASSERT_NE(r[6].as_integer(), nullptr);
    ASSERT_NE(r[7].as_integer(), nullptr);
    EXPECT_GT(*r[7].as_integer(), 1) << "updated_at is refreshed";
    if (c.expected->kept) {
      EXPECT_EQ(*r[6].as_integer(), 1) << "created_at is kept";
    } else {
      // Both columns come from unixepoch() in one statement, and SQLite keeps the current time
      // fixed within a statement step.
      EXPECT_EQ(*r[6].as_integer(), *r[7].as_integer());
    }
    ASSERT_NE(r[8].as_text(), nullptr);
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(json::parse(*r[8].as_text()), json::parse(c.expected->payload));
  }
}

// A queued change the push sets aside (not in the stored form) must not make the next
// local write fail, nor keep the record partial: the write replaces it with the whole row.
// A well-formed queued update still takes only the changed columns.
TEST_F(CaptureTest, AWriteOverADamagedQueuedChangeQueuesTheWholeRow) {
  // `payload` is pasted into the SQL unquoted, which lets a case supply NULL or a CAST as well as
  // a string literal.
  struct Case {
    const char* name;
    const char* operation;
    const char* payload;  // SQL expression
  };
  // Some of these are valid JSON and still do not qualify for merging: an empty object, the key
  // with no other column, or a value that does not fit its declared kind. The last two vary the
  // operation instead: merging is reserved for a queued update.
  const std::vector<Case> cases = {
      {"not JSON", "update", "'not json'"},
      {"truncated", "update", R"('{"id":{"t":"t","v":"a"},"n":{"t":"i","v":')"},
      {"an array", "update", "'[1,2,3]'"},
      {"an empty object", "update", "'{}'"},
      {"the key alone", "update", R"('{"id":{"t":"t","v":"a"}}')"},
      {"plain values", "update", R"('{"id":"a","name":"x"}')"},
      {"an unknown kind", "update", R"('{"id":{"t":"t","v":"a"},"name":{"t":"q","v":"x"}}')"},
      {"a value not of its kind", "update", R"('{"id":{"t":"t","v":"a"},"n":{"t":"i","v":"x"}}')"},
      {"bad hexadecimal", "update", R"('{"id":{"t":"t","v":"a"},"data":{"t":"b","v":"0G"}}')"},
      // {"\xFF": {"t":"t","v":"x"}}
      {"a key that is not UTF-8", "update",
       "CAST(X'7B22FF223A7B2274223A2274222C2276223A2278227D7D' AS TEXT)"},
      {"no payload", "update", "NULL"},
      {"an unknown operation", "upsert", R"('{"id":{"t":"t","v":"a"},"n":{"t":"i","v":5}}')"},
      {"a queued insert", "insert", R"('{"id":{"t":"t","v":"a"}}')"},
  };
  // The seed row after the update, hence n is 2 while the other columns keep their seed values.
  const json whole = json::parse(
      R"({"id":{"t":"t","v":"a"},"name":{"t":"t","v":"x"},"n":{"t":"i","v":2},
          "score":{"t":"r","v":1.5},"data":{"t":"b","v":"0A1B"}})");
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.exec("DELETE FROM item");
    store_.exec("DELETE FROM vemosync_pending");
    capture(false);
    // Written with capture off, since a captured insert would already hold the id pending_item:a
    // that the handmade row needs.
    store_.exec(kSeed);
    capture(true);
    // Values are positional: after the operation come the device, updated_at, created_at, a gen of
    // 4 and the payload.
    store_.exec(
        std::string("INSERT INTO vemosync_pending VALUES ('pending_item:a', 'item', 'a', '") +
        c.operation + "', 'dev-1', 1, 1, 4, " + c.payload + ")");
    store_.exec("UPDATE item SET n = 2 WHERE id = 'a'");
    auto rows = store_.rows("SELECT operation, gen, payload FROM vemosync_pending");
    ASSERT_EQ(rows.size(), 1u);
    // A queued insert remains an insert, while the unknown "upsert" turns into "update".
    EXPECT_EQ(rows[0][0], SqlValue(std::string(c.operation) == "insert" ? "insert" : "update"));
    // Replacing the payload still counts on from the queued gen, 4 + 1 = 5. Restarting at 0 would
    // let a delete bounded by an older gen remove the new change.
    EXPECT_EQ(rows[0][1], SqlValue(5));
    ASSERT_NE(rows[0][2].as_text(), nullptr);
    EXPECT_EQ(json::parse(*rows[0][2].as_text()), whole);
  }

  // A well-formed queued update keeps its columns and takes the new one.
  store_.exec("DELETE FROM vemosync_pending");
  // The queued name is 'y' while the table holds 'x'. Finding 'y' in the result proves that the
  // payload was merged, not rebuilt from the row.
  store_.exec(
      R"(INSERT INTO vemosync_pending VALUES ('pending_item:a', 'item', 'a', 'update', 'dev-1',
         1, 1, 0, '{"id":{"t":"t","v":"a"},"name":{"t":"t","v":"y"}}'))");
  store_.exec("UPDATE item SET n = 3 WHERE id = 'a'");
  EXPECT_EQ(json::parse(*store_.scalar("SELECT payload FROM vemosync_pending").as_text()),
            json::parse(R"({"id":{"t":"t","v":"a"},"name":{"t":"t","v":"y"},
                            "n":{"t":"i","v":3}})"));
}

// Runs an insert, an update and a delete, so each of the three triggers has to honour the flag.
TEST_F(CaptureTest, CaptureOffFilesNothing) {
  start();
  capture(false);
  store_.exec(kSeed);
  store_.exec("UPDATE item SET n = 5");
  store_.exec("INSERT INTO item (id) VALUES ('b')");
  store_.exec("DELETE FROM item WHERE id = 'a'");
  EXPECT_TRUE(pending().empty());
}

// Joined by underscores alone, table thread with id tag_X and table thread_tag with id X would
// both give pending_thread_tag_X. The colon after the table name keeps them apart.
TEST_F(CaptureTest, RecordsOfSimilarlyNamedTablesNeverShareARow) {
  store_.exec("CREATE TABLE thread (id TEXT PRIMARY KEY, v TEXT)");
  store_.exec("CREATE TABLE thread_tag (id TEXT PRIMARY KEY, v TEXT)");
  start({TableConfig::make("thread"), TableConfig::make("thread_tag")});
  store_.exec("INSERT INTO thread VALUES ('tag_X', '1')");
  store_.exec("INSERT INTO thread_tag VALUES ('X', '2')");
  store_.exec("UPDATE thread_tag SET v = '3'");
  // The update raises gen on the thread_tag row alone; the thread row stays at 0.
  EXPECT_EQ(pending(), (std::vector<Row>{
                           {SqlValue("pending_thread:tag_X"), SqlValue("thread"), SqlValue("tag_X"),
                            SqlValue("insert"), SqlValue(0)},
                           {SqlValue("pending_thread_tag:X"), SqlValue("thread_tag"), SqlValue("X"),
                            SqlValue("insert"), SqlValue(1)},
                       }));
  // The C++ helper must produce the same id as the concatenation inside the triggers, or lookups
  // by id would miss the queued row.
  EXPECT_EQ(triggers::pending_id("thread", "tag_X"), "pending_thread:tag_X");
}

// JSON has no number for infinity, so the trigger aborts the write instead of queueing a value
// that cannot be represented.
TEST_F(CaptureTest, InfiniteRealIsRefusedAndNothingIsQueued) {
  start();
  store_.exec(kSeed);
  // Removes the entry queued by the seed insert, so the later check for an empty queue concerns
  // the refused writes alone.
  store_.exec("DELETE FROM vemosync_pending");
  // The message is a fixed prefix followed by the name of the offending column.
  const std::string refusal = std::string(payload::kInfiniteRealRefusal) + "score";
  const double inf = std::numeric_limits<double>::infinity();
  struct Write {
    const char* sql;
    Params params;
  };
  // Covers positive infinity on insert, negative infinity on update, and the literal 9e999, which
  // overflows to infinity inside SQLite without a bound parameter.
  for (const auto& w : std::vector<Write>{
           {"INSERT INTO item (id, score) VALUES ('b', ?)", {SqlValue(inf)}},
           {"UPDATE item SET score = ? WHERE id = 'a'", {SqlValue(-inf)}},
           {"UPDATE item SET score = 9e999 WHERE id = 'a'", {}},
       }) {
    SCOPED_TRACE(w.sql);
    auto r = store_.db().run(w.sql, w.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SyncError::database(refusal));
  }
  EXPECT_TRUE(pending().empty());
  // The abort undoes the whole statement: there is no row b, and a keeps its score of 1.5.
  EXPECT_EQ(store_.rows("SELECT id, score FROM item"),
            (std::vector<Row>{{SqlValue("a"), SqlValue(1.5)}}));
  // NaN is stored as NULL by SQLite and travels as such.
  store_.exec("UPDATE item SET score = ?", {SqlValue(std::nan(""))});
  // Going from 1.5 to NULL counts as a change because the trigger compares with IS NOT, which
  // handles NULL; with <> the comparison would yield NULL and the update would be missed.
  EXPECT_EQ(store_.scalar("SELECT json_extract(payload, '$.score.t') FROM vemosync_pending"),
            SqlValue("null"));
}

TEST_F(CaptureTest, KeyedByKeywordColumn) {
  store_.exec("CREATE TABLE entry (\"order\" TEXT PRIMARY KEY, v TEXT)");
  // The key is configured by its bare name; quoting is added when the SQL is generated.
  start({TableConfig::make("entry").with_primary_key("order")});
  store_.exec("INSERT INTO entry VALUES ('k', 'v')");
  store_.exec("UPDATE entry SET v = 'w'");
  // The payload is compared as exact text here, so this also fixes the column order and shows that
  // the JSON key is the unquoted name. The update merged into the queued insert: still an insert,
  // gen 1, v now 'w'.
  EXPECT_EQ(store_.rows("SELECT id, record_id, operation, gen, payload FROM vemosync_pending"),
            (std::vector<Row>{{SqlValue("pending_entry:k"), SqlValue("k"), SqlValue("insert"),
                               SqlValue(1),
                               SqlValue(R"({"order":{"t":"t","v":"k"},"v":{"t":"t","v":"w"}})")}}));
}

TEST_F(CaptureTest, UpdateTriggerShapes) {
  // Only a primary key: the plain update trigger, which files even a no-op update.
  store_.exec("CREATE TABLE solo (id TEXT PRIMARY KEY)");
  // A configured list naming only the key: updates never fire.
  start({TableConfig::make("solo"), TableConfig::make("item").with_columns({"id"})});
  store_.exec("INSERT INTO solo VALUES ('s')");
  // Drops the queued insert, so the row expected for `solo` can come from the no-op update alone.
  store_.exec("DELETE FROM vemosync_pending");
  store_.exec("UPDATE solo SET id = id");
  store_.exec("INSERT INTO item (id, n) VALUES ('a', 1)");
  store_.exec("UPDATE item SET n = 2");
  // The item row is still at gen 0 although n was changed afterwards, which shows that the update
  // was not captured.
  EXPECT_EQ(pending(), (std::vector<Row>{{SqlValue("pending_item:a"), SqlValue("item"),
                                          SqlValue("a"), SqlValue("insert"), SqlValue(0)},
                                         {SqlValue("pending_solo:s"), SqlValue("solo"),
                                          SqlValue("s"), SqlValue("update"), SqlValue(0)}}));
  // With no column besides the key to compare, the change condition becomes the constant 0, so the
  // stored trigger never fires.
  EXPECT_EQ(store_.scalar("SELECT instr(sql, ' AND (0)') > 0 FROM sqlite_master WHERE name = "
                          "'vemosync_item_update'"),
            SqlValue(1));
}

TEST_F(CaptureTest, MissingDeviceIdFailsTheWrite) {
  start();
  // The trigger's lookup of the device then yields NULL, which the NOT NULL constraint on the
  // queue rejects.
  store_.exec("DELETE FROM vemosync_meta WHERE key = 'device_id'");
  auto r = store_.db().run(kSeed, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            SyncError::database("NOT NULL constraint failed: vemosync_pending.device_id"));
  // The failure inside the trigger also undoes the insert that fired it, so no row is stored
  // without a queue entry.
  EXPECT_EQ(store_.scalar("SELECT COUNT(*) FROM item"), SqlValue(0));
}

TEST_F(CaptureTest, TrackedTableGuard) {
  // Before installation the answer is a plain false, not an error.
  auto before = triggers::has_capture_trigger(store_.db(), "item");
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(*before);
  start();
  EXPECT_EQ(triggers::has_capture_trigger(store_.db(), "item"), Result<bool>(true));
  // "Order" is refused as a keyword whatever its case, and the error keeps the spelling given.
  EXPECT_EQ(triggers::has_capture_trigger(store_.db(), "Order"),
            Result<bool>(fail(SyncError::invalid_table_name("Order"))));
}

// The exact statement texts for a small table; a drift in spacing or wording would
// change the triggers stored in every user's database.
TEST(TriggerTextTest, ExactTemplates) {
  // The comparison with 9e999 catches both infinities because abs() is applied first. RAISE sits
  // in its own branch, so finite values never reach it. A blob takes the final ELSE and is written
  // in hexadecimal, as JSON has no binary type.
  const std::string env_id =
      "(CASE typeof(NEW.tag_id) WHEN 'null' THEN json_object('t','null') WHEN 'integer' THEN "
      "json_object('t','i','v',NEW.tag_id) WHEN 'real' THEN CASE WHEN abs(NEW.tag_id) >= 9e999 "
      "THEN RAISE(ABORT, 'Infinite REAL values cannot be synced; column: tag_id') ELSE "
      "json_object('t','r','v',NEW.tag_id) END WHEN 'text' THEN "
      "json_object('t','t','v',NEW.tag_id) "
      "ELSE json_object('t','b','v',hex(NEW.tag_id)) END)";
  EXPECT_EQ(payload::typed_envelope_sql("NEW", "tag_id"), Result<std::string>(env_id));
  // With no columns the result is still a valid expression, which SQLite evaluates to an empty
  // object.
  EXPECT_EQ(payload::snapshot_json_sql("OLD", {}), Result<std::string>("json_object()"));

  // Builds the per-column text for the longer expectations below; its exact form has just been
  // checked against `env_id`.
  auto env = [](const char* prefix, const char* column) {
    return *payload::typed_envelope_sql(prefix, column);
  };
  // The captured columns are passed in directly, so no database is needed to look them up. The
  // nullopt means no configured column list narrows the update trigger.
  auto t = triggers::create_satellite_triggers_with_columns("tag", std::nullopt, "tag_id",
                                                            {"tag_id", "tag_name"});
  ASSERT_TRUE(t.has_value());
  // On conflict the payload is replaced outright, since an insert carries the complete row.
  // created_at and device_id are missing from the SET list and so keep their queued values.
  EXPECT_EQ(t->insert_trigger,
            "CREATE TRIGGER vemosync_tag_insert AFTER INSERT ON tag\n"
            "WHEN (SELECT value FROM vemosync_meta WHERE key = 'triggers_on') = '1'\n"
            "BEGIN\n"
            "  INSERT INTO vemosync_pending (id, table_name, record_id, operation, device_id, "
            "updated_at, created_at, gen, payload)\n"
            "  VALUES ('pending_tag:' || NEW.tag_id, 'tag', NEW.tag_id, 'insert',\n"
            "          (SELECT value FROM vemosync_meta WHERE key = 'device_id'),\n"
            "          unixepoch(), unixepoch(), 0, json_object('tag_id', " +
                env("NEW", "tag_id") + ", 'tag_name', " + env("NEW", "tag_name") +
                "))\n"
                "  ON CONFLICT(id) DO UPDATE SET operation='insert', updated_at=unixepoch(), "
                "gen=gen+1, payload=excluded.payload;\n"
                "END");
  // The queued payload takes the changed columns only while it is a well-formed update
  // (the cases are in the capture tests); otherwise it becomes the whole row.
  const std::string head = t->update_trigger.substr(0, t->update_trigger.find("CASE WHEN CASE"));
  // The fallback branch has to close the trigger, and the check after it requires the merge branch
  // to come directly before it. The validity condition in between is not compared as text.
  const std::string whole = "\n      ELSE json_object('tag_id', " + env("NEW", "tag_id") +
                            ", 'tag_name', " + env("NEW", "tag_name") + ") END;\nEND";
  EXPECT_TRUE(t->update_trigger.ends_with(whole)) << t->update_trigger;
  EXPECT_NE(t->update_trigger.find(" THEN json_patch(payload, excluded.payload)" + whole),
            std::string::npos);
  // A column that did not change gives NULL from its CASE, and json_patch on an empty object drops
  // members that are null. Changing n from 1 to 2 in `item` thus leaves just id and n. The key is
  // always included but is not part of the WHEN comparison.
  EXPECT_EQ(head,
            "CREATE TRIGGER vemosync_tag_update AFTER UPDATE ON tag\n"
            "WHEN (SELECT value FROM vemosync_meta WHERE key = 'triggers_on') = '1' AND "
            "(OLD.tag_name IS NOT NEW.tag_name)\n"
            "BEGIN\n"
            "  INSERT INTO vemosync_pending (id, table_name, record_id, operation, device_id, "
            "updated_at, created_at, gen, payload)\n"
            "  VALUES ('pending_tag:' || NEW.tag_id, 'tag', NEW.tag_id, 'update',\n"
            "          (SELECT value FROM vemosync_meta WHERE key = 'device_id'),\n"
            "          unixepoch(), unixepoch(), 0, json_patch('{}', json_object('tag_id', " +
                env("NEW", "tag_id") +
                ", 'tag_name', CASE WHEN OLD.tag_name IS NOT NEW.tag_name THEN " +
                env("NEW", "tag_name") +
                " END)))\n"
                "  ON CONFLICT(id) DO UPDATE SET\n"
                "    operation = CASE WHEN operation = 'insert' THEN 'insert' ELSE 'update' END,\n"
                "    updated_at = unixepoch(), gen = gen + 1,\n"
                "    payload = ");
  // Reads from OLD throughout, because a delete trigger has no NEW row. The payload is therefore
  // the row as it stood just before deletion.
  EXPECT_EQ(t->delete_trigger,
            "CREATE TRIGGER vemosync_tag_delete AFTER DELETE ON tag\n"
            "WHEN (SELECT value FROM vemosync_meta WHERE key = 'triggers_on') = '1'\n"
            "BEGIN\n"
            "  INSERT INTO vemosync_pending (id, table_name, record_id, operation, device_id, "
            "updated_at, created_at, gen, payload)\n"
            "  VALUES ('pending_tag:' || OLD.tag_id, 'tag', OLD.tag_id, 'delete',\n"
            "          (SELECT value FROM vemosync_meta WHERE key = 'device_id'),\n"
            "          unixepoch(), unixepoch(), 0, json_object('tag_id', " +
                env("OLD", "tag_id") + ", 'tag_name', " + env("OLD", "tag_name") +
                "))\n"
                "  ON CONFLICT(id) DO UPDATE SET operation='delete', updated_at=unixepoch(), "
                "gen=gen+1, payload=excluded.payload;\n"
                "END");

  // One captured column: the plain update trigger, narrowed by the configured list.
  auto plain = triggers::create_satellite_triggers(
      "tag", std::vector<std::string>{"tag_name", "order"}, "tag_id");
  ASSERT_TRUE(plain.has_value());
  // UPDATE OF fires when a listed column appears in the SET clause, whether or not its value
  // changes. The keyword column is quoted here too.
  EXPECT_EQ(plain->update_trigger.substr(0, plain->update_trigger.find('\n')),
            "CREATE TRIGGER vemosync_tag_update AFTER UPDATE OF tag_name, \"order\" ON tag");
  // This form has no merge step: the new payload replaces the queued one.
  EXPECT_NE(
      plain->update_trigger.find("ON CONFLICT(id) DO UPDATE SET operation='update', "
                                 "updated_at=unixepoch(), gen=gen+1, payload=excluded.payload;"),
      std::string::npos);

  // IF EXISTS lets the statements run on a table whose triggers were never installed. The names
  // must match those used in the CREATE statements above.
  EXPECT_EQ(triggers::drop_satellite_triggers("tag"),
            (Result<std::array<std::string, 3>>(
                std::array<std::string, 3>{"DROP TRIGGER IF EXISTS vemosync_tag_insert",
                                           "DROP TRIGGER IF EXISTS vemosync_tag_update",
                                           "DROP TRIGGER IF EXISTS vemosync_tag_delete"})));
}

TEST(TriggerTextTest, RefusesBadNames) {
  using Cols = std::optional<std::vector<std::string>>;
  // `got` holds a finished result: the builders run while the case list is being made, so a wrong
  // outcome shows up only in the loop below.
  struct Case {
    const char* name;
    Result<triggers::SatelliteTriggers> got;
    SyncError expected;
  };
  // Three separate column inputs are checked: the key, the configured list and the captured list.
  // In the configured list "ok" passes, so the error must name "x-y".
  const std::vector<Case> cases = {
      {"keyword table", triggers::create_satellite_triggers("select", std::nullopt, "id"),
       SyncError::invalid_table_name("select")},
      {"empty table", triggers::create_satellite_triggers("", std::nullopt, "id"),
       SyncError::invalid_table_name("")},
      {"table with quote", triggers::create_satellite_triggers("a'b", std::nullopt, "id"),
       SyncError::invalid_table_name("a'b")},
      {"bad key", triggers::create_satellite_triggers("t", std::nullopt, "a b"),
       SyncError::invalid_column_name("a b")},
      {"bad configured column", triggers::create_satellite_triggers("t", Cols{{"ok", "x-y"}}, "id"),
       SyncError::invalid_column_name("x-y")},
      {"bad captured column",
       triggers::create_satellite_triggers_with_columns("t", std::nullopt, "id", {"id", "1a"}),
       SyncError::invalid_column_name("1a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error(), c.expected);
  }
  EXPECT_EQ(triggers::drop_satellite_triggers("drop").error(),
            SyncError::invalid_table_name("drop"));
  // A letter outside ASCII is refused in a column name, even though SQLite itself would accept it.
  EXPECT_EQ(changed_columns::update_trigger("t", std::nullopt, "id", {"id", "é"}).error(),
            SyncError::invalid_column_name("é"));
  // The envelope builder checks the column as well, since the name is placed both in the SQL and
  // inside a quoted error message, where a stray quote would end the string early.
  EXPECT_EQ(payload::typed_envelope_sql("NEW", "a'b").error(),
            SyncError::invalid_column_name("a'b"));
}

}  // namespace
}  // namespace vemo_sync_core::sql
