/*
 * Resolves the application's folders and holds what copies of a handle share. Each copy points at
 * one Shared block, so a state or hook added through one copy is seen through the others. Paths,
 * event sink and runtime are set in the constructor and only read afterwards, so the mutex covers
 * just the state map and the hooks. At the end shut_down empties both, hooks first.
 */
#include "src/lib/app_handle.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace app_lib {
namespace {

// An XDG base directory, or nothing when the variable is unset, empty or relative.
std::optional<std::filesystem::path> xdg_dir(const std::function<const char*(const char*)>& getenv,
                                             const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

AppPaths linux_app_paths(const std::function<const char*(const char*)>& getenv,
                         std::string_view identifier) {
  std::optional<std::filesystem::path> home;
  if (const char* h = getenv("HOME"); h != nullptr && *h != '\0') home = std::filesystem::path(h);
  auto resolve = [&](const char* var, const char* fallback,
                     std::string_view what) -> std::expected<std::filesystem::path, ShellError> {
    if (auto base = xdg_dir(getenv, var)) return *base / identifier;
    // HOME matters only when the XDG variable is unusable, so a missing home is no error while
    // both XDG variables hold absolute paths.
    if (!home) {
      return std::unexpected(
          ShellError{"unknown path: no home folder for the application " + std::string(what)});
    }
    return *home / fallback / identifier;
  };
  AppPaths paths{resolve("XDG_DATA_HOME", ".local/share", "data directory"),
                 resolve("XDG_STATE_HOME", ".local/state", "log directory")};
  // The identifier comes before "logs", so the suffix goes on after resolving: HOME=/home/u gives
  // /home/u/.local/state/<identifier>/logs. An error passes through unchanged.
  if (paths.log_dir) *paths.log_dir /= "logs";
  return paths;
}

AppHandle::AppHandle(AppPaths paths, std::shared_ptr<EventSink> events, Runtime* runtime)
    : shared_(std::make_shared<Shared>()) {
  shared_->paths = std::move(paths);
  shared_->events = std::move(events);
  shared_->runtime = runtime;
}

std::expected<std::filesystem::path, ShellError> AppHandle::app_data_dir() const {
  return shared_->paths.data_dir;
}

std::expected<std::filesystem::path, ShellError> AppHandle::app_log_dir() const {
  return shared_->paths.log_dir;
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(shared_->mu);
  // emplace leaves an existing entry untouched and reports false in `second`.
  return shared_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->states.find(type);
  return it == shared_->states.end() ? nullptr : it->second;
}

void AppHandle::on_shutdown(std::function<void()> hook) const {
  std::lock_guard lock(shared_->mu);
  shared_->shutdown_hooks.push_back(std::move(hook));
}

void AppHandle::shut_down() const {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(shared_->mu);
    // Hooks are taken out under the lock but run without it, because a hook that calls state() or
    // on_shutdown() locks the same non-recursive mutex. A second call finds the list empty.
    hooks.swap(shared_->shutdown_hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  hooks.clear();  // hooks may hold copies of this handle
  // Declared outside the locked block so that the states are destroyed after the lock is released;
  // a destructor that uses the handle would otherwise deadlock.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  {
    std::lock_guard lock(shared_->mu);
    states.swap(shared_->states);
  }
}

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (shared_->events) shared_->events->emit(event, payload);
}

// Precondition: has_runtime() is true, as the pointer is dereferenced unchecked.
Runtime& AppHandle::runtime() const { return *shared_->runtime; }
bool AppHandle::has_runtime() const { return shared_->runtime != nullptr; }

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For /home/u/x this tries /, /home, /home/u and /home/u/x in turn. EEXIST is the normal
    // answer for the parts already there.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::error_code(errno, std::system_category());
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so only this check proves that the last part is a
  // directory.
  if (::stat(dir.c_str(), &st) != 0) return std::error_code(errno, std::system_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace app_lib
