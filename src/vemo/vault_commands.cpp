/*
 * Carries out the vault's commands: reporting status, setting a password, unlocking and locking.
 * Keys come out of the keys module and are handed to AppState, which the other commands consult.
 * An unlock passes through finish_unlock, which installs the keys, completes a pending change of
 * the data key and only then starts sync. Locking runs the other way: sync stops before the keys
 * are dropped. The device-unlock commands always fail.
 */
#include "src/vemo/vault_commands.hpp"

#include <mutex>
#include <utility>

#include "src/vemo/dek_swap.hpp"
#include "src/vemo/server_identity.hpp"
#include "src/vemo/sync_commands.hpp"

namespace vemo::commands {

namespace store = vemo_client::store;

nlohmann::ordered_json server_info(const store::VemoServerRow& row) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["id"] = row.id;
  info["server_url"] = row.server_url;
  // Both branches are wrapped as JSON because the conditional needs one common type; a missing id
  // becomes null and the key stays present.
  info["device_id"] =
      row.device_id ? nlohmann::ordered_json(*row.device_id) : nlohmann::ordered_json(nullptr);
  info["device_identifier"] = row.device_identifier;
  info["registration_status"] =
      std::string(store::registration_status_text(row.registration_status));
  return info;
}

AppResult<nlohmann::ordered_json> vemo_status(AppState& state) {
  auto server = current_server(state);
  if (!server) return app_fail(std::move(server.error()));
  // Only the presence of this value counts, not its content. A failed read is returned as an
  // error, so it is not mistaken for "no owner yet".
  auto owner = store::get_local_value(*state.db, kOwnerCreatedKey);
  if (!owner) return app_fail(AppError::from_client(owner.error()));
  auto has_password = keys::has_master_password(state.data_dir);
  if (!has_password) return app_fail(std::move(has_password.error()));
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["has_master_password"] = *has_password;
  status["unlocked"] = state.unlocked();
  status["server"] = *server ? server_info(**server) : nlohmann::ordered_json(nullptr);
  status["owner_created"] = owner->has_value();
  status["device_unlock"] = nullptr;
  return status;
}

AppResult<void> vemo_setup_password(AppState& state, std::string_view password) {
  auto created = keys::setup(state.data_dir, password);
  if (!created) return app_fail(std::move(created.error()));
  // Reached only when setup succeeded, so a failure leaves the keys in the state as they were.
  state.install_keys(std::move(created->dek), std::move(created->kek));
  return {};
}

AppResult<void> vemo_unlock(const app_lib::AppHandle& app, AppState& state,
                            std::string_view password) {
  auto opened = keys::unlock(state.data_dir, password);
  if (!opened) return app_fail(std::move(opened.error()));
  return finish_unlock(app, state, std::move(*opened));
}

AppResult<void> finish_unlock(const app_lib::AppHandle& app, AppState& state,
                              keys::UnlockedKeys opened) {
  // Taken out first, since its presence decides whether a key change still has to be completed
  // once the current keys are installed.
  std::optional<SecretBytes> next_dek = std::move(opened.next_dek);
  state.install_keys(std::move(opened.dek), std::move(opened.kek));
  if (next_dek) {
    // The exclusive lock is held for the whole swap and released at the end of this block, before
    // sync starts.
    std::unique_lock permit(state.dek_swap_lock);
    if (auto done = dek_swap::complete(state, permit, *next_dek); !done) {
      // Nothing may run on keys that are being forgotten: sync stops first, as in a lock.
      state.sync_service.stop(emitter_of(app));
      state.lock();
      return done;
    }
  }
  sync_commands::start_sync(app, state);
  return {};
}

void vemo_lock(const app_lib::AppHandle& app, AppState& state) {
  state.sync_service.stop(emitter_of(app));
  state.lock();
}

AppResult<std::string> vemo_device_unlock(AppState&) {
  return app_fail(AppError::invalid_input(std::string(kDeviceUnlockRefusal)));
}

AppResult<void> vemo_device_unlock_enable(AppState& state) {
  // While locked, the caller gets the missing-key error; the refusal below is reached only with a
  // key in place.
  if (auto kek = state.require_kek(); !kek) return app_fail(std::move(kek.error()));
  return app_fail(AppError::invalid_input(std::string(kDeviceUnlockRefusal)));
}

AppResult<void> vemo_device_unlock_disable(AppState&) {
  return app_fail(AppError::invalid_input(std::string(kDeviceUnlockRefusal)));
}

EventEmitter emitter_of(const app_lib::AppHandle& app) {
  // The handle is captured by copy, so the emitter may outlive the reference passed in.
  return
      [app](std::string_view event, nlohmann::ordered_json payload) { app.emit(event, payload); };
}

}  // namespace vemo::commands
