#include "vemo-sync-core/src/engine/sync_engine.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "vemo-sync-core/src/engine/conflict.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/push_batch.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace vemo_sync_core {
namespace {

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

std::set<std::string, std::less<>> restore_blocked(SyncDb& db,
                                                   const std::vector<TableConfig>& tables) {
  std::set<std::string, std::less<>> blocked;
  auto stored = stored_blocked_tables(db);
  if (!stored) {
    logging::debug(kEngineLogTarget, "No stored conflicts read: " + stored.error().to_string());
    return blocked;
  }
  for (const TableConfig& t : tables) {
    if (stored->contains(t.name)) blocked.insert(t.name);
  }
  if (!blocked.empty()) {
    logging::warn(kEngineLogTarget, "Tables blocked by unresolved conflicts",
                  {{"tables", debug_list(blocked)}});
  }
  return blocked;
}

}  // namespace

std::string_view state_name(SyncState state) {
  switch (state) {
    case SyncState::Disconnected:
      return "Disconnected";
    case SyncState::Connecting:
      return "Connecting";
    case SyncState::Syncing:
      return "Syncing";
    case SyncState::Idle:
      return "Idle";
    case SyncState::Error:
      return "Error";
  }
  return "Error";
}

SyncEngine::SyncEngine(std::shared_ptr<SyncDb> db, std::shared_ptr<SyncTransport> transport,
                       SyncConfig config, std::string device_id, SecretText token,
                       std::vector<TableConfig> tables)
    : db_(std::move(db)),
      transport_(std::move(transport)),
      device_id_(device_id),
      tables_(std::move(tables)),
      dependency_order_(dependency_order(tables_)),
      config_(std::move(config)),
      rid_generator_(std::move(device_id)),
      token_(std::move(token)),
      blocked_tables_(restore_blocked(*db_, tables_)) {}

std::shared_ptr<SyncEngine> SyncEngine::make(std::shared_ptr<SyncDb> db,
                                             std::shared_ptr<SyncTransport> transport,
                                             SyncConfig config, std::string device_id,
                                             SecretText token, std::vector<TableConfig> tables) {
  return std::make_shared<SyncEngine>(std::move(db), std::move(transport), std::move(config),
                                      std::move(device_id), std::move(token), std::move(tables));
}

SyncEngine& SyncEngine::with_state_callback(StateCallback callback) {
  auto cb = std::make_shared<const StateCallback>(std::move(callback));
  std::lock_guard lock(mu_);
  state_callback_ = std::move(cb);
  return *this;
}

SyncEngine& SyncEngine::with_conflict_callback(ConflictCallback callback) {
  auto cb = std::make_shared<const ConflictCallback>(std::move(callback));
  std::lock_guard lock(mu_);
  conflict_callback_ = std::move(cb);
  return *this;
}

SyncState SyncEngine::get_state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void SyncEngine::set_state(SyncState state) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  std::shared_ptr<const StateCallback> cb;
  {
    std::lock_guard lock(mu_);
    cb = state_callback_;
  }
  if (cb && *cb) (*cb)(state);
}

void SyncEngine::notify_conflict(const std::string& table, const std::string& record_id) const {
  std::shared_ptr<const ConflictCallback> cb;
  {
    std::lock_guard lock(mu_);
    cb = conflict_callback_;
  }
  if (cb && *cb) (*cb)(table, record_id);
}

void SyncEngine::block_table(std::string_view table) {
  std::lock_guard lock(mu_);
  blocked_tables_.emplace(table);
}

bool SyncEngine::is_table_blocked(std::string_view table) const {
  std::lock_guard lock(mu_);
  return blocked_tables_.contains(table);
}

std::vector<std::string> SyncEngine::blocked_tables() const {
  std::lock_guard lock(mu_);
  return {blocked_tables_.begin(), blocked_tables_.end()};
}

const Result<std::vector<std::string>>& SyncEngine::tables_in_dependency_order() const {
  return dependency_order_;
}

