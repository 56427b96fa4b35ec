/*
 * Checks the scope before touching the disk, then stages the bytes in a temporary file and swaps
 * it in. A failure up to the rename removes the temporary and answers a text; after the rename the
 * call succeeds.
 */
#include "src/lib/plugins/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace app_lib::plugins {
namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> write_chosen_file(const capability::FsScope& scope,
                                                   const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  if (!scope.admits(path)) {
    return std::unexpected(std::string("forbidden path: the file was not chosen in a save dialog"));
  }
  const auto target = path.lexically_normal();
  std::string name = target.filename().string();
  // For report.pdf the template is .report.pdf.XXXXXX, and mkostemp fills in the X's in place.
  // Staying in the target's folder keeps the rename within one filesystem.
  name.insert(name.begin(), '.');
  name.append(".XXXXXX");
  std::string temp = (target.parent_path() / name).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(os_error("the file could not be created"));
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop resumes at done; empty input skips it and
  // yields an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before close and unlink, which may overwrite errno.
      auto error = os_error("the file could not be written");
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto error = os_error("the file could not be written");
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto error = os_error("the file could not be saved");
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // Flushing the folder makes the rename itself durable; the file is already in place, so failure
  // here is ignored.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace app_lib::plugins
