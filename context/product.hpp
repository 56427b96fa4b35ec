// The product's compiled-in configuration: values that are the same for every profile and
// every installation, and that the program never reads from a file, an option or the
// environment.
#pragma once

#include <string_view>

namespace context {

// The product's identifier.
inline constexpr std::string_view kIdentifier = "co.quillory.tarnwick";

// The mail domain that ends the Message-ID of every draft written on this device: the
// identifier read as a host name. It is one name for all profiles and is never taken from
// the sender's address.
inline constexpr std::string_view kMailDomain = "tarnwick.quillory.co";

}  // namespace context
