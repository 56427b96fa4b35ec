// A real on-disk sync store ("vemo.sqlite", write-ahead journal) in a fresh temporary
// directory; the store is closed before the directory is removed. Needs no test framework.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "tests/support/temp_dir.hpp"
#include "vemo-sync-sqlite/src/adapter.hpp"

namespace tarnwick_test_support {

class TempSyncDb {
 public:
  // Throws std::runtime_error when the directory or the store cannot be made.
  explicit TempSyncDb(std::string_view prefix = "vemo-test") : dir_(prefix) {
    auto db = vemo_sync_sqlite::open_sync_db((dir_ / "vemo.sqlite").string());
    if (!db) throw std::runtime_error(db.error().to_string());
    db_ = std::move(*db);
  }
  TempSyncDb(const TempSyncDb&) = delete;
  TempSyncDb& operator=(const TempSyncDb&) = delete;

  vemo_sync_sqlite::SqliteSyncDb& db() { return *db_; }
  // Shares ownership with the caller (an engine or client built over the store); the
  // directory still goes when this object does, so it must outlive those owners.
  const std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb>& shared_db() const { return db_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;  // declared first: removed after the store has been closed
  std::shared_ptr<vemo_sync_sqlite::SqliteSyncDb> db_;
};

}  // namespace tarnwick_test_support
