/*
 * Exercises the SQLite store on real database files: exact failure texts, value round trips,
 * statement reuse, transactions and the settings of a new connection. The fixture opens a store in
 * a temporary directory; tests build tables with batch() and check them with all() and count().
 * error_of() turns a result into an error that can be compared, and drop_value() gives operations
 * with different results one signature. Many expected texts are SQLite's own messages, so they
 * depend on the wording of the linked library.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo_sync_core {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must sit in the
// namespace of their types to give failed comparisons a readable text.
void PrintTo(const SqlValue& v, std::ostream* os) { *os << v.debug_string(); }
void PrintTo(const SyncError& e, std::ostream* os) { *os << e.debug_string(); }
}  // namespace vemo_sync_core

namespace vemo_sync_sqlite {
namespace {

using vemo_sync_core::Blob;
using vemo_sync_core::Result;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;
using vemo_sync_core::SyncError;

using tarnwick_test_support::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with an empty
  // db_.
  void SetUp() override {
    auto opened = open_sync_db((dir_ / "vemo.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = *opened;
  }

  // On failure ASSERT_TRUE leaves only this helper, not the calling test, which goes on with
  // whatever the statements before the error have done.
  void batch(const std::string& sql) {
    auto r = db_->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // A failed query is recorded but still gives an empty vector, so a caller should compare or
  // check the size before indexing. The streamed message is evaluated only on failure, so error()
  // is not read from a success.
  std::vector<Row> all(const std::string& sql, const Params& params = {}) {
    auto r = db_->query_all_values(sql, params);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<Row>{};
  }

  // The table name is pasted into the SQL, so it must be usable as an identifier. count(*) without
  // grouping gives one row even for an empty table, so -1 can only mean a failed query and cannot
  // pass for an expected 0.
  std::int64_t count(const std::string& table) {
    auto rows = all("SELECT count(*) FROM " + table);
    return rows.empty() ? -1 : *rows[0][0].as_integer();
  }

  // Declared before db_ and so destroyed after it: the fixture lets go of the store before the
  // directory object goes.
  TempDir dir_;
  std::shared_ptr<SqliteSyncDb> db_;
};

// A success turns into a marker error, so comparing it with an expected failure fails with a
// readable text instead of reading error() from a result that has none.
template <typename T>
SyncError error_of(const Result<T>& r) {
  if (r) return SyncError::app("<succeeded>");
  return r.error();
}

// ---- Failure texts ----

struct FailureCase {
  const char* name;
  // Takes the interface type, so a case can use only what SyncDb offers.
  std::function<Result<void>(SyncDb&)> op;
  SyncError expected;
};

// Keeps the error and discards the value, so that run and the queries fit FailureCase::op and can
// end a transaction action directly.
template <typename T>
Result<void> drop_value(Result<T> r) {
  if (!r) return vemo_sync_core::fail(std::move(r.error()));
  return {};
}

TEST_F(StoreTest, EveryFailureHasItsText) {
  // The row with a = 1 is what the UNIQUE case collides with. The table named key really exists,
  // so its refusal must come from the name and not from a missing table.
  batch(
      "CREATE TABLE t(a INTEGER UNIQUE, b TEXT); INSERT INTO t VALUES (1, 'x');"
      "CREATE TABLE \"key\"(a);");
  // Offsets count from the start of the text being compiled. In "SELECT nope FROM t" the bad name
  // starts at 7. In the batch case the text left after "SELECT 1;" begins with a space, so SELEC
  // is at offset 1.
  const std::vector<FailureCase> cases = {
      {"execute with a placeholder",
       [](SyncDb& db) { return db.execute("INSERT INTO t(a) VALUES (?)"); },
       SyncError::database("Wrong number of parameters passed to query. Got 0, needed 1")},
      {"two values for one placeholder",
       [](SyncDb& db) {
         return drop_value(db.run("INSERT INTO t(a) VALUES (?)", {1, 2}));
       },
       SyncError::database("Wrong number of parameters passed to query. Got 2, needed 1")},
      {"three values for one placeholder: binding stops at the first extra",
       [](SyncDb& db) {
         return drop_value(db.run("INSERT INTO t(a) VALUES (?)", {1, 2, 3}));
       },
       SyncError::database("Wrong number of parameters passed to query. Got 2, needed 1")},
      {"one value for two placeholders",
       [](SyncDb& db) { return drop_value(db.run("INSERT INTO t VALUES (?, ?)", {1})); },
       SyncError::database("Wrong number of parameters passed to query. Got 1, needed 2")},
      {"a value for a query without placeholders",
       [](SyncDb& db) { return drop_value(db.query_one_values("SELECT 1", {5})); },
       SyncError::database("Wrong number of parameters passed to query. Got 1, needed 0")},
      {"execute of a pragma that answers with a row",
       [](SyncDb& db) { return db.execute("PRAGMA journal_mode = WAL"); },
       SyncError::database("Execute returned results - did you mean to call query?")},
      {"run of a select", [](SyncDb& db) { return drop_value(db.run("SELECT a FROM t", {})); },
       SyncError::database("Execute returned results - did you mean to call query?")},
      {"syntax error names the text and offset", [](SyncDb& db) { return db.execute("SELEC 1"); },
       SyncError::database("near \"SELEC\": syntax error in SELEC 1 at offset 0")},
      {"unknown column names the text and offset",
       [](SyncDb& db) { return drop_value(db.query_all_values("SELECT nope FROM t", {})); },
       SyncError::database("no such column: nope in SELECT nope FROM t at offset 7")},
      {"batch names the text from the failing statement on",
       [](SyncDb& db) { return db.execute_batch("SELECT 1; SELEC 2; SELECT 3"); },
       SyncError::database("near \"SELEC\": syntax error in  SELEC 2; SELECT 3 at offset 1")},
      {"compile error without a known offset is SQLite's message",
       [](SyncDb& db) { return drop_value(db.query_one_values("SELECT * FROM nosuch", {})); },
       SyncError::database("no such table: nosuch")},
      {"constraint failure while stepping",
       [](SyncDb& db) { return drop_value(db.run("INSERT INTO t(a) VALUES (?)", {1})); },
       SyncError::database("UNIQUE constraint failed: t.a")},
      {"function failure while stepping",
       [](SyncDb& db) { return drop_value(db.query_one_values("SELECT json('x')", {})); },
       SyncError::database("malformed JSON")},
      {"nested transaction",
       [](SyncDb& db) {
         // Holds the inner result outside the action, because the action itself reports success.
         // If the inner call were accepted, or the action did not run, this would stay a success
         // and the case would fail.
         Result<void> inner;
         auto outer = db.with_transaction([&](SyncDb& tx) {
           inner = tx.with_transaction([](SyncDb&) -> Result<void> { return {}; });
           return Result<void>{};
         });
         // An outer failure is returned first, so that it is not hidden behind the expected inner
         // refusal.
         if (!outer) return outer;
         return inner;
       },
       SyncError::database("Nested transactions not supported")},
      {"keyword table name, even when the table exists",
       [](SyncDb& db) { return drop_value(db.table_columns("key")); },
       SyncError::invalid_table_name("key")},
      {"keyword table name in any case",
       [](SyncDb& db) { return drop_value(db.table_column_types("Order")); },
       SyncError::invalid_table_name("Order")},
      {"table name outside the pattern",
       [](SyncDb& db) { return drop_value(db.table_column_types("t; DROP TABLE t")); },
       SyncError::invalid_table_name("t; DROP TABLE t")},
  };
  // The cases share one store and run in order, so each must leave the table and the connection
  // fit for the next.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.op(*db_)), c.expected) << c.name;
  }
  // A value list that inserted before its count was checked would raise this number, and a table
  // name that reached SQLite as SQL could drop the table and give -1.
  EXPECT_EQ(count("t"), 1) << "no failing case may have changed the table";
}

// A caller's connection setup runs before the store is handed out; a failing one fails the
// open with SQLite's message.
TEST_F(StoreTest, ConnectionSetupRunsOnTheNewConnection) {
  // The unary plus turns the captureless lambda into a plain function pointer. The setup reports
  // its outcome by returning SQLite's result code.
  auto twice = +[](sqlite3* db) {
    return sqlite3_create_function_v2(
        db, "twice", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
          sqlite3_result_int64(ctx, 2 * sqlite3_value_int64(argv[0]));
        },
        nullptr, nullptr, nullptr);
  };
  // Functions registered through the C API belong to one connection and are not stored in the
  // file, so twice has to be registered on the connection this store will use.
  auto with = open_sync_db((dir_ / "set-up.sqlite").string(), twice);
  ASSERT_TRUE(with) << with.error().to_string();
  EXPECT_EQ((*with)->query_one_values("SELECT twice(21)", {}).value(), (Row{SqlValue(42)}));
  // The connection the fixture opened without it lacks the function.
  EXPECT_EQ(error_of(db_->query_one_values("SELECT twice(21)", {})),
            SyncError::database("no such function: twice in SELECT twice(21) at offset 7"));

  auto refusing = +[](sqlite3* db) {
    // A function name longer than 255 bytes is refused (SQLITE_MISUSE).
    return sqlite3_create_function_v2(db, std::string(300, 'f').c_str(), 0, SQLITE_UTF8, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  };
  EXPECT_FALSE(open_sync_db((dir_ / "refused.sqlite").string(), refusing));
}

TEST_F(StoreTest, FailuresOfTheFileAndOfBeginAndCommit) {
  // Opening a file in a missing directory.
  EXPECT_EQ(error_of(open_sync_db((dir_ / "missing/vemo.sqlite").string())),
            SyncError::database("unable to open database file"));

  // BEGIN fails when a transaction is already open; the action is never run.
  ASSERT_TRUE(db_->execute("BEGIN"));
  bool ran = false;
  EXPECT_EQ(error_of(db_->with_transaction([&](SyncDb&) -> Result<void> {
              ran = true;
              return {};
            })),
            SyncError::database("cannot start a transaction within a transaction"));
  EXPECT_FALSE(ran);
  // The transaction opened by hand is still open after the refusal. Without this, the later
  // with_transaction calls would fail at BEGIN as well.
  ASSERT_TRUE(db_->execute("ROLLBACK"));

  // A commit that fails (a deferred foreign key) is rolled back and reported.
  batch(
      "CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE c(id INTEGER PRIMARY KEY,"
      "  p_id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
  // A deferred key is checked at COMMIT, so the insert succeeds although parent 99 does not exist,
  // and the action reports success. SQLite keeps the transaction open after such a failed COMMIT;
  // without a rollback the count below would still see the row.
  EXPECT_EQ(error_of(db_->with_transaction([](SyncDb& tx) -> Result<void> {
              return drop_value(tx.run("INSERT INTO c(id, p_id) VALUES (1, 99)", {}));
            })),
            SyncError::database("FOREIGN KEY constraint failed"));
  EXPECT_EQ(count("c"), 0);
  // The connection is outside any transaction again.
  EXPECT_TRUE(db_->with_transaction([](SyncDb& tx) -> Result<void> {
    return drop_value(tx.run("INSERT INTO p(id) VALUES (1)", {}));
  }));
  EXPECT_EQ(count("p"), 1);
}

TEST_F(StoreTest, LockedFileGivesSqliteMessage) {
  batch("CREATE TABLE t(a)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "vemo.sqlite").string().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the open transaction keeps it until the
  // ROLLBACK below.
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // A store over a connection without a busy time-out reports the lock at once.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "vemo.sqlite").string().c_str(), &raw), SQLITE_OK);
  SqliteSyncDb impatient(raw);
  EXPECT_EQ(error_of(impatient.execute("INSERT INTO t VALUES (2)")),
            SyncError::database("database is locked"));
  // Ends the transaction and frees the write lock. The same text then succeeds on the same store,
  // so the earlier refusal must not leave its statement unusable.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(impatient.execute("INSERT INTO t VALUES (2)"));
}

// ---- Values ----

struct ValueCase {
  const char* name;
  // Pasted after the column name in CREATE TABLE; an empty string declares a column without a
  // type.
  const char* column_type;
  SqlValue bound;
  // Differs from bound where the column's affinity converts the value on the way in.
  SqlValue read;
  // The name typeof() gives for the stored value, which tells what SQLite kept apart from how the
  // store decodes it.
  const char* storage;
};

TEST_F(StoreTest, ValuesReadBackByTheirStorageClass) {
  // Affinity converts only where nothing is lost: an INTEGER column stores 2.0 as 2 but keeps 1.5
  // real, a REAL column stores 3 as 3.0, and a TEXT column leaves a blob alone. The string with a
  // NUL byte needs its explicit length 3, as the literal alone would end at "a".
  const std::vector<ValueCase> cases = {
      {"null", "INTEGER", SqlValue::null(), SqlValue::null(), "null"},
      {"integer", "INTEGER", 42, 42, "integer"},
      {"largest integer", "INTEGER", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max(), "integer"},
      {"smallest integer", "", std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::min(), "integer"},
      {"fraction in an INTEGER column stays real", "INTEGER", 1.5, 1.5, "real"},
      {"whole real in an INTEGER column becomes integer", "INTEGER", 2.0, 2, "integer"},
      {"integer in a REAL column becomes real", "REAL", 3, 3.0, "real"},
      {"integer in an untyped column", "", 7, 7, "integer"},
      {"text", "TEXT", "h\xC3\xA9llo", "h\xC3\xA9llo", "text"},
      {"empty text is not null", "TEXT", "", "", "text"},
      {"text with a NUL byte", "TEXT", std::string("a\0b", 3), std::string("a\0b", 3), "text"},
      {"empty blob is a zero-length blob", "BLOB", Blob{}, Blob{}, "blob"},
      {"blob", "BLOB", Blob{0, 1, 255}, Blob{0, 1, 255}, "blob"},
      {"blob in a TEXT column stays a blob", "TEXT", Blob{97}, Blob{97}, "blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is made anew with another column type while the INSERT and SELECT texts stay the
    // same, so statements kept from the previous case must also work against the new schema.
    batch(std::string("DROP TABLE IF EXISTS v; CREATE TABLE v(x ") + c.column_type + ")");
    ASSERT_TRUE(db_->run("INSERT INTO v(x) VALUES (?)", {c.bound}));
    auto rows = all("SELECT x, typeof(x) FROM v");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.read);
    EXPECT_EQ(rows[0][1], SqlValue(c.storage));
  }
}

TEST_F(StoreTest, InvalidUtf8TextReadsWithReplacementCharacters) {
  // U+FFFD, the replacement character, encoded as UTF-8.
  const std::string kBad = "\xEF\xBF\xBD";
  // The number of replacements follows the maximal invalid prefix. E2 82 is a good start cut
  // short, so it gives one. After ED only 80 to 9F may follow, so in ED A0 80 each byte is
  // replaced by itself, giving three. F4 allows 80 to 8F next, so F4 90 80 80 gives four.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"61FF62", "a" + kBad + "b"},
      {"E282", kBad},                           // truncated three-byte sequence: one
      {"E28261", kBad + "a"},                   // truncated, then a valid byte
      {"EDA080", kBad + kBad + kBad},           // a surrogate is not UTF-8
      {"C080", kBad + kBad},                    // overlong
      {"F0908080", "\xF0\x90\x80\x80"},         // valid four-byte sequence
      {"F4908080", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"E282AC", "\xE2\x82\xAC"},               // valid
      // Long runs of good text around bad bytes, across the eight-byte steps.
      {"616263646566676869FF6A", "abcdefghi" + kBad + "j"},
      {"6162636465666768E282AC69FF", "abcdefgh\xE2\x82\xAC" "i" + kBad},
      {"FF6162636465666768696A6B6C6D6E6F70FF", kBad + "abcdefghijklmnop" + kBad},
      {"61626364656667686162636465666768", "abcdefghabcdefgh"},
  };
  for (const auto& [hex, expected] : cases) {
    // Casting a blob to TEXT relabels its bytes without checking them, which is how ill-formed
    // UTF-8 gets to the reading side.
    auto row = db_->query_one_values(std::string("SELECT CAST(X'") + hex + "' AS TEXT)", {});
    // Two checks: the query succeeded, and it produced a row.
    ASSERT_TRUE(row && *row) << hex;
    EXPECT_EQ((**row)[0], SqlValue(expected)) << hex;
  }
}

// ---- Statement semantics ----

TEST_F(StoreTest, QueryOneValuesGivesFirstRowAndReleasesTheStatement) {
  batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3);");
  auto none = db_->query_one_values("SELECT a FROM t WHERE a > ?", {10});
  // No matching row is a success holding an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (int i = 0; i < 2; ++i) {
    // The second round may get the kept statement back; it has to start again at 1 and not go on
    // with 2.
    auto first = db_->query_one_values("SELECT a FROM t ORDER BY a", {});
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, Row{1});
  }
  // A statement left mid-way would keep the table in use and the drop would fail.
  EXPECT_TRUE(db_->execute("DROP TABLE t"));
}

TEST_F(StoreTest, OnlyTheFirstStatementOfATextRuns) {
  batch("CREATE TABLE t(a)");
  // The part after the first semicolon must be ignored. If it ran, the table would hold 1 and 2
  // instead of just 1.
  const std::string two = "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)";
  const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"execute", [&] { return db_->execute(two).has_value(); }},
      {"run", [&] { return db_->run(two, {}).has_value(); }},
      {"query_one_values", [&] { return db_->query_one_values(two, {}).has_value(); }},
      {"query_all_values", [&] { return db_->query_all_values(two, {}).has_value(); }},
  };
  for (const auto& [name, op] : ops) {
    // Twice: the second time the statement may come back prepared.
    for (int i = 0; i < 2; ++i) {
      // Empties the table, so the check after the call sees only what this round inserted.
      ASSERT_TRUE(db_->execute("DELETE FROM t"));
      EXPECT_TRUE(op()) << name;
      EXPECT_EQ(all("SELECT a FROM t"), std::vector<Row>{Row{1}}) << name;
    }
  }
  // An INSERT through query_all_values runs and yields no rows.
  auto rows = db_->query_all_values("INSERT INTO t VALUES (?)", {9});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // One row is left from the last round of the loop, and the other is the 9.
  EXPECT_EQ(count("t"), 2);
}

TEST_F(StoreTest, ExecuteBatchRunsEveryStatementUntilOneFails) {
  batch(
      "CREATE TABLE t(a);\n"
      "INSERT INTO t VALUES (1);\n"
      "SELECT * FROM t; -- rows are discarded\n"
      "INSERT INTO t VALUES (2);\n"
      "/* trailing comment */  \n");
  // Both inserts ran, so neither the SELECT that yields a row nor the closing comment stopped the
  // batch.
  EXPECT_EQ(count("t"), 2);
  EXPECT_EQ(
      error_of(db_->execute_batch(
          "INSERT INTO t VALUES (3); INSERT INTO nosuch VALUES (1); INSERT INTO t VALUES (4)")),
      SyncError::database("no such table: nosuch"));
  // The batch opens no transaction of its own, so 3 was committed by itself and stays after the
  // failure, while the insert of 4 was not reached.
  EXPECT_EQ(all("SELECT a FROM t ORDER BY a"), (std::vector<Row>{{1}, {2}, {3}}));
  // A text with nothing but blanks or comments compiles to no statement at all, which has to count
  // as success.
  EXPECT_TRUE(db_->execute_batch(""));
  EXPECT_TRUE(db_->execute_batch("  -- nothing\n"));
}

