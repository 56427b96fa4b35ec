// The kept mail key grants over a real SQLite file.
#include "src/vemo/mail_grants.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/temp_dir.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo::mail_grants {
namespace {

using vemo_sync_core::SqlValue;

// Each test gets its own database file in a fresh temporary directory, so no rows carry over from
// one test to the next.
class MailGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = vemo_sync_sqlite::open_sync_db((dir_ / "vemo.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
    ASSERT_TRUE(init_schema(*db_));
    // The second call runs over tables that already exist and must succeed as well, as it would
    // when an existing file is opened again.
    ASSERT_TRUE(init_schema(*db_));
  }

  // Rows changed on the connection so far: tells whether a keep wrote anything.
  std::int64_t total_changes() {
    auto row = db_->query_one_values("SELECT total_changes()", {});
    return *(**row)[0].as_integer();
  }

  // Reads the rows of all devices, not just one, so a test can see whose rows are left. The ORDER
  // BY makes the result comparable with a literal list.
  std::vector<std::pair<std::string, std::int64_t>> all_rows() {
    auto rows = db_->query_all_values(
        "SELECT device_id, version FROM mail_key_grant_local ORDER BY device_id, version", {});
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& r : *rows) out.emplace_back(*r[0].as_text(), *r[1].as_integer());
    return out;
  }

  // Declared before db_, so it is destroyed after it: the fixture lets go of the database before
  // the directory goes away.
  tarnwick_test_support::TempDir dir_{"vemo-grants"};
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_;
};

const std::vector<VersionGrant> kUnordered = {{3, "w3"}, {1, "w1"}, {2, "w2"}};
const std::vector<VersionGrant> kSorted = {{1, "w1"}, {2, "w2"}, {3, "w3"}};

TEST_F(MailGrantsTest, KeepSortsAndWritesNothingWhenUnchanged) {
  store(*db_, "A", kUnordered);
  auto kept = stored(*db_, "A");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, kSorted);

  const auto before = total_changes();
  // The same three grants in the order 2, 3, 1. They have to be compared after sorting, since
  // deleting and reinserting equal rows would still raise the change count.
  store(*db_, "A", {{2, "w2"}, {3, "w3"}, {1, "w1"}});
  EXPECT_EQ(total_changes(), before);

  // One changed wrapped key is a difference.
  store(*db_, "A", {{1, "w1"}, {2, "other"}, {3, "w3"}});
  EXPECT_GT(total_changes(), before);
  // Index 1 is version 2, because the grants come back in ascending version order.
  EXPECT_EQ((*stored(*db_, "A"))[1].wrapped_key, "other");
}

TEST_F(MailGrantsTest, KeepIsForOneDeviceAtATime) {
  store(*db_, "A", kSorted);
  store(*db_, "B", kSorted);
  // Keeping for B drops the rows of A: the table holds the grants of the device last kept.
  EXPECT_EQ(all_rows(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"B", 1}, {"B", 2}, {"B", 3}}));

  // Another device's row makes the count differ, so equal own rows are still replaced.
  ASSERT_TRUE(db_->run("INSERT INTO mail_key_grant_local VALUES ('C', 9, 'w9')", {}));
  // B's three rows already equal kSorted, but the table holds four rows. The rewrite leaves three,
  // all of B, and the planted row of C is gone.
  store(*db_, "B", kSorted);
  EXPECT_EQ(all_rows().size(), 3u);
  EXPECT_EQ(all_rows().front().first, "B");
}

TEST_F(MailGrantsTest, KeepingAnEmptyList) {
  const auto before = total_changes();
  store(*db_, "A", {});
  // Empty over empty is no difference, so nothing is written. Below, empty over three rows clears
  // the table.
  EXPECT_EQ(total_changes(), before);
  store(*db_, "A", kSorted);
  store(*db_, "A", {});
  EXPECT_TRUE(all_rows().empty());
}

TEST_F(MailGrantsTest, FailedReplaceKeepsTheOldRows) {
  store(*db_, "A", kSorted);
  // Version 5 twice for one device: the first row can be inserted, the second breaks the
  // uniqueness rule.
  const std::vector<VersionGrant> duplicate = {{5, "x"}, {5, "y"}};
  auto r = replace(*db_, "A", duplicate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Database);
  EXPECT_NE(r.error().to_string().find("UNIQUE constraint failed"), std::string::npos);
  // The keep goes on without an error of its own.
  store(*db_, "A", duplicate);
  // Equal to kSorted only if the failed replacement was undone as a whole, with neither the old
  // rows lost nor the first version 5 left behind.
  EXPECT_EQ(*stored(*db_, "A"), kSorted);
}

TEST_F(MailGrantsTest, MalformedKeptRowsFailTheRead) {
  struct Case {
    SqlValue version;
    SqlValue wrapped;
    const char* text;
  };
  // The first three rows hold a value of the wrong type. The last two hold integers just outside
  // the range 0 to 4294967295; 4294967296 would become 0 if it were simply cut to 32 bits.
  const Case cases[] = {
      {SqlValue("one"), SqlValue("w"), "database error: invalid stored mail key grant"},
      {SqlValue(1), SqlValue(vemo_sync_core::Blob{7}),
       "database error: invalid stored mail key grant"},
      {SqlValue(1.5), SqlValue("w"), "database error: invalid stored mail key grant"},
      {SqlValue(std::int64_t{4294967296}), SqlValue("w"),
       "database error: invalid mail key version"},
      {SqlValue(-1), SqlValue("w"), "database error: invalid mail key version"},
  };
  for (const auto& c : cases) {
    // Leaves the malformed row alone in the table, so it decides the result.
    ASSERT_TRUE(db_->execute("DELETE FROM mail_key_grant_local"));
    ASSERT_TRUE(
        db_->run("INSERT INTO mail_key_grant_local VALUES ('A', ?, ?)", {c.version, c.wrapped}));
    auto r = stored(*db_, "A");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // The largest version reads back.
  ASSERT_TRUE(db_->execute("DELETE FROM mail_key_grant_local"));
  ASSERT_TRUE(db_->run("INSERT INTO mail_key_grant_local VALUES ('A', 4294967295, 'w')", {}));
  auto top = stored(*db_, "A");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->at(0).version, 4294967295u);
}

}  // namespace
}  // namespace vemo::mail_grants