Result<std::vector<std::string>> SyncEngine::dependency_order(
    const std::vector<TableConfig>& tables) {
  std::unordered_map<std::string_view, const std::vector<std::string>*> deps;
  for (const TableConfig& t : tables) deps[t.name] = &t.depends_on;  // the last one wins

  std::unordered_set<std::string_view> visited;
  std::unordered_set<std::string_view> in_progress;
  std::vector<std::string> order;
  order.reserve(tables.size());

  // Depth-first: every table is emitted after all the tables it depends on.
  auto visit = [&](auto& self, std::string_view name) -> Result<void> {
    if (in_progress.contains(name)) {
      return fail(SyncError::protocol("Circular dependency detected involving table '" +
                                      std::string(name) + "'"));
    }
    if (visited.contains(name)) return {};
    in_progress.insert(name);
    for (const std::string& dep : *deps.at(name)) {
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

std::vector<std::string> SyncEngine::table_names() const {
  std::vector<std::string> out;
  out.reserve(tables_.size());
  for (const TableConfig& t : tables_) out.push_back(t.name);
  return out;
}

const TableConfig* SyncEngine::table_config(std::string_view table) const {
  for (const TableConfig& t : tables_) {
    if (t.name == table) return &t;
  }
  return nullptr;
}

void SyncEngine::note_set_aside(std::string_view table,
                                const std::vector<pending::SetAsideChange>& rows) {
  for (const auto& row : rows) {
    {
      std::lock_guard lock(mu_);
      if (!set_aside_logged_.insert(row.id).second) continue;
    }
    logging::error(kEngineLogTarget,
                   "pending change set aside: it cannot be pushed as stored and stays queued",
                   {{"table", debug_quoted(table)},
                    {"record_id", debug_quoted(row.record_id)},
                    {"reason", row.reason}});
  }
}

Result<void> SyncEngine::fail_if_all_pushes_stalled() {
  std::vector<std::string> names;
  {
    std::lock_guard stall_lock(mu_);
    if (push_stalls_.empty()) return {};
    for (const auto& [table, count] : push_stalls_) {
      if (count < kPushStallBound) return {};
    }
    for (const auto& [table, count] : push_stalls_) names.push_back(table);
  }
  logging::error(kEngineLogTarget, "all pushes stalled at the no-progress bound",
                 {{"tables", debug_list(names)}});
  // Outside the stall lock: the state callback is the user's code and may call back into the
  // engine. Stalls change only in a cycle's push, which the exchange lock keeps from running
  // meanwhile.
  set_state(SyncState::Error);
  return {};
}

std::uint32_t SyncEngine::note_push_stall(std::string_view table) {
  std::lock_guard lock(mu_);
  auto it = push_stalls_.find(table);
  if (it == push_stalls_.end()) it = push_stalls_.emplace(std::string(table), 0).first;
  if (it->second < std::numeric_limits<std::uint32_t>::max()) ++it->second;
  return it->second;
}

void SyncEngine::clear_push_stall(std::string_view table) {
  std::lock_guard lock(mu_);
  if (auto it = push_stalls_.find(table); it != push_stalls_.end()) push_stalls_.erase(it);
}

Result<std::int64_t> SyncEngine::query_first_i64_or_default(const sql::Statement& query,
                                                            std::int64_t fallback) {
  auto row = db_->query_one_values(query.sql, query.params);
  if (!row) return fail(std::move(row.error()));
  if (!*row || (*row)->empty()) return fallback;
  const auto* v = (**row)[0].as_integer();
  return v != nullptr ? *v : fallback;
}

Result<std::uint32_t> SyncEngine::load_local_schema_version_or_default(std::string_view table,
                                                                       std::uint32_t fallback) {
  auto query = sql::queries::get_local_schema_version(table);
  if (!query) return fail(std::move(query.error()));
  auto v = query_first_i64_or_default(*query, fallback);
  if (!v) return fail(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return fallback;
  return static_cast<std::uint32_t>(*v);
}

std::int64_t SyncEngine::get_clock_offset() const {
  std::lock_guard lock(mu_);
  return clock_offset_;
}

void SyncEngine::set_clock_offset(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  clock_offset_ = seconds;
}

}  // namespace vemo_sync_core
