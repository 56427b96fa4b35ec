#include "vemo-sync-core/src/engine/snapshot_state.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "vemo-sync-core/src/sql/snapshot.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::snapshot_state {

Result<void> begin_snapshot(SyncDb& store, std::string_view table) {
  if (auto r = sql::snapshot::migrate_snapshot_state(store); !r) return r;
  auto statements = sql::snapshot::start_snapshot(table);
  if (!statements) return fail(std::move(statements.error()));
  return store.with_transaction(
      [&statements](SyncDb& tx) -> Result<void> { return sql::run_statements(tx, *statements); });
}

Result<std::optional<std::int64_t>> snapshot_version(SyncDb& store, std::string_view table) {
  auto columns = store.table_columns("vemosync_local_state");
  if (!columns) return fail(std::move(columns.error()));
  if (std::find(columns->begin(), columns->end(), "snapshot_version") == columns->end()) {
    return std::optional<std::int64_t>();
  }
  auto query = sql::snapshot::get_snapshot_version(table);
  if (!query) return fail(std::move(query.error()));
  auto rows = store.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty() || rows->front().empty()) return std::optional<std::int64_t>();
  if (const auto* v = rows->front()[0].as_integer()) return std::optional<std::int64_t>(*v);
  return std::optional<std::int64_t>();
}

}  // namespace vemo_sync_core::snapshot_state
