// What the engine reports to its users: its state, the callbacks that hear of state changes
// and parked conflicts, and what pulling one announced table came to.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vemo_sync_core {

inline constexpr std::string_view kEngineLogTarget = "vemo_sync_core::sync_engine";

enum class SyncState { Disconnected, Connecting, Syncing, Idle, Error };

// "Disconnected", "Connecting", "Syncing", "Idle", "Error".
std::string_view state_name(SyncState state);

// Called with every state the engine is set to; from any thread, should return quickly.
using StateCallback = std::function<void(SyncState)>;
// Called with the table name and the record id of every parked conflict; from any thread.
using ConflictCallback =
    std::function<void(const std::string& table, const std::string& record_id)>;

// What pulling one announced table came to.
enum class NotifyPullOutcome {
  Pulled,         // pulled to completion
  UpToDate,       // the local copy already has the announced version
  Held,           // blocked by conflicts, or held by a deferred pull of an earlier table
  Deferred,       // the pull stopped with SyncError::PullDeferred (not an error here)
  NotConfigured,  // not one of the engine's tables
};

}  // namespace vemo_sync_core
