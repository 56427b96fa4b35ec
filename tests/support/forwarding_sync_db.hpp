// A store that passes every call on to another, for tests that watch or change a few of
// them: derive, and override those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"

namespace tarnwick_test_support {

// A transaction's action gets the inner store's own transaction store: a derived store
// that must see the calls inside transactions too wraps it in with_transaction.
class ForwardingSyncDb : public vemo_sync_core::SyncDb {
 public:
  explicit ForwardingSyncDb(vemo_sync_core::SyncDb& inner) : inner_(inner) {}

  vemo_sync_core::Result<void> execute(std::string_view sql) override {
    return inner_.execute(sql);
  }
  vemo_sync_core::Result<void> execute_batch(std::string_view sql) override {
    return inner_.execute_batch(sql);
  }
  vemo_sync_core::Result<std::uint64_t> run(std::string_view sql,
                                            const vemo_sync_core::Params& params) override {
    return inner_.run(sql, params);
  }
  vemo_sync_core::Result<std::optional<vemo_sync_core::Row>> query_one_values(
      std::string_view sql, const vemo_sync_core::Params& params) override {
    return inner_.query_one_values(sql, params);
  }
  vemo_sync_core::Result<std::vector<vemo_sync_core::Row>> query_all_values(
      std::string_view sql, const vemo_sync_core::Params& params) override {
    return inner_.query_all_values(sql, params);
  }
  vemo_sync_core::Result<std::vector<std::string>> table_columns(std::string_view table) override {
    return inner_.table_columns(table);
  }
  vemo_sync_core::Result<std::vector<std::pair<std::string, std::string>>> table_column_types(
      std::string_view table) override {
    return inner_.table_column_types(table);
  }
  vemo_sync_core::Result<void> with_transaction(vemo_sync_core::TransactionAction action) override {
    return inner_.with_transaction(std::move(action));
  }
  std::unique_ptr<vemo_sync_core::SyncDb> open_reader() override { return inner_.open_reader(); }

 protected:
  vemo_sync_core::SyncDb& inner() { return inner_; }

 private:
  vemo_sync_core::SyncDb& inner_;
};

}  // namespace tarnwick_test_support