TEST_F(StoreTest, RunCountsOnlyTheRowsOfTheStatementItself) {
  batch(
      "CREATE TABLE t(a); CREATE TABLE log(a);"
      "CREATE TRIGGER t_log AFTER UPDATE ON t BEGIN INSERT INTO log VALUES (new.a);"
      "  INSERT INTO log VALUES (new.a); END;"
      "INSERT INTO t VALUES (1), (2), (3);");
  // a >= 2 matches 2 and 3, so two rows change, to 12 and 13. The trigger writes two log rows for
  // each, four in all; a count that took in the trigger's work would be 6.
  auto changed = db_->run("UPDATE t SET a = a + ? WHERE a >= ?", {10, 2});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(count("log"), 4);
  // A statement that matches nothing must report 0, not the 2 of the update before it.
  auto none = db_->run("DELETE FROM t WHERE a = ?", {-1});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(StoreTest, TableColumnTypes) {
  batch("CREATE TABLE t(id text PRIMARY KEY, n Integer, untyped, d varchar(10))");
  using Columns = std::vector<std::pair<std::string, std::string>>;
  auto types = db_->table_column_types("t");
  ASSERT_TRUE(types);
  // Declared types come back in upper case, names as written, and a column without a type as an
  // empty string, all in table order.
  EXPECT_EQ(*types,
            (Columns{{"id", "TEXT"}, {"n", "INTEGER"}, {"untyped", ""}, {"d", "VARCHAR(10)"}}));
  auto names = db_->table_columns("t");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"id", "n", "untyped", "d"}));
  auto missing = db_->table_columns("missing_table");
  // A well-formed name that no table has is a success with an empty list; only a refused name is
  // an error.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // The answer follows the schema as it is now, also for a table made after a first look.
  ASSERT_TRUE(db_->execute("CREATE TABLE missing_table(x REAL)"));
  EXPECT_EQ(*db_->table_column_types("missing_table"), (Columns{{"x", "REAL"}}));
}

