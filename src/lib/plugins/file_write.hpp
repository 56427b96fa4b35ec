// Writing a file the user chose in a save dialog: the one file operation the interface
// has (a downloaded attachment's bytes). Any path the user did not choose is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "src/lib/capability/scope.hpp"

namespace app_lib::plugins {

// Writes `bytes` to `path` when `scope` admits it. The bytes go to a new file beside it
// (mode 0600, flushed) that then replaces `path` in one rename, so a failed write leaves
// whatever was there before. Blocking: call it from the blocking pool.
[[nodiscard]] std::expected<void, std::string> write_chosen_file(
    const capability::FsScope& scope, const std::filesystem::path& path,
    std::span<const std::uint8_t> bytes);

}  // namespace app_lib::plugins
