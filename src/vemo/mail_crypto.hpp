// End-to-end mail formats: random content keys, keys wrapped for an X25519 public key
// (version 1), field ciphertexts (version 1) and file ciphertexts (version 2). These bytes are
// shared with the account's other clients and the server, so every layout here is fixed.
//
// Wrapped key v1, base64 of 105 bytes (140 characters):
//   0x01 ‖ ephemeral public key(32) ‖ nonce(24) ‖ encrypted key(32) ‖ tag(16)
// Field v1, base64 of 41 + n bytes:  0x01 ‖ nonce(24) ‖ ciphertext(n) ‖ tag(16),
//   associated data a ‖ 0x00 ‖ b.
// File v2, raw bytes, 17 + n + 16·k:  0x02 ‖ nonce prefix(16) ‖ chunk 0 ‖ … ‖ chunk k-1,
//   64 KiB pieces, nonce = prefix ‖ big-endian u64 index, associated data aad ‖ 0x00 ‖ last.
//
// All failures are Crypto errors; the operations share no state and run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo::mail_crypto {

using vemo_client::SecretBytes;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kWrappedKeySize = 105;
inline constexpr std::size_t kFieldOverhead = 41;
inline constexpr std::size_t kFileHeaderSize = 17;
inline constexpr std::size_t kFileChunkPlainSize = 65536;
inline constexpr std::size_t kFileChunkSize = kFileChunkPlainSize + 16;

// A fresh 32-byte content key.
SecretBytes random_key();

// Wraps a 32-byte key for a recipient's 32-byte X25519 public key.
[[nodiscard]] AppResult<std::string> wrap_key(ByteView key, ByteView recipient_public);
// Opens a wrapped key with the matching private key: "invalid wrapped key encoding",
// "unsupported wrapped key", the box's own errors, "wrapped key must be 32 bytes".
[[nodiscard]] AppResult<SecretBytes> unwrap_key(std::string_view wrapped, ByteView private_key);
// The same from the decoded bytes of a wrapped key (version byte first), with the same
// errors after decoding.
[[nodiscard]] AppResult<SecretBytes> unwrap_key_bytes(ByteView wrapped, ByteView private_key);

// a ‖ 0x00 ‖ b.
Bytes field_aad(ByteView a, ByteView b);
[[nodiscard]] AppResult<std::string> encrypt_field(ByteView key, std::string_view plaintext,
                                                   std::string_view a, std::string_view b);
// "invalid field encoding", "unsupported field ciphertext", "field decryption failed",
// "field is not UTF-8".
[[nodiscard]] AppResult<std::string> decrypt_field(ByteView key, std::string_view field,
                                                   std::string_view a, std::string_view b);
// The same from the decoded bytes of a version-1 field after its version byte (nonce,
// ciphertext, tag), with the same errors after the version check.
[[nodiscard]] AppResult<std::string> decrypt_field_body(ByteView key, ByteView body,
                                                        std::string_view a, std::string_view b);
// The same from a version-1 field's nonce and its ciphertext followed by its tag, opened in
// place: on success the text becomes the plaintext and is answered. The same plaintexts and
// errors as decrypt_field_body of nonce ‖ ciphertext_and_tag.
[[nodiscard]] AppResult<std::string> open_field_in_place(ByteView key, ByteView nonce,
                                                         std::string ciphertext_and_tag,
                                                         std::string_view a, std::string_view b);

// Opens version-1 fields one after another as open_field_in_place does, the same plaintexts
// and errors, keeping a cipher from field to field for the long ones: from a kilobyte of
// ciphertext on, OpenSSL's ChaCha20-Poly1305 under the field's HChaCha20 subkey opens faster
// than the library's own XChaCha20-Poly1305 (and slower below, where that one opens). Not
// for concurrent use: one per thread. The cipher's copies of keys are wiped when it goes.
class FieldOpener {
 public:
  [[nodiscard]] AppResult<std::string> open_in_place(ByteView key, ByteView nonce,
                                                     std::string ciphertext_and_tag,
                                                     std::string_view a, std::string_view b);

 private:
  std::optional<vemo_client::crypto::xchacha::ChunkCipher> cipher_;  // made at the first long one
};

// aad ‖ 0x00 ‖ (0x01 for the last chunk, else 0x00).
Bytes file_chunk_aad(ByteView aad, bool last);
[[nodiscard]] AppResult<Bytes> encrypt_file(ByteView key, ByteView plaintext, ByteView aad);
// "unsupported file ciphertext" or "file decryption failed" (wrong key or aad, altered,
// reordered, truncated or extended data); never any partial plaintext.
[[nodiscard]] AppResult<Bytes> decrypt_file(ByteView key, ByteView data, ByteView aad);

}  // namespace vemo::mail_crypto
