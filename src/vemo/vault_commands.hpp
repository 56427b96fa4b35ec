// The commands that open and close the vault and tell the interface what to show at start:
// "vemo_status", "vemo_setup_password", "vemo_unlock", "vemo_lock" and the three
// device-unlock commands, which refuse (this platform has no key store that could open the
// vault without the master password).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "src/lib/app_handle.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/error.hpp"
#include "src/vemo/keys.hpp"
#include "vemo-client/src/store.hpp"

namespace vemo::commands {

// The local value whose presence says the owner account exists.
inline constexpr std::string_view kOwnerCreatedKey = "tarnwick_owner_created";
// The refusal of every device-unlock command (after "invalid input: ").
inline constexpr std::string_view kDeviceUnlockRefusal =
    "this device can't unlock without the master password";

// {"id", "server_url", "device_id" (null until known), "device_identifier",
// "registration_status"} of a server row.
[[nodiscard]] nlohmann::ordered_json server_info(const vemo_client::store::VemoServerRow& row);

// {"has_master_password", "unlocked", "server" (ServerInfo or null), "owner_created",
// "device_unlock": null}. Fails only when the servers, the local value or the vault files
// cannot be read.
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_status(AppState& state);

// Creates the vault and unlocks it; starts no sync (no server is registered yet).
[[nodiscard]] AppResult<void> vemo_setup_password(AppState& state, std::string_view password);

// Opens the vault with the password and runs finish_unlock. A refused password changes
// nothing in the state or the vault files.
[[nodiscard]] AppResult<void> vemo_unlock(const app_lib::AppHandle& app, AppState& state,
                                          std::string_view password);

// The common tail of every unlock: installs the DEK and the KEK, completes a pending
// data-key swap under the swap lock, then starts sync. A swap that cannot be completed stops
// sync and locks the state again (the vault keeps the pending swap) and answers its error:
// the state must never hold the old DEK while the secrets may already be under the next.
[[nodiscard]] AppResult<void> finish_unlock(const app_lib::AppHandle& app, AppState& state,
                                            keys::UnlockedKeys opened);

// Stops the sync service, then forgets every key and cache of opened keys. Never fails.
void vemo_lock(const app_lib::AppHandle& app, AppState& state);

// The device-unlock commands. Each answers InvalidInput kDeviceUnlockRefusal; the enabling
// one answers Locked first when the vault is locked.
[[nodiscard]] AppResult<std::string> vemo_device_unlock(AppState& state);
[[nodiscard]] AppResult<void> vemo_device_unlock_enable(AppState& state);
[[nodiscard]] AppResult<void> vemo_device_unlock_disable(AppState& state);

// The shell's event emitter as the sync service takes it.
[[nodiscard]] EventEmitter emitter_of(const app_lib::AppHandle& app);

}  // namespace vemo::commands
