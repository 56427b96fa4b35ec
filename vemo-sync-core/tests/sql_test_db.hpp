// A real on-disk SQLite store (write-ahead journal) in a fresh temporary directory,
// removed again when the fixture ends. Shared by the bookkeeping and SQL tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_sync_db.hpp"

namespace vemo_sync_core {

// Readable values in test failure messages.
inline void PrintTo(const SqlValue& v, std::ostream* os) { *os << v.debug_string(); }

}  // namespace vemo_sync_core

namespace vemo_sync_core::testing {

// A TempSyncDb with checked statement helpers for test bodies.
class TempStore : public tarnwick_test_support::TempSyncDb {
 public:
  TempStore() : TempSyncDb("vemo-sql") {}

  // Runs one statement that must succeed.
  void exec(const std::string& sql, const Params& params = {}) {
    auto r = db().run(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
  }
  // All rows of a query that must succeed.
  std::vector<Row> rows(const std::string& sql, const Params& params = {}) {
    auto r = db().query_all_values(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
    return r ? std::move(*r) : std::vector<Row>{};
  }
  // The first value of the first row, or Null when there is no row.
  SqlValue scalar(const std::string& sql, const Params& params = {}) {
    auto r = rows(sql, params);
    return r.empty() || r[0].empty() ? SqlValue() : r[0][0];
  }
};

}  // namespace vemo_sync_core::testing
