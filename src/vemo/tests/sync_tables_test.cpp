// The mail schema as the sqlite3 shell reads it back, widening of older tables, the
// thread-tag cascade, concurrent creation and the engine's table settings.
#include "src/vemo/sync_tables.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forwarding_sync_db.hpp"
#include "tests/support/temp_sync_db.hpp"
#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/sql/schema.hpp"

namespace vemo {
namespace {

using tarnwick_test_support::TempSyncDb;
using vemo_sync_core::Params;
using vemo_sync_core::Result;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// What the independent reader, the sqlite3 shell, prints as the schema of the file.
std::string shell_schema(const TempSyncDb& store) {
  // The path sits in single quotes so the command shell passes it on unchanged. With 2>&1, an
  // error from sqlite3 lands in the returned text and shows up in the failed comparison. The
  // -readonly switch keeps the reader from altering the file under test.
  const std::string command =
      "sqlite3 -readonly '" + (store.dir() / "vemo.sqlite").string() + "' .schema 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // This text can never equal a schema, so a failed start fails the comparison with a readable
  // reason.
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  // fread fills at most 4096 bytes and adds no terminator, so append takes the count. A longer
  // schema arrives over several turns, and a count of 0 at the end of the output or on an error
  // ends the loop.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The thirteen tables and twelve indexes of a fresh database, as the shell prints them.
constexpr std::string_view kFreshSchema =
    R"(CREATE TABLE IF NOT EXISTS "user" ("user_id" TEXT PRIMARY KEY NOT NULL, "user_created");
CREATE TABLE IF NOT EXISTS "preferences" ("preferences_user_id" TEXT PRIMARY KEY NOT NULL, "preferences_twofactor", "preferences_showimages", "preferences_darkmode", "preferences_defaultview", "preferences_updated", "preferences_triage_on", "preferences_triage_device", "preferences_newmail_push", "preferences_review_push");
CREATE TABLE IF NOT EXISTS "profile" ("profile_id" TEXT PRIMARY KEY NOT NULL, "profile_user_id", "profile_email", "profile_name", "profile_label", "profile_primary", "profile_access", "profile_match", "profile_notes", "profile_pattern", "profile_signature", "profile_spid", "profile_created", "profile_deleted");
CREATE TABLE IF NOT EXISTS "contact" ("contact_id" TEXT PRIMARY KEY NOT NULL, "contact_profile_id", "contact_email", "contact_name", "contact_notes", "contact_status", "contact_status_date", "contact_deleted", "contact_created");
CREATE TABLE IF NOT EXISTS "domain" ("domain_id" TEXT PRIMARY KEY NOT NULL, "domain_user_id", "domain_name", "domain_status", "domain_code", "domain_sub", "domain_sgid", "domain_created", "domain_updated", "domain_deleted");
CREATE TABLE IF NOT EXISTS "thread" ("thread_id" TEXT PRIMARY KEY NOT NULL, "thread_subject", "thread_new", "thread_done", "thread_pinned", "thread_created", "thread_updated", "thread_deleted", "thread_profile_id", "thread_triage_model", "thread_triage_owner", "thread_received");
CREATE TABLE IF NOT EXISTS "message" ("message_id" TEXT PRIMARY KEY NOT NULL, "message_thread_id", "message_message_id", "message_subject", "message_body", "message_text", "message_quote", "message_headers", "message_in_reply_to", "message_is_html", "message_status", "message_new", "message_sent", "message_created", "message_deleted", "message_arrived", "message_updated", "message_references", "message_sender_auth");
CREATE TABLE IF NOT EXISTS "message_participant" ("message_participant_id" TEXT PRIMARY KEY NOT NULL, "message_participant_message_id", "message_participant_entity_id", "message_participant_entity_type", "message_participant_role");
CREATE TABLE IF NOT EXISTS "attachment" ("attachment_id" TEXT PRIMARY KEY NOT NULL, "attachment_md5", "attachment_filename", "attachment_mimeType", "attachment_path", "attachment_bytes", "attachment_created", "attachment_ack", "attachment_key_version", "attachment_delivery_type");
CREATE TABLE IF NOT EXISTS "message_attachment" ("message_attachment_id" TEXT PRIMARY KEY NOT NULL, "message_attachment_message_id", "message_attachment_attachment_id");
CREATE TABLE IF NOT EXISTS "domain_record" ("domain_record_id" TEXT PRIMARY KEY NOT NULL, "domain_record_domain_id", "domain_record_type", "domain_record_name", "domain_record_data");
CREATE TABLE IF NOT EXISTS "tag" ("tag_id" TEXT PRIMARY KEY NOT NULL, "tag_name", "tag_color", "tag_created", "tag_deleted");
CREATE TABLE IF NOT EXISTS "thread_tag" ("thread_tag_id" TEXT PRIMARY KEY NOT NULL, "thread_tag_thread_id", "thread_tag_tag_id", "thread_tag_removed", "thread_tag_created");
CREATE INDEX "thread_thread_updated" ON "thread" ("thread_updated");
CREATE INDEX "contact_contact_profile_id" ON "contact" ("contact_profile_id");
CREATE INDEX "message_message_thread_id" ON "message" ("message_thread_id");
CREATE INDEX "message_participant_message_participant_message_id" ON "message_participant" ("message_participant_message_id");
CREATE INDEX "message_participant_message_participant_entity_id" ON "message_participant" ("message_participant_entity_id");
CREATE INDEX "message_attachment_message_attachment_message_id" ON "message_attachment" ("message_attachment_message_id");
CREATE INDEX "message_attachment_message_attachment_attachment_id" ON "message_attachment" ("message_attachment_attachment_id");
CREATE INDEX "thread_tag_thread_tag_thread_id" ON "thread_tag" ("thread_tag_thread_id");
CREATE INDEX message_listed ON "message" ("message_thread_id", "message_deleted", "message_status");
CREATE INDEX message_stats ON "message" ("message_status", "message_deleted", "message_thread_id", "message_id", "message_sent");
CREATE INDEX participant_sender ON "message_participant" ("message_participant_entity_id", "message_participant_role", "message_participant_entity_type", "message_participant_message_id");
CREATE INDEX thread_tag_tag ON "thread_tag" ("thread_tag_tag_id", "thread_tag_removed", "thread_tag_thread_id");
)";

// Two layers are tested: the query must succeed and it must have found a row. A failed query
// therefore also answers false.
bool has_trigger(SyncDb& db, std::string_view name) {
  auto row = db.query_one_values("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                 {SqlValue(name)});
  return row && row->has_value();
}

// A failed query is recorded as a non-fatal failure with the store's text and gives an empty list,
// so the caller's own comparison still runs.
std::vector<Row> rows(SyncDb& db, std::string_view sql, const Params& params = {}) {
  auto all = db.query_all_values(sql, params);
  EXPECT_TRUE(all) << all.error().to_string();
  return all ? *all : std::vector<Row>{};
}

TEST(SyncTables, FreshDatabaseMatchesTheGoldenSchemaAndGainsTheCascadeWithTheQueue) {
  TempSyncDb store;
  ASSERT_TRUE(create_sync_tables(store.db()));
  EXPECT_EQ(shell_schema(store), kFreshSchema);
  // The queue table does not exist yet, and without it create_sync_tables leaves the cascade
  // trigger out.
  EXPECT_FALSE(has_trigger(store.db(), kThreadTagCascadeTrigger));

  // A second call changes nothing.
  ASSERT_TRUE(create_sync_tables(store.db()));
  EXPECT_EQ(shell_schema(store), kFreshSchema);

  // Creating the queue table is what changes the outcome of the next call: the same function that
  // skipped the trigger above now installs it.
  ASSERT_TRUE(store.db().execute(vemo_sync_core::sql::schema::create_pending_table()));
  ASSERT_TRUE(create_sync_tables(store.db()));
  EXPECT_TRUE(has_trigger(store.db(), kThreadTagCascadeTrigger));
  ASSERT_TRUE(create_sync_tables(store.db()));  // IF NOT EXISTS: no second trigger, no error
}

TEST(SyncTables, OlderTableGainsMissingColumnsInCatalogueOrderAndKeepsItsRows) {
  TempSyncDb store;
  SyncDb& db = store.db();
  // A message table of an earlier version: no references or sender columns, one column
  // the catalogue does not know.
  std::string old_columns = "\"message_id\" TEXT PRIMARY KEY NOT NULL";
  // Expected order after widening: the 17 older columns in catalogue order, then legacy_flag, then
  // the two added ones, 20 in all. SQLite appends an added column at the end, so legacy_flag stays
  // ahead of them.
  std::vector<std::string> expected;
  for (std::string_view column : synced_columns::kMessage) {
    if (column == "message_references" || column == "message_sender_auth") continue;
    expected.emplace_back(column);
    // The key is already declared above with its type and constraint, so only its name goes into
    // the expected list. Declaring it twice would make the CREATE TABLE fail.
    if (column != "message_id") old_columns += ", \"" + std::string(column) + "\"";
  }
  old_columns += ", legacy_flag INTEGER";
  expected.emplace_back("legacy_flag");
  ASSERT_TRUE(db.execute("CREATE TABLE message (" + old_columns + ")"));
  // One row is written before the widening, to show that its values survive, that of the unknown
  // column included.
  ASSERT_TRUE(
      db.run("INSERT INTO message (message_id, message_subject, legacy_flag) "
             "VALUES ('m1', 'sealed subject', 7)",
             {}));

  ASSERT_TRUE(create_sync_tables(db));

  expected.emplace_back("message_references");
  expected.emplace_back("message_sender_auth");
  auto types = db.table_column_types("message");
  ASSERT_TRUE(types);
  std::vector<std::string> names;
  for (const auto& [name, type] : *types) {
    names.push_back(name);
    if (name == "message_references" || name == "message_sender_auth") {
      // An empty type means the column was declared by name alone, as in the golden schema. SQLite
      // then stores values as they are given, without converting them towards a type.
      EXPECT_EQ(type, "") << name << " must be added untyped";
    }
  }
  EXPECT_EQ(names, expected);
  // A default-constructed SqlValue stands for NULL, which is what an existing row holds in a
  // column added later without a default.
  EXPECT_EQ(rows(db,
                 "SELECT message_subject, legacy_flag, message_references, message_sender_auth "
                 "FROM message WHERE message_id = 'm1'"),
            (std::vector<Row>{{SqlValue("sealed subject"), SqlValue(7), SqlValue(), SqlValue()}}));
}

// Two callers at once (the sync preparation and the search index's opening), on a fresh
// database and on one whose tables all lack every column but the key.
TEST(SyncTables, TwoCallersAtOnceBothSucceed) {
  for (const bool old_tables : {false, true}) {
    // How two threads interleave differs from run to run, so each starting state is tried five
    // times, each time on a new database.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(old_tables ? "old tables" : "fresh");
      TempSyncDb store;
      if (old_tables) {
        // Only the key column exists here, so both callers find the same columns missing and
        // compete to add them, which the fresh case does not bring about.
        for (const SyncedTable& table : SYNCED_TABLES) {
          ASSERT_TRUE(store.db().execute("CREATE TABLE \"" + std::string(table.name) + "\" (\"" +
                                         std::string(table.key) + "\" TEXT PRIMARY KEY NOT NULL)"));
        }
      }
      // Each thread writes only its own result, and both are joined before either is read, so the
      // results need no lock.
      AppResult<void> first, second;
      std::thread a([&] { first = create_sync_tables(store.db()); });
      std::thread b([&] { second = create_sync_tables(store.db()); });
      a.join();
      b.join();
      ASSERT_TRUE(first) << first.error().to_string();
      ASSERT_TRUE(second) << second.error().to_string();
      if (!old_tables) {
        EXPECT_EQ(shell_schema(store), kFreshSchema);
      }
      // Both starting states must end with exactly the catalogue's columns in the catalogue's
      // order. A column lost, doubled or added out of turn by the race would show here.
      for (const SyncedTable& table : SYNCED_TABLES) {
        EXPECT_EQ(*store.db().table_columns(table.name),
                  std::vector<std::string>(table.columns.begin(), table.columns.end()));
      }
    }
  }
}

// The store of a caller whose look at a table's columns is older than another
// connection's addition of one of them: its own addition then meets "duplicate column
// name", which means the column is there.
class StaleColumnsDb final : public tarnwick_test_support::ForwardingSyncDb {
 public:
  // Hides the column named by hidden from the listing of one table. The column itself stays in the
  // database, so an attempt to add it meets the real engine error.
  StaleColumnsDb(SyncDb& inner, std::string table, std::string hidden)
      : ForwardingSyncDb(inner), table_(std::move(table)), hidden_(std::move(hidden)) {}

