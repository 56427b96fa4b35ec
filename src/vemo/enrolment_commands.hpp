// The enrolment commands: the owner's first device registers with a server
// ("vemo_init_prepare", "vemo_init_finalize", "vemo_set_owner_created"), a further device
// joins ("vemo_join_prepare", "vemo_join_store_pending", "vemo_join_finalize") and a joined
// device approves it ("vemo_prepare_approval"). The interface talks to the server between
// the steps; these bodies prepare keys and rows, store the server's answers and start sync.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "src/lib/app_handle.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/error.hpp"

namespace vemo {

// The name every server row bears: one registered server at a time.
inline constexpr std::string_view kServerName = "Tarnwick";

namespace commands {
// {"server_id", "device_public_key", "identifier", "canary"}. Needs the DEK; removes
// unfinished registrations first.
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_init_prepare(AppState& state,
                                                                  std::string_view server_url);
// Records the server's answer, marks the row joined, drops the cached signing key and starts
// sync. Needs no DEK. The server key is checked first; an unknown server id fails with
// "invalid input: unknown server" and changes nothing.
[[nodiscard]] AppResult<void> vemo_init_finalize(const app_lib::AppHandle& app, AppState& state,
                                                 std::string_view server_id,
                                                 std::string_view device_id,
                                                 std::string_view device_token,
                                                 std::string_view server_public_key);
// Writes "tarnwick_owner_created" = "1" with the current time.
[[nodiscard]] AppResult<void> vemo_set_owner_created(AppState& state);
}  // namespace commands

namespace devices {
// {"server_id", "device_public_key", "identifier"}. Needs the DEK; removes unfinished
// registrations first.
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_join_prepare(AppState& state,
                                                                  std::string_view server_url);
// Keeps the device id and the pending-join token. Needs the DEK; an unknown server id fails
// and stores nothing.
[[nodiscard]] AppResult<void> vemo_join_store_pending(AppState& state, std::string_view server_id,
                                                      std::string_view device_id,
                                                      std::string_view pending_token);
// Finishes the join under dek_swap_lock: checks both public keys and that the server row
// exists, begins a swap to the owner's content DEK when one was sent and differs, opens and
// stores the device token and the master key, drops the cached signing key, completes the
// swap, starts sync. A swap that cannot be completed locks the application (the next unlock
// finishes it) and answers its error.
[[nodiscard]] AppResult<void> vemo_join_finalize(
    const app_lib::AppHandle& app, AppState& state, std::string_view server_id,
    std::string_view encrypted_device_token, std::string_view server_public_key,
    std::string_view encrypted_master_key, std::string_view main_device_public_key,
    std::optional<std::string_view> encrypted_content_dek);
// {"encrypted_master_key", "encrypted_content_dek", "mail_grants": [{"version",
// "wrapped_key"}] ascending}: what a joining device needs, sealed for its public key.
// Needs the DEK and a joined current server. Writes nothing.
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_prepare_approval(
    AppState& state, std::string_view device_public_key);
}  // namespace devices

}  // namespace vemo
