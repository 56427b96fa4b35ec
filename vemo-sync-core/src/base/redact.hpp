// Hiding secrets in URLs before they reach a log.
#pragma once

#include <string>
#include <string_view>

namespace vemo_sync_core::redact {

// The URL with the value of every "token" query parameter replaced, giving
// "token=<redacted>", and its user-info (a name or password before "@" in the authority)
// replaced by "<redacted>". Only parameters named exactly "token" (case-sensitive, with an
// "=") are hidden; everything else is kept unchanged.
[[nodiscard]] std::string redacted(std::string_view url);

}  // namespace vemo_sync_core::redact
