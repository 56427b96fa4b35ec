// A real on-disk SQLite store (write-ahead journal) in a fresh temporary directory,
// removed again when the fixture ends. Shared by the bookkeeping and SQL tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo_sync_core {

// Readable values in test failure messages.
inline void PrintTo(const SqlValue& v, std::ostream* os) { *os << v.debug_string(); }

}  // namespace vemo_sync_core

namespace vemo_sync_core::testing {

class TempStore {
 public:
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-sql-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    auto db = vemo_sync_sqlite::open_sync_db((dir_ / "vemo.sqlite").string());
    if (!db) throw std::runtime_error(db.error().to_string());
    db_ = std::move(*db);
  }
  ~TempStore() {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  SyncDb& db() { return *db_; }

  // Runs one statement that must succeed.
  void exec(const std::string& sql, const Params& params = {}) {
    auto r = db_->run(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
  }
  // All rows of a query that must succeed.
  std::vector<Row> rows(const std::string& sql, const Params& params = {}) {
    auto r = db_->query_all_values(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
    return r ? std::move(*r) : std::vector<Row>{};
  }
  // The first value of the first row, or Null when there is no row.
  SqlValue scalar(const std::string& sql, const Params& params = {}) {
    auto r = rows(sql, params);
    return r.empty() || r[0].empty() ? SqlValue() : r[0][0];
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_;
};

}  // namespace vemo_sync_core::testing