TEST_F(StoreTest, PreparedStatementsFollowSchemaChanges) {
  batch("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2);");
  EXPECT_EQ(all("SELECT * FROM t"), std::vector<Row>{(Row{1, 2})});
  // The default also fills the existing row, so the same SELECT * must now give three values.
  // SQLite prepares a stale statement again while stepping, so a column count taken before the
  // first step could still be 2 and lose the new one.
  ASSERT_TRUE(db_->execute("ALTER TABLE t ADD COLUMN c DEFAULT 3"));
  EXPECT_EQ(all("SELECT * FROM t"), std::vector<Row>{(Row{1, 2, 3})});
  auto one = db_->query_one_values("SELECT * FROM t", {});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (Row{1, 2, 3}));

  // Runs the text while b still exists, so that its statement may be kept. Otherwise the failure
  // below would come from a first preparation and show nothing about reuse.
  EXPECT_EQ(all("SELECT b FROM t"), std::vector<Row>{Row{2}});
  ASSERT_TRUE(db_->execute("ALTER TABLE t DROP COLUMN b"));
  // The same text as a statement prepared afresh would give.
  EXPECT_EQ(error_of(db_->query_all_values("SELECT b FROM t", {})),
            SyncError::database("no such column: b in SELECT b FROM t at offset 7"));

  // The same INSERT succeeds, fails once the table is gone, and must succeed again after the table
  // is back, so a failure may not leave a broken statement behind for this text.
  ASSERT_TRUE(db_->run("INSERT INTO t(a) VALUES (?)", {5}));
  ASSERT_TRUE(db_->execute("DROP TABLE t"));
  EXPECT_EQ(error_of(db_->run("INSERT INTO t(a) VALUES (?)", {6})),
            SyncError::database("no such table: t"));
  ASSERT_TRUE(db_->execute("CREATE TABLE t(a)"));
  EXPECT_TRUE(db_->run("INSERT INTO t(a) VALUES (?)", {7}));
  // The 5 went with the dropped table and the 6 was refused, so only 7 remains.
  EXPECT_EQ(all("SELECT a FROM t"), std::vector<Row>{Row{7}});
}

