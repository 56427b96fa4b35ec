/*
 * Checks how foreign keys are read from SQLite's catalogue and which of them restrict the deletion
 * of a parent row. The fixture declares real tables in a temporary store and reads their keys both
 * from the child's side and from the parent's. A fake store then returns crafted catalogue rows,
 * so that malformed ones can be tried, and keeps the last statement, so that a test can tell
 * whether a query was made.
 */
#include <gtest/gtest.h>

#include "vemo-sync-core/src/sql/fk.hpp"
#include "vemo-sync-core/tests/sql_test_db.hpp"

namespace vemo_sync_core::sql::fk {
namespace {

using testing::TempStore;

class ForeignKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UNIQUE pair is what allows the two-column key below to refer to (a, b); SQLite rejects
    // writes under a key whose parent columns are not unique.
    store_.exec("CREATE TABLE parent (id TEXT PRIMARY KEY, a TEXT, b TEXT, UNIQUE (a, b))");
    store_.exec(
        "CREATE TABLE child (id TEXT PRIMARY KEY, "
        "p1 TEXT REFERENCES parent(id) ON DELETE CASCADE ON UPDATE SET NULL, "
        "p2 TEXT REFERENCES parent, "
        "x TEXT, y TEXT, FOREIGN KEY (x, y) REFERENCES parent(a, b) ON DELETE restrict)");
    // One key points back at its own table and the other spells the parent with a capital letter.
    // SQLite resolves both, but the catalogue reports the name as written.
    store_.exec(
        "CREATE TABLE node (id TEXT PRIMARY KEY, up TEXT REFERENCES node(id), "
        "p TEXT REFERENCES Parent(id))");
  }
  TempStore store_;
};

ForeignKeyRef key(std::string from, std::string parent, std::optional<std::string> to,
                  std::string on_delete, std::string on_update = "NO ACTION") {
  return {std::move(from), std::move(parent), std::move(to), std::move(on_delete),
          std::move(on_update)};
}

TEST_F(ForeignKeyTest, ReadsOutgoingKeys) {
  auto keys = outgoing_foreign_keys(store_.db(), "child");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  // SQLite lists the keys last declared first; a two-column key gives two entries.
  EXPECT_EQ(*keys, (std::vector<ForeignKeyRef>{
                       key("x", "parent", "a", "RESTRICT"),
                       key("y", "parent", "b", "RESTRICT"),
                       key("p2", "parent", std::nullopt, "NO ACTION"),
                       key("p1", "parent", "id", "CASCADE", "SET NULL"),
                   }));
  // SQLite answers for an unknown table with no rows, so it cannot be told apart here from a table
  // without foreign keys.
  for (const char* none : {"parent", "no_such_table"}) {
    auto empty = outgoing_foreign_keys(store_.db(), none);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty()) << none;
  }
}

TEST_F(ForeignKeyTest, DirectChildrenSkipTheParentAndOtherSpellings) {
  auto children = direct_children_of(store_.db(), "parent", {"node", "parent", "child"});
  // Entries are counted per key column and not per table: x, y, p2 and p1 of child make four, in
  // catalogue order, which puts p1 at index 3.
  ASSERT_TRUE(children.has_value());
  // node's key spells "Parent" and is not reported; parent itself is skipped.
  ASSERT_EQ(children->size(), 4u);
  for (const auto& c : *children) EXPECT_EQ(c.child_table, "child");
  EXPECT_EQ((*children)[3].foreign_key.from_column, "p1");

  // node refers to itself, but the parent is skipped even when listed among the candidates, and
  // child has no key to node.
  auto self = direct_children_of(store_.db(), "node", {"node", "child"});
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->empty());

  // The bad name stands between two good ones, and the call fails as a whole instead of returning
  // what child had already supplied.
  auto bad = direct_children_of(store_.db(), "parent", {"child", "select", "node"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), SyncError::invalid_table_name("select"));
}

TEST_F(ForeignKeyTest, RestrictingKeyBlocksParentDelete) {
  store_.exec("INSERT INTO parent VALUES ('p', 'a', 'b')");
  // p1 and p2 stay null, so the two-column restrict key is the one that blocks the delete.
  store_.exec("INSERT INTO child (id, x, y) VALUES ('c', 'a', 'b')");
  auto r = store_.db().run("DELETE FROM parent", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Database);
}

