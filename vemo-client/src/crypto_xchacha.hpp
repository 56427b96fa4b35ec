// XChaCha20-Poly1305: the blob nonce(24) ‖ ciphertext ‖ tag(16) without associated data,
// and the raw construction that the mail formats build on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vemo-client/src/crypto.hpp"

namespace vemo_client::crypto::xchacha {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kBlobOverhead = kNonceSize + kTagSize;  // 40, the shortest blob

// Seals under a 32-byte key with a fresh random nonce. Fails with "xchacha encrypt failed".
[[nodiscard]] ClientResult<Bytes> xchacha20_encrypt(ByteView key, ByteView plaintext);
// Opens a blob. Fails with "invalid xchacha blob" (shorter than 40 bytes) or
// "xchacha decrypt failed" (tag mismatch, wrong key).
[[nodiscard]] ClientResult<SecretBytes> xchacha20_decrypt(ByteView key, ByteView blob);

// The raw AEAD under a caller-chosen 24-byte nonce and associated data. seal writes
// ciphertext ‖ tag (plaintext.size() + 16 bytes) to `out`; open verifies the tag before
// writing anything and then writes ciphertext_and_tag.size() - 16 bytes. `out` may not
// overlap the input. Both answer false on a wrong key or nonce size or a failed check.
[[nodiscard]] bool seal_raw(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                            std::uint8_t* out);
[[nodiscard]] bool open_raw(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                            std::uint8_t* out);

}  // namespace vemo_client::crypto::xchacha
