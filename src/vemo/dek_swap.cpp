#include "src/vemo/dek_swap.hpp"

#include <cassert>
#include <optional>
#include <utility>

#include "src/vemo/keys.hpp"
#include "vemo-client/src/flows.hpp"

namespace vemo::dek_swap {
namespace {

[[maybe_unused]] bool holds(AppState& state, const std::unique_lock<std::mutex>& permit) {
  return permit.owns_lock() && permit.mutex() == &state.dek_swap_lock;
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
  // interrupted completion got there first), under neither the whole swap is refused.
  std::optional<vemo_client::VemoClientError> refused;
  auto moved =
      state.db->with_transaction([&](vemo_sync_core::SyncDb& tx) -> vemo_sync_core::Result<void> {
        auto r = vemo_client::flows::reencrypt_secrets_after_dek_swap(tx, old_dek->span(),
                                                                      next_dek.span());
        if (!r) {
          refused = r.error();
          return std::unexpected(vemo_sync_core::SyncError::database(r.error().to_string()));
        }
        return {};
      });
  if (!moved) {
    if (refused) return app_fail(AppError::from_client(*refused));
    return app_fail(AppError::from_sync(moved.error()));
  }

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