TEST_F(StoreTest, ManyDistinctStatementsAndFailuresLeaveStatementsUsable) {
  batch("CREATE TABLE t(a UNIQUE)");
  // More distinct texts than any cache would keep: each still runs exactly once.
  for (int i = 0; i < 300; ++i) {
    // The number is written into the SQL to make each text distinct. 300 texts exceed the cache's
    // 128 places, so older statements are finalised along the way, and UNIQUE would refuse a
    // second run of the same insert.
    ASSERT_TRUE(db_->run("INSERT INTO t(a) VALUES (" + std::to_string(i) + ")", {}));
  }
  EXPECT_EQ(count("t"), 300);
  // A failed statement can be used again at once.
  for (int i = 0; i < 3; ++i) {
    // 1 is already there from the loop above, so UNIQUE refuses it. The next call uses the same
    // text with a new value, which needs the failed statement reset first.
    EXPECT_FALSE(db_->run("INSERT INTO t(a) VALUES (?)", {1}));
    EXPECT_TRUE(db_->run("INSERT INTO t(a) VALUES (?)", {1000 + i}));
  }
  // The 300 rows of the loop plus 1000, 1001 and 1002.
  EXPECT_EQ(count("t"), 303);
}

// ---- Transactions ----

TEST_F(StoreTest, ActionErrorRollsBackAndComesBackUnchanged) {
  batch("CREATE TABLE t(a)");
  EXPECT_EQ(error_of(db_->with_transaction([](SyncDb& tx) -> Result<void> {
              // Makes sure there is a write to undo; without it the count of 0 would prove
              // nothing.
              EXPECT_TRUE(tx.run("INSERT INTO t VALUES (?)", {1}));
              // An error made by the action and not by SQLite, so the comparison shows that it is
              // not wrapped into a database error.
              return vemo_sync_core::fail(SyncError::table_blocked("thread"));
            })),
            SyncError::table_blocked("thread"));
  EXPECT_EQ(count("t"), 0);
}

