// Parked conflicts, accepting the hub's version, and the record writers behind it, on a
// real SQLite file with the capture triggers installed.
#include "vemo-sync-core/src/engine/conflict.hpp"

#include <gtest/gtest.h>

#include "vemo-sync-core/src/engine/accept_hub.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/record_write.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

using testing::TempStore;

// Null data leaves v.data unset, which is how the cases below state a deletion. The text "[]"
// gives a list that is present but empty, and the two must stay apart: one is stored as NULL, the
// other as "[]".
ConflictVersion side(const char* data, std::string device, std::optional<std::int64_t> version) {
  ConflictVersion v;
  if (data != nullptr) v.data = nlohmann::json::parse(data).get<std::vector<nlohmann::json>>();
  v.device_id = std::move(device);
  v.version = version;
  return v;
}

// The local side always carries version 2, so a hub version of 4 in a stored row can only have
// come from the winning side. Passing std::nullopt stands for a hub that sent no version.
ConflictInfo conflict(const char* record_id, const char* mine, const char* winning,
                      std::optional<std::int64_t> version = 4) {
  return {record_id, side(mine, "dev-local", 2), side(winning, "dev-hub", version)};
}

class ConflictTest : public ::testing::Test {
 protected:
  // The tables must exist before install_bookkeeping, because SQLite cannot create a trigger on a
  // missing table. Neither reference to doc has an ON DELETE action, so deleting a doc that a note
  // points at would leave a dangling key. The primary key of note is not called id and has to be
  // named in its config.
  void SetUp() override {
    store_.exec(
        "CREATE TABLE doc (id TEXT PRIMARY KEY, title TEXT, body BLOB, parent TEXT REFERENCES "
        "doc(id))");
    store_.exec("CREATE TABLE note (note_id TEXT PRIMARY KEY, note_doc TEXT REFERENCES doc(id))");
    auto r = install_bookkeeping(
        store_.db(), "dev-local",
        {TableConfig::make("doc"), TableConfig::make("note").with_primary_key("note_id")});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // Runs after each test, so every path, including a refused write, must leave no dangling foreign
  // keys and have capture switched on again. A writer that returned early with triggers_on still
  // '0' would make later local edits go unqueued, and is caught here.
  void TearDown() override {
    EXPECT_EQ(store_.scalar("PRAGMA integrity_check"), SqlValue("ok"));
    EXPECT_TRUE(store_.rows("PRAGMA foreign_key_check").empty());
    EXPECT_EQ(store_.scalar("SELECT value FROM vemosync_meta WHERE key = 'triggers_on'"),
              SqlValue("1"));
  }
  // Writes with capture off, as if the row came from the hub.
  void hub_row(const std::string& sql) {
    // The capture triggers depend on this value, so the statement between the two updates files no
    // pending row. The value has to be back at '1' before the test makes its local edits.
    store_.exec("UPDATE vemosync_meta SET value = '0' WHERE key = 'triggers_on'");
    store_.exec(sql);
    store_.exec("UPDATE vemosync_meta SET value = '1' WHERE key = 'triggers_on'");
  }
  // Looks up by record id alone, without the table, so ids must differ between doc and note within
  // a test. No pending row gives a Null value, which the cases use to say that nothing is queued.
  SqlValue pending_gen(const char* id) {
    return store_.scalar("SELECT gen FROM vemosync_pending WHERE record_id = ?", {SqlValue(id)});
  }

  TempStore store_;
};

// Each case stores one conflict and reads its row back. The phrase in r1's hub data acts as a
// marker: if record contents reached a log message or field, the search for it would fail the
// test.
TEST_F(ConflictTest, StoredRowsKeepBothSidesAndLogOnlyCounts) {
  struct Case {
    ConflictInfo info;
    Row expected;  // local_data .. resolved
    bool tombstone_warning;
  };
  // r1 has data on both sides. r2 is a local deletion against an empty hub list without a version,
  // which is stored as version 0. r3 has no hub data at all, and only that case may log the
  // tombstone warning; the empty list of r2 counts as data.
  const Case cases[] = {
      {conflict("r1", R"(["r1","mine"])", R"(["r1","secret subject"])"),
       {SqlValue(R"(["r1","mine"])"), SqlValue("dev-local"), SqlValue(),
        SqlValue(R"(["r1","secret subject"])"), SqlValue("dev-hub"), SqlValue(), SqlValue(4),
        SqlValue(0)},
       false},
      {conflict("r2", nullptr, "[]", std::nullopt),
       {SqlValue(), SqlValue("dev-local"), SqlValue(), SqlValue("[]"), SqlValue("dev-hub"),
        SqlValue(), SqlValue(0), SqlValue(0)},
       false},
      {conflict("r3", R"(["r3"])", nullptr),
       {SqlValue(R"(["r3"])"), SqlValue("dev-local"), SqlValue(), SqlValue(), SqlValue("dev-hub"),
        SqlValue(), SqlValue(4), SqlValue(0)},
       true},
  };
  for (const auto& c : cases) {
    // Opened anew for each case, so the warning count below covers this one store_conflict call
    // and no earlier one.
    logging::CaptureScope capture;
    auto id = store_conflict(store_.db(), "doc", c.info.record_id, c.info);
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    // 45 is the 9 characters of "conflict_" plus the 36 of a UUID in text form. Within the UUID
    // the version digit is at index 14, after 8 digits, a dash, 4 digits and a dash, hence 9 + 14
    // below.
    EXPECT_EQ(id->size(), 45u);
    EXPECT_TRUE(id->starts_with("conflict_"));
    EXPECT_EQ((*id)[9 + 14], '4');  // UUID version 4
    auto rows = store_.rows(
        "SELECT local_data, local_device_id, local_updated_at, winning_data, winning_device_id, "
        "winning_updated_at, winning_version, resolved FROM vemosync_conflicts WHERE id = ?",
        {SqlValue(*id)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.expected) << c.info.record_id;
    for (const auto& rec : capture.sink().records()) {
      EXPECT_EQ(rec.message.find("secret"), std::string::npos);
      for (const auto& f : rec.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos);
    }
    EXPECT_EQ(capture.sink()
                  .with_message("CONFLICT HAS NO WINNING_DATA for table 'doc', record '" +
                                c.info.record_id + "' - this may be a tombstone or hub bug")
                  .size(),
              c.tombstone_warning ? 1u : 0u);
  }
  // Two conflicts of one record are two rows; the table is listed once.
  ASSERT_TRUE(store_conflict(store_.db(), "doc", "r1", cases[0].info).has_value());
  // One r1 row comes from the loop and one from the repeated call, so store_conflict adds a row
  // each time and does not overwrite the earlier one.
  EXPECT_EQ(store_.scalar("SELECT count(*) FROM vemosync_conflicts WHERE record_id = 'r1'"),
            SqlValue(2));
  // This conflict is already resolved, so note must not show up as blocked. The four unresolved
  // doc rows collapse into a single set entry.
  store_.exec(
      "INSERT INTO vemosync_conflicts (id, table_name, record_id, resolved, created_at) VALUES "
      "('x', 'note', 'n', 1, 0)");
  auto blocked = stored_blocked_tables(store_.db());
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(*blocked, (std::set<std::string>{"doc"}));
}

// Both the error kind and the text decide. The text is matched without regard to case and may be
// followed by more, but the same words in a protocol error do not count as transient.
TEST_F(ConflictTest, TransientErrors) {
  EXPECT_TRUE(is_transient(SyncError::database("database is locked")));
  EXPECT_TRUE(is_transient(SyncError::database("DATABASE TABLE IS LOCKED (x)")));
  EXPECT_FALSE(is_transient(SyncError::database("disk I/O error")));
  EXPECT_FALSE(is_transient(SyncError::protocol("database is locked")));
}

// Column names in the order of the pushed values. The last four are bookkeeping columns that the
// hub's data does not carry, so a winning row is expected to hold 6 - 4 = 2 values, for id and
// title.
const std::vector<std::string> kPushed = {"id",         "title",        "device_id",
                                          "deleted_at", "sync_version", "_lww_ts"};

// Each case prepares one record, accepts the hub's side and then checks the outcome, the row and
// the pending entry together. The cases share one store, so each uses its own record id.
TEST_F(ConflictTest, AcceptHubVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;     // local writes, captured
    std::vector<std::string> hub_rows;  // written with capture off
    std::vector<std::string> pushed;
    ConflictInfo info;
    std::int64_t pushed_gen;
    std::optional<AcceptOutcome> outcome;  // none: failure
    std::string error;
    std::string row;     // "id|title|body-type" of the record afterwards; "" when gone
    SqlValue gen_after;  // the record's pending gen afterwards (Null: no pending row)
  };
  // Folds a record into one string for comparison. A NULL title shows as "-", while typeof gives
  // the text "null" for a missing body, so "d3|-|null" is a row with nothing but its key.
  auto row_of = [&](const char* id) {
    auto rows = store_.rows("SELECT id, title, typeof(body) FROM doc WHERE id = ?", {SqlValue(id)});
    if (rows.empty()) return std::string();
    auto t = [](const SqlValue& v) { return v.as_text() ? *v.as_text() : std::string("-"); };
    return t(rows[0][0]) + "|" + t(rows[0][1]) + "|" + t(rows[0][2]);
  };
  // Adds body to the data columns and keeps just one bookkeeping column, so three values are
  // expected from the hub.
  const std::vector<std::string> with_body = {"id", "title", "body", "device_id"};
  // A local insert is queued at gen 0 and each later edit raises it. With pushed_gen 0, d1 still
  // matches, so the hub's title is written and the entry removed. d7 was edited once more and is
  // at gen 1, so the local 'b' and its entry stay. In d1 the first value is "ignored" and yet row
  // d1 is updated: the row is found by the conflict's record id, not by the key value in the data.
  const Case cases[] = {
      {"UpdateWritesTitleOnly",
       {"INSERT INTO doc (id, title) VALUES ('d1', 'mine')"},
       {},
       kPushed,
       conflict("d1", nullptr, R"(["ignored","hub"])"),
       0,
       AcceptOutcome::Applied,
       "",
       "d1|hub|null",
       SqlValue()},
      {"MissingRowIsInserted",
       {},
       {},
       kPushed,
       conflict("d2", nullptr, R"(["d2","new"])"),
       0,
       AcceptOutcome::Applied,
       "",
       "d2|new|null",
       SqlValue()},
      {"OnlyKeyValueInsertsBareRow",
       {},
       {},
       {"id", "device_id"},
       conflict("d3", nullptr, R"(["d3"])"),
       0,
       AcceptOutcome::Applied,
       "",
       "d3|-|null",
       SqlValue()},
      {"Base64BecomesBlob",
       {},
       {},
       with_body,
       conflict("d4", nullptr, R"(["d4","t","data:application/octet-stream;base64,AAE="])"),
       0,
       AcceptOutcome::Applied,
       "",
       "d4|t|blob",
       SqlValue()},
      {"DeletionDeletes",
       {},
       {"INSERT INTO doc (id, title) VALUES ('d5', 'x')"},
       kPushed,
       conflict("d5", nullptr, nullptr),
       0,
       AcceptOutcome::Deleted,
       "",
       "",
       SqlValue()},
      {"SelfReferenceDoesNotBlockDeletion",
       {},
       {"INSERT INTO doc (id, title, parent) VALUES ('d6', 'x', 'd6')"},
       kPushed,
       conflict("d6", nullptr, nullptr),
       0,
       AcceptOutcome::Deleted,
       "",
       "",
       SqlValue()},
      {"NewerLocalChangeSupersedes",
       {"INSERT INTO doc (id, title) VALUES ('d7', 'a')",
        "UPDATE doc SET title = 'b' WHERE id = 'd7'"},
       {},
       kPushed,
       conflict("d7", nullptr, R"(["d7","hub"])"),
       0,
       AcceptOutcome::Superseded,
       "",
       "d7|b|null",
       SqlValue(1)},
      {"WrongValueCountFails",
       {"INSERT INTO doc (id, title) VALUES ('d8', 'a')"},
       {},
       kPushed,
       conflict("d8", nullptr, R"([1,2,3,4,5,6])"),
       0,
       std::nullopt,
       "Protocol error: Winning data for table 'doc' has 6 values for 2 pushed columns",
       "d8|a|null",
       SqlValue(0)},
      {"ReferencedDeletionFailsAndRollsBack",
       {"INSERT INTO note VALUES ('n1', 'd9')"},
       {"INSERT INTO doc (id, title) VALUES ('d9', 'x')"},
       kPushed,
       conflict("d9", nullptr, nullptr),
       0,
       std::nullopt,
       "record 'd9' of 'doc' is referenced by local rows",
       "d9|x|null",
       SqlValue()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hub rows go in before the local writes because the note in the last case refers to doc 'd9',
    // which has to be there first when foreign keys are enforced.
    for (const auto& sql : c.hub_rows) hub_row(sql);
    for (const auto& sql : c.setup) store_.exec(sql);
    // The referenced-deletion case files a pending row for the note, not for the doc.
    logging::CaptureScope capture;
    auto r = accept_hub_version(store_.db(), "doc", "id", c.pushed, c.info, c.pushed_gen);
    // Superseded is a success too: it returns a value and logs the same message as the other
    // outcomes, told apart by the outcome field alone.
    if (c.outcome) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.outcome);
      auto logs = capture.sink().with_message("Conflict resolved with the hub's version");
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(*logs[0].field("outcome"), outcome_name(*c.outcome));
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares by substring, so a case can give just the part of the message that matters, as
      // the d9 case does.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
    // Checked after failures as well, which shows that a refused accept changes nothing: d8 keeps
    // its title and gen 0, and d9 is still there after its deletion was rolled back.
    EXPECT_EQ(row_of(c.info.record_id.c_str()), c.row);
    EXPECT_EQ(pending_gen(c.info.record_id.c_str()), c.gen_after);
  }
  // Accepted rows were written with capture off: nothing new is queued for them.
  EXPECT_EQ(store_.scalar("SELECT count(*) FROM vemosync_pending WHERE record_id IN ('d2', "
                          "'d3', 'd4', 'd5', 'd6')"),
            SqlValue(0));
}

// update_or_insert first tries an update by the named key column and inserts only when no row
// matched. The insert is a plain one, so a clash with another unique column is an error and the
// existing row survives.
TEST_F(ConflictTest, UpdateOrInsertNeverReplaces) {
  hub_row("INSERT INTO doc (id, title) VALUES ('a', 'x')");
  // The update path changes the existing row in place.
  ASSERT_TRUE(update_or_insert(store_.db(), "doc", "id", "a", {"title"}, {SqlValue("y")}));
  EXPECT_EQ(store_.scalar("SELECT title FROM doc WHERE id = 'a'"), SqlValue("y"));
  // A key that the update cannot find but the insert collides with is refused: a second
  // table keyed by a column other than the one the caller names.
  auto r = update_or_insert(store_.db(), "doc", "title", "y", {"id"}, {SqlValue("a")});
  ASSERT_TRUE(r.has_value());  // title 'y' exists: updated in place, id unchanged
  // No title is 'zz', so the update finds nothing and the insert tries id 'a', which is taken. A
  // replacing insert would instead have deleted the row titled 'y' without any error.
  auto refused = update_or_insert(store_.db(), "doc", "title", "zz", {"id"}, {SqlValue("a")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("UNIQUE constraint failed"), std::string::npos)
      << refused.error().to_string();
}

// The foreign key in uses points at alias.code and not at the primary key k, so the row's code has
// to be read before the referencing table can be searched. Comparing k itself with uses.code would
// miss the reference.
TEST_F(ConflictTest, IsReferencedThroughNamedParentColumn) {
  store_.exec("CREATE TABLE alias (k TEXT PRIMARY KEY, code TEXT UNIQUE)");
  store_.exec("CREATE TABLE uses (u TEXT PRIMARY KEY, code TEXT REFERENCES alias(code))");
  store_.exec("INSERT INTO alias VALUES ('k1', 'C1'), ('k2', NULL)");
  store_.exec("INSERT INTO uses VALUES ('u1', 'C1')");
  // k1 has code 'C1', which u1 uses. The code of k2 is NULL, and NULL matches no reference. An id
  // without a row is simply not referenced and gives false, not an error.
  EXPECT_EQ(is_referenced(store_.db(), "alias", "k", "k1"), Result<bool>(true));
  EXPECT_EQ(is_referenced(store_.db(), "alias", "k", "k2"), Result<bool>(false));
  EXPECT_EQ(is_referenced(store_.db(), "alias", "k", "nope"), Result<bool>(false));
}

}  // namespace
}  // namespace vemo_sync_core
