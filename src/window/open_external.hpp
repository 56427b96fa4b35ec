// Opening a link outside the window: with the system's handler for its scheme.
#pragma once

#include <string>

namespace window {

// Hands `url` (http, https, mailto or tel; the caller has checked) to the desktop's
// default handler. False when none took it.
bool open_external(const std::string& url);

}  // namespace window