TEST_F(StoreTest, ExceptionInActionRollsBackAndReleasesTheStore) {
  batch("CREATE TABLE t(a)");
  // The second round would fail at BEGIN, or wait for the lock, if the first had left the
  // transaction open or the store locked.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(error_of(db_->with_transaction([](SyncDb& tx) -> Result<void> {
                EXPECT_TRUE(tx.run("INSERT INTO t VALUES (?)", {1}));
                // The exception must not leave with_transaction; its what() text becomes the end
                // of the reported error.
                throw std::runtime_error("boom");
              })),
              SyncError::database("Transaction aborted: boom"));
    EXPECT_EQ(count("t"), 0);
  }
  EXPECT_TRUE(db_->with_transaction([](SyncDb& tx) -> Result<void> {
    return drop_value(tx.run("INSERT INTO t VALUES (?)", {2}));
  }));
  EXPECT_EQ(all("SELECT a FROM t"), std::vector<Row>{Row{2}});
}

TEST_F(StoreTest, NestedTransactionIsRefusedAndTheOuterCommits) {
  batch("CREATE TABLE t(a)");
  bool inner_ran = false;
  Result<void> inner;
  EXPECT_TRUE(db_->with_transaction([&](SyncDb& tx) -> Result<void> {
    EXPECT_TRUE(tx.run("INSERT INTO t VALUES (?)", {1}));
    inner = tx.with_transaction([&](SyncDb&) -> Result<void> {
      inner_ran = true;
      return {};
    });
    // The shared store refuses a bad name without waiting for the lock held here.
    EXPECT_EQ(error_of(db_->table_columns("select")), SyncError::invalid_table_name("select"));
    // Written after the refusal, so finding 2 in the final check shows that the outer transaction
    // was still open and usable.
    return drop_value(tx.run("INSERT INTO t VALUES (?)", {2}));
  }));
  EXPECT_EQ(error_of(inner), SyncError::database("Nested transactions not supported"));
  EXPECT_FALSE(inner_ran);
  EXPECT_EQ(all("SELECT a FROM t ORDER BY a"), (std::vector<Row>{{1}, {2}}));
}