  // Other tables and failed lookups pass through untouched. Erasing a name that is not in the list
  // changes nothing.
  Result<std::vector<std::string>> table_columns(std::string_view table) override {
    auto columns = inner().table_columns(table);
    if (columns && table == table_) std::erase(*columns, hidden_);
    return columns;
  }
  // The inner store hands the action a SyncDb of its own, which would list the hidden column
  // again. Wrapping that one too keeps the stale view inside a transaction. The wrapper lives only
  // as long as the action runs, so the action must not keep a reference to it.
  Result<void> with_transaction(vemo_sync_core::TransactionAction action) override {
    return inner().with_transaction([&](SyncDb& tx) {
      StaleColumnsDb stale(tx, table_, hidden_);
      return action(stale);
    });
  }

 private:
  const std::string table_;
  const std::string hidden_;
};

TEST(SyncTables, ColumnAddedByARacingCallerCountsAsDone) {
  TempSyncDb store;
  ASSERT_TRUE(create_sync_tables(store.db()));
  // The tables are complete at this point, so attachment_mimeType is the only column that looks
  // missing through this wrapper.
  StaleColumnsDb stale(store.db(), "attachment", "attachment_mimeType");
  auto again = create_sync_tables(stale);
  ASSERT_TRUE(again) << again.error().to_string();
  // The schema is read from the real file, not through the wrapper: the failed addition left
  // neither a second column nor any other change.
  EXPECT_EQ(shell_schema(store), kFreshSchema);
}

TEST(SyncTables, FailureIsADatabaseErrorWithTheStoreText) {
  TempSyncDb store;
  // A view squatting on a table name makes the creation fail.
  ASSERT_TRUE(store.db().execute("CREATE VIEW domain AS SELECT 1 AS x"));
  // The catalogue runs user, preferences, profile, contact, domain, so four tables are done before
  // the view gets in the way.
  auto created = create_sync_tables(store.db());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), AppError::Kind::Database);
  // Two prefixes are expected in a row: the text keeps the store's own message, capital letter
  // included, behind the lower-case one.
  EXPECT_TRUE(created.error().to_string().starts_with("database error: Database error: "))
      << created.error().to_string();
  // The tables before it in the catalogue were created and stay.
  EXPECT_FALSE(store.db().table_columns("contact")->empty());
}

