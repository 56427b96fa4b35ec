/*
 * Forwards the store calls straight to the borrowed connection, which does the statement work
 * without locking, so their SQL runs inside the transaction already open on it. Starting another
 * transaction is refused here, before it can reach SQLite.
 */
#include "vemo-sync-sqlite/src/transaction.hpp"

#include "vemo-sync-sqlite/src/adapter.hpp"

namespace vemo_sync_sqlite {

Result<void> TransactionSyncDb::execute(std::string_view sql) { return conn_.execute(sql); }

Result<void> TransactionSyncDb::execute_batch(std::string_view sql) {
  return conn_.execute_batch(sql);
}

Result<std::uint64_t> TransactionSyncDb::run(std::string_view sql, const Params& params) {
  return conn_.run(sql, params);
}

Result<std::optional<Row>> TransactionSyncDb::query_one_values(std::string_view sql,
                                                               const Params& params) {
  return conn_.query_one_values(sql, params);
}

Result<std::vector<Row>> TransactionSyncDb::query_all_values(std::string_view sql,
                                                             const Params& params) {
  return conn_.query_all_values(sql, params);
}

Result<std::vector<std::string>> TransactionSyncDb::table_columns(std::string_view table) {
  return conn_.table_columns(table);
}

Result<std::vector<std::pair<std::string, std::string>>> TransactionSyncDb::table_column_types(
    std::string_view table) {
  return conn_.table_column_types(table);
}

Result<void> TransactionSyncDb::with_transaction(vemo_sync_core::TransactionAction) {
  // The action parameter is unnamed because it is not called; returning before any SQL leaves the
  // outer transaction and its earlier writes untouched.
  return vemo_sync_core::fail(
      vemo_sync_core::SyncError::database("Nested transactions not supported"));
}

std::unique_ptr<vemo_sync_core::SyncDb> TransactionSyncDb::open_reader() {
  // Passes on the raw handle only; the connection still owns it.
  return open_reader_beside(conn_.handle());
}

}  // namespace vemo_sync_sqlite
