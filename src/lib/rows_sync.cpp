/*
 * Defines two sync commands: sync_now forwards the app handle and state, while sync_status needs
 * only the state, reading the sync service's current status and converting it with status_json.
 */
#include <nlohmann/json.hpp>

#include "src/lib/command_rows.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/sync_commands.hpp"
#include "src/vemo/sync_status.hpp"

namespace app_lib {

std::vector<CommandEntry> rows::sync() {
  return {
      sync_command(
          "sync_now",
          [](const AppHandle& app, vemo::AppState& state) {
            return vemo::sync_commands::sync_now(app, state);
          },
          App{}, State<vemo::AppState>{}),
      sync_command(
          "sync_status",
          [](vemo::AppState& state) { return vemo::status_json(state.sync_service.status()); },
          State<vemo::AppState>{}),
  };
}

}  // namespace app_lib
