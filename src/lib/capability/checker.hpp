// The access checker: consulted on every call the interface makes, built once from the
// manifests and the resolved permission set.
//
// Shell and plugin operations need a grant that matches the calling window and page; the
// plugin then bounds the call's target with the scopes the checker hands back. The
// program's own commands need no grant, but they answer only the program's own pages in
// window "main": a page from anywhere else (a link followed out of a displayed mail) must
// not reach the vault, the signing key or the mail keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/capability/permissions.hpp"

namespace app_lib::capability {

// Who is calling: the window's label and the origin of the page it shows.
struct Caller {
  std::string_view window_label;
  std::string_view origin;
};

// The scopes that apply to an admitted call (null when the grant or plugin has none).
struct Admission {
  const Scope* command_scope = nullptr;
  const Scope* global_scope = nullptr;
};

class AccessChecker {
 public:
  AccessChecker(std::vector<Manifest> manifests, ResolvedPermissions permissions);

  // Admits a call of a shell or plugin operation, or gives the refusal's text.
  [[nodiscard]] std::expected<Admission, std::string> check(const OperationKey& op,
                                                            const Caller& caller) const;
  // Admits a call of one of the program's own commands, or gives the refusal's text.
  [[nodiscard]] std::expected<void, std::string> check_own_command(std::string_view command,
                                                                   const Caller& caller) const;

  // True when some manifest offers the operation (granted or not).
  [[nodiscard]] bool offers(const OperationKey& op) const;
  [[nodiscard]] const ResolvedPermissions& permissions() const { return permissions_; }
  [[nodiscard]] const std::vector<Manifest>& manifest_table() const { return manifests_; }

 private:
  std::vector<Manifest> manifests_;
  ResolvedPermissions permissions_;
};

// The page's execution context: local only for exactly the program's own origin.
[[nodiscard]] ExecutionContext context_of(std::string_view origin);

// The checker of the compiled-in capability (built on first use, then shared).
[[nodiscard]] const AccessChecker& app_checker();

}  // namespace app_lib::capability
