// Facts about the operating system the interface asks for (it reports the device model
// as the platform, a space and the architecture).
#pragma once

#include <optional>
#include <string>

namespace app_lib::plugins {

struct OsInfo {
  std::string arch;                   // "x86_64", "aarch64", ... (the kernel's machine name)
  std::string exe_extension;          // "" on Linux
  std::string family;                 // "unix"
  std::optional<std::string> locale;  // BCP 47, "en-US"; none when the system has none
  std::string os_type;                // "linux"
  std::string platform;               // "linux"
  std::string version;                // the kernel release
};

// Read once from uname and the system's locale settings.
[[nodiscard]] OsInfo os_info();

// "en_GB.UTF-8@euro" -> "en-GB"; "C", "POSIX" and empty give none.
[[nodiscard]] std::optional<std::string> bcp47_locale(const std::string& posix_locale);

}  // namespace app_lib::plugins
