/*
 * Each exchange here turns an X25519 shared secret into a 32-byte key through HKDF and uses it to
 * seal or open an XChaCha20 blob. The static exchanges use the long-lived keys of both sides and
 * carry base64 text, so sealing with one side's private key and the other's public key is undone
 * by the opposite pair. The ephemeral pair works on raw bytes instead and puts a one-time public
 * key in front of the blob. Errors from a lower step are passed up unchanged, and text inputs are
 * decoded and measured before any curve arithmetic.
 */
#include "vemo-client/src/crypto_ecdh.hpp"

#include <sodium.h>

#include <algorithm>

#include "vemo-client/src/crypto_xchacha.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo_client::crypto::ecdh {
namespace {

// Seals `key`'s base64 text (never held outside a wiped buffer) for the static exchanges.
ClientResult<std::string> seal_key_text(ByteView key, ByteView peer_public, ByteView own_private) {
  // Both sides reach the same key because X25519 gives one result for either private key combined
  // with the other's public key.
  auto derived = shared_secret_32(own_private, peer_public);
  if (!derived) return std::unexpected(derived.error());
  // The plaintext is the key's base64 text, not its raw bytes: a 32-byte key is sealed as 44
  // characters. The blob is then base64-encoded again, so a receiver of a key must decode twice.
  const SecretBytes text = b64_encode_secret(key);
  auto blob = xchacha::xchacha20_encrypt(derived->span(), text.span());
  if (!blob) return std::unexpected(blob.error());
  return b64_encode(*blob);
}

// Decodes the sealed text, derives and opens: the common front of the receiving exchanges.
ClientResult<SecretBytes> open_sealed_text(std::string_view sealed, std::string_view base64_error,
                                           ByteView peer_public, ByteView own_private) {
  // Malformed text is rejected before any key is derived, with the message the caller supplied for
  // its own kind of payload.
  auto blob = b64_decode(sealed);
  if (!blob) return crypto_fail(std::string(base64_error));
  auto derived = shared_secret_32(own_private, peer_public);
  if (!derived) return std::unexpected(derived.error());
  return xchacha::xchacha20_decrypt(derived->span(), *blob);
}

}  // namespace

ClientResult<SecretBytes> x25519(ByteView scalar, ByteView point) {
  // crypto_scalarmult takes bare pointers and reads 32 bytes from each, so a shorter view must be
  // stopped here.
  if (scalar.size() != crypto_scalarmult_SCALARBYTES || point.size() != crypto_scalarmult_BYTES) {
    return crypto_fail("invalid x25519 key length");
  }
  ensure_sodium();
  SecretBytes shared(crypto_scalarmult_BYTES);
  // libsodium answers -1 when the result is all zeros, i.e. the point has small order.
  if (crypto_scalarmult(shared.data(), scalar.data(), point.data()) != 0) {
    return crypto_fail("x25519 low-order public key");
  }
  return shared;
}

ClientResult<Key32> public_key_from_private(ByteView private_key) {
  if (private_key.size() != crypto_scalarmult_SCALARBYTES) {
    return crypto_fail("invalid x25519 key length");
  }
  ensure_sodium();
  Key32 public_key{};
  if (crypto_scalarmult_base(public_key.data(), private_key.data()) != 0) {
    return crypto_fail("x25519 low-order public key");
  }
  return public_key;
}