TEST(SyncTables, StatsIndexIsRecreatedWhenMissing) {
  TempSyncDb store;
  // On an empty database there is no message table to index, and the call reports that as an error
  // instead of creating the table.
  auto no_table = ensure_stats_index(store.db());
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind(), AppError::Kind::Database);

  ASSERT_TRUE(create_sync_tables(store.db()));
  ASSERT_TRUE(store.db().execute("DROP INDEX message_stats"));
  ASSERT_TRUE(ensure_stats_index(store.db()));
  // The first call has rebuilt the index; this one finds it in place and must succeed all the
  // same.
  ASSERT_TRUE(ensure_stats_index(store.db()));
  // The stored statement is compared as a whole because the order of columns decides which queries
  // an index can serve.
  EXPECT_EQ(rows(store.db(), "SELECT sql FROM sqlite_master WHERE name = 'message_stats'"),
            (std::vector<Row>{{"CREATE INDEX message_stats ON \"message\" (\"message_status\", "
                               "\"message_deleted\", \"message_thread_id\", \"message_id\", "
                               "\"message_sent\")"}}));
}

TEST(SyncTables, DeletingAThreadTakesItsLinksAndTheirQueuedChangesAlong) {
  TempSyncDb store;
  SyncDb& db = store.db();
  ASSERT_TRUE(create_sync_tables(db));
  // The order of these three calls matters. The bookkeeping is installed on tables that exist, and
  // it brings the queue; only the create_sync_tables call after it can then add the cascade
  // trigger.
  ASSERT_TRUE(vemo_sync_core::install_bookkeeping(db, "device-a", synced_table_configs()));
  ASSERT_TRUE(create_sync_tables(db));
  ASSERT_TRUE(has_trigger(db, kThreadTagCascadeTrigger));

  for (const char* thread : {"t1", "t2", "t3"}) {
    ASSERT_TRUE(db.run("INSERT INTO thread (thread_id) VALUES (?)", {SqlValue(thread)}));
  }
  // Thread t1 gets two links, t2 gets one and t3 none, so the deletes below cover both a thread
  // with links and one without. The first pair fixes the element type for the bare braces after
  // it.
  for (const auto& [link, thread] : {std::pair{"l1", "t1"}, {"l2", "t1"}, {"l3", "t2"}}) {
    ASSERT_TRUE(
        db.run("INSERT INTO thread_tag (thread_tag_id, thread_tag_thread_id, "
               "thread_tag_tag_id, thread_tag_removed) VALUES (?, ?, 'g', 0)",
               {SqlValue(link), SqlValue(thread)}));
  }
  // A fixed order makes whole lists comparable: thread sorts before thread_tag, and records sort
  // by id within each table.
  const std::string queue_sql =
      "SELECT table_name, record_id, operation FROM vemosync_pending ORDER BY table_name, "
      "record_id";
  // Three threads and three links, one queued insert each.
  ASSERT_EQ(rows(db, queue_sql).size(), 6u);

  // A thread without links: only its own delete joins the queue.
  ASSERT_TRUE(db.run("DELETE FROM thread WHERE thread_id = 't3'", {}));
  // Still six rows: the queue holds one entry per record, so the delete of t3 takes the place of
  // its insert.
  EXPECT_EQ(rows(db, queue_sql), (std::vector<Row>{{"thread", "t1", "insert"},
                                                   {"thread", "t2", "insert"},
                                                   {"thread", "t3", "delete"},
                                                   {"thread_tag", "l1", "insert"},
                                                   {"thread_tag", "l2", "insert"},
                                                   {"thread_tag", "l3", "insert"}}));

  // Deleting t1 removes l1 and l2 as well, and their queued inserts vanish without delete entries
  // in their place. Six rows become four: t1 turns into a delete and the two link entries go.
  ASSERT_TRUE(db.run("DELETE FROM thread WHERE thread_id = 't1'", {}));
  EXPECT_EQ(rows(db, "SELECT thread_tag_id FROM thread_tag"), (std::vector<Row>{{"l3"}}));
  EXPECT_EQ(rows(db, queue_sql), (std::vector<Row>{{"thread", "t1", "delete"},
                                                   {"thread", "t2", "insert"},
                                                   {"thread", "t3", "delete"},
                                                   {"thread_tag", "l3", "insert"}}));
}

