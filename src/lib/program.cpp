/*
 * Brings the program up in stages and takes it down again. Starting locks the data folder,
 * assembles the configuration, builds the shell and its state, then runs the setup step on the
 * shell's main thread while the caller waits. A stage that fails prints its reason and ends the
 * start with an exit status. What has been acquired lives in one Program, which stopping empties
 * so that the store's last owner goes with the shell.
 */
#include "src/lib/program.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "context/config.hpp"
#include "src/lib/router.hpp"
#include "src/lib/setup.hpp"
#include "src/vemo/app_state.hpp"

namespace app_lib {

std::expected<Program, int> start_program(std::shared_ptr<EventSink> events,
                                         const std::function<void(const AppHandle&)>& provide) {
  auto paths = linux_app_paths([](const char* name) { return std::getenv(name); });
  // An early return destroys this in reverse order of declaration: state, shell, then lock.
  Program program;
  // One process per store: the data folder's lock comes before the shell, its threads and
  // the store. Without a data folder the setup step reports that.
  if (paths.data_dir) {
    auto lock = vemo::lock_data_dir(*paths.data_dir);
    if (!lock) {
      std::fprintf(stderr, "%s\n", setup_failure_text(startup_error_text(lock.error())).c_str());
      return std::unexpected(kFatalExit);
    }
    // The result has two levels: an error means that locking itself failed, while an empty value
    // means that another process holds the folder.
    if (!*lock) {
      std::fprintf(stderr,
                   "Tarnwick core: the data folder %s is in use by another Tarnwick process\n",
                   paths.data_dir->c_str());
      return std::unexpected(kStoreInUseExit);
    }
    program.store_lock = std::move(*lock);
  }

  // The compiled-in configuration, assembled on its own thread with a large stack.
  std::optional<context::AppConfig> config;
  auto built = run_on_context_thread([&]() -> std::expected<void, std::string> {
    auto made = context::app_config();
    if (!made) return std::unexpected(made.error());
    config = std::move(*made);
    return {};
  });
  if (!built) {
    std::fprintf(stderr, "failed to create the generated application context: %s\n",
                 built.error().c_str());
    return std::unexpected(kFatalExit);
  }

  // The paths are moved away here, so code that reads them must stay above.
  program.shell = std::make_unique<Shell>(std::move(paths), std::move(events), command_router());
  const AppHandle& app = program.shell->app();
  if (provide) provide(app);
  register_shell_state(app);

  // The setup step runs on the main thread before any command is delivered.
  std::expected<void, std::string> setup;
  {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    // The task refers to locals of this block, which is sound because the wait below does not end
    // before the task has set ran.
    program.shell->main_thread().post([&] {
      auto r = run_setup(app);
      std::lock_guard lock(mu);
      setup = std::move(r);
      ran = true;
      // Notifying with the mutex held keeps the waiter from leaving the block and destroying cv
      // during this call.
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and a task that finished before the wait began.
    cv.wait(lock, [&] { return ran; });
  }
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup_failure_text(setup.error()).c_str());
    return std::unexpected(kFatalExit);
  }
  program.state = app.state<vemo::AppState>();
  return program;
}

void stop_program(Program& program) {
  // Makes a repeated call, or one on a program that never started, do nothing.
  if (!program.shell) return;
  shutdown_services(program.shell->app());
  // Watches the store without keeping it alive, so the check at the end can tell whether another
  // owner remains.
  std::weak_ptr<vemo::AppState> closed = program.state;
  program.state.reset();
  program.shell.reset();
  if (!closed.expired()) std::fprintf(stderr, "Tarnwick core: store still held at exit\n");
}

}  // namespace app_lib
