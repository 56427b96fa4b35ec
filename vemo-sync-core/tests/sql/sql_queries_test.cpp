/*
 * Checks the functions that build SQL statements, first by comparing text and parameters without a
 * database, then by running the statements on a temporary SQLite store. A successful build yields
 * SQL plus the parameters the builder binds itself; where placeholders are left over, the caller
 * adds the values in placeholder order. Builders can also refuse a bad name, an empty column list
 * or a zero count, and then no statement comes back. The store test depends on its order of
 * writes, since each step changes the queue that later counts are taken from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core::sql {
namespace {

// The builder is wrapped in a function so that it runs inside the loop, under the trace naming its
// case. `params` lists just what the builder binds, which can be fewer values than `sql` has
// placeholders: "delete by gen" has five and binds one.
struct TextCase {
  const char* name;
  std::function<Result<Statement>()> build;
  std::string sql;
  Params params;
};

TEST(QueriesTest, BuildsExactTextAndParameters) {
  const std::vector<TextCase> cases = {
      {"insert quotes keyword column",
       [] {
         // A keyword is accepted as a column and quoted, while `id` stays bare. The same word as a
         // table name is refused, as the refusal cases below show.
         return queries::insert_app_record("message", {"id", "order"});
       },
       "INSERT OR REPLACE INTO message (id, \"order\") VALUES (?, ?)",
       {}},
      {"update",
       [] {
         // The key's placeholder follows those of the SET list, so a caller must supply tag_name,
         // tag_color, then tag_id.
         return queries::update_app_record("tag", {"tag_name", "tag_color"}, "tag_id");
       },
       "UPDATE tag SET tag_name = ?, tag_color = ? WHERE tag_id = ?",
       {}},
      {"update keyword key",
       [] { return queries::update_app_record("t", {"a"}, "key"); },
       "UPDATE t SET a = ? WHERE \"key\" = ?",
       {}},
      {"delete",
       [] { return queries::delete_app_record("thread", "thread_id"); },
       "DELETE FROM thread WHERE thread_id = ?",
       {}},
      {"select",
       [] { return queries::select_app_record("thread", "it's", "thread_id"); },
       "SELECT * FROM thread WHERE thread_id = ?",
       {SqlValue("it's")}},
      {"child reference",
       [] { return queries::child_references_parent("message", "message_thread_id", "t1"); },
       "SELECT 1 FROM message WHERE message_thread_id = ? LIMIT 1",
       {SqlValue("t1")}},
      {"pending with limit",
       [] { return queries::get_pending_changes("thread", 50); },
       "SELECT id, table_name, record_id, operation, device_id, updated_at, created_at, gen, "
       "payload FROM vemosync_pending WHERE table_name = ? ORDER BY created_at ASC LIMIT 50",
       {SqlValue("thread")}},
      {"pending without limit",
       [] { return queries::get_pending_changes("thread", std::nullopt); },
       "SELECT id, table_name, record_id, operation, device_id, updated_at, created_at, gen, "
       "payload FROM vemosync_pending WHERE table_name = ? ORDER BY created_at ASC",
       {SqlValue("thread")}},
      {"last synced",
       [] { return queries::get_last_synced_version("tag"); },
       "SELECT last_synced_version FROM vemosync_local_state WHERE table_name = ?",
       {SqlValue("tag")}},
      {"update last synced",
       [] { return queries::update_last_synced_version("tag", 42); },
       "UPDATE vemosync_local_state SET last_synced_version = ? WHERE table_name = ?",
       {SqlValue(std::int64_t{42}), SqlValue("tag")}},
      {"delete by gen",
       [] { return queries::delete_pending_by_record_ids_and_gen("tag", 2); },
       "DELETE FROM vemosync_pending WHERE table_name = ? AND "
       "((record_id = ? AND gen <= ?) OR (record_id = ? AND gen <= ?))",
       {SqlValue("tag")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.build();
    // Must stop here on an error, because the lines below read the statement inside the result.
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->sql, c.sql);
    EXPECT_EQ(s->params, c.params);
  }
}

// The caller names the table once but the SQL refers to it in two places. Placeholders are
// positional, so the name has to be bound once for each.
TEST(QueriesTest, ProtectedQueriesBindTheTableTwice) {
  for (auto build : {queries::select_protected_ids, queries::count_protected}) {
    auto s = build("thread");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->params, (Params{SqlValue("thread"), SqlValue("thread")}));
    EXPECT_EQ(std::ranges::count(s->sql, '?'), 2);
  }
}

// The whole error is compared, so its kind and the name or message it carries must both match.
struct RefusalCase {
  const char* name;
  std::function<Result<Statement>()> build;
  SyncError expected;
};

// Keyword matching ignores case, yet the error keeps the caller's spelling: "SELECT" is reported
// as "SELECT". In "bad key before columns" both the key "1d" and the column "a b" are invalid, and
// the expected error names "1d", which fixes the order of the checks.
TEST(QueriesTest, RefusesBadNamesAndEmptyLists) {
  const auto bad_table = SyncError::invalid_table_name("order");
  const std::vector<RefusalCase> cases = {
      {"insert keyword table", [] { return queries::insert_app_record("order", {"id"}); },
       bad_table},
      {"update keyword table", [] { return queries::update_app_record("order", {"a"}, "id"); },
       bad_table},
      {"delete keyword table", [] { return queries::delete_app_record("order", "id"); }, bad_table},
      {"select keyword table", [] { return queries::select_app_record("order", "1", "id"); },
       bad_table},
      {"child keyword table", [] { return queries::child_references_parent("order", "a", "1"); },
       bad_table},
      {"pending keyword table", [] { return queries::get_pending_changes("order", 1); }, bad_table},
      {"protected keyword table", [] { return queries::select_protected_ids("order"); }, bad_table},
      {"count keyword table", [] { return queries::count_protected("order"); }, bad_table},
      {"last synced keyword table", [] { return queries::get_last_synced_version("order"); },
       bad_table},
      {"schema version keyword table", [] { return queries::get_local_schema_version("order"); },
       bad_table},
      {"reset keyword table", [] { return queries::reset_last_synced_version("order"); },
       bad_table},
      {"set version keyword table", [] { return queries::update_last_synced_version("order", 1); },
       bad_table},
      {"delete gen keyword table",
       [] { return queries::delete_pending_by_record_ids_and_gen("order", 1); }, bad_table},
      {"select in capitals", [] { return queries::delete_app_record("SELECT", "id"); },
       SyncError::invalid_table_name("SELECT")},
      {"table with quote", [] { return queries::get_pending_changes("a'b", 1); },
       SyncError::invalid_table_name("a'b")},
      {"bad column",
       [] {
         // The first column is valid, so the error has to name the one that fails, "a-b".
         return queries::insert_app_record("t", {"id", "a-b"});
       },
       SyncError::invalid_column_name("a-b")},
      {"bad key before columns", [] { return queries::update_app_record("t", {"a b"}, "1d"); },
       SyncError::invalid_column_name("1d")},
      {"empty insert", [] { return queries::insert_app_record("t", {}); },
       SyncError::database("Columns cannot be empty")},
      {"empty update", [] { return queries::update_app_record("t", {}, "id"); },
       SyncError::database("Columns cannot be empty")},
      {"zero count", [] { return queries::delete_pending_by_record_ids_and_gen("t", 0); },
       SyncError::database("Count must be greater than 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.build();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.expected);
  }
}

// The bookkeeping statements against real rows, ids with quotes included.
TEST(QueriesStoreTest, BookkeepingStatementsOnRealRows) {
  testing::TempStore store;
  store.exec("CREATE TABLE tag (tag_id TEXT PRIMARY KEY, tag_name TEXT)");
  // Installed after the table exists and before any row is written, so that the inserts below are
  // captured.
  ASSERT_TRUE(
      install_bookkeeping(store.db(), "d", {TableConfig::make("tag").with_primary_key("tag_id")}));
  // Queues three rows at gen 0. The doubled quote is SQL escaping, so the first id is o'k.
  store.exec("INSERT INTO tag VALUES ('o''k', 'n'), ('b', 'n'), ('c', 'n')");
  store.exec("UPDATE tag SET tag_name = 'm' WHERE tag_id = 'b'");  // b: gen 1
  // Just one of these should count as protecting a record of `tag`: c1. c2 is marked resolved
  // below and c3 belongs to another table.
  store.exec(
      "INSERT INTO vemosync_conflicts (id, table_name, record_id, created_at) VALUES "
      "('c1', 'tag', 'c', 0), ('c2', 'tag', 'z', 0), ('c3', 'other', 'c', 0)");
  store.exec("UPDATE vemosync_conflicts SET resolved = 1 WHERE id = 'c2'");

  // Uses EXPECT because the ASSERT macros need a function returning void, and this one returns
  // rows.
  auto run_query = [&](const Result<Statement>& s) {
    EXPECT_TRUE(s.has_value());
    return store.rows(s->sql, s->params);
  };
  // Four rows are three queued changes (o'k, b, c) plus the open conflict on c. Record c appears
  // twice, so the count is of rows, not of distinct records.
  auto protected_rows = run_query(queries::select_protected_ids("tag"));
  EXPECT_EQ(protected_rows.size(), 4u);
  EXPECT_EQ(protected_rows.back(), (Row{SqlValue("c"), SqlValue(), SqlValue()}));
  EXPECT_EQ(run_query(queries::count_protected("tag")), (std::vector<Row>{{SqlValue(4)}}));

  // The builder binds the table alone; the caller appends one id and gen pair for each of the two
  // records, in that order.
  auto del = queries::delete_pending_by_record_ids_and_gen("tag", 2);
  ASSERT_TRUE(del.has_value());
  del->params.insert(del->params.end(), {SqlValue("o'k"), SqlValue(0), SqlValue("b"), SqlValue(0)});
  auto deleted = store.db().run(del->sql, del->params);
  ASSERT_TRUE(deleted.has_value());
  // o'k is at gen 0 and 0 <= 0, so it goes. b is at gen 1, above the 0 given, so its newer change
  // stays queued.
  EXPECT_EQ(*deleted, 1u) << "b was captured again since gen 0 was pushed";
  // b and c remain: the limit of 1 returns one of them, no limit returns both.
  EXPECT_EQ(run_query(queries::get_pending_changes("tag", 1)).size(), 1u);
  EXPECT_EQ(run_query(queries::get_pending_changes("tag", std::nullopt)).size(), 2u);

  // This is a plain UPDATE and creates no row, so reading 42 back also shows that installation
  // left a state row for `tag`.
  auto set = queries::update_last_synced_version("tag", 42);
  ASSERT_TRUE(set.has_value());
  store.exec(set->sql, set->params);
  EXPECT_EQ(run_query(queries::get_last_synced_version("tag")), (std::vector<Row>{{SqlValue(42)}}));
  // An unknown table gives an empty result, not an error.
  EXPECT_TRUE(run_query(queries::get_local_schema_version("missing")).empty());

  // The insert binds nothing itself; values are passed in the order of the column list.
  auto ins = queries::insert_app_record("tag", {"tag_id", "tag_name"});
  ASSERT_TRUE(ins.has_value());
  store.exec(ins->sql, {SqlValue("x"), SqlValue("y")});
  EXPECT_EQ(run_query(queries::select_app_record("tag", "x", "tag_id")),
            (std::vector<Row>{{SqlValue("x"), SqlValue("y")}}));
  // The query selects the constant 1, so one row means a child exists and no row means none does.
  EXPECT_EQ(run_query(queries::child_references_parent("tag", "tag_name", "y")),
            (std::vector<Row>{{SqlValue(1)}}));
}

}  // namespace
}  // namespace vemo_sync_core::sql
