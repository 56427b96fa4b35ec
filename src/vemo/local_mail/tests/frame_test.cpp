// The shared frame helpers: row ids, time stamps, the paging rule and store errors.
#include "src/vemo/local_mail/frame.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vemo::local_mail {
namespace {

// Fixed places in the 36 characters carry meaning: dashes at 8, 13, 18 and 23, the version digit 4
// at 14, and at 19 the variant, whose two top bits are 10 and so leave just 8, 9, a or b.
TEST(RandomId, IsALowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_id();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  // The set drops repeats, so a size of 200 means no two ids were equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Timestamp, TwentyFourCharactersWithTruncatedMilliseconds) {
  using namespace std::chrono;
  const sys_days day = 2025y / January / 31;
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {day + 9h + 5min + 7s + 42ms, "2025-01-31T09:05:07.042Z"},
      {day + 9h + 5min + 7s, "2025-01-31T09:05:07.000Z"},
      {day + 23h + 59min + 59s + 999999us, "2025-01-31T23:59:59.999Z"},
      {sys_days(1970y / January / 1), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.t), c.text);
  const std::string n = now();
  EXPECT_EQ(n.size(), 24u);
  EXPECT_EQ(n.back(), 'Z');
  // Compared as text, which follows time because the stamp has a fixed width and runs from year
  // down to millisecond.
  EXPECT_LT(archive_cutoff(), n);
}

TEST(Paging, ClampAndOffset) {
  EXPECT_EQ(clamp_per_page(std::nullopt), 20u);
  EXPECT_EQ(clamp_per_page(0), 1u);
  EXPECT_EQ(clamp_per_page(1), 1u);
  EXPECT_EQ(clamp_per_page(200), 200u);
  EXPECT_EQ(clamp_per_page(201), 200u);
  EXPECT_EQ(clamp_per_page(500), 200u);
  EXPECT_EQ(page_offset(std::nullopt, 20), 0u);
  // Page 0 reads as page 1, like a missing page, so the page minus one can't wrap below zero.
  EXPECT_EQ(page_offset(0, 20), 0u);
  EXPECT_EQ(page_offset(1, 20), 0u);
  EXPECT_EQ(page_offset(3, 20), 40u);
  // The largest page gives 200 * 4294967294 = 858993458800, which needs 64-bit arithmetic.
  EXPECT_EQ(page_offset(UINT32_MAX, 200), std::uint64_t{200} * (UINT32_MAX - 1ull));
}

// The sync error's own text stays whole and the app error's prefix goes before it, hence the
// doubled wording.
TEST(DbErr, KeepsTheStoreTextBehindTheDatabasePrefix) {
  const auto e = db_err(vemo_sync_core::SyncError::database("no such table: thread"));
  EXPECT_EQ(e.kind(), AppError::Kind::Database);
  EXPECT_EQ(e.to_string(), "database error: Database error: no such table: thread");
}

}  // namespace
}  // namespace vemo::local_mail
