#include "vemo-sync-sqlite/src/adapter.hpp"

#include <sqlite3.h>

#include <exception>

#include "vemo-sync-core/src/base/validation.hpp"
#include "vemo-sync-sqlite/src/transaction.hpp"

namespace vemo_sync_sqlite {

using vemo_sync_core::fail;
using vemo_sync_core::SyncError;

SqliteSyncDb::SqliteSyncDb(sqlite3* db) : conn_(db) {}

SqliteSyncDb::~SqliteSyncDb() = default;

Result<void> SqliteSyncDb::execute(std::string_view sql) {
  std::lock_guard lock(mu_);
  return conn_.execute(sql);
}

Result<void> SqliteSyncDb::execute_batch(std::string_view sql) {
  std::lock_guard lock(mu_);
  return conn_.execute_batch(sql);
}

Result<std::uint64_t> SqliteSyncDb::run(std::string_view sql, const Params& params) {
  std::lock_guard lock(mu_);
  return conn_.run(sql, params);
}

Result<std::optional<Row>> SqliteSyncDb::query_one_values(std::string_view sql,
                                                          const Params& params) {
  std::lock_guard lock(mu_);
  return conn_.query_one_values(sql, params);
}

Result<std::vector<Row>> SqliteSyncDb::query_all_values(std::string_view sql,
                                                        const Params& params) {
  std::lock_guard lock(mu_);
  return conn_.query_all_values(sql, params);
}

Result<std::vector<std::string>> SqliteSyncDb::table_columns(std::string_view table) {
  // The name is checked before the lock is taken: a refused name never waits.
  if (!vemo_sync_core::validation::is_valid_identifier(table)) {
    return fail(SyncError::invalid_table_name(std::string(table)));
  }
  std::lock_guard lock(mu_);
  return conn_.table_columns(table);
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteSyncDb::table_column_types(
    std::string_view table) {
  if (!vemo_sync_core::validation::is_valid_identifier(table)) {
    return fail(SyncError::invalid_table_name(std::string(table)));
  }
  std::lock_guard lock(mu_);
  return conn_.table_column_types(table);
}

Result<void> SqliteSyncDb::with_transaction(TransactionAction action) {
  std::lock_guard lock(mu_);
  if (auto begun = conn_.execute("BEGIN"); !begun) return begun;

  Result<void> outcome;
  {
    TransactionSyncDb tx(conn_);
    try {
      outcome = action(tx);
    } catch (const std::exception& e) {
      outcome = fail(SyncError::database(std::string("Transaction aborted: ") + e.what()));
    } catch (...) {
      outcome = fail(SyncError::database("Transaction aborted: unknown exception"));
    }
  }

  if (outcome) {
    auto committed = conn_.execute("COMMIT");
    if (committed) return {};
    // A commit can fail and leave the transaction open (a deferred constraint, a busy
    // file): close it so the connection is outside any transaction again.
    (void)conn_.execute("ROLLBACK");
    return committed;
  }
  (void)conn_.execute("ROLLBACK");
  return outcome;
}

std::unique_ptr<SyncDb> SqliteSyncDb::open_reader() {
  std::lock_guard lock(mu_);
  return open_reader_beside(conn_.handle());
}

std::unique_ptr<SqliteSyncDb> open_reader_beside(sqlite3* db) {
  const char* file = db == nullptr ? nullptr : sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  // The name SQLite answers is the file's full path, never a URI.
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(file, &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(reader);
    return nullptr;
  }
  sqlite3_extended_result_codes(reader, 1);
  sqlite3_busy_timeout(reader, 5000);
  auto store = std::make_unique<SqliteSyncDb>(reader);
  if (!store->execute("PRAGMA cache_size = -32768")) return nullptr;
  return store;
}

Result<std::shared_ptr<SqliteSyncDb>> open_sync_db(const std::string& path, ConnectionSetup setup) {
  // This SQLite keeps no lookaside memory, so statements allocate from the heap all the
  // time, and with memory statistics on, every allocation takes one lock shared by every
  // connection of the process: connections reading side by side then mostly wait on it.
  // Nothing here reads those statistics. The setting only takes before SQLite's first use
  // in the process; later it is refused, harmlessly.
  static const int memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memory_statistics_off;
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? utf8_lossy(sqlite3_errmsg(db)) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(SyncError::database(std::move(message)));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (setup != nullptr) {
    if (const int set = setup(db); set != SQLITE_OK) {
      std::string message = utf8_lossy(sqlite3_errmsg(db));
      if (message.empty() || message == "not an error") message = sqlite3_errstr(set);
      sqlite3_close_v2(db);
      return fail(SyncError::database(std::move(message)));
    }
  }

  auto store = std::make_shared<SqliteSyncDb>(db);
  // This SQLite is built with foreign-key enforcement off; every relation in the store
  // relies on it, so it is switched on before anything else runs.
  if (auto r = store->execute("PRAGMA foreign_keys = ON"); !r) return fail(std::move(r.error()));
  // The pragma answers with the resulting mode, a row, hence the query form.
  if (auto r = store->query_one_values("PRAGMA journal_mode = WAL", {}); !r) {
    return fail(std::move(r.error()));
  }
  // A mailbox's listings and the first statistics pass read tables of tens to hundreds of
  // megabytes; SQLite's default 2 MiB page cache re-reads them from the OS each time. The
  // one connection keeps up to 64 MiB of pages. (No memory map: a failed read of a mapped
  // page ends the process instead of failing the statement.)
  if (auto r = store->execute("PRAGMA cache_size = -65536"); !r) return fail(std::move(r.error()));
  return store;
}

}  // namespace vemo_sync_sqlite