// Writers on several threads share one store while transactions run: nothing lands
// inside another thread's transaction and every write lands exactly once.
TEST_F(StoreTest, TransactionsAreNotInterleavedWithOtherWriters) {
  // seq records the order in which rows landed, and the UNIQUE constraint turns a write that lands
  // twice into a failure.
  batch(
      "CREATE TABLE w(seq INTEGER PRIMARY KEY AUTOINCREMENT, writer INTEGER, tx INTEGER,"
      "  n INTEGER, UNIQUE(writer, tx, n))");
  constexpr int kThreads = 4;
  constexpr int kTransactions = 10;
  constexpr int kRowsPerTransaction = 20;
  constexpr int kSingleWrites = 20;
  // Counted by the worker threads and checked once, after all of them have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // w is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int t = 0; t < kTransactions; ++t) {
        auto r = db_->with_transaction([&](SyncDb& tx) -> Result<void> {
          for (int n = 0; n < kRowsPerTransaction; ++n) {
            auto ins = tx.run("INSERT INTO w(writer, tx, n) VALUES (?, ?, ?)", {w, t, n});
            if (!ins) return vemo_sync_core::fail(ins.error());
            std::this_thread::yield();  // give other writers every chance to cut in
          }
          return {};
        });
        if (!r) ++failures;
        // 20 / 10 gives two single writes after each transaction, so they compete with the
        // transactions of the other threads.
        for (int s = 0; s < kSingleWrites / kTransactions; ++s) {
          // tx is negative for single writes, -1 for t = 0 down to -10 for t = 9, so the filter tx
          // >= 0 below picks out the rows of transactions.
          if (!db_->run("INSERT INTO w(writer, tx, n) VALUES (?, ?, ?)", {w, -1 - t, s})) {
            ++failures;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 * (10 * 20 + 20) = 880 rows.
  EXPECT_EQ(count("w"), kThreads * (kTransactions * kRowsPerTransaction + kSingleWrites));
  // Each transaction's rows are one unbroken run of sequence numbers, in order.
  auto runs =
      all("SELECT writer, tx, min(seq), max(seq), count(*), min(n), max(n) FROM w WHERE tx >= 0 "
          "GROUP BY writer, tx");
  // One group for each transaction, 4 * 10 = 40.
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kThreads * kTransactions));
  for (const auto& r : runs) {
    // Rows 41 to 60, for example, give 60 - 41 + 1 = 20. A row of another writer in between would
    // widen the span while the group still counts 20.
    EXPECT_EQ(*r[3].as_integer() - *r[2].as_integer() + 1, kRowsPerTransaction);
    EXPECT_EQ(*r[4].as_integer(), kRowsPerTransaction);
  }
  // Counts pairs within one transaction where the row that landed first has the larger n; any such
  // pair means the order was lost.
  auto out_of_order =
      all("SELECT count(*) FROM w a JOIN w b ON a.writer = b.writer AND a.tx = b.tx "
          "AND a.tx >= 0 AND a.seq < b.seq AND a.n > b.n");
  EXPECT_EQ(out_of_order[0][0], SqlValue(0));
}

