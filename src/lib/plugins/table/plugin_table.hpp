// The plugins as the interface calls them: each operation is a row "component.operation"
// of a router that sits behind the program's own commands, and every call passes the
// access checker (window "main", the program's own pages, the grant's scopes) before its
// row runs. Operations this platform does not offer answer "not available on this
// platform" and stay in the table, so the checker decides on them like on the others.
//
// Operations and their arguments (JSON object keys), beside the shell's own modules:
//   app.name / app.version / app.identifier              -> string
//   os.arch / exe_extension / family / locale / os_type / platform / version -> string|null
//   clipboard.read_text -> string|null     clipboard.write_text {text}
//   dialog.save {title?, default_path?}    -> the chosen path or null (it may then be written)
//   fs.write_file {path, data (base64)}    fs.write_text_file {path, text}
//   opener.open_url {url}                  (mailto:, tel:, http and https only)
//   http.fetch {method, url, headers?: [[name, value]...], body?: base64} -> {rid}
//   http.fetch_send {rid} -> {status, headers}   http.fetch_read_body {rid} -> bytes
//   http.fetch_cancel {rid}                      http.fetch_cancel_body {rid}
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/app_handle.hpp"
#include "src/lib/plugins/http_client.hpp"
#include "src/lib/router.hpp"

namespace app_lib::plugins {

inline constexpr std::string_view kNotAvailable = "not available on this platform";

// The order the plugins are registered in at start-up.
inline constexpr std::array<std::string_view, 8> kPluginOrder = {
    "http", "fs", "notification", "os", "process", "opener", "clipboard", "dialog"};

// The plugins as they were registered, in order (managed state).
struct PluginRegistry {
  std::vector<std::string> order;
};

struct PluginOptions {
  HttpClientOptions http;  // extra trust anchors, time-out, body limit
};

// Registers the plugins' state in kPluginOrder, recording each in PluginRegistry. A
// SaveDialog, Clipboard or Launcher already registered (the window's) is kept; the
// headless ones fill the slots still empty. Call it once, after the push-token store.
void install(const AppHandle& app, PluginOptions options = {});

// The plugin operations, guarded by the access checker.
[[nodiscard]] const Router& plugin_router();

}  // namespace app_lib::plugins
