// Facts fixed when the program is built.
#pragma once

#include <string_view>

namespace context {

// The source revision of this build: seven lower-case hexadecimal digits.
[[nodiscard]] std::string_view build_commit();

// The interface project's package manifest, compiled in as JSON text. Only its top-level
// "version" is read.
inline constexpr std::string_view kPackageManifest =
    R"({"name": "tarnwick-interface", "private": true, "version": "2.42.1", "type": "module"})";

}  // namespace context
