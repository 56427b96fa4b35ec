/*
 * Decides whether a call may run from the window and page it comes from. For shell and plugin
 * operations, check looks through the denying grants, then the allowing ones, and hands back the
 * scopes that bound the call; check_own_command compares window and origin without any grant. The
 * tables are fixed at construction, and the queries only read them.
 */
#include "src/lib/capability/checker.hpp"

#include <algorithm>

namespace app_lib::capability {
namespace {

// Both the context and at least one window pattern must match; a grant with no window patterns
// matches nobody.
bool grant_matches(const Grant& grant, const Caller& caller) {
  if (grant.context != context_of(caller.origin)) return false;
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& p) { return glob_match(p, caller.window_label); });
}

// Texts that name the caller quote at most this many of its bytes.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  for (char c : text.substr(0, kMax)) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // replaced as control characters.
    const auto b = static_cast<unsigned char>(c);
    out += (b < 0x20 || b == 0x7f || c == '"') ? '?' : c;
  }
  if (text.size() > kMax) out += "...";
  return out + "\"";
}

}  // namespace

ExecutionContext context_of(std::string_view origin) {
  return origin == kAppOrigin ? ExecutionContext::Local : ExecutionContext::Remote;
}

AccessChecker::AccessChecker(std::vector<Manifest> manifests, ResolvedPermissions permissions)
    : manifests_(std::move(manifests)), permissions_(std::move(permissions)) {}

bool AccessChecker::offers(const OperationKey& op) const {
  return std::any_of(manifests_.begin(), manifests_.end(), [&](const Manifest& m) {
    return m.component == op.component &&
           std::find(m.operations.begin(), m.operations.end(), op.operation) != m.operations.end();
  });
}

std::expected<Admission, std::string> AccessChecker::check(const OperationKey& op,
                                                           const Caller& caller) const {
  const std::string name = op.name();
  // Denials come first: one matching entry here ends the call whatever the allowed table says.
  if (auto d = permissions_.denied.find(op); d != permissions_.denied.end()) {
    for (const auto& grant : d->second) {
      if (grant_matches(grant, caller)) return std::unexpected(name + " denied");
    }
  }
  auto it = permissions_.allowed.find(op);
  if (it == permissions_.allowed.end()) {
    return std::unexpected(name + " not allowed: no grant for this operation");
  }
  const Grant* admitted = nullptr;
  bool window_ok = false;
  for (const auto& grant : it->second) {
    const bool w = std::any_of(grant.windows.begin(), grant.windows.end(),
                               [&](const auto& p) { return glob_match(p, caller.window_label); });
    // Remembers whether any grant fits the window alone, so the refusal below can tell a wrong
    // window from a wrong page.
    window_ok = window_ok || w;
    if (grant_matches(grant, caller)) {
      admitted = &grant;
      // The first matching grant decides, and its command scope is the one handed back.
      break;
    }
  }
  if (admitted == nullptr) {
    if (!window_ok) {
      return std::unexpected(name + " not allowed on window " + quoted(caller.window_label));
    }
    return std::unexpected(name + " not allowed from a page of origin " + quoted(caller.origin));
  }
  // The scope pointers aim into permissions_, so an Admission must not outlive this checker.
  Admission out;
  if (admitted->command_scope) {
    auto s = permissions_.command_scopes.find(*admitted->command_scope);
    if (s != permissions_.command_scopes.end()) out.command_scope = &s->second;
  }
  if (auto g = permissions_.global_scopes.find(op.component);
      g != permissions_.global_scopes.end()) {
    out.global_scope = &g->second;
  }
  return out;
}

std::expected<void, std::string> AccessChecker::check_own_command(std::string_view command,
                                                                  const Caller& caller) const {
  // The label is compared whole, not as a glob pattern as in grants.
  if (caller.window_label != kMainWindow) {
    return std::unexpected("Command " + std::string(command) + " not allowed on window " +
                           quoted(caller.window_label));
  }
  if (context_of(caller.origin) != ExecutionContext::Local) {
    return std::unexpected("Command " + std::string(command) +
                           " not allowed from a page of origin " + quoted(caller.origin));
  }
  return {};
}

const AccessChecker& app_checker() {
  // A function-local static is initialised once even when threads race on the first call, and it
  // lives until the program exits, which keeps the scope pointers valid.
  static const AccessChecker checker(manifests(), resolved_permissions());
  return checker;
}

}  // namespace app_lib::capability
