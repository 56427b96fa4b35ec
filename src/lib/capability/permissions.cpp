/*
 * Builds the manifests and the permission set from one table, and matches window labels against
 * patterns. For each component the table separates granted operations from refused ones:
 * manifests() publishes both as offered, while resolved_permissions() makes grants from the first
 * list only. Moving a name between the lists therefore changes what the interface may call, though
 * not what the component offers.
 */
#include "src/lib/capability/permissions.hpp"

#include "src/lib/capability/scope.hpp"

namespace app_lib::capability {
namespace {

// The views point at string literals, which last as long as the program; a name built at run time
// would dangle here.
struct ComponentOps {
  std::string_view component;
  std::vector<std::string_view> granted;  // its default set, all of it granted
  std::vector<std::string_view> refused;  // offered, never granted
};

// The modules and plugins, in manifest order after the core. A module's grant is its
// default set; a plugin's grant is the operations the interface uses.
const std::vector<ComponentOps>& components() {
  // Order matters: manifests() takes the entries above "clipboard" as the core's modules, so a new
  // module belongs above it and a new plugin below.
  static const std::vector<ComponentOps> all = {
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "register_listener",
        "remove_listener"},
       {"show", "hide", "set_theme"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "window_menu_macos",
        "help_menu_macos",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_title", "set_tooltip", "set_visible",
        "set_temp_dir_path"},
       {}},
      {"webview", {"list", "position", "size", "toggle_devtools"}, {"create", "set_size", "close"}},
      {"window",
       {"list",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "title",
        "theme",
        "cursor_position",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "toggle_maximize"},
       {"create", "set_position", "set_size", "close", "hide", "set_focus", "set_title"}},
      {"clipboard",
       {"read_text", "write_text"},
       {"clear", "read_image", "write_image", "write_html"}},
      {"dialog", {"message", "open", "save"}, {}},
      {"fs",
       {"open",
        "create",
        "read",
        "write",
        "seek",
        "fstat",
        "ftruncate",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "write_file",
        "write_text_file",
        "copy_file",
        "mkdir",
        "read_dir",
        "remove",
        "rename",
        "exists",
        "stat",
        "lstat",
        "truncate",
        "watch",
        "unwatch"},
       {}},
      {"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}, {}},
      {"notification",
       {"notify", "show", "batch", "cancel", "get_pending", "get_active", "remove_active",
        "is_permission_granted", "permission_state", "check_permissions", "request_permission",
        "register_action_types", "register_listener", "create_channel", "delete_channel",
        "list_channels"},
       {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"os",
       {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"},
       {"hostname"}},
      {"process", {"exit", "restart"}, {}},
  };
  return all;
}

// The HTTP client's operations and their command scopes.
std::optional<std::uint64_t> http_scope_number(std::string_view operation) {
  // These numbers are keys into command_scopes, which resolved_permissions() fills with a loop
  // from 1 to 5. A further operation needs both places changed.
  if (operation == "fetch") return 1;
  if (operation == "fetch_cancel") return 2;
  if (operation == "fetch_send") return 3;
  if (operation == "fetch_read_body") return 4;
  if (operation == "fetch_cancel_body") return 5;
  return std::nullopt;
}

}  // namespace

std::vector<Manifest> manifests() {
  std::vector<Manifest> out;
  // The core lists no operations of its own, so AccessChecker::offers finds none under "core". Its
  // default set names other sets, such as "app:default".
  Manifest core{"core", {}, {}};
  for (const auto& c : components()) {
    if (c.component == "clipboard") break;  // the modules end where the plugins begin
    core.default_set.push_back(std::string(c.component) + ":default");
  }
  out.push_back(std::move(core));
  for (const auto& c : components()) {
    Manifest m{std::string(c.component), {}, {}};
    for (auto op : c.granted) {
      m.operations.emplace_back(op);
      m.default_set.emplace_back(op);
    }
    // Refused operations are listed as offered but stay out of the default set: "opener" ends up
    // with three operations and two defaults.
    for (auto op : c.refused) m.operations.emplace_back(op);
    out.push_back(std::move(m));
  }
  return out;
}

ResolvedPermissions resolved_permissions(const CapabilitySettings& settings) {
  ResolvedPermissions set;
  for (const auto& c : components()) {
    for (auto op : c.granted) {
      // The context keeps its default, Local, so each grant made here serves the program's own
      // pages only.
      Grant grant;
      grant.windows = {std::string(kMainWindow)};
      if (c.component == "http") grant.command_scope = http_scope_number(op);
      // Refused operations get no entry, and `denied` stays empty. A call of "window.close" thus
      // fails for want of a grant, not through a denial.
      set.allowed[OperationKey{std::string(c.component), std::string(op)}] = {grant};
    }
  }
  const auto http = standard_http_patterns(settings.mail_domain, settings.web_domain);
  // The five scopes hold the same patterns; each operation has its own number, so one could be
  // narrowed without touching the others.
  for (std::uint64_t n = 1; n <= 5; ++n) set.command_scopes[n] = Scope{http, {}};
  // Stored although empty, so the checker hands back a non-null global scope for "fs".
  set.global_scopes["fs"] = Scope{};
  // check_openable in the scope code tests these same four schemes without reading this list, so
  // keep the two in step.
  set.global_scopes["opener"] = Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  set.own_commands_checked = false;
  return set;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-track point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // `p` and `t` are the positions in pattern and text; `star` is the last "*" met and `mark` the
  // text position where its run currently ends. For "*ab" against "aab", the first "a" matches,
  // then "b" fails on the second "a"; the retry gives the star one character, and "ab" matches the
  // rest.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out matching nothing; `mark` stays here for later retries.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern resumes just after
      // it. Earlier stars need no retry, since their shortest match leaves the most text for what
      // follows.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text used up with pattern left over is no match: "main" against "mai" stops at position 3 of
  // 4.
  return p == pattern.size();
}

}  // namespace app_lib::capability
