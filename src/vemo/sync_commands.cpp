// Placeholder until the sync supervisor lands: nothing starts.
#include "src/vemo/sync_commands.hpp"

namespace vemo::sync_commands {

void start_sync(const app_lib::AppHandle&, AppState&) {}

bool sync_now(app_lib::AppHandle, AppState&) { return false; }

}  // namespace vemo::sync_commands
