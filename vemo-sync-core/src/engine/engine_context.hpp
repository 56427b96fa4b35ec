// What every part of the engine reads and nothing changes once the engine is built: the
// store, the link, the settings, the device's id and request ids, and the synced tables with
// their dependency order. Safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/types.hpp"
#include "vemo-sync-core/src/engine/sync_config.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"
#include "vemo-sync-core/src/wire/rid_generator.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"

namespace vemo_sync_core {

// Every configured name once, each after all the tables it depends on; ties keep the
// configuration order. A cycle or an unconfigured dependency is SyncError::Protocol.
[[nodiscard]] Result<std::vector<std::string>> dependency_order(
    const std::vector<TableConfig>& tables);

// The first value of the query's first row when it is an Integer, else the default.
[[nodiscard]] Result<std::int64_t> query_first_i64_or_default(SyncDb& db,
                                                              const sql::Statement& query,
                                                              std::int64_t fallback);
// The table's stored schema version when it lies in the unsigned 32-bit range, else the
// default.
[[nodiscard]] Result<std::uint32_t> load_local_schema_version_or_default(SyncDb& db,
                                                                         std::string_view table,
                                                                         std::uint32_t fallback);

// Table names as one log field: ["a", "b"].
template <typename Range>
std::string debug_list(const Range& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += n;
    out += '"';
  }
  out += ']';
  return out;
}

class EngineContext {
 public:
  EngineContext(std::shared_ptr<SyncDb> db, std::shared_ptr<SyncTransport> transport,
                SyncConfig config, std::string device_id, std::vector<TableConfig> tables);
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  const std::shared_ptr<SyncDb>& db() const { return db_; }
  const std::shared_ptr<SyncTransport>& transport() const { return transport_; }
  const SyncConfig& config() const { return config_; }
  const std::string& device_id() const { return device_id_; }
  const RidGenerator& rid_generator() const { return rid_generator_; }
  const std::vector<TableConfig>& tables() const { return tables_; }
  // The tables' dependency order, or the error that there is none (see dependency_order).
  const Result<std::vector<std::string>>& tables_in_dependency_order() const {
    return dependency_order_;
  }
  // The configuration named exactly `table`, or nullptr.
  const TableConfig* table_config(std::string_view table) const;
  // The configured names, in configuration order.
  std::vector<std::string> table_names() const;

 private:
  const std::shared_ptr<SyncDb> db_;
  const std::shared_ptr<SyncTransport> transport_;
  const SyncConfig config_;
  const std::string device_id_;
  const RidGenerator rid_generator_;
  const std::vector<TableConfig> tables_;
  // The tables never change, so neither does their order (or the error that there is none).
  const Result<std::vector<std::string>> dependency_order_;
};

}  // namespace vemo_sync_core
