// Start-up pieces of the shell: the state it registers before anything else and the
// setup step (diagnostics first, then the database half the application supplies).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "src/lib/app_handle.hpp"

namespace vemo {
class AppError;
}

namespace app_lib {

// Registers the state the shell offers from the very start: an empty push-token store,
// then the plugins in their order (a window's dialog, clipboard or link launcher
// registered before this call is kept).
void register_shell_state(const AppHandle& app);

// The database half of setup (vemo::init): opens the store and registers AppState; its
// error is the display text of the failure.
using DatabaseInit = std::function<std::expected<void, std::string>(const AppHandle&)>;

// Runs the setup step once, on the main thread, before any command is delivered:
// diagnostics::init, then `init_database`. A failing diagnostics start means the
// database is never opened. The error is the setup step's error text.
[[nodiscard]] std::expected<void, std::string> run_setup(const AppHandle& app,
                                                         const DatabaseInit& init_database);

// The application's database half: resolves the application data directory (none gives
// "app data dir unavailable"), opens the store there with vemo::init and registers the
// new AppState as managed state. Nothing is registered when a step fails; nothing syncs.
[[nodiscard]] std::expected<void, std::string> init_app_state(const AppHandle& app);

// The program's setup step: run_setup with init_app_state.
[[nodiscard]] std::expected<void, std::string> run_setup(const AppHandle& app);

// Stops what the application runs in the background (sync) before the shell is torn
// down; the caller then destroys the shell, which finishes the runtime and the blocking
// pool and drops the state, closing the database.
void shutdown_services(const AppHandle& app);

// Exit status of every fatal start-up path.
inline constexpr int kFatalExit = 101;
// Exit status of a start that finds its data folder held by another process.
inline constexpr int kStoreInUseExit = 1;

// Runs `build` on a thread of its own with an 8 MiB stack and waits for its result:
// start-up's context thread. A thread that cannot be created gives
// "unable to create thread with 8MiB stack: <reason>".
[[nodiscard]] std::expected<void, std::string> run_on_context_thread(
    const std::function<std::expected<void, std::string>()>& build);

// The shell's fatal message for a failed setup step.
[[nodiscard]] std::string setup_failure_text(const std::string& error);

// What a failed store opening says in that message: an operating-system error (the data
// folder can't be made or used) as the system's own message, any other as its display text.
[[nodiscard]] std::string startup_error_text(const vemo::AppError& error);

}  // namespace app_lib
