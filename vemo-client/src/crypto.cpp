#include "vemo-client/src/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include "vemo-sync-core/src/base/utf8.hpp"

namespace vemo_client::crypto {
namespace {

// OpenSSL algorithm objects are fetched once and shared by every thread (they are immutable
// and reference-counted); they stay alive for the life of the process.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

template <int kVariant>
std::string encode(ByteView bytes) {
  ensure_sodium();
  const std::size_t with_nul = sodium_base64_encoded_len(bytes.size(), kVariant);
  std::string out(with_nul - 1, '\0');
  // The terminating NUL lands on the string's own terminator.
  sodium_bin2base64(out.data(), with_nul, bytes.data(), bytes.size(), kVariant);
  return out;
}

// Decodes into `out` (at least text.size() * 3 / 4 + 3 bytes); answers the decoded length.
template <int kVariant>
std::optional<std::size_t> decode_into(std::string_view text, std::uint8_t* out,
                                       std::size_t capacity) {
  ensure_sodium();
  std::size_t length = 0;
  // No characters to ignore and no end pointer: the whole text must be canonical base64.
  if (sodium_base642bin(out, capacity, text.data(), text.size(), nullptr, &length, nullptr,
                        kVariant) != 0) {
    return std::nullopt;
  }
  return length;
}

std::size_t decode_capacity(std::string_view text) { return text.size() / 4 * 3 + 3; }

template <int kVariant>
std::optional<Bytes> decode(std::string_view text) {
  Bytes out(decode_capacity(text));
  auto length = decode_into<kVariant>(text, out.data(), out.size());
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

}  // namespace

std::string b64_encode(ByteView bytes) { return encode<sodium_base64_VARIANT_ORIGINAL>(bytes); }

SecretBytes b64_encode_secret(ByteView bytes) {
  ensure_sodium();
  const std::size_t with_nul =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  SecretBytes out(with_nul);
  sodium_bin2base64(reinterpret_cast<char*>(out.data()), with_nul, bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.truncate(with_nul - 1);
  return out;
}

std::optional<Bytes> b64_decode(std::string_view text) {
  return decode<sodium_base64_VARIANT_ORIGINAL>(text);
}

std::optional<SecretBytes> b64_decode_secret(std::string_view text) {
  SecretBytes out(decode_capacity(text));
  auto length = decode_into<sodium_base64_VARIANT_ORIGINAL>(text, out.data(), out.size());
  if (!length) return std::nullopt;
  out.truncate(*length);
  return out;
}

std::string b64url_encode_unpadded(ByteView bytes) {
  return encode<sodium_base64_VARIANT_URLSAFE_NO_PADDING>(bytes);
}

std::optional<Bytes> b64url_decode_unpadded(std::string_view text) {
  return decode<sodium_base64_VARIANT_URLSAFE_NO_PADDING>(text);
}

bool aes256gcm_seal_raw(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                        std::uint8_t* out) {
  if (key.size() != kKeySize || nonce.empty() || plaintext.size() > INT_MAX ||
      aad.size() > INT_MAX || aes_256_gcm() == nullptr) {
    return false;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  const OSSL_PARAM no_params[] = {OSSL_PARAM_END};
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), nullptr, nullptr, no_params) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), nullptr) != 1) {
    return false;
  }
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &written, aad.data(),
                                        static_cast<int>(aad.size())) != 1) {
    return false;
  }
  written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out, &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    return false;
  }
  return true;
}

bool aes256gcm_open_raw(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                        std::uint8_t* out) {
  if (key.size() != kKeySize || nonce.empty() || ciphertext_and_tag.size() < kTagSize ||
      ciphertext_and_tag.size() > INT_MAX || aad.size() > INT_MAX || aes_256_gcm() == nullptr) {
    return false;
  }
  const std::size_t length = ciphertext_and_tag.size() - kTagSize;
  // OpenSSL takes the expected tag through a non-const pointer; give it a copy.
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext_and_tag.data() + length, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  const OSSL_PARAM no_params[] = {OSSL_PARAM_END};
  bool ok = ctx &&
            EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), nullptr, nullptr, no_params) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &written, aad.data(),
                           static_cast<int>(aad.size())) == 1;
  }
  written = 0;
  if (ok && length != 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out, &written, ciphertext_and_tag.data(),
                           static_cast<int>(length)) == 1;
  }
  // The final step compares the tag in constant time.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) == 1 &&
       static_cast<std::size_t>(written + tail) == length;
  if (!ok && length != 0) sodium_memzero(out, length);
  return ok;
}

ClientResult<Bytes> aes256gcm_encrypt(ByteView key, ByteView plaintext) {
  if (key.size() != kKeySize) return crypto_fail("invalid AES-256 key length");
  ensure_sodium();
  Bytes blob(kAesNonceSize + plaintext.size() + kTagSize);
  randombytes_buf(blob.data(), kAesNonceSize);
  if (!aes256gcm_seal_raw(key, ByteView(blob.data(), kAesNonceSize), {}, plaintext,
                          blob.data() + kAesNonceSize)) {
    return crypto_fail("encrypt failed");
  }
  return blob;
}

ClientResult<SecretBytes> aes256gcm_decrypt(ByteView key, ByteView blob) {
  if (key.size() != kKeySize) return crypto_fail("invalid AES-256 key length");
  if (blob.size() <= kAesNonceSize) return crypto_fail("invalid encrypted blob");
  if (blob.size() < kAesBlobOverhead) return crypto_fail("decrypt failed");
  SecretBytes plain(blob.size() - kAesBlobOverhead);
  if (!aes256gcm_open_raw(key, blob.first(kAesNonceSize), {}, blob.subspan(kAesNonceSize),
                          plain.data())) {
    return crypto_fail("decrypt failed");
  }
  return plain;
}

ClientResult<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                      std::size_t length) {
  SecretBytes out(length);
  if (hkdf() == nullptr || length == 0) return crypto_fail("hkdf expand failed");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return crypto_fail("hkdf expand failed");
  static constexpr char kDigest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(kDigest), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                           const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // No salt parameter is HKDF's "no salt": a string of 32 zero bytes.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                             const_cast<std::uint8_t*>(info.data()), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1) {
    return crypto_fail("hkdf expand failed");
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state holds key-derived pads.
  sodium_memzero(&state, sizeof state);
  return mac;
}

std::array<std::uint8_t, 32> sha256(ByteView message) {
  ensure_sodium();
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), message.data(), message.size());
  return digest;
}

bool is_valid_utf8(ByteView bytes) {
  return vemo_sync_core::utf8::is_valid(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

DeviceKeyPair generate_device_keypair() {
  ensure_sodium();
  DeviceKeyPair pair{{}, SecretBytes::random(kKeySize)};
  // The base point times a clamped scalar is never the identity, so this cannot fail.
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

}  // namespace vemo_client::crypto
