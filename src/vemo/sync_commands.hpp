// Starting sync for the current server, and the two commands of sync as a whole.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// The hub's WebSocket address for a stored server address: white space around it and
// trailing "/" removed, "http" becoming "ws" and "https" "wss" (the scheme in any letter
// case), and "/sync" appended to the path, before any "?" query or "#" fragment. None for
// an address without "://" or with another scheme.
[[nodiscard]] std::optional<std::string> hub_url_for(std::string_view server_url);

}  // namespace vemo::sync_commands
