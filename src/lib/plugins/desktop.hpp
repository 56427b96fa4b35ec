// What the plugins need of the desktop: the save dialog, the clipboard and the system's
// handler for links. Each is a small interface registered as managed state; the window
// front end registers its own before the plugins are installed, and a run without a
// window gets the headless ones below.
//
//   app.manage<plugins::SaveDialog>(std::make_shared<GtkSaveDialog>(...));  // window first
//   plugins::install(app, {});  // keeps the window's, adds headless ones where missing
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::plugins {

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a suggested file name or path
};

// Asks the user where to save a file. Called on the main thread.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The absolute path the user chose, or none when they cancelled.
  [[nodiscard]] virtual std::optional<std::filesystem::path> choose(
      const SaveDialogOptions& options) = 0;
};

// Without a window: every dialog is cancelled, unless a test scripted its answers.
class HeadlessSaveDialog : public SaveDialog {
 public:
  // The next dialog answers `choice` (none: cancelled). Answers are used in order.
  void script(std::optional<std::filesystem::path> choice);
  [[nodiscard]] std::optional<std::filesystem::path> choose(const SaveDialogOptions&) override;

 private:
  std::mutex mu_;
  std::deque<std::optional<std::filesystem::path>> scripted_;  // guarded by mu_
};

// The system clipboard's text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  [[nodiscard]] virtual std::optional<std::string> read_text() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
};

// Without a window: a clipboard in memory, shared by the whole run.
class MemoryClipboard : public Clipboard {
 public:
  [[nodiscard]] std::optional<std::string> read_text() override;
  [[nodiscard]] std::expected<void, std::string> write_text(const std::string& text) override;

 private:
  std::mutex mu_;
  std::optional<std::string> text_;  // guarded by mu_
};

// Hands a URL (already admitted by the opener's scope) to the system's handler.
class Launcher {
 public:
  virtual ~Launcher() = default;
  [[nodiscard]] virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

// Starts "xdg-open <url>" with posix_spawnp: no shell reads the URL, and it is one
// argument whatever it holds. The child is reaped in the background.
class XdgOpenLauncher : public Launcher {
 public:
  [[nodiscard]] std::expected<void, std::string> open(const std::string& url) override;
};

// Records instead of starting anything: for tests.
class RecordingLauncher : public Launcher {
 public:
  [[nodiscard]] std::expected<void, std::string> open(const std::string& url) override;
  [[nodiscard]] std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

}  // namespace app_lib::plugins
