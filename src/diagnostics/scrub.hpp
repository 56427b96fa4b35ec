// The scrubber: removes from a free text what could identify a person, a machine or a
// credential before it may enter the diagnostics log (control characters, URLs, mail
// addresses with their display names, IPv6 and IPv4 addresses, host names with ports,
// long opaque tokens). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

[[nodiscard]] std::string scrub(std::string_view text);

// True when `text` is one of the textual IPv6 forms (eight groups, one "::", an IPv4
// tail); nothing else (no brackets, zone or prefix length).
[[nodiscard]] bool is_ipv6_address(std::string_view text);

}  // namespace diagnostics
