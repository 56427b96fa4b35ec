/*
 * Asks GIO to launch the default application for a URL and reports whether it did.
 */
#include "src/window/open_external.hpp"

#include <gio/gio.h>

namespace window {

bool open_external(const std::string& url) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

}  // namespace window
