// The engine's status as its users see it from any thread: the sync state, the tables
// blocked by unresolved conflicts and the callbacks that hear of both. One mutex guards all
// of it; no callback ever runs under it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/types.hpp"
#include "vemo-sync-core/src/engine/sync_state.hpp"

namespace vemo_sync_core {

// The configured tables that have unresolved conflicts in the store (none when the store
// has no conflicts table); logs what it finds.
std::set<std::string, std::less<>> restore_blocked_tables(SyncDb& db,
                                                          const std::vector<TableConfig>& tables);

class EngineStatus {
 public:
  explicit EngineStatus(std::set<std::string, std::less<>> blocked_tables);
  EngineStatus(const EngineStatus&) = delete;
  EngineStatus& operator=(const EngineStatus&) = delete;

  // Install a callback in place of any earlier one. Safe at any time.
  void set_state_callback(StateCallback callback);
  void set_conflict_callback(ConflictCallback callback);

  SyncState state() const;
  // Stores the state, then calls the state callback (also when the state is unchanged),
  // after the mutex is released, on the caller's thread.
  void set_state(SyncState state);
  // Calls the conflict callback, when one is installed, outside the mutex.
  void notify_conflict(const std::string& table, const std::string& record_id) const;

  // Tables blocked by unresolved conflicts: neither pulled nor pushed.
  void block_table(std::string_view table);
  bool is_table_blocked(std::string_view table) const;
  // Tables held back because a page the hub sent of them could not be read: not pulled
  // until the hub's version of them changes; their pushes still go out.
  void set_unreadable(std::string_view table, bool unreadable);
  bool is_unreadable(std::string_view table) const;
  // The names blocked either way, sorted (a copy).
  std::vector<std::string> blocked_tables() const;

 private:
  // Every critical section is short, takes no other lock and runs no callback: a callback
  // is copied out under the mutex and called after it is released, so it may call back
  // into the engine.
  mutable std::mutex mu_;
  SyncState state_ = SyncState::Disconnected;                  // guarded by mu_
  std::set<std::string, std::less<>> blocked_tables_;          // guarded by mu_
  std::set<std::string, std::less<>> unreadable_tables_;       // guarded by mu_
  std::shared_ptr<const StateCallback> state_callback_;        // guarded by mu_
  std::shared_ptr<const ConflictCallback> conflict_callback_;  // guarded by mu_
};

}  // namespace vemo_sync_core
