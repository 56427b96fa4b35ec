// The save dialog and the clipboard of the window build, on GTK. The plugins call them from
// the shell's own thread; the GTK work itself runs on the process's main thread, where the
// window lives, and the caller waits for its answer.
#pragma once

#include "src/lib/plugins/desktop.hpp"

namespace window {

class DesktopSaveDialog : public app_lib::plugins::SaveDialog {
 public:
  [[nodiscard]] std::optional<std::filesystem::path> choose(
      const app_lib::plugins::SaveDialogOptions& options) override;
};

class DesktopClipboard : public app_lib::plugins::Clipboard {
 public:
  [[nodiscard]] std::optional<std::string> read_text() override;
  [[nodiscard]] std::expected<void, std::string> write_text(const std::string& text) override;
};

}  // namespace window
