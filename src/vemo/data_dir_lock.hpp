// The data folder's lock: one process at a time opens the store in a data folder. The lock
// is an exclusive advisory lock (flock) on a file in the folder, held for as long as the
// value lives; the kernel drops it when the process ends, however it ends, so a crashed
// process never leaves the folder locked.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace vemo {

inline constexpr std::string_view kLockFile = "tarnwick.lock";

class DataDirLock {
 public:
  // Opens (creating it 0600) and locks `file` without waiting: none when another open file
  // holds the lock (another process, or this one through another opening). The folder must
  // exist.
  [[nodiscard]] static std::expected<std::optional<DataDirLock>, std::error_code> take(
      const std::filesystem::path& file);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // Releases the lock.
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vemo
