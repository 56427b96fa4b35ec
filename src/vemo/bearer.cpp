#include "src/vemo/bearer.hpp"

#include <string>

#include "vemo-client/src/crypto.hpp"

namespace vemo::devices {

namespace store = vemo_client::store;

namespace {

// "Bearer " and the token, written once into a buffer of the final size: no temporary copy
// of the token is freed on the way. The answer's copy is wiped once it has been sent.
nlohmann::ordered_json bearer_text(std::string_view token) {
  std::string text;
  text.reserve(7 + token.size());
  text.append("Bearer ").append(token);
  return nlohmann::ordered_json(std::move(text));
}

}  // namespace

AppResult<nlohmann::ordered_json> device_bearer(
    const std::optional<store::VemoServerRow>& current) {
  if (!current || current->registration_status != store::RegistrationStatus::Joined) {
    return app_fail(AppError::not_registered("no registered server"));
  }
  if (!current->device_token) return app_fail(AppError::not_registered("device token missing"));
  // The header itself is what the interface asks for, so this is the one plain copy.
  return bearer_text(current->device_token->view());
}

AppResult<nlohmann::ordered_json> pending_bearer(
    store::SyncDb& db, std::span<const std::uint8_t> dek,
    const std::optional<store::VemoServerRow>& current) {
  if (!current || current->registration_status != store::RegistrationStatus::PendingJoin) {
    return app_fail(AppError::not_registered("no pending join"));
  }
  auto secret = store::get_secret(db, dek, current->id, store::SecretName::PendingToken);
  if (!secret) return app_fail(AppError::from_client(secret.error()));
  if (!*secret) return app_fail(AppError::not_registered("pending token missing"));
  if (!vemo_client::crypto::is_valid_utf8((*secret)->span())) {
    return app_fail(AppError::crypto("bad pending token"));
  }
  return bearer_text((*secret)->view());
}

}  // namespace vemo::devices