TEST(ForeignKeyRefTest, IsRestrict) {
  // Case is ignored but spacing is not: a trailing blank or a doubled space makes the action
  // unknown, and unknown actions do not restrict. An empty action does.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},           {"NO ACTION", true},  {"no action", true},
      {"No AcTiOn", true},  {"RESTRICT", true},   {"Restrict", true},
      {"CASCADE", false},   {"SET NULL", false},  {"SET DEFAULT", false},
      {"restrict ", false}, {" RESTRICT", false}, {"NO  ACTION", false},
      {"noaction", false},
  };
  for (const auto& [action, restricting] : cases) {
    EXPECT_EQ(key("a", "p", std::nullopt, action).is_restrict(), restricting)
        << "'" << action << "'";
  }
}

// A store whose catalogue answers with crafted rows, for the shapes SQLite itself
// never produces.
class CannedCatalogue final : public SyncDb {
 public:
  explicit CannedCatalogue(std::vector<Row> rows) : rows_(std::move(rows)) {}
  Result<std::vector<Row>> query_all_values(std::string_view sql, const Params&) override {
    // The view may not outlive the call, so the text is copied.
    last_sql = std::string(sql);
    return rows_;
  }
  Result<void> execute(std::string_view) override { return unused(); }
  Result<void> execute_batch(std::string_view) override { return unused(); }
  Result<std::uint64_t> run(std::string_view, const Params&) override { return unused(); }
  Result<std::optional<Row>> query_one_values(std::string_view, const Params&) override {
    return unused();
  }
  Result<std::vector<std::string>> table_columns(std::string_view) override { return unused(); }
  Result<std::vector<std::pair<std::string, std::string>>> table_column_types(
      std::string_view) override {
    return unused();
  }
  Result<void> with_transaction(TransactionAction) override { return unused(); }

  std::string last_sql;

 private:
  static std::unexpected<SyncError> unused() { return fail(SyncError::database("unused")); }
  std::vector<Row> rows_;
};

TEST(ForeignKeyRowTest, MalformedRowsFailWithoutPartialResults) {
  const Row good = {SqlValue(0), SqlValue(0), SqlValue("parent"), SqlValue("p"),
                    SqlValue(),  SqlValue(7), SqlValue(),         SqlValue("NONE")};
  auto with = [&](std::size_t i, SqlValue v) {
    Row r = good;
    r[i] = std::move(v);
    return r;
  };
  struct Case {
    const char* name;
    Row row;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short row", Row(good.begin(), good.begin() + 6),
       "Unexpected PRAGMA foreign_key_list row width 6 for table child"},
      {"parent not text", with(2, SqlValue(5)),
       "foreign_key_list parent table not TEXT for child: Integer(5)"},
      {"from not text", with(3, SqlValue()),
       "foreign_key_list from-column not TEXT for child: Null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid row comes first, so returning the keys read so far would show up as a success.
    CannedCatalogue db({good, c.row});
    auto keys = outgoing_foreign_keys(db, "child");
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), SyncError::database(c.text));
  }

  // Non-text actions read as empty, a non-text parent column as none.
  CannedCatalogue db({good});
  auto keys = outgoing_foreign_keys(db, "child");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(db.last_sql, "PRAGMA foreign_key_list(child)");
  EXPECT_EQ(*keys, (std::vector<ForeignKeyRef>{{"p", "parent", std::nullopt, "", ""}}));
  // An action that could not be read counts as restricting, the cautious choice when deciding on a
  // delete.
  EXPECT_TRUE((*keys)[0].is_restrict());
}

TEST(ForeignKeyRowTest, TableNameIsCheckedBeforeThePragma) {
  CannedCatalogue db({});
  for (const char* name : {"child); DROP TABLE parent; --", "key", ""}) {
    auto keys = outgoing_foreign_keys(db, name);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), SyncError::invalid_table_name(name));
  }
  // Still empty after three refusals, which proves that no query reached the store.
  EXPECT_TRUE(db.last_sql.empty());
}

}  // namespace
}  // namespace vemo_sync_core::sql::fk
