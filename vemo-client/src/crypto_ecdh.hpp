// X25519 key agreement: the derived key, the static exchanges between this device and a
// server or another device of the same owner, and the one-time ("ephemeral") box.
//
// Every derivation refuses a peer key of small order: such a key makes the shared secret
// all zeros, a key anyone could compute.
#pragma once

#include <string>
#include <string_view>

#include "vemo-client/src/crypto.hpp"

namespace vemo_client::crypto::ecdh {

// Ephemeral public key (32) ‖ XChaCha20-Poly1305 blob (40 + n).
inline constexpr std::size_t kBoxOverhead = 72;

// X25519 of a 32-byte scalar (clamped) and a 32-byte point. Fails with
// "invalid x25519 key length" or, for a small-order point, "x25519 low-order public key".
[[nodiscard]] ClientResult<SecretBytes> x25519(ByteView scalar, ByteView point);
// The public key of a private key (the base point times the clamped scalar).
[[nodiscard]] ClientResult<Key32> public_key_from_private(ByteView private_key);

// Decodes a public key text; fails with "invalid {role} base64" or "invalid {role} length".
[[nodiscard]] ClientResult<Key32> decode_b64_32(std::string_view text, std::string_view role);

// HKDF-SHA256 (no salt, the scheme label as info) of X25519(own private, peer public).
// Both ends derive the same 32 bytes.
[[nodiscard]] ClientResult<SecretBytes> shared_secret_32(ByteView own_private,
                                                         ByteView peer_public);

// Static exchanges: the standard base64 text of an XChaCha20-Poly1305 blob under the key
// derived from this side's private key and the peer's public key.
[[nodiscard]] ClientResult<std::string> encrypt_dek_for_server(ByteView dek,
                                                               std::string_view server_public,
                                                               ByteView device_private);
// The token is a secret from its decryption on: it comes back in a zeroing buffer.
[[nodiscard]] ClientResult<SecretBytes> decrypt_device_token(std::string_view sealed,
                                                             std::string_view server_public,
                                                             ByteView device_private);
[[nodiscard]] ClientResult<std::string> encrypt_master_key_for_device(
    ByteView master_key, std::string_view recipient_public, ByteView sender_private);
[[nodiscard]] ClientResult<SecretBytes> decrypt_master_key_from_device(
    std::string_view sealed, std::string_view sender_public, ByteView own_private);

// One-time box for a recipient's 32-byte public key; only sealing can fail
// ("xchacha encrypt failed").
[[nodiscard]] ClientResult<Bytes> encrypt_with_public_key(ByteView plaintext,
                                                          ByteView recipient_public);
// Opens a box with the recipient's private key: "invalid ephemeral ECDH blob" (fewer than
// 72 bytes), then the blob's errors.
[[nodiscard]] ClientResult<SecretBytes> decrypt_with_private_key(ByteView box,
                                                                 ByteView own_private);

}  // namespace vemo_client::crypto::ecdh
