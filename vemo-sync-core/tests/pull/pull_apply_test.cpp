// Pulled pages applied to a small mail schema on a real SQLite file: thread, message
// (ON DELETE CASCADE to thread) and thread_tag (a plain reference to thread, so deleting
// a referenced thread is refused). Local edits go through the real capture triggers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/pull/apply.hpp"
#include "vemo-sync-core/src/pull/dependents.hpp"
#include "vemo-sync-core/src/engine/snapshot_state.hpp"
#include "vemo-sync-core/src/sql/fk.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core {
namespace {

using testing::TempStore;

// Each case builds a store with a known mix of hub rows and local edits, feeds pages to the apply
// function and then compares tables, sync versions and the skip warning with expected text. The
// parameterized test runs the case table, and the separate tests below it cover the deferral
// warning, the reset of dependents and the reference check. They all share a fixture that creates
// the schema and checks the store again at the end. Rows written while capture is on become
// pending and so protected, which is why the tests switch capture off to plant plain hub rows.
// This list gives the tables searched for dependents, and its order shows in the deferral warning.
const std::vector<std::string> kTables = {"thread", "message", "thread_tag"};

// The dependencies mirror the foreign keys created in SetUp. Each call returns a fresh vector, so
// a caller that keeps a pointer to an element must keep the vector too.
std::vector<TableConfig> table_configs() {
  return {TableConfig::make("thread").with_primary_key("thread_id"),
          TableConfig::make("message").with_primary_key("message_id").with_depends_on({"thread"}),
          TableConfig::make("thread_tag")
              .with_primary_key("thread_tag_id")
              .with_depends_on({"thread"})};
}

// Record values are matched to these names by position: index 0 is the key and index 3 the
// deletion marker. The last three names are not columns of the thread table, and the table's
// thread_blob is never sent by these pages.
const char* const kThreadKeys =
    R"(["thread_id","thread_subject","thread_done","deleted_at","_lww_ts","sync_version"])";

// A page in a form short enough for the case table. The defaults describe an incremental page that
// is complete, so only snapshot pages need the last fields.
struct PageText {
  std::string table;
  std::string keys;  // JSON array
  std::string recs;  // JSON array of arrays
  std::int64_t version = 0;
  bool complete = true;
  bool snapshot = false;
  std::optional<std::int64_t> snapshot_version = {};
};

// Malformed JSON in a case makes parse throw, which fails that test instead of applying a
// half-built page.
ChangesPayload to_payload(const PageText& page) {
  ChangesPayload p;
  p.table = page.table;
  p.keys = nlohmann::json::parse(page.keys).get<std::vector<std::string>>();
  // Rows are copied as they stand, without comparing their length to the keys, so a case could
  // also send a short record.
  for (const auto& rec : nlohmann::json::parse(page.recs)) {
    p.recs.push_back(rec.get<std::vector<nlohmann::json>>());
  }
  p.version = page.version;
  p.complete = page.complete;
  p.snapshot = page.snapshot;
  p.snapshot_version = page.snapshot_version;
  return p;
}

// Relies on the defaults of PageText: not a snapshot, complete, and no snapshot version.
PageText thread_page(std::string recs, std::int64_t version) {
  return {"thread", kThreadKeys, std::move(recs), version};
}

// The snapshot version is fixed at 40, so a case walks up to it: pages at 20 and 30 are partial
// and the complete one comes at 40. After a partial page at 20 the state reads "thread|20|40".
PageText snapshot_page(std::string table, std::string keys, std::string recs, std::int64_t version,
                       bool complete) {
  return {std::move(table), std::move(keys), std::move(recs), version, complete, true, 40};
}

// A query run after the last page, with its whole result as one string. The query needs an ORDER
// BY when it can return several rows, since the comparison depends on their order.
struct Check {
  std::string sql;
  std::string rows;  // rows joined by ";", values by "|", NULL as "-"
};

// Designated initializers must follow the declaration order of these fields, which is also the
// order in which the test uses them. Each field has a default, so a case names only what it needs.
struct ApplyCase {
  std::string name = {};
  std::vector<std::string> hub_rows = {};     // written with capture off: no pending rows
  std::vector<std::string> local_edits = {};  // written with capture on: filed as pending
  bool begin_thread_snapshot = false;
  std::vector<std::string> after_start = {};  // run after the snapshot start
  std::vector<PageText> pages = {};           // applied in order; all but the last must succeed
  // Without a value the last page must succeed like the ones before it.
  std::optional<SyncError::Kind> last_error = {};
  // If a case gives a kind but leaves this out, the search for an empty text matches at position 0
  // and only the kind is checked.
  std::string last_error_text = {};  // a part of the display text of the last page's error
  std::vector<Check> checks = {};
  std::string skipped = {};  // the "skipped" field of the page warning; empty: no warning
};

// One row per table in name order. For example "message|0|-;thread|7|-;thread_tag|0|-" says that
// thread is synced to version 7 and that no table has a snapshot open.
const std::string kVersions =
    "SELECT table_name, last_synced_version, snapshot_version FROM vemosync_local_state "
    "ORDER BY table_name";
const std::string kThreads =
    "SELECT thread_id, thread_subject, thread_done FROM thread ORDER BY thread_id";

// The cases pin these rules. A pending insert shields the whole row, while a pending update
// shields only the changed columns against an update but the whole row against a deletion. A page
// that would change parent rows is deferred if a dependent table has pending rows, even when they
// refer to another parent: t1 is unseen, yet a pending tag on t2 defers the page. A delete refused
// by a plain reference fails an incremental page, but in a snapshot the row is kept and reported
// as skipped. A failed or deferred page leaves rows and versions as they were.
std::vector<ApplyCase> cases() {
  // In the three-page snapshot, page 20 refreshes t3 and page 30 inserts t4. The empty final page
  // then removes t1, which no page delivered, and spares t2, which is unseen too but pending.
  // Version 40 is stored, the snapshot version cleared and the seen list emptied. In the
  // incremental delete, thread moves from 12 to 13, and message falls from 12 to 0 because the
  // cascade took m1 with t1. The tag table has no row for t1 and stays at 12.
  return {
      {.name = "IncrementalUpdateInPlaceAndInsertOfMissingRow",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'old', 0, NULL)"},
       .pages = {thread_page(R"([["t1","new",1,null,9,3],["t2","fresh",0,null,9,3]])", 7)},
       .checks = {{kThreads, "t1|new|1;t2|fresh|0"},
                  {kVersions, "message|0|-;thread|7|-;thread_tag|0|-"}}},
      {.name = "PartialUpdateSparesPendingColumns",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'old', 0, NULL)"},
       .local_edits = {"UPDATE thread SET thread_subject = 'mine' WHERE thread_id = 't1'"},
       .pages = {thread_page(R"([["t1","theirs",1,null,9,3]])", 4)},
       .checks = {{kThreads, "t1|mine|1"},
                  {"SELECT record_id, operation FROM vemosync_pending", "t1|update"}}},
      {.name = "ProtectedRecordSkippedWithReason",
       .local_edits = {"INSERT INTO thread VALUES ('t1', 'local', 0, NULL)"},
       .pages = {thread_page(R"([["t1","hub",1,null,9,3],["t2","hub2",0,null,9,3]])", 5)},
       .checks = {{kThreads, "t1|local|0;t2|hub2|0"}},
       .skipped = "t1 (protected locally)"},
      {.name = "DeletionOfRecordWithPendingUpdateIsSkipped",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'old', 0, NULL)"},
       .local_edits = {"UPDATE thread SET thread_done = 1 WHERE thread_id = 't1'"},
       .pages = {thread_page(R"([["t1","x",0,"2026-01-01T00:00:00Z",9,3]])", 5)},
       .checks = {{kThreads, "t1|old|1"}},
       .skipped = "t1 (protected locally)"},
      {.name = "ParentPageDeferredWhileDependentHasPendingRow",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'old', 0, NULL)"},
       .local_edits = {"INSERT INTO message VALUES ('m1', 't1', 'draft')"},
       .pages = {thread_page(R"([["t1","new",1,null,9,3],["t2","other",0,null,9,3]])", 8)},
       .last_error = SyncError::Kind::PullDeferred,
       .last_error_text = "Pull deferred for table 'thread' at version 8",
       .checks = {{kThreads, "t1|old|0"},
                  {kVersions, "message|0|-;thread|0|-;thread_tag|0|-"},
                  {"SELECT record_id FROM vemosync_pending", "m1"}}},
      {.name = "FailingRowMidPageRollsTheWholePageBack",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'old', 0, NULL)"},
       .pages = {{"message", R"(["message_id","message_thread_id","message_body"])",
                  R"([["m1","t1","ok"],["m2","missing","dangling"],["m3","t1","late"]])", 6}},
       .last_error = SyncError::Kind::Database,
       .last_error_text = "FOREIGN KEY constraint failed (table=message, pk=m2)",
       .checks = {{"SELECT count(*) FROM message", "0"},
                  {kVersions, "message|0|-;thread|0|-;thread_tag|0|-"},
                  {"SELECT count(*) FROM vemosync_pending", "0"}}},
      {.name = "RecordWithoutUsableKeyFailsThePage",
       .pages = {thread_page(R"([["t1","a",0,null,1,1],[true,"b",0,null,1,1]])", 2)},
       .last_error = SyncError::Kind::Database,
       .last_error_text = "record has no usable primary key (table=thread)",
       .checks = {{"SELECT count(*) FROM thread", "0"}}},
      {.name = "PageWithoutKeyColumnFailsBeforeWriting",
       .pages = {{"thread", R"(["thread_subject"])", R"([["a"]])", 2}},
       .last_error = SyncError::Kind::Database,
       .last_error_text = "PK column 'thread_id' missing from payload",
       .checks = {{"SELECT count(*) FROM thread", "0"}}},
      {.name = "IncrementalDeleteResetsReferringDependent",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 's', 0, NULL)",
                    "INSERT INTO thread VALUES ('t2', 's', 0, NULL)",
                    "INSERT INTO message VALUES ('m1', 't1', 'b')",
                    "UPDATE vemosync_local_state SET last_synced_version = 12"},
       .pages = {thread_page(R"([["t1",null,null,"2026-01-01T00:00:00Z",9,3]])", 13)},
       .checks = {{kThreads, "t2|s|0"},
                  {"SELECT count(*) FROM message", "0"},
                  {kVersions, "message|0|-;thread|13|-;thread_tag|12|-"}}},
      {.name = "IncrementalDeleteOfRestrictReferencedRowFails",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 's', 0, NULL)",
                    "INSERT INTO thread_tag VALUES ('g1', 't1', 0)"},
       .pages = {thread_page(R"([["t1",null,null,"2026-01-01T00:00:00Z",9,3]])", 13)},
       .last_error = SyncError::Kind::Database,
       .last_error_text = "FOREIGN KEY constraint failed",
       .checks = {{kThreads, "t1|s|0"}, {kVersions, "message|0|-;thread|0|-;thread_tag|0|-"}}},
      {.name = "IncrementalPageEndsPinnedSnapshot",
       .hub_rows = {"UPDATE vemosync_local_state SET snapshot_version = 33 WHERE table_name = "
                    "'thread'"},
       .pages = {thread_page("[]", 3)},
       .checks = {{kVersions, "message|0|-;thread|3|-;thread_tag|0|-"}}},
      {.name = "ThreePageSnapshotDeletesUnseenAndKeepsPending",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'gone', 0, NULL)",
                    "INSERT INTO thread VALUES ('t3', 'stale', 0, NULL)"},
       .local_edits = {"INSERT INTO thread VALUES ('t2', 'mine', 0, NULL)"},
       .begin_thread_snapshot = true,
       .pages = {snapshot_page("thread", kThreadKeys, R"([["t3","fresh",1,null,1,1]])", 20, false),
                 snapshot_page("thread", kThreadKeys, R"([["t4","four",0,null,1,1]])", 30, false),
                 snapshot_page("thread", kThreadKeys, "[]", 40, true)},
       .checks = {{kThreads, "t2|mine|0;t3|fresh|1;t4|four|0"},
                  {kVersions, "message|0|-;thread|40|-;thread_tag|0|-"},
                  {"SELECT count(*) FROM vemosync_snapshot_seen", "0"}},
       .skipped = "t2 (protected locally)"},
      {.name = "SnapshotPageWithPendingRecordMarksItSeen",
       .local_edits = {"INSERT INTO thread VALUES ('t1', 'mine', 0, NULL)"},
       .begin_thread_snapshot = true,
       .pages = {snapshot_page("thread", kThreadKeys, R"([["t1","hub",1,null,1,1]])", 20, false)},
       .checks = {{kThreads, "t1|mine|0"},
                  {"SELECT record_id FROM vemosync_snapshot_seen", "t1"},
                  {kVersions, "message|0|-;thread|20|40;thread_tag|0|-"}},
       .skipped = "t1 (protected locally)"},
      {.name = "SnapshotKeepsRestrictReferencedRow",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'tagged', 0, NULL)",
                    "INSERT INTO thread_tag VALUES ('g1', 't1', 0)"},
       .begin_thread_snapshot = true,
       .pages = {snapshot_page("thread", kThreadKeys, "[]", 40, true)},
       .checks = {{kThreads, "t1|tagged|0"}, {kVersions, "message|0|-;thread|40|-;thread_tag|0|-"}},
       .skipped = "t1 (restrict-blocked delete)"},
      {.name = "SnapshotCascadeDeleteResetsDependentVersion",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'gone', 0, NULL)",
                    "INSERT INTO message VALUES ('m1', 't1', 'body')",
                    "UPDATE vemosync_local_state SET last_synced_version = 9"},
       .begin_thread_snapshot = true,
       .pages = {snapshot_page("thread", kThreadKeys, "[]", 40, true)},
       .checks = {{"SELECT count(*) FROM thread", "0"},
                  {"SELECT count(*) FROM message", "0"},
                  {kVersions, "message|0|-;thread|40|-;thread_tag|9|-"}}},
      {.name = "FinalEmptySnapshotPageWithUnseenRowsDefersOnPendingDependent",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'gone', 0, NULL)",
                    "INSERT INTO thread VALUES ('t2', 'kept', 0, NULL)"},
       .local_edits = {"INSERT INTO thread_tag VALUES ('g1', 't2', 0)"},
       .begin_thread_snapshot = true,
       .pages = {snapshot_page("thread", kThreadKeys, "[]", 40, true)},
       .last_error = SyncError::Kind::PullDeferred,
       .checks = {{kThreads, "t1|gone|0;t2|kept|0"},
                  {kVersions, "message|0|-;thread|0|0;thread_tag|0|-"}}},
      {.name = "FinalEmptySnapshotPageWithoutUnseenRowsSkipsParentCheck",
       .hub_rows = {"INSERT INTO thread VALUES ('t1', 'kept', 0, NULL)"},
       .local_edits = {"INSERT INTO message VALUES ('m1', 't1', 'draft')"},
       .begin_thread_snapshot = true,
       // An earlier page delivered t1, so nothing is unseen and no parent row changes.
       .after_start = {"INSERT INTO vemosync_snapshot_seen VALUES ('thread', 't1')"},
       .pages = {snapshot_page("thread", kThreadKeys, "[]", 40, true)},
       .checks = {{kThreads, "t1|kept|0"}, {kVersions, "message|0|-;thread|40|-;thread_tag|0|-"}}},
  };
}

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

