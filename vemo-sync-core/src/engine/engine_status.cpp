/*
 * Keeps the sync state and two separate sets of held-back tables, and passes state changes and
 * conflicts on to installed callbacks. The blocked set starts from what the constructor is given,
 * which restore_blocked_tables can read from the store, and grows through block_table; the
 * unreadable set is switched per table. The two are tested separately and joined only when the
 * names are listed.
 */
#include "vemo-sync-core/src/engine/engine_status.hpp"

#include <utility>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/conflict.hpp"
#include "vemo-sync-core/src/engine/engine_context.hpp"

namespace vemo_sync_core {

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

std::set<std::string, std::less<>> restore_blocked_tables(SyncDb& db,
                                                          const std::vector<TableConfig>& tables) {
  std::set<std::string, std::less<>> blocked;
  auto stored = stored_blocked_tables(db);
  // A failed read counts as no blocked tables and is only logged at debug level, so the caller
  // cannot tell it from a store without conflicts.
  if (!stored) {
    logging::debug(kEngineLogTarget, "No stored conflicts read: " + stored.error().to_string());
    return blocked;
  }
  // Walks the configured tables rather than the stored names, so a conflict stored for a table no
  // longer configured blocks nothing.
  for (const TableConfig& t : tables) {
    if (stored->contains(t.name)) blocked.insert(t.name);
  }
  if (!blocked.empty()) {
    logging::warn(kEngineLogTarget, "Tables blocked by unresolved conflicts",
                  {{"tables", debug_list(blocked)}});
  }
  return blocked;
}

EngineStatus::EngineStatus(std::set<std::string, std::less<>> blocked_tables)
    : blocked_tables_(std::move(blocked_tables)) {}

void EngineStatus::set_state_callback(StateCallback callback) {
  // Shared ownership lets a call already under way finish on the old callback while a new one is
  // installed.
  auto cb = std::make_shared<const StateCallback>(std::move(callback));
  std::lock_guard lock(mu_);
  state_callback_ = std::move(cb);
}

void EngineStatus::set_conflict_callback(ConflictCallback callback) {
  auto cb = std::make_shared<const ConflictCallback>(std::move(callback));
  std::lock_guard lock(mu_);
  conflict_callback_ = std::move(cb);
}

SyncState EngineStatus::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void EngineStatus::set_state(SyncState state) {
  std::shared_ptr<const StateCallback> cb;
  {
    std::lock_guard lock(mu_);
    state_ = state;
    cb = state_callback_;
  }
  // The pointer is null until a callback is installed, and the installed callback may itself be
  // empty, so both are tested. It receives the value passed in, not a fresh read of `state_`,
  // which another thread may have changed by now.
  if (cb && *cb) (*cb)(state);
}

void EngineStatus::notify_conflict(const std::string& table, const std::string& record_id) const {
  std::shared_ptr<const ConflictCallback> cb;
  {
    std::lock_guard lock(mu_);
    cb = conflict_callback_;
  }
  if (cb && *cb) (*cb)(table, record_id);
}

// Blocking a table twice has no further effect, and no method of this class takes a name out of
// this set again.
void EngineStatus::block_table(std::string_view table) {
  std::lock_guard lock(mu_);
  blocked_tables_.emplace(table);
}

bool EngineStatus::is_table_blocked(std::string_view table) const {
  std::lock_guard lock(mu_);
  return blocked_tables_.contains(table);
}

// Both directions can be repeated: setting a name already present or clearing an absent one
// changes nothing.
void EngineStatus::set_unreadable(std::string_view table, bool unreadable) {
  std::lock_guard lock(mu_);
  if (unreadable) {
    unreadable_tables_.emplace(table);
  } else if (auto it = unreadable_tables_.find(table); it != unreadable_tables_.end()) {
    unreadable_tables_.erase(it);
  }
}

bool EngineStatus::is_unreadable(std::string_view table) const {
  std::lock_guard lock(mu_);
  return unreadable_tables_.contains(table);
}

std::vector<std::string> EngineStatus::blocked_tables() const {
  std::lock_guard lock(mu_);
  // Merging into a set sorts the names and drops repeats: blocked {b} and unreadable {a, b} give
  // a, b.
  std::set<std::string, std::less<>> all = blocked_tables_;
  all.insert(unreadable_tables_.begin(), unreadable_tables_.end());
  return {all.begin(), all.end()};
}

}  // namespace vemo_sync_core
