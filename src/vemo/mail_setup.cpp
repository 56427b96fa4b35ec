/*
 * Both entry points run one chain: check the device's private key and derive its public half, get
 * hold of a mail private key, and wrap it for each public key whose owner should be able to open
 * it. Setup draws the mail key at random and wraps it twice, for the device and for the recovery
 * key computed from a fresh phrase. Recovery goes the other way: it recomputes the recovery key
 * from the phrase, unwraps each grant with it and wraps the result for the device. The first
 * failing step ends the call, so a caller gets a complete answer or an error.
 */
#include "src/vemo/mail_setup.hpp"

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/mail_recovery.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"

namespace vemo::mail_commands {
namespace {

namespace cc = vemo_client::crypto;
using ByteView = std::span<const std::uint8_t>;

AppResult<cc::Key32> public_key_of(ByteView private_key) {
  auto key = cc::ecdh::public_key_from_private(private_key);
  if (!key) return app_fail(AppError::from_client(key.error()));
  return *key;
}

AppResult<cc::Key32> device_public_key(ByteView device_private_key) {
  // The length is tested before the derivation, so a key of the wrong size gets this message and
  // not the derivation's own error.
  if (device_private_key.size() != cc::kKeySize) {
    return app_fail(AppError::crypto("device private key must be 32 bytes"));
  }
  return public_key_of(device_private_key);
}

}  // namespace

AppResult<nlohmann::ordered_json> mail_prepare_setup(std::string_view device_id,
                                                     ByteView device_private_key) {
  auto device_public = device_public_key(device_private_key);
  if (!device_public) return app_fail(device_public.error());

  const auto mail_private = mail_crypto::random_key();
  auto mail_public = public_key_of(mail_private.span());
  if (!mail_public) return app_fail(mail_public.error());

  auto phrase = mail_crypto::new_recovery_phrase();
  if (!phrase) return app_fail(phrase.error());
  // The recovery key is computed from the phrase and not drawn separately, which is what lets
  // mail_recover arrive at it again from the phrase alone.
  auto recovery_private = mail_crypto::recovery_private_key(phrase->view());
  if (!recovery_private) return app_fail(recovery_private.error());
  auto recovery_public = public_key_of(recovery_private->span());
  if (!recovery_public) return app_fail(recovery_public.error());

  auto device_grant = mail_crypto::wrap_key(mail_private.span(), *device_public);
  if (!device_grant) return app_fail(device_grant.error());
  auto recovery_grant = mail_crypto::wrap_key(mail_private.span(), *recovery_public);
  if (!recovery_grant) return app_fail(recovery_grant.error());

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["public_key"] = cc::b64_encode(*mail_public);
  answer["recovery_public_key"] = cc::b64_encode(*recovery_public);
  answer["grants"] = nlohmann::ordered_json::array({
      {{"recipient_id", device_id}, {"wrapped_key", std::move(*device_grant)}},
      {{"recipient_id", kRecoveryRecipient}, {"wrapped_key", std::move(*recovery_grant)}},
  });
  // The answer's copy of the phrase is the one the user is shown; the working copy is wiped
  // with its buffer.
  answer["recovery_phrase"] = std::string(phrase->view());
  return answer;
}

AppResult<nlohmann::ordered_json> mail_recover(ByteView device_private_key, std::string_view phrase,
                                               std::span<const VersionGrant> recovery_grants) {
  auto device_public = device_public_key(device_private_key);
  if (!device_public) return app_fail(device_public.error());
  auto recovery_private = mail_crypto::recovery_private_key(phrase);
  if (!recovery_private) return app_fail(recovery_private.error());

  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& grant : recovery_grants) {
    auto mail_private = mail_crypto::unwrap_key(grant.wrapped_key, recovery_private->span());
    // One grant that fails ends the whole call and drops those already rewrapped. With no grants
    // the loop never runs, so the answer is an empty array and the phrase is not tested against
    // any grant.
    if (!mail_private) {
      return app_fail(AppError::invalid_input(std::string(mail_crypto::kPhraseWrongAccount)));
    }
    auto rewrapped = mail_crypto::wrap_key(mail_private->span(), *device_public);
    if (!rewrapped) return app_fail(rewrapped.error());
    answer.push_back({{"version", grant.version}, {"wrapped_key", std::move(*rewrapped)}});
  }
  return answer;
}

}  // namespace vemo::mail_commands
