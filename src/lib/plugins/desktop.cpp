#include "src/lib/plugins/desktop.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace app_lib::plugins {

void HeadlessSaveDialog::script(std::optional<std::filesystem::path> choice) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(choice));
}

std::optional<std::filesystem::path> HeadlessSaveDialog::choose(const SaveDialogOptions&) {
  std::lock_guard lock(mu_);
  // An empty queue counts as a cancelled dialog; a scripted nullopt does too, but uses up one
  // turn.
  if (scripted_.empty()) return std::nullopt;
  auto choice = std::move(scripted_.front());
  scripted_.pop_front();
  return choice;
}

std::optional<std::string> MemoryClipboard::read_text() {
  std::lock_guard lock(mu_);
  return text_;
}

std::expected<void, std::string> MemoryClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mu_);
  text_ = text;
  return {};
}

std::expected<void, std::string> XdgOpenLauncher::open(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself, so the text comes from rc, not errno.
  if (rc != 0)
    return std::unexpected("the system's link handler could not start: " +
                           std::string(std::strerror(rc)));
  // Waiting in the caller would block it until xdg-open exits, and without waitpid the child would
  // stay a zombie. The exit status is dropped, so success means only that the child started.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> RecordingLauncher::open(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return {};
}

std::vector<std::string> RecordingLauncher::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace app_lib::plugins