// `role` only shapes the error text: with "server public key", bad base64 gives "invalid server
// public key base64", and well-formed text that decodes to 31 bytes gives "invalid server public
// key length".
ClientResult<Key32> decode_b64_32(std::string_view text, std::string_view role) {
  auto bytes = b64_decode(text);
  if (!bytes) return crypto_fail("invalid " + std::string(role) + " base64");
  if (bytes->size() != kKeySize) return crypto_fail("invalid " + std::string(role) + " length");
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The raw X25519 output is not uniformly random, so it goes through HKDF before serving as a
// cipher key. The label is passed as `info`; changing it changes every derived key, and blobs
// sealed earlier would no longer open.
ClientResult<SecretBytes> shared_secret_32(ByteView own_private, ByteView peer_public) {
  auto shared = x25519(own_private, peer_public);
  if (!shared) return std::unexpected(shared.error());
  // HKDF's own intermediate key lives inside OpenSSL, which wipes it.
  return hkdf_sha256(shared->span(), {}, as_bytes(labels::kEcdhScheme), kKeySize);
}

ClientResult<std::string> encrypt_dek_for_server(ByteView dek, std::string_view server_public,
                                                 ByteView device_private) {
  auto server_key = decode_b64_32(server_public, "server public key");
  if (!server_key) return std::unexpected(server_key.error());
  return seal_key_text(dek, *server_key, device_private);
}

ClientResult<SecretBytes> decrypt_device_token(std::string_view sealed,
                                               std::string_view server_public,
                                               ByteView device_private) {
  auto server_key = decode_b64_32(server_public, "server public key");
  if (!server_key) return std::unexpected(server_key.error());
  auto plain = open_sealed_text(sealed, "invalid encrypted device token base64", *server_key,
                                device_private);
  if (!plain) return std::unexpected(plain.error());
  // Runs only on plaintext that has already been decrypted successfully, so a failure here
  // concerns the content that was sealed and not the key used to open it.
  if (!is_valid_utf8(plain->span())) {
    return crypto_fail("decrypted device token is not valid UTF-8");
  }
  return std::move(*plain);
}

ClientResult<std::string> encrypt_master_key_for_device(ByteView master_key,
                                                        std::string_view recipient_public,
                                                        ByteView sender_private) {
  auto recipient_key = decode_b64_32(recipient_public, "recipient public key");
  if (!recipient_key) return std::unexpected(recipient_key.error());
  return seal_key_text(master_key, *recipient_key, sender_private);
}

ClientResult<SecretBytes> decrypt_master_key_from_device(std::string_view sealed,
                                                         std::string_view sender_public,
                                                         ByteView own_private) {
  auto sender_key = decode_b64_32(sender_public, "sender public key");
  if (!sender_key) return std::unexpected(sender_key.error());
  auto plain =
      open_sealed_text(sealed, "invalid encrypted master key base64", *sender_key, own_private);
  if (!plain) return std::unexpected(plain.error());
  // Base64 is pure ASCII, so the decode below would reject such bytes anyway; this check exists to
  // give them their own error.
  if (!is_valid_utf8(plain->span())) return crypto_fail("master key plaintext not utf8");
  // Second base64 layer, undoing the encoding applied inside seal_key_text. The secret variant
  // keeps the decoded key in a wiped buffer.
  auto key = b64_decode_secret(plain->view());
  if (!key) return crypto_fail("master key base64 invalid");
  if (key->size() != kKeySize) return crypto_fail("master key invalid length");
  // Moves the key out of the optional, so no second copy of it is made.
  return std::move(*key);
}

ClientResult<Bytes> encrypt_with_public_key(ByteView plaintext, ByteView recipient_public) {
  // A new private key for every call gives every box its own cipher key. It is dropped on return,
  // so the sender cannot reopen the box with it.
  const SecretBytes ephemeral = SecretBytes::random(kKeySize);
  auto ephemeral_public = public_key_from_private(ephemeral.span());
  if (!ephemeral_public) return std::unexpected(ephemeral_public.error());
  // The length of `recipient_public` is checked inside x25519, which this call reaches before
  // anything is encrypted.
  auto derived = shared_secret_32(ephemeral.span(), recipient_public);
  if (!derived) return std::unexpected(derived.error());
  auto blob = xchacha::xchacha20_encrypt(derived->span(), plaintext);
  if (!blob) return std::unexpected(blob.error());
  // Layout is the 32-byte ephemeral public key followed by the blob. The receiver needs that key
  // to derive the same secret, so it travels in the clear.
  Bytes box;
  box.reserve(kKeySize + blob->size());
  box.insert(box.end(), ephemeral_public->begin(), ephemeral_public->end());
  box.insert(box.end(), blob->begin(), blob->end());
  return box;
}

ClientResult<SecretBytes> decrypt_with_private_key(ByteView box, ByteView own_private) {
  // The size test has to precede the slicing, since taking the first 32 bytes of a shorter view is
  // undefined.
  if (box.size() < kBoxOverhead) return crypto_fail("invalid ephemeral ECDH blob");
  // The leading 32 bytes act as the peer's public key. If they are altered, the derivation gives a
  // different key or fails on a low-order point, and the blob does not open.
  auto derived = shared_secret_32(own_private, box.first(kKeySize));
  if (!derived) return std::unexpected(derived.error());
  return xchacha::xchacha20_decrypt(derived->span(), box.subspan(kKeySize));
}

}  // namespace vemo_client::crypto::ecdh
