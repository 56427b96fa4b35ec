// The diagnostics log: "diagnostics.log" and its one previous generation
// "diagnostics.1.log" in the application log directory, one JSON object per line.
// Only records of target "diag" (what diagnostics::event submits) are written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "src/lib/app_handle.hpp"
#include "vemo-sync-core/src/base/logging.hpp"

namespace diagnostics {

inline constexpr std::uint64_t kLogMaxBytes = 524288;
inline constexpr std::string_view kCurrentLog = "diagnostics.log";
inline constexpr std::string_view kPreviousLog = "diagnostics.1.log";

// Appends lines to the current file, rotating it to the previous generation before a line
// would take a non-empty file past `max_bytes`. Each line leaves in one write on an
// append-only descriptor; a write that fails part-way is cut back off the file, so the
// file only ever holds whole lines. Every failure drops the line silently.
class RotatingLog {
 public:
  explicit RotatingLog(std::filesystem::path dir, std::uint64_t max_bytes = kLogMaxBytes);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes `message` and a newline.
  void write_line(std::string_view message);
  // Both files, oldest line first; a missing, unreadable or non-UTF-8 file reads as empty.
  [[nodiscard]] std::string read_all() const;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  // Creates the directory (0700) and opens the current file for appending (0600).
  [[nodiscard]] std::expected<std::pair<std::uint64_t, int>, std::error_code> open_current() const;
  void close_file();  // needs mu_

  const std::filesystem::path dir_;
  const std::uint64_t max_bytes_;
  mutable std::mutex mu_;
  int fd_ = -1;                // guarded by mu_; -1 while closed
  std::uint64_t written_ = 0;  // guarded by mu_; bytes in the current file while open
};

// The facade's sink that owns the log. With `echo` on, every record (any target) is also
// printed to standard error as "[target][level] message"; the application leaves it off.
class DiagLogger : public vemo_sync_core::logging::Sink {
 public:
  explicit DiagLogger(std::filesystem::path dir, std::uint64_t max_bytes = kLogMaxBytes,
                      bool echo = false);

  [[nodiscard]] static bool enabled(std::string_view target) { return target == "diag"; }
  void write(const vemo_sync_core::logging::Record& record) override;
  void flush() {}

  [[nodiscard]] RotatingLog& log() { return log_; }

 private:
  RotatingLog log_;
  const bool echo_;
};

// The installed logger, or nullptr before diagnostics::init. Filled once, never emptied.
[[nodiscard]] DiagLogger* installed_logger();

// Starts diagnostics: resolves the log directory, installs the logger once (a second call
// keeps the first directory), sets the facade's level to Info and logs "app.started".
// Fails only when the log directory cannot be resolved.
[[nodiscard]] std::expected<void, app_lib::ShellError> init(const app_lib::AppHandle& app);

// True when `bytes` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

}  // namespace diagnostics
