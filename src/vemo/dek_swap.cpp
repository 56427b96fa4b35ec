#include "src/vemo/dek_swap.hpp"

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/diagnostics/event.hpp"
#include "src/vemo/keys.hpp"
#include "vemo-client/src/flows.hpp"

namespace vemo::dek_swap {
namespace {

[[maybe_unused]] bool holds(AppState& state, const std::unique_lock<std::mutex>& permit) {
  return permit.owns_lock() && permit.mutex() == &state.dek_swap_lock;
}

// The server id as a log token: the lower-case hex of its bytes (a server id may hold '-',
// which no token can), or nothing when that is too long for one.
std::optional<std::string> server_token(std::string_view server_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(server_id.size() * 2);
  for (unsigned char c : server_id) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0x0F]);
  }
  return diagnostics::token(hex);
}

// One warning per secret left behind: its server (phase) and its kind (code), never a byte
// of its value.
void warn_unreadable(const std::vector<vemo_client::store::SecretRef>& unreadable) {
  for (const auto& secret : unreadable) {
    diagnostics::Fields fields;
    fields.table = diagnostics::token("vemo_server_secrets");
    fields.code = diagnostics::token(secret.key);
    fields.phase = server_token(secret.server_id);
    diagnostics::event(diagnostics::Level::Warn, "dek_swap.secret_skipped", std::move(fields));
  }
}

}  // namespace

AppResult<void> begin(AppState& state, const std::unique_lock<std::mutex>& permit,
                      const SecretBytes& next_dek) {
  assert(holds(state, permit));
  (void)permit;
  auto kek = state.require_kek();
  if (!kek) return app_fail(std::move(kek.error()));
  return keys::begin_dek_swap(state.data_dir, kek->span(), next_dek.span());
}

AppResult<void> complete(AppState& state, const std::unique_lock<std::mutex>& permit,
                         const SecretBytes& next_dek) {
  assert(holds(state, permit));
  (void)permit;
  auto old_dek = state.require_dek();
  if (!old_dek) return app_fail(std::move(old_dek.error()));
  if (next_dek.size() != 32) return app_fail(AppError::crypto("invalid AES-256 key length"));

  // Every secret is looked at, inside one transaction so no other user of the store sees
  // them half moved: under the old key it is re-sealed, under the next key it stays (an
  // interrupted completion got there first), under neither it stays too and is reported.
  std::optional<vemo_client::VemoClientError> refused;
  std::vector<vemo_client::store::SecretRef> unreadable;
  auto moved =
      state.db->with_transaction([&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
        auto r = vemo_client::flows::reencrypt_secrets_after_dek_swap(tx, old_dek->span(),
                                                                      next_dek.span());
        if (!r) {
          refused = r.error();
          return std::unexpected(vemo_sync_core::SyncError::database(r.error().to_string()));
        }
        unreadable = std::move(r->unreadable);
        return {};
      });
  if (!moved) {
    if (refused) return app_fail(AppError::from_client(*refused));
    return app_fail(AppError::from_sync(moved.error()));
  }
  warn_unreadable(unreadable);

  if (auto r = keys::finish_dek_swap(state.data_dir, next_dek.span()); !r) return r;
  {
    std::lock_guard lock(state.dek_mu);
    state.dek = next_dek.clone();  // the old key is zeroed as it is replaced
  }
  std::lock_guard lock(state.signing_key_mu);
  state.signing_key.reset();
  return {};
}

}  // namespace vemo::dek_swap
