// The window capability: which shell and plugin operations the interface may call, from
// which window and which pages, and within which scopes. All of it is compiled in and
// built once at start-up; nothing grants or revokes a permission while the program runs.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::capability {

// The origin of the program's own pages, served from the embedded interface files.
inline constexpr std::string_view kAppOrigin = "tarnwick://localhost";
// The one window every grant names.
inline constexpr std::string_view kMainWindow = "main";

// An operation of a shell module or a plugin ("window" / "inner_size", "http" / "fetch").
struct OperationKey {
  std::string component;
  std::string operation;
  auto operator<=>(const OperationKey&) const = default;
  // "component.operation": the name the interface invokes it by.
  [[nodiscard]] std::string name() const { return component + "." + operation; }
};

// Where the calling page comes from: one of the program's own pages, or anything else.
enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of webview labels
  std::optional<std::uint64_t> command_scope;
  bool operator==(const Grant&) const = default;
};

// Allow and deny entries: URL patterns (HTTP client, opener) or path patterns (files).
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const Scope&) const = default;
};

struct ResolvedPermissions {
  std::map<OperationKey, std::vector<Grant>> allowed;
  std::map<OperationKey, std::vector<Grant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // by component
  bool own_commands_checked = false;           // the program's own commands carry no grants
};

// What a module or plugin offers: every operation it has, and its default set.
struct Manifest {
  std::string component;
  std::vector<std::string> operations;
  std::vector<std::string> default_set;
};

// The domains behind the HTTP scope's server entries.
struct CapabilitySettings {
  std::string mail_domain = "tarnwick.quillory.co";
  std::string web_domain = "quillory.co";
};

// The 18 manifests, the shell's core first, then its nine modules, then the eight
// plugins. Each lists the operations it offers, granted or not.
[[nodiscard]] std::vector<Manifest> manifests();

// The resolved permission set: 149 granted operations, every grant local to window
// "main"; the HTTP client's five operations with command scopes 1 to 5; the global
// scopes of the files plugin (no static entry: only paths chosen in a save dialog are
// admitted, at run time) and of the opener.
[[nodiscard]] ResolvedPermissions resolved_permissions(const CapabilitySettings& settings = {});

// Glob matching of labels: "*" any run of characters, "?" one character.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace app_lib::capability
