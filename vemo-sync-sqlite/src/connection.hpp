// One SQLite connection and the statement work of every store operation, without any
// locking. SqliteSyncDb runs these under its lock; TransactionSyncDb runs them while the
// lock is held by the running transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/types.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vemo_sync_sqlite {

using vemo_sync_core::Params;
using vemo_sync_core::Result;
using vemo_sync_core::Row;

// Decodes bytes as UTF-8, replacing each invalid sequence (its maximal invalid
// prefix) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Prepared statements kept for reuse, keyed by the whole SQL text given. Bounded: the
// least recently used statement is finalised when a new one would exceed the capacity.
// A statement in the cache is always reset with its bindings cleared.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The cached statement for the text (now the most recently used), or nullptr.
  sqlite3_stmt* find(std::string_view sql);
  // Adds a statement that is not in the cache yet; the cache owns it from now on.
  void insert(std::string_view sql, sqlite3_stmt* stmt);
  // Finalises and forgets the statement of the text, if any.
  void evict(std::string_view sql);
  // Finalises every statement.
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator lru;
  };

  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// Owns one open connection (closed on destruction). Not thread-safe: the owner
// serialises every call.
class Connection {
 public:
  explicit Connection(sqlite3* db);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] Result<void> execute(std::string_view sql);
  [[nodiscard]] Result<void> execute_batch(std::string_view sql);
  [[nodiscard]] Result<std::uint64_t> run(std::string_view sql, const Params& params);
  [[nodiscard]] Result<std::optional<Row>> query_one_values(std::string_view sql,
                                                            const Params& params);
  [[nodiscard]] Result<std::vector<Row>> query_all_values(std::string_view sql,
                                                          const Params& params);
  [[nodiscard]] Result<std::vector<std::string>> table_columns(std::string_view table);
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> table_column_types(
      std::string_view table);
  // The open handle, for what the store's interface has no call for; still the owner's.
  sqlite3* handle() const { return db_; }

 private:
  class Statement;

  // Prepares the first statement of the text (from the cache when it may be kept) and
  // binds the parameters after checking their number.
  [[nodiscard]] Result<Statement> prepare_bound(std::string_view sql, const Params& params);

  sqlite3* db_;
  StatementCache cache_;
};

}  // namespace vemo_sync_sqlite