// ---- Opening ----

TEST_F(StoreTest, OpenedStoreUsesWriteAheadLogAndEnforcesForeignKeys) {
  EXPECT_EQ(all("PRAGMA journal_mode"), std::vector<Row>{Row{"wal"}});
  // SQLite keeps this setting per connection and not in the file, so it has to be read through the
  // store's own connection.
  EXPECT_EQ(all("PRAGMA foreign_keys"), std::vector<Row>{Row{1}});
  batch(
      "CREATE TABLE parent(id TEXT PRIMARY KEY);"
      "CREATE TABLE child(id TEXT PRIMARY KEY,"
      "  parent_id TEXT REFERENCES parent(id) ON DELETE RESTRICT);"
      "INSERT INTO parent VALUES ('p'); INSERT INTO child VALUES ('c', 'p');");
  // RESTRICT refuses the delete while child c still points at p. The insert after it fails because
  // no parent has the id nope.
  EXPECT_EQ(error_of(db_->run("DELETE FROM parent WHERE id = ?", {"p"})),
            SyncError::database("FOREIGN KEY constraint failed"));
  EXPECT_EQ(count("parent"), 1);
  EXPECT_EQ(error_of(db_->run("INSERT INTO child VALUES (?, ?)", {"c2", "nope"})),
            SyncError::database("FOREIGN KEY constraint failed"));
  // The write-ahead log lives beside the file.
  EXPECT_TRUE(std::filesystem::exists((dir_ / "vemo.sqlite-wal").string()));
}

}  // namespace
}  // namespace vemo_sync_sqlite
