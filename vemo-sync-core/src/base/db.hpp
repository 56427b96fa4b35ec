// The one database interface of the application. The sync engine, the server and
// secret store and the mail commands all reach the single SQLite database through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core {

class SyncDb;

// The work of one transaction. It must do all its database work on the store it is
// handed; the shared store is locked for the whole transaction.
using TransactionAction = std::move_only_function<Result<void>(SyncDb&)>;

// Every operation may be called from any thread; the implementation serialises them.
// Only the first statement of a text is run, except by execute_batch.
class SyncDb {
 public:
  virtual ~SyncDb() = default;

  // One statement without placeholders that yields no row.
  [[nodiscard]] virtual Result<void> execute(std::string_view sql) = 0;
  // Every statement of the text in order; rows are discarded; stops at the first
  // failure, leaving earlier statements done.
  [[nodiscard]] virtual Result<void> execute_batch(std::string_view sql) = 0;
  // One statement with bound parameters; the rows that statement itself changed.
  [[nodiscard]] virtual Result<std::uint64_t> run(std::string_view sql, const Params& params) = 0;
  // The first row, or none.
  [[nodiscard]] virtual Result<std::optional<Row>> query_one_values(std::string_view sql,
                                                                    const Params& params) = 0;
  // All rows in the order the statement yields them.
  [[nodiscard]] virtual Result<std::vector<Row>> query_all_values(std::string_view sql,
                                                                  const Params& params) = 0;
  // Column names in table order; empty for a missing table.
  [[nodiscard]] virtual Result<std::vector<std::string>> table_columns(std::string_view table) = 0;
  // (name, declared type upper-cased) per column in table order.
  [[nodiscard]] virtual Result<std::vector<std::pair<std::string, std::string>>> table_column_types(
      std::string_view table) = 0;
  // Runs the action in one transaction: committed on success, rolled back on error
  // (the action's error comes back unchanged). Transactions do not nest.
  [[nodiscard]] virtual Result<void> with_transaction(TransactionAction action) = 0;
  // A connection of its own on the store's file, for reading only, for long reads that run
  // beside the store's work on other threads. It sees what the store has committed: opened
  // inside a transaction that holds the write lock, the same rows that transaction began
  // with, for as long as it has written none of them. None for a store without a file of
  // its own (in memory) or when another connection cannot be opened.
  [[nodiscard]] virtual std::unique_ptr<SyncDb> open_reader() { return nullptr; }
};

}  // namespace vemo_sync_core
