// The transaction-scoped store handed to a with_transaction action.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-sqlite/src/connection.hpp"

namespace vemo_sync_sqlite {

// Borrows the connection of a SqliteSyncDb whose lock the running transaction holds;
// lives only for the action and takes no lock. Behaves as the shared store, except that
// with_transaction refuses: transactions do not nest.
class TransactionSyncDb final : public vemo_sync_core::SyncDb {
 public:
  explicit TransactionSyncDb(Connection& conn) : conn_(conn) {}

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
  // Fails at once with "Nested transactions not supported"; the action is not run and
  // the outer transaction goes on.
  [[nodiscard]] Result<void> with_transaction(vemo_sync_core::TransactionAction action) override;
  [[nodiscard]] std::unique_ptr<vemo_sync_core::SyncDb> open_reader() override;

 private:
  Connection& conn_;
};

}  // namespace vemo_sync_sqlite