TEST(SyncTables, EngineSettingsFollowTheCatalogue) {
  // The rows stand in catalogue order, in which each parent comes before the tables that depend on
  // it. For example, message_attachment follows both message and attachment. Only thread and
  // message are at schema version 2.
  const struct {
    const char* name;
    const char* key;
    std::vector<std::string> parents;
    std::uint32_t schema;
  } expected[] = {
      {"user", "user_id", {}, 1},
      {"preferences", "preferences_user_id", {"user"}, 1},
      {"profile", "profile_id", {"user"}, 1},
      {"contact", "contact_id", {"user", "profile"}, 1},
      {"domain", "domain_id", {"user"}, 1},
      {"thread", "thread_id", {"profile"}, 2},
      {"message", "message_id", {"thread"}, 2},
      {"message_participant", "message_participant_id", {"message"}, 1},
      {"attachment", "attachment_id", {"message"}, 1},
      {"message_attachment", "message_attachment_id", {"message", "attachment"}, 1},
      {"domain_record", "domain_record_id", {"domain"}, 1},
      {"tag", "tag_id", {}, 1},
      {"thread_tag", "thread_tag_id", {"thread", "tag"}, 1},
  };
  const auto configs = synced_table_configs();
  // This has to be an ASSERT: the loop below indexes expected by the size of configs and would
  // read past its end if configs were longer.
  ASSERT_EQ(configs.size(), std::size(expected));
  for (std::size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(configs[i].name, expected[i].name);
    EXPECT_EQ(configs[i].primary_key, expected[i].key);
    EXPECT_EQ(configs[i].depends_on, expected[i].parents);
    EXPECT_EQ(configs[i].schema_version, expected[i].schema);
    EXPECT_TRUE(configs[i].accept_hub_on_conflict);
    EXPECT_FALSE(configs[i].columns.has_value());
    // The settings and SYNCED_TABLES share one order, so the same index reaches both. The key must
    // lead its table's column list.
    EXPECT_EQ(SYNCED_TABLES[i].columns.front(), SYNCED_TABLES[i].key);
  }
}

}  // namespace
}  // namespace vemo
