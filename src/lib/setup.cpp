/*
 * Brings up the shell's state. Setup starts diagnostics, then runs an initializer, by default one
 * that builds the AppState from the data directory, registers it and hooks its shutdown. Failures
 * travel back as text in std::expected. A separate helper runs a build function on a thread with a
 * larger stack and waits for its result.
 */
#include "src/lib/setup.hpp"

#include <pthread.h>

#include <cstring>

#include "push/push.hpp"
#include "src/lib/plugins/table/plugin_table.hpp"
#include "src/diagnostics/diag_logger.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/search_index/indexer.hpp"
#include "src/vemo/sync_supervisor.hpp"
#include "src/vemo/vault_commands.hpp"

namespace app_lib {

void register_shell_state(const AppHandle& app) {
  app.manage(std::make_shared<push::LocalTokenStorage>());
  plugins::install(app);
}

std::expected<void, std::string> run_setup(const AppHandle& app,
                                           const DatabaseInit& init_database) {
  if (auto started = diagnostics::init(app); !started) {
    return std::unexpected(started.error().text);
  }
  // An empty function is accepted: setup then succeeds with diagnostics alone.
  if (init_database) return init_database(app);
  return {};
}

std::expected<void, std::string> init_app_state(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(vemo::AppError::app_data_dir_unavailable().to_string());
  auto state = vemo::init(*dir);
  if (!state) return std::unexpected(startup_error_text(state.error()));
  std::shared_ptr<vemo::AppState> shared = std::move(*state);
  // A refused registration returns here, before the indexer or the shutdown hook is attached to
  // the new state.
  if (!app.manage(shared)) {
    return std::unexpected(std::string("application state already registered"));
  }
  // The search indexer's hooks, set before the first command can load keys.
  if (app.has_runtime()) vemo::search_index::install(*shared, app);
  // At shutdown the sync run stops (and its supervisor ends) before the runtime does.
  std::weak_ptr<vemo::AppState> weak = shared;
  // (The window is gone by then, so the final report goes nowhere; the hook keeps no copy
  // of the handle, which would keep the handle's own state alive.)
  app.on_shutdown([weak] {
    auto state = weak.lock();
    if (!state) return;
    state->sync_service.stop([](std::string_view, nlohmann::ordered_json) {});
    auto task = std::dynamic_pointer_cast<vemo::SupervisorHandle>(
        state->sync_service.supervisor_task());
    // The cast gives null when there is no supervisor of this type. The wait is capped at ten
    // seconds and its result ignored, so a slow supervisor can't hold up shutdown forever.
    if (task) (void)task->wait_finished(std::chrono::seconds(10));
  });
  return {};
}

std::expected<void, std::string> run_setup(const AppHandle& app) {
  return run_setup(app, init_app_state);
}

void shutdown_services(const AppHandle& app) {
  if (auto state = app.state<vemo::AppState>()) {
    state->sync_service.stop(vemo::commands::emitter_of(app));
  }
}

namespace {

struct ContextJob {
  const std::function<std::expected<void, std::string>()>* build;
  std::expected<void, std::string> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the process, so each one becomes an
  // error text in the job.
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_context_thread(
    const std::function<std::expected<void, std::string>()>& build) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  ContextJob job{&build, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread{};
  // Skipped if the stack size was rejected, leaving rc with the first error. The pthread calls
  // return their error code rather than setting errno, hence strerror(rc) below.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected("unable to create thread with 8MiB stack: " +
                           std::string(std::strerror(rc)));
  }
  pthread_setname_np(thread, "gen-context");
  // The thread reads and writes job, which lives in this stack frame, so the function must not
  // return before the join.
  pthread_join(thread, nullptr);
  return job.result;
}

std::string setup_failure_text(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

std::string startup_error_text(const vemo::AppError& error) {
  // Io errors are shown as their bare text; other kinds use the to_string() form.
  if (error.kind() == vemo::AppError::Kind::Io) return error.text();
  return error.to_string();
}

}  // namespace app_lib
