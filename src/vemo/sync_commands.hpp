// Starting sync for the current server, and the two commands of sync as a whole.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "src/lib/app_handle.hpp"

namespace vemo {
class AppState;
}

namespace vemo::sync_commands {

// Starts a sync run for the current server when it is joined and the vault is unlocked.
// Never fails; what went wrong is logged.
void start_sync(const app_lib::AppHandle& app, AppState& state);

// Asks the running sync for a cycle, or starts one; true when a run now exists.
[[nodiscard]] bool sync_now(app_lib::AppHandle app, AppState& state);

}  // namespace vemo::sync_commands
