// The SQLite store: the one implementation of the store interface, a single connection
// behind one lock. The application opens exactly one and shares it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-sqlite/src/connection.hpp"

struct sqlite3;

namespace vemo_sync_sqlite {

using vemo_sync_core::SyncDb;
using vemo_sync_core::TransactionAction;

// Every operation holds the lock from before its statement is prepared until after it
// is done; with_transaction holds it from before "BEGIN" until after "COMMIT" or
// "ROLLBACK", so no other thread's statement lands inside a transaction. The lock is
// not re-entrant: a transaction's action must use only the store it is handed.
class SqliteSyncDb final : public SyncDb {
 public:
  // Takes over an open connection (closed when the store is destroyed). Its settings
  // are left as they are; open_sync_db is the one place that configures a connection.
  explicit SqliteSyncDb(sqlite3* db);
  SqliteSyncDb(const SqliteSyncDb&) = delete;
  SqliteSyncDb& operator=(const SqliteSyncDb&) = delete;
  ~SqliteSyncDb() override;

  [[nodiscard]] Result<void> execute(std::string_view sql) override;
  [[nodiscard]] Result<void> execute_batch(std::string_view sql) override;
  [[nodiscard]] Result<std::uint64_t> run(std::string_view sql, const Params& params) override;
  [[nodiscard]] Result<std::optional<Row>> query_one_values(std::string_view sql,
                                                            const Params& params) override;
  [[nodiscard]] Result<std::vector<Row>> query_all_values(std::string_view sql,
                                                          const Params& params) override;
  [[nodiscard]] Result<std::vector<std::string>> table_columns(std::string_view table) override;
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> table_column_types(
      std::string_view table) override;
  // BEGIN, the action, then COMMIT (a failed commit is rolled back and reported) or
  // ROLLBACK (the action's error comes back unchanged). An exception thrown by the
  // action rolls back too and is reported as a database error; the store stays usable.
  [[nodiscard]] Result<void> with_transaction(TransactionAction action) override;
  [[nodiscard]] std::unique_ptr<SyncDb> open_reader() override;

 private:
  std::mutex mu_;
  Connection conn_;  // guarded by mu_ (including its statement cache)
};

// What a caller adds to a fresh connection (SQL functions, say) before any statement runs
// on it; anything but SQLITE_OK fails the open.
using ConnectionSetup = int (*)(sqlite3* db);

// Opens (creating when missing) the database file for reading and writing, with URI
// names allowed and SQLite's own connection mutex off (the store's lock serialises
// use); extended result codes on, a busy time-out of 5000 ms, `setup` run when given,
// foreign-key enforcement on, and the journal in write-ahead mode.
[[nodiscard]] Result<std::shared_ptr<SqliteSyncDb>> open_sync_db(const std::string& path,
                                                                 ConnectionSetup setup = nullptr);

// A read-only connection on the file `db` has open, with extended result codes, a busy
// time-out of 5000 ms and a 32 MiB page cache; none when `db` has no file (in memory) or
// the open fails.
[[nodiscard]] std::unique_ptr<SqliteSyncDb> open_reader_beside(sqlite3* db);

}  // namespace vemo_sync_sqlite
