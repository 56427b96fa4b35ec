/*
 * Checks the server and the loaded mail keys, wraps each key for the server's public key, and
 * joins the list with the sealed data key in one JSON object. Any failure ends the call with an
 * error, so a partial answer is never returned.
 */
#include "src/vemo/session_approval.hpp"

#include "src/vemo/mail_crypto.hpp"
#include "vemo-client/src/crypto.hpp"

namespace vemo::agents {

AppResult<nlohmann::ordered_json> session_approval(
    const std::optional<ApprovalServer>& server, const MailKeyMap& mail_keys,
    const std::function<AppResult<std::string>()>& encrypt_dek) {
  namespace cc = vemo_client::crypto;
  if (!server || !server->joined) {
    return app_fail(AppError::not_registered("no registered server"));
  }
  // This stays empty both when the row has no key and when decoding fails, so one test below
  // covers those cases and a wrong length.
  std::optional<cc::Bytes> server_public;
  if (server->server_public_key_b64) server_public = cc::b64_decode(*server->server_public_key_b64);
  if (!server_public || server_public->size() != cc::kKeySize) {
    return app_fail(AppError::not_registered("server public key missing"));
  }
  if (mail_keys.empty()) {
    return app_fail(AppError::invalid_input("this device has no mail keys loaded"));
  }
  // The map is ordered by version, so the list comes out ascending.
  nlohmann::ordered_json wrapped_keys = nlohmann::ordered_json::array();
  for (const auto& [version, key] : mail_keys) {
    auto wrapped = mail_crypto::wrap_key(key.span(), *server_public);
    if (!wrapped) return app_fail(wrapped.error());
    wrapped_keys.push_back({{"version", version}, {"wrapped", std::move(*wrapped)}});
  }
  auto encrypted_dek = encrypt_dek();
  if (!encrypted_dek) return app_fail(encrypted_dek.error());
  // The ordered JSON type keeps insertion order, so encrypted_dek precedes mail_keys in the
  // output.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["encrypted_dek"] = std::move(*encrypted_dek);
  answer["mail_keys"] = std::move(wrapped_keys);
  return answer;
}

}  // namespace vemo::agents
