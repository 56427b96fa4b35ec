// The command bodies of request signing, the bearer headers, mail key setup and recovery
// and agent session approval, over the application state. Each answers the command's JSON
// value or the AppError whose text the interface receives.
//
// They are built with the application state and the current-server functions
// (app_state.hpp, server_identity.hpp); until those are part of the tree this header
// declares nothing.
#pragma once

#if __has_include("src/vemo/server_identity.hpp")

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "src/vemo/app_state.hpp"
#include "src/vemo/error.hpp"
#include "src/vemo/mail_setup.hpp"

namespace vemo {

namespace commands {
// "vemo_sign_request": the request-signing header value for the four request texts. A
// control character in any of them is refused first (InvalidInput).
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_sign_request(AppState& state,
                                                                  std::string_view method,
                                                                  std::string_view path,
                                                                  std::string_view query,
                                                                  std::string_view body_sha256);
}  // namespace commands

namespace devices {
// "vemo_device_bearer": answers while the vault is locked.
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_device_bearer(AppState& state);
// "vemo_pending_bearer": needs the data key.
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_pending_bearer(AppState& state);
}  // namespace devices

namespace agents {
// "vemo_session_approval".
[[nodiscard]] AppResult<nlohmann::ordered_json> vemo_session_approval(AppState& state);
}  // namespace agents

namespace mail_commands {
// "mail_prepare_setup" and "mail_recover" for this device's key on the current server.
[[nodiscard]] AppResult<nlohmann::ordered_json> mail_prepare_setup(AppState& state);
[[nodiscard]] AppResult<nlohmann::ordered_json> mail_recover(
    AppState& state, std::string_view phrase, std::span<const VersionGrant> recovery_grants);
}  // namespace mail_commands

}  // namespace vemo

#endif
