// The application handle: what every command, service and background job reaches the
// shell through. Cheap to copy (copies share one application); thread-safe. Light on
// purpose (no Asio, no Beast) so any module may include it.
//
//   Registering state once at setup and fetching it by type:
//     app.manage(std::make_shared<AppState>(...));        // false if one is already there
//     std::shared_ptr<AppState> s = app.state<AppState>(); // nullptr when not registered
//   Events to every window (never blocks, any thread):
//     app.emit("sync-status", {{"phase", "idle"}});
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace app_lib {

class Runtime;

// The application's identifier: it names its data and log folders.
inline constexpr std::string_view kAppIdentifier = "co.quillory.tarnwick";

// A failure of the shell itself (a path it cannot resolve). `text` is its display text.
struct ShellError {
  std::string text;
  bool operator==(const ShellError&) const = default;
};

// Where the application keeps its files, resolved once by the platform's rules.
struct AppPaths {
  std::expected<std::filesystem::path, ShellError> data_dir;
  std::expected<std::filesystem::path, ShellError> log_dir;
};

// The freedesktop rules: data in ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier>, logs
// in ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>/logs. A relative or empty XDG
// value is ignored, as the rules say. `getenv` is the environment lookup (injected so
// tests need not change the process's environment); no home folder gives ShellError.
[[nodiscard]] AppPaths linux_app_paths(const std::function<const char*(const char*)>& getenv,
                                       std::string_view identifier = kAppIdentifier);

// Receives the events meant for the windows. Must not block: emit is called from the
// main thread, tasks and pool jobs.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

class AppHandle {
 public:
  // `runtime` must outlive every copy of the handle that uses it; `events` may be null
  // (events are then dropped).
  AppHandle(AppPaths paths, std::shared_ptr<EventSink> events, Runtime* runtime);

  [[nodiscard]] std::expected<std::filesystem::path, ShellError> app_data_dir() const;
  [[nodiscard]] std::expected<std::filesystem::path, ShellError> app_log_dir() const;

  // Registers `value` as the one state of type T. Returns false, keeping the first, when
  // a T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  // The registered state of type T, or nullptr.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Sends an event to every window. Thread-safe, never blocks, never fails.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  [[nodiscard]] Runtime& runtime() const;
  // False for a handle made without a runtime (set-up checks in tests).
  [[nodiscard]] bool has_runtime() const;

  // Registers work to run when the shell shuts down, before the managed state is released
  // and the runtime ends (stopping background services that use both).
  void on_shutdown(std::function<void()> hook) const;
  // Runs the shutdown work once, newest first, then releases every managed state. The
  // shell calls it while the runtime still runs, so nothing outlives the runtime's services.
  void shut_down() const;

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  struct Shared {
    AppPaths paths;
    std::shared_ptr<EventSink> events;
    Runtime* runtime;
    mutable std::mutex mu;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;  // guarded by mu
    std::vector<std::function<void()>> shutdown_hooks;                  // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
};

// Creates `dir` and every missing parent with mode 0700 (only this user may look into
// the application's folders). An existing folder is left as it is.
[[nodiscard]] std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace app_lib
