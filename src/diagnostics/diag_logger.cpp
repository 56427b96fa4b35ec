#include "src/diagnostics/diag_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "src/diagnostics/event.hpp"

namespace diagnostics {
namespace {

namespace logging = vemo_sync_core::logging;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = std::move(ss).str();
  if (!valid_utf8(text)) return {};
  return text;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

RotatingLog::RotatingLog(std::filesystem::path dir, std::uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes) {}

RotatingLog::~RotatingLog() {
  std::lock_guard lock(mu_);
  close_file();
}

void RotatingLog::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::pair<std::uint64_t, int>, std::error_code> RotatingLog::open_current() const {
  if (auto ec = app_lib::create_private_dirs(dir_)) return std::unexpected(ec);
  const auto path = dir_ / kCurrentLog;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  return std::pair<std::uint64_t, int>{static_cast<std::uint64_t>(st.st_size), fd};
}

void RotatingLog::write_line(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line += '\n';

  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    auto opened = open_current();
    if (!opened) return;
    written_ = opened->first;
    fd_ = opened->second;
  }
  if (written_ > 0 && written_ + line.size() > max_bytes_) {
    close_file();
    const auto current = dir_ / kCurrentLog;
    if (::rename(current.c_str(), (dir_ / kPreviousLog).c_str()) == 0) {
      auto opened = open_current();
      if (!opened) return;
      written_ = opened->first;
      fd_ = opened->second;
    } else {
      // The current file cannot move aside: start it again rather than stop logging.
      const int fd =
          ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      fd_ = fd;
      written_ = 0;
    }
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Cut off the part that did go out, so the next line starts on a clean line.
      if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        // The file could not be cut back: its length is no longer known, so reopen
        // (and measure it) on the next record.
        close_file();
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += line.size();
}

std::string RotatingLog::read_all() const {
  std::lock_guard lock(mu_);
  std::string text = read_text(dir_ / kPreviousLog);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += read_text(dir_ / kCurrentLog);
  return text;
}

DiagLogger::DiagLogger(std::filesystem::path dir, std::uint64_t max_bytes, bool echo)
    : log_(std::move(dir), max_bytes), echo_(echo) {}

void DiagLogger::write(const logging::Record& record) {
  if (echo_) {
    std::fprintf(stderr, "[%s][%s] %s\n", record.target.c_str(),
                 std::string(logging::level_name(record.level)).c_str(), record.message.c_str());
  }
  if (!enabled(record.target)) return;
  log_.write_line(record.message);
}

namespace {
std::atomic<DiagLogger*> g_logger{nullptr};
std::once_flag g_logger_once;
// Owns the installed logger for the rest of the process: the facade and the report may
// reach it from any thread until the very end.
std::shared_ptr<DiagLogger> g_logger_owner;  // written once, under g_logger_once
}  // namespace

DiagLogger* installed_logger() { return g_logger.load(std::memory_order_acquire); }

std::expected<void, app_lib::ShellError> init(const app_lib::AppHandle& app) {
  auto dir = app.app_log_dir();
  if (!dir) return std::unexpected(dir.error());
  std::call_once(g_logger_once, [&] {
    g_logger_owner = std::make_shared<DiagLogger>(*dir);
    g_logger.store(g_logger_owner.get(), std::memory_order_release);
  });
  // Always (re)register the sink and set the level, so that installation can never leave
  // the log silently off.
  logging::set_sink(g_logger_owner);
  logging::set_max_level(logging::Level::Info);
  event(Level::Info, "app.started");
  return {};
}

}  // namespace diagnostics
