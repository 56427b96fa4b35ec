/*
 * Works out the order in which synced tables must be handled, reads single integers such as stored
 * schema versions with a fallback, and builds the fixed context that the engine's parts share. The
 * constructor runs the ordering once over its own copy of the table list and keeps the result,
 * success or error, so a bad configuration does not stop construction and shows only when the
 * order is asked for.
 */
#include "vemo-sync-core/src/engine/engine_context.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vemo-sync-core/src/sql/queries.hpp"

namespace vemo_sync_core {

// The map and both sets hold views and pointers into `tables`, which must stay unchanged during
// the call; only `order` owns its strings.
Result<std::vector<std::string>> dependency_order(const std::vector<TableConfig>& tables) {
  std::unordered_map<std::string_view, const std::vector<std::string>*> deps;
  for (const TableConfig& t : tables) deps[t.name] = &t.depends_on;  // the last one wins

  std::unordered_set<std::string_view> visited;
  std::unordered_set<std::string_view> in_progress;
  std::vector<std::string> order;
  order.reserve(tables.size());

  // Depth-first: every table is emitted after all the tables it depends on.
  auto visit = [&](auto& self, std::string_view name) -> Result<void> {
    // A name still in progress has been reached again through its own dependencies: with a needing
    // b and b needing a, visiting a, then b, then a again fails here.
    if (in_progress.contains(name)) {
      return fail(SyncError::protocol("Circular dependency detected involving table '" +
                                      std::string(name) + "'"));
    }
    if (visited.contains(name)) return {};
    in_progress.insert(name);
    for (const std::string& dep : *deps.at(name)) {
      // Checked before recursing, because `deps.at` throws for a name that is not in the map.
      if (!deps.contains(dep)) {
        return fail(SyncError::protocol("Table '" + std::string(name) + "' depends on '" + dep +
                                        "' which is not configured"));
      }
      if (auto r = self(self, dep); !r) return r;
    }
    in_progress.erase(name);
    visited.insert(name);
    order.emplace_back(name);
    return {};
  };
  for (const TableConfig& t : tables) {
    if (visited.contains(t.name)) continue;
    if (auto r = visit(visit, t.name); !r) return fail(std::move(r.error()));
  }
  return order;
}

Result<std::int64_t> query_first_i64_or_default(SyncDb& db, const sql::Statement& query,
                                                std::int64_t fallback) {
  auto row = db.query_one_values(query.sql, query.params);
  if (!row) return fail(std::move(row.error()));
  // No row, an empty row and a non-integer first value all give the fallback; only a failed query
  // is an error.
  if (!*row || (*row)->empty()) return fallback;
  const auto* v = (**row)[0].as_integer();
  return v != nullptr ? *v : fallback;
}

Result<std::uint32_t> load_local_schema_version_or_default(SyncDb& db, std::string_view table,
                                                           std::uint32_t fallback) {
  auto query = sql::queries::get_local_schema_version(table);
  if (!query) return fail(std::move(query.error()));
  auto v = query_first_i64_or_default(db, *query, fallback);
  if (!v) return fail(std::move(v.error()));
  // Checked before the cast, which would wrap: 4294967296 would become 0 and -1 would become
  // 4294967295.
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return fallback;
  return static_cast<std::uint32_t>(*v);
}

// Members initialise in declaration order: `device_id_` copies the id before `rid_generator_`
// takes it by move, and `tables_` must be declared before `dependency_order_`, which is computed
// from it.
EngineContext::EngineContext(std::shared_ptr<SyncDb> db, std::shared_ptr<SyncTransport> transport,
                             SyncConfig config, std::string device_id,
                             std::vector<TableConfig> tables)
    : db_(std::move(db)),
      transport_(std::move(transport)),
      config_(std::move(config)),
      device_id_(device_id),
      rid_generator_(std::move(device_id)),
      tables_(std::move(tables)),
      dependency_order_(dependency_order(tables_)) {}

// The pointer refers into `tables_` and is valid as long as this context; among duplicate names
// the first entry is returned.
const TableConfig* EngineContext::table_config(std::string_view table) const {
  for (const TableConfig& t : tables_) {
    if (t.name == table) return &t;
  }
  return nullptr;
}

std::vector<std::string> EngineContext::table_names() const {
  std::vector<std::string> out;
  out.reserve(tables_.size());
  for (const TableConfig& t : tables_) out.push_back(t.name);
  return out;
}

}  // namespace vemo_sync_core
