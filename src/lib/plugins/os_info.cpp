/*
 * Gathers the kernel's machine name and release from uname, fixed Linux names, and a language tag
 * from the first locale variable that is set.
 */
#include "src/lib/plugins/os_info.hpp"

#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>

namespace app_lib::plugins {

std::optional<std::string> bcp47_locale(const std::string& posix_locale) {
  // Drops encoding and modifier; with neither, find_first_of gives npos and the whole string
  // stays.
  std::string s = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

OsInfo os_info() {
  OsInfo info;
  utsname u{};
  if (::uname(&u) == 0) {
    info.arch = u.machine;
    info.version = u.release;
  }
  info.family = "unix";
  info.os_type = "linux";
  info.platform = "linux";
  // The user's language, as the system's locale settings give it (messages first).
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty variable decides, even when it yields none: LC_ALL=C hides LANG=de_DE.
    if (value != nullptr && *value != '\0') {
      info.locale = bcp47_locale(value);
      break;
    }
  }
  return info;
}

}  // namespace app_lib::plugins