// Flattens a result for comparison: rows ('t1', 'new', 1) and ('t2', NULL, 0) become
// "t1|new|1;t2|-|0". No rows at all give an empty string.
std::string render(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += "|";
      const SqlValue& v = row[i];
      // A value has one type, so just one of these branches adds text. NULL is written as "-" to
      // tell it from an empty text, which adds nothing.
      if (v.is_null()) out += "-";
      if (const auto* n = v.as_integer()) out += std::to_string(*n);
      if (const auto* t = v.as_text()) out += *t;
      if (v.as_real() != nullptr || v.as_blob() != nullptr) out += v.debug_string();
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so no rows, versions or pending edits
// carry over from one case to the next. The tests written with TEST_F use it without a parameter
// and must not call GetParam.
class PullApplyTest : public ::testing::TestWithParam<ApplyCase> {
 protected:
  // The tables come before the bookkeeping because SQLite can create a trigger only on a table
  // that exists.
  void SetUp() override {
    // The fourth column is the NULL in the cases' INSERT statements. Those statements name no
    // columns, so a change in the number or order of columns here breaks them.
    store_.exec(
        "CREATE TABLE thread (thread_id TEXT PRIMARY KEY, thread_subject TEXT, thread_done "
        "INTEGER, thread_blob BLOB)");
    // With the cascade SQLite removes messages on its own when their thread goes. The apply must
    // then reset the version of message, so that the hub can send those rows again.
    store_.exec(
        "CREATE TABLE message (message_id TEXT PRIMARY KEY, message_thread_id TEXT REFERENCES "
        "thread(thread_id) ON DELETE CASCADE, message_body TEXT)");
    // Without an ON DELETE clause SQLite refuses to delete a thread that a tag still refers to,
    // which the restrict cases rely on.
    store_.exec(
        "CREATE TABLE thread_tag (thread_tag_id TEXT PRIMARY KEY, thread_tag_thread_id TEXT "
        "REFERENCES thread(thread_id), thread_tag_removed INTEGER)");
    // A fatal failure here makes GoogleTest skip the test body, so no case runs without its
    // bookkeeping.
    auto r = install_bookkeeping(store_.db(), "dev-1", table_configs());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Runs after every test, including those whose page failed or was deferred. An error path that
  // left a dangling reference or capture switched off is therefore caught even if the case does
  // not look for it.
  void TearDown() override {
    EXPECT_EQ(render(store_.rows("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(render(store_.rows("PRAGMA foreign_key_check")), "");
    // If capture stayed off after an apply, later local edits would not be filed as pending and
    // the next page could overwrite them.
    EXPECT_EQ(store_.scalar("SELECT value FROM vemosync_meta WHERE key = 'triggers_on'"),
              SqlValue("1"));
  }

  TempStore store_;
};

// The setup order matters: hub rows, local edits, snapshot start, extra statements, then the
// pages. Both the rows and their pending state must be in place before the first page is applied.
TEST_P(PullApplyTest, AppliesPages) {
  const ApplyCase& c = GetParam();
  // With capture on, these rows would be filed as pending, and the pages would then skip or defer
  // them instead of changing them.
  store_.exec("UPDATE vemosync_meta SET value = '0' WHERE key = 'triggers_on'");
  for (const auto& sql : c.hub_rows) store_.exec(sql);
  // Must come before the local edits, which are protected only because the triggers file them.
  store_.exec("UPDATE vemosync_meta SET value = '1' WHERE key = 'triggers_on'");
  for (const auto& sql : c.local_edits) store_.exec(sql);
  if (c.begin_thread_snapshot) {
    ASSERT_TRUE(snapshot_state::begin_snapshot(store_.db(), "thread").has_value());
  }
  // Lets a case add to the seen list of a snapshot that is already open, as if an earlier page had
  // delivered the record.
  for (const auto& sql : c.after_start) store_.exec(sql);

  // Opened after the setup and kept across all pages, so the warnings checked below are those of
  // the whole case.
  logging::CaptureScope capture;
  for (std::size_t i = 0; i < c.pages.size(); ++i) {
    const ChangesPayload page = to_payload(c.pages[i]);
    const TableConfig* config = nullptr;
    // The pointer found below points into this vector, so it must live until the apply call
    // returns. A page must name one of these tables, or the pointer stays null.
    const auto configs = table_configs();
    for (const auto& t : configs) {
      if (t.name == page.table) config = &t;
    }
    auto r = pull::apply_pull_changes_with_tables(store_.db(), page, config->primary_key, kTables);
    // Only the last page may fail, and only if the case names an error. An earlier failure ends
    // the test, since the pages after it would start from the wrong state.
    if (i + 1 < c.pages.size() || !c.last_error) {
      ASSERT_TRUE(r.has_value()) << "page " << i << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.last_error) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find(c.last_error_text), std::string::npos)
          << r.error().to_string();
    }
  }
  // Also runs after an expected error, which is how rollback is shown: m1 is valid and comes
  // before the failing m2, yet the count of messages must be 0.
  for (const Check& check : c.checks) {
    EXPECT_EQ(render(store_.rows(check.sql)), check.rows) << check.sql;
  }
  const auto warnings =
      capture.sink().with_message("Pull batch applied with skipped protected record(s)");
  if (c.skipped.empty()) {
    EXPECT_TRUE(warnings.empty());
  } else {
    // Fatal, because the next line indexes the first warning. One entry is expected for the whole
    // case, so in the three-page snapshot only the final page may warn.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("skipped"), c.skipped);
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, PullApplyTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The deferral names every dependent table that holds protected rows, in candidate order.
TEST_F(PullApplyTest, DeferralWarningListsEveryProtectedDependent) {
  // The thread itself is planted as a plain hub row, so that the only protected rows are those in
  // the two dependent tables.
  store_.exec("UPDATE vemosync_meta SET value = '0' WHERE key = 'triggers_on'");
  store_.exec("INSERT INTO thread VALUES ('t1', 's', 0, NULL)");
  store_.exec("UPDATE vemosync_meta SET value = '1' WHERE key = 'triggers_on'");
  // Capture is on again, so this message and the tag after it are both pending. Either would defer
  // the page; the warning must not stop at the first one found.
  store_.exec("INSERT INTO message VALUES ('m1', 't1', 'draft')");
  store_.exec("INSERT INTO thread_tag VALUES ('g1', 't1', 0)");
  logging::CaptureScope capture;
  auto r = pull::apply_pull_changes_with_tables(
      store_.db(), to_payload(thread_page(R"([["t1","x",0,null,1,1]])", 3)), "thread_id", kTables);
  ASSERT_FALSE(r.has_value());
  // Compares the whole error, including the table and the version of the refused page.
  EXPECT_EQ(r.error(), SyncError::pull_deferred("thread", 3));
  auto w = capture.sink().with_message(
      "Pull batch deferred: parent mutation with protected direct dependents");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(*w[0].field("dependents"),
            "message:dependent (protected rows in direct dependent), thread_tag:dependent "
            "(protected rows in direct dependent)");
}

// Resetting dependents directly: the page apply's parent check normally stops a page
// before a protected dependent could be reached.
TEST_F(PullApplyTest, ResetSparesProtectedDependentAndCountsPendingPlusOpenConflicts) {
  // Gives all tables the same non-zero version, so a reset to 0 can be told from a table that was
  // left alone.
  store_.exec("UPDATE vemosync_local_state SET last_synced_version = 5");
  store_.exec("INSERT INTO thread VALUES ('t1', 's', 0, NULL)");
  // Capture is on in this test, so both messages are filed as pending inserts.
  store_.exec("INSERT INTO message VALUES ('m1', 't1', 'b')");
  store_.exec("INSERT INTO message VALUES ('m2', 't1', 'b')");
  // One open and one resolved conflict, on record ids that differ from the pending ones, so no
  // record is counted twice.
  store_.exec(
      "INSERT INTO vemosync_conflicts (id, table_name, record_id, resolved, created_at) VALUES "
      "('c1', 'message', 'mX', 0, 0), ('c2', 'message', 'mY', 1, 0)");
  auto count = pull::dependents::protected_count(store_.db(), "message");
  ASSERT_TRUE(count.has_value());
  // Two pending inserts, m1 and m2, plus the open conflict c1 make 3. The resolved c2 does not
  // protect anything.
  EXPECT_EQ(*count, 3);

  // The page has no records; it is here only because the context needs one.
  const ChangesPayload page = to_payload(thread_page("[]", 1));
  const pull::ColumnSet none;
  const std::string pk = "thread_id";
  const pull::PullContext ctx{store_.db(), page, none, none, pk, kTables};
  auto refs = sql::fk::direct_children_of(store_.db(), "thread", kTables);
  ASSERT_TRUE(refs.has_value());
  pull::SkipLog skipped;
  ASSERT_TRUE(pull::dependents::reset_dependents_of(ctx, *refs, skipped).has_value());
  EXPECT_EQ(skipped.summary(), "message:dependent (dependent protected)");
  // The protected message table keeps version 5 and is logged as skipped. The tag table has
  // nothing protected and goes to 0, although it holds no rows, because this call resets the
  // references it is given without looking for referring rows. The parent's own version stays at
  // 5.
  EXPECT_EQ(render(store_.rows(kVersions)), "message|5|-;thread|5|-;thread_tag|0|-");
}

// A reference check that the store cannot run is an error, not "not referring": else the
// dependent table would be left silently not reset after its parent row went.
TEST_F(PullApplyTest, ReferringPassesStoreErrorsOn) {
  store_.exec("INSERT INTO thread VALUES ('t1', 's', 0, NULL)");
  store_.exec("INSERT INTO message VALUES ('m1', 't1', 'b')");
  auto refs = sql::fk::direct_children_of(store_.db(), "thread", kTables);
  ASSERT_TRUE(refs.has_value());
  auto found = pull::dependents::referring(store_.db(), *refs, "t1");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  // Both dependent tables are candidates, but only message holds a row that refers to t1.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().child_table, "message");

  // Works on a copy with a column that none of the tables has, so SQLite cannot prepare the query
  // for the first reference.
  auto broken = *refs;
  broken.front().foreign_key.from_column = "no_such_column";
  auto failed = pull::dependents::referring(store_.db(), broken, "t1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Database);
}

}  // namespace
}  // namespace vemo_sync_core
