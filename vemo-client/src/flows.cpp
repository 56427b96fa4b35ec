/*
 * Enrols this device with a server, either with a fresh master key (init) or with one received
 * from another device (join), and seals keys for the server or further devices. Each enrolment is
 * split into calls tied together by the server_id that its prepare step returns: init_prepare then
 * init_finalize, or join_prepare, join_store_pending and join_finalize. No state is held here: the
 * prepare step hands the device private key to the store, and later steps that need it read it
 * back with get_secret under the dek.
 */
#include "vemo-client/src/flows.hpp"

#include <algorithm>
#include <utility>

#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"
#include "vemo-client/src/fixed_labels.hpp"
#include "vemo-client/src/identifier.hpp"
#include "vemo-client/src/server_lifecycle.hpp"

namespace vemo_client::flows {
namespace {

using store::SecretName;

// Hands a failed result's error on to a caller with another value type, for example from
// ClientResult<Key32> to ClientResult<void>. Call it only after testing that r failed: error() on
// a result that holds a value is undefined. The error is moved out, so r is spent afterwards.
template <class T>
std::unexpected<VemoClientError> pass(ClientResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// The stored device private key of the server, checked to be 32 bytes.
ClientResult<SecretBytes> device_private_key(SyncDb& db, crypto::ByteView dek,
                                             std::string_view server_id) {
  // get_secret answers in two layers: the outer result fails when the lookup itself fails, and the
  // inner optional is empty when no such secret is stored. Both must be tested before the double
  // dereference below.
  auto key = store::get_secret(db, dek, server_id, SecretName::DevicePrivateKey);
  if (!key) return pass(key);
  if (!*key) return std::unexpected(VemoClientError::not_found("device private key"));
  if ((*key)->size() != crypto::kKeySize) return crypto_fail("device private key invalid length");
  return std::move(**key);
}

}  // namespace

// Decodes the key, then runs one throwaway X25519 with it. The shared secret is discarded; only
// success or failure counts. Both lengths are already 32 bytes here, so a failure can be reported
// as a low-order point, e.g. "server public key is a low-order point".
ClientResult<crypto::Key32> check_public_key(std::string_view text, std::string_view role) {
  auto key = crypto::ecdh::decode_b64_32(text, role);
  if (!key) return key;
  // Any clamped scalar sends a point of small order to the identity.
  const SecretBytes probe = SecretBytes::random(crypto::kKeySize);
  if (!crypto::ecdh::x25519(probe.span(), *key)) {
    return crypto_fail(std::string(role) + " is a low-order point");
  }
  return key;
}

// Creates the key pair, identifier and master key and passes them to the store in one call. The
// private key and master key are not part of the returned InitPrepared, which carries only the
// server id, public key, identifier and sealed canary.
ClientResult<InitPrepared> init_prepare(SyncDb& db, crypto::ByteView dek,
                                        std::string_view server_name, std::string_view server_url) {
  auto pair = crypto::generate_device_keypair();
  std::string identifier = identifier::generate_identifier();
  const SecretBytes master_key = SecretBytes::random(crypto::kKeySize);
  // xchacha20_encrypt would refuse a wrong key length too, but as a Crypto error; testing here
  // reports InvalidInput, and before anything reaches the store.
  if (dek.size() != crypto::kKeySize) {
    return std::unexpected(VemoClientError::invalid_input("DEK must be 32 bytes"));
  }
  // The 17-byte label becomes a 57-byte blob (24 nonce, 17 ciphertext, 16 tag) before base64. The
  // nonce is random, so two calls give different texts.
  auto canary =
      crypto::xchacha::xchacha20_encrypt(dek, crypto::as_bytes(labels::kRegistrationCanary));
  if (!canary) return pass(canary);
  auto created = store::create_server_via_init(
      db, dek, server_name, server_url, identifier, crypto::b64_encode(pair.public_key),
      pair.private_key.span(), master_key.span(), crypto::b64_encode(*canary));
  if (!created) return pass(created);
  return InitPrepared{std::move(created->server_id), std::move(created->device_public_key),
                      std::move(created->device_identifier), std::move(created->canary)};
}

ClientResult<void> init_finalize(SyncDb& db, std::string_view server_id, std::string_view device_id,
                                 std::string_view device_token,
                                 std::string_view server_public_key) {
  // No key is derived in this step, so nothing else in this function would notice a malformed or
  // low-order key before it is passed to the store.
  if (auto key = check_public_key(server_public_key, "server public key"); !key) return pass(key);
  return store::finalize_init(db, server_id, device_id, device_token, server_public_key,
                              store::unix_millis_now());
}

// The dek plays two parts: it opens the stored device private key and is itself the plaintext
// sealed for the server. The server's public key must already be set, otherwise the call ends with
// InvalidInput.
ClientResult<std::string> encrypt_dek_for_server(SyncDb& db, crypto::ByteView dek,
                                                 std::string_view server_id) {
  auto server = store::get_server(db, server_id);
  if (!server) return pass(server);
  if (!*server) return std::unexpected(VemoClientError::not_found("server"));
  if (!(*server)->server_public_key_b64) {
    return std::unexpected(VemoClientError::invalid_input("server public key not set"));
  }
  auto key = store::get_secret(db, dek, server_id, SecretName::DevicePrivateKey);
  if (!key) return pass(key);
  if (!*key) return std::unexpected(VemoClientError::not_found("device private key"));
  // As plaintext the dek may have any length as far as the cipher is concerned, so this test is
  // what keeps a key of the wrong size from being sealed and sent. With 32 bytes the blob is 72
  // bytes, or 96 base64 characters.
  if (dek.size() != crypto::kKeySize) {
    return std::unexpected(VemoClientError::invalid_input("DEK must be 32 bytes"));
  }
  if ((*key)->size() != crypto::kKeySize) return crypto_fail("device private key invalid length");
  return crypto::ecdh::encrypt_dek_for_server(dek, *(*server)->server_public_key_b64,
                                              (*key)->span());
}

// Unlike init_prepare, this makes no master key and no canary: the master key arrives sealed in
// join_finalize.
ClientResult<JoinPrepared> join_prepare(SyncDb& db, crypto::ByteView dek,
                                        std::string_view server_name, std::string_view server_url) {
  auto pair = crypto::generate_device_keypair();
  std::string identifier = identifier::generate_identifier();
  auto created =
      store::create_server_via_join(db, dek, server_name, server_url, identifier,
                                    crypto::b64_encode(pair.public_key), pair.private_key.span());
  if (!created) return pass(created);
  return JoinPrepared{std::move(created->server_id), std::move(created->device_public_key),
                      std::move(created->device_identifier)};
}

// join_finalize takes no device id, so this is the join step that passes it to the store.
ClientResult<void> join_store_pending(SyncDb& db, crypto::ByteView dek, std::string_view server_id,
                                      std::string_view device_id, std::string_view pending_token) {
  return store::store_pending_join(db, dek, server_id, device_id, pending_token);
}

// Both public keys are checked and both the token and the master key are opened before the store
// is asked to finalize, so a bad one of these returns with the join not finalized.
ClientResult<std::optional<SecretBytes>> join_finalize(
    SyncDb& db, crypto::ByteView dek, std::string_view server_id,
    std::string_view encrypted_device_token, std::string_view server_public_key,
    std::string_view encrypted_master_key, std::string_view main_device_public_key,
    std::optional<std::string_view> encrypted_content_dek) {
  auto private_key = device_private_key(db, dek, server_id);
  if (!private_key) return pass(private_key);
  if (auto key = check_public_key(server_public_key, "server public key"); !key) return pass(key);
  if (auto key = check_public_key(main_device_public_key, "sender public key"); !key) {
    return pass(key);
  }
  // The two secrets come from different senders: the token opens with the server's public key, the
  // master key with the main device's. Swapping the keys derives another shared secret and the tag
  // check fails.
  auto token = crypto::ecdh::decrypt_device_token(encrypted_device_token, server_public_key,
                                                  private_key->span());
  if (!token) return pass(token);
  const SecretBytes device_token = std::move(*token);
  auto master_key = crypto::ecdh::decrypt_master_key_from_device(
      encrypted_master_key, main_device_public_key, private_key->span());
  if (!master_key) return pass(master_key);
  if (auto r = store::finalize_join_with_master_key(db, dek, server_id, device_token.view(),
                                                    server_public_key, master_key->span());
      !r) {
    return pass(r);
  }
  // An empty optional is a success: the sender supplied no content key. A supplied key that does
  // not open is an error instead.
  if (!encrypted_content_dek) return std::optional<SecretBytes>();
  // The sending side is encrypt_content_dek_for_device, which seals through the same exchange as
  // the master key, hence the master-key function here.
  auto content_dek = crypto::ecdh::decrypt_master_key_from_device(
      *encrypted_content_dek, main_device_public_key, private_key->span());
  if (!content_dek) return pass(content_dek);
  return std::optional<SecretBytes>(std::move(*content_dek));
}

// Run on a device that already holds the master key; the result is what join_finalize opens on the
// recipient with this device's public key.
ClientResult<std::string> encrypt_master_key_for_device(SyncDb& db, crypto::ByteView dek,
                                                        std::string_view server_id,
                                                        std::string_view recipient_public_key) {
  auto master_key = store::get_secret(db, dek, server_id, SecretName::MasterKey);
  if (!master_key) return pass(master_key);
  if (!*master_key) return std::unexpected(VemoClientError::not_found("master key"));
  auto key = store::get_secret(db, dek, server_id, SecretName::DevicePrivateKey);
  if (!key) return pass(key);
  if (!*key) return std::unexpected(VemoClientError::not_found("device private key"));
  // The master key is only plaintext to the cipher, which would seal any length, so its size has
  // to be tested here.
  if ((*master_key)->size() != crypto::kKeySize) return crypto_fail("master key invalid length");
  if ((*key)->size() != crypto::kKeySize) return crypto_fail("device private key invalid length");
  return crypto::ecdh::encrypt_master_key_for_device((*master_key)->span(), recipient_public_key,
                                                     (*key)->span());
}

ClientResult<std::string> encrypt_content_dek_for_device(SyncDb& db, crypto::ByteView dek,
                                                         std::string_view server_id,
                                                         std::string_view recipient_public_key) {
  if (dek.size() != crypto::kKeySize) {
    return std::unexpected(VemoClientError::invalid_input("DEK must be 32 bytes"));
  }
  auto key = device_private_key(db, dek, server_id);
  if (!key) return pass(key);
  // recipient_public_key goes in as text; the key agreement decodes it and refuses a low-order
  // point, so check_public_key is not needed first.
  return crypto::ecdh::encrypt_master_key_for_device(dek, recipient_public_key, key->span());
}

// Both keys have the same type, so the compiler cannot catch them swapped: the old one comes
// first.
ClientResult<store::ResealOutcome> reencrypt_secrets_after_dek_swap(SyncDb& db,
                                                                    crypto::ByteView old_dek,
                                                                    crypto::ByteView new_dek) {
  return store::reencrypt_all_secrets(db, old_dek, new_dek);
}

}  // namespace vemo_client::flows
