// The program's start and end, shared by the application and the headless test tool: the
// compiled-in configuration built on its own thread, the shell with its state, and the setup
// step on the shell's main thread; at the end background sync stops, the shell's runtime and
// pool finish and the store closes, in that order.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "src/lib/app_handle.hpp"
#include "src/lib/shell.hpp"
#include "src/vemo/data_dir_lock.hpp"

namespace vemo {
struct AppState;
}

namespace app_lib {

struct Program {
  // The data folder's lock, taken before anything else starts and released last, after the
  // store has closed.
  std::optional<vemo::DataDirLock> store_lock;
  std::unique_ptr<Shell> shell;
  std::shared_ptr<vemo::AppState> state;
};

// Starts the program with `events` as the shell's event sink. `provide`, when given, runs
// before the shell's own state is registered: a front end registers its own platform pieces
// there (the save dialog, clipboard and launcher of a window), which then take the place of
// the headless ones. A failed start has already printed its one line on standard error and
// answers the exit status: kStoreInUseExit when another process holds the data folder (the
// line names the folder), kFatalExit for every other failure.
[[nodiscard]] std::expected<Program, int> start_program(
    std::shared_ptr<EventSink> events, const std::function<void(const AppHandle&)>& provide = {});

// Stops background sync, finishes the shell (main thread, runtime, blocking pool) and closes
// the store. Call once every reply the front end waits for has been given.
void stop_program(Program& program);

}  // namespace app_lib
