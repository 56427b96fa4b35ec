// The client library's byte formats and primitives: base64, the AES-256-GCM blob,
// HKDF-SHA256, HMAC-SHA256 and the device key pair. The XChaCha20-Poly1305 blob lives in
// crypto_xchacha.hpp, the X25519 exchanges in crypto_ecdh.hpp.
//
// Every failure is a VemoClientError of kind Crypto; no partial output is ever returned and
// malformed input never stops the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-client/src/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo_client::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kAesNonceSize = 12;
inline constexpr std::size_t kAesBlobOverhead = kAesNonceSize + kTagSize;  // 28

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// --- Base64, standard alphabet with "=" padding -------------------------------------------
// Decoding accepts only the canonical form: correct padding, no characters outside the
// alphabet (whitespace included), zero leftover bits. Anything else gives nothing.
std::string b64_encode(ByteView bytes);
// The same text in a wiped-on-drop buffer, for encodings of keys.
SecretBytes b64_encode_secret(ByteView bytes);
std::optional<Bytes> b64_decode(std::string_view text);
std::optional<SecretBytes> b64_decode_secret(std::string_view text);
// URL-safe alphabet, no padding (request signatures).
std::string b64url_encode_unpadded(ByteView bytes);
std::optional<Bytes> b64url_decode_unpadded(std::string_view text);

// --- AES-256-GCM blob: nonce(12) ‖ ciphertext ‖ tag(16), no associated data ----------------
// Fails with "invalid AES-256 key length" (key not 32 bytes) or "encrypt failed".
[[nodiscard]] ClientResult<Bytes> aes256gcm_encrypt(ByteView key, ByteView plaintext);
// Checks in order: key length ("invalid AES-256 key length"), blob of at least 13 bytes
// ("invalid encrypted blob"), tag ("decrypt failed").
[[nodiscard]] ClientResult<SecretBytes> aes256gcm_decrypt(ByteView key, ByteView blob);

// The raw cipher under a caller-chosen 12-byte nonce and associated data, for the blob and
// for known-answer checks. seal writes ciphertext ‖ 16-byte tag to `out`
// (plaintext.size() + 16 bytes); open writes ciphertext.size() - 16 bytes and verifies the
// tag in constant time. Both answer false on any failure (and open leaves `out` zeroed).
[[nodiscard]] bool aes256gcm_seal_raw(ByteView key, ByteView nonce, ByteView aad,
                                      ByteView plaintext, std::uint8_t* out);
[[nodiscard]] bool aes256gcm_open_raw(ByteView key, ByteView nonce, ByteView aad,
                                      ByteView ciphertext_and_tag, std::uint8_t* out);

// --- Key derivation and MAC ----------------------------------------------------------------
// HKDF-SHA256 extract-then-expand. An empty salt means no salt (32 zero bytes). Fails with
// "hkdf expand failed" (for example when more than 255·32 bytes are asked for).
[[nodiscard]] ClientResult<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                    std::size_t length);
// HMAC-SHA256 with a key of any length.
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);
// SHA-256.
std::array<std::uint8_t, 32> sha256(ByteView message);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);

// --- Device key pair -------------------------------------------------------------------------
struct DeviceKeyPair {
  Key32 public_key;
  SecretBytes private_key;  // 32 random bytes, used as an X25519 scalar
};
// A fresh X25519 key pair. Cannot fail.
DeviceKeyPair generate_device_keypair();

}  // namespace vemo_client::crypto
