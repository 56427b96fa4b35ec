#include "vemo-client/src/crypto_xchacha.hpp"

#include <sodium.h>

namespace vemo_client::crypto::xchacha {
namespace {

// libsodium is handed a real address even for empty inputs.
const std::uint8_t* address(ByteView bytes) {
  static constexpr std::uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

}  // namespace

bool seal_raw(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return false;
  }
  ensure_sodium();
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, address(plaintext),
                                                    plaintext.size(), address(aad), aad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0 &&
         written == plaintext.size() + kTagSize;
}

bool open_raw(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
              std::uint8_t* out) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      ciphertext_and_tag.size() < kTagSize) {
    return false;
  }
  ensure_sodium();
  static std::uint8_t sink = 0;
  unsigned long long written = 0;
  // The tag is checked before a single byte of plaintext is written.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             ciphertext_and_tag.size() == kTagSize ? &sink : out, &written, nullptr,
             ciphertext_and_tag.data(), ciphertext_and_tag.size(), address(aad), aad.size(),
             nonce.data(), key.data()) == 0;
}

ClientResult<Bytes> xchacha20_encrypt(ByteView key, ByteView plaintext) {
  ensure_sodium();
  Bytes blob(kNonceSize + plaintext.size() + kTagSize);
  randombytes_buf(blob.data(), kNonceSize);
  if (!seal_raw(key, ByteView(blob.data(), kNonceSize), {}, plaintext, blob.data() + kNonceSize)) {
    return crypto_fail("xchacha encrypt failed");
  }
  return blob;
}

ClientResult<SecretBytes> xchacha20_decrypt(ByteView key, ByteView blob) {
  if (blob.size() < kBlobOverhead) return crypto_fail("invalid xchacha blob");
  SecretBytes plain(blob.size() - kBlobOverhead);
  if (!open_raw(key, blob.first(kNonceSize), {}, blob.subspan(kNonceSize), plain.data())) {
    return crypto_fail("xchacha decrypt failed");
  }
  return plain;
}

}  // namespace vemo_client::crypto::xchacha
