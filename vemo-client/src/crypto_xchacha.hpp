// XChaCha20-Poly1305: the blob nonce(24) ‖ ciphertext ‖ tag(16) without associated data,
// and the raw construction that the mail formats build on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vemo-client/src/crypto.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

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

// The same AEAD for many messages under one key, at the speed of OpenSSL's ChaCha20-Poly1305:
// XChaCha20-Poly1305 is HChaCha20 of the key and the first 16 nonce bytes (the subkey) and
// then the IETF ChaCha20-Poly1305 under that subkey with the nonce 0x00000000 ‖ last 8 nonce
// bytes, byte for byte what seal_raw and open_raw give. The subkey is derived again only when
// the first 16 nonce bytes change and the cipher contexts are kept from message to message, so
// the chunks of one file (one nonce prefix, a counter behind it) pay for neither more than
// once. The key, the subkey and the contexts are wiped when the object goes. Not for
// concurrent use: one object per thread.
class ChunkCipher {
 public:
  // Fails with "xchacha encrypt failed" on a key that is not 32 bytes or when the cipher is
  // unavailable.
  [[nodiscard]] static ClientResult<ChunkCipher> create(ByteView key);

  ChunkCipher(ChunkCipher&&) noexcept;
  ChunkCipher& operator=(ChunkCipher&&) noexcept;
  ~ChunkCipher();

  // Goes on under another 32-byte key (false, and no change, for any other size): the
  // messages after it are sealed and opened under that key, exactly as by a cipher created
  // with it.
  [[nodiscard]] bool rekey(ByteView key);

  // Writes ciphertext ‖ tag (plaintext.size() + 16 bytes) to `out`. `out` may be the
  // plaintext itself (sealing in place) but may not overlap it otherwise. False on a nonce
  // that is not 24 bytes or a failure of the cipher.
  [[nodiscard]] bool seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
  // Writes ciphertext_and_tag.size() - 16 bytes to `out` and answers true only when the tag
  // verifies. `out` may be the input itself (opening in place) but may not overlap it
  // otherwise. On false, whatever was written is zeroed: nothing of a message that does not
  // verify is left behind.
  [[nodiscard]] bool open(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                          std::uint8_t* out);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  enum Direction { kSeal = 0, kOpen = 1 };

  ChunkCipher(SecretBytes key, Ctx seal, Ctx open);
  // Derives the subkey for the nonce's first 16 bytes if they changed, and sets the context
  // of `direction` up for a new message under the IETF nonce.
  bool start(Direction direction, ByteView nonce);

  SecretBytes key_;
  SecretBytes subkey_;  // HChaCha20(key_, subkey_input_)
  std::array<std::uint8_t, 16> subkey_input_{};
  bool has_subkey_ = false;
  std::array<Ctx, 2> ctx_;        // by Direction
  std::array<bool, 2> keyed_{};   // ctx_[d] holds subkey_
  std::array<bool, 2> set_up_{};  // ctx_[d] holds the cipher, so a new key needs no new state
};

}  // namespace vemo_client::crypto::xchacha
