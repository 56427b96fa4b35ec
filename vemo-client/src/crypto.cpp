/*
 * Base64, SHA-256, HMAC and key pairs come from libsodium here, while AES-256-GCM and HKDF run on
 * OpenSSL algorithm objects that are fetched on first use and then shared. The blob functions own
 * the layout and the random nonce and leave the cipher work to the raw seal and open functions,
 * which write into memory the caller has already sized. HKDF is a loop over the local multi-part
 * HMAC helper, reusing one digest context throughout. Code that draws random bytes, hashes or
 * converts base64 through libsodium calls ensure_sodium first. Buffers for decrypted or derived
 * bytes are SecretBytes, and stack copies of intermediate keys are wiped by hand.
 */
#include "vemo-client/src/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "vemo-sync-core/src/base/utf8.hpp"

namespace vemo_client::crypto {
namespace {

// OpenSSL algorithm objects are fetched once and shared by every thread (they are immutable
// and reference-counted); they stay alive for the life of the process.
const EVP_CIPHER* aes_256_gcm() {
  // The static initialiser runs once even when several threads arrive together. A failed fetch is
  // remembered as well: every later call then returns null, which the seal and open functions test
  // for before use.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// SHA-256 consumes 64-byte blocks and yields 32 bytes; HMAC pads its key to the block size, not to
// the digest size.
constexpr std::size_t kSha256Block = 64;
constexpr std::size_t kSha256Size = 32;

// HMAC-SHA256 (RFC 2104) of the concatenated message parts, on OpenSSL's SHA-256 fetched
// once: the key pads, the inner hash and the hash state are wiped before returning.
bool hmac_sha256_parts(EVP_MD_CTX* ctx, ByteView key, std::initializer_list<ByteView> message,
                       std::uint8_t* out) {
  // Starts as zeros because a key shorter than the block must be zero-extended. An empty key
  // leaves the whole pad zero.
  std::uint8_t pad[kSha256Block] = {};
  std::uint8_t inner[kSha256Size];
  unsigned int n = 0;
  bool ok = true;
  if (key.size() > kSha256Block) {
    // A key longer than one block is replaced by its digest. That fills the first 32 bytes of the
    // pad and leaves the other 32 zero, as HMAC requires.
    ok = EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, pad, &n) == 1;
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  // The pad now holds key XOR 0x36, the inner pad, and has to be hashed ahead of any message part.
  for (auto& b : pad) b ^= 0x36;
  ok = ok && EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, pad, sizeof pad) == 1;
  for (const ByteView part : message) {
    // An empty part adds nothing to the hash and is skipped, so its possibly null pointer never
    // reaches OpenSSL. HKDF relies on this in its first round, where there is no previous block.
    ok = ok && (part.empty() || EVP_DigestUpdate(ctx, part.data(), part.size()) == 1);
  }
  ok = ok && EVP_DigestFinal_ex(ctx, inner, &n) == 1;
  // XOR with 0x36 again cancels the inner mask and 0x5C applies the outer one, so the key need not
  // be kept in a second buffer. A zero key byte goes 0x00, 0x36, 0x5C.
  for (auto& b : pad) b ^= 0x36 ^ 0x5C;
  // `out` is written only by this last step, after every message part has been read, so a part may
  // view the same memory as `out`. hkdf_sha256 depends on that when it chains blocks.
  ok = ok && EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, pad, sizeof pad) == 1 &&
       EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1;
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner, sizeof inner);
  return ok;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The variant is a template argument, so each public wrapper fixes its alphabet and padding at
// compile time. Empty input gives an empty string.
template <int kVariant>
std::string encode(ByteView bytes) {
  ensure_sodium();
  // libsodium's length counts the terminating NUL: 32 bytes encode to 44 characters with padding,
  // so this is 45 and the string is created with 44.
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

// Rounds down to whole groups of four, then adds three bytes for a partial group. A 44-character
// padded text gets 36 bytes for its 32, an unpadded 43-character one gets 33, and two characters
// get 3 for their single byte.
std::size_t decode_capacity(std::string_view text) { return text.size() / 4 * 3 + 3; }

template <int kVariant>
std::optional<Bytes> decode(std::string_view text) {
  Bytes out(decode_capacity(text));
  auto length = decode_into<kVariant>(text, out.data(), out.size());
  if (!length) return std::nullopt;
  // The buffer was sized by an upper bound, so it is cut to the length actually decoded.
  out.resize(*length);
  return out;
}

}  // namespace

std::string b64_encode(ByteView bytes) { return encode<sodium_base64_VARIANT_ORIGINAL>(bytes); }

SecretBytes b64_encode_secret(ByteView bytes) {
  ensure_sodium();
  const std::size_t with_nul =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Unlike std::string, this buffer has no spare terminator of its own, so room for the NUL is
  // allocated here and cut off after encoding.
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
  // Decodes straight into the secret buffer, so the decoded bytes never pass through an ordinary
  // vector.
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
  // OpenSSL takes lengths as int, hence the INT_MAX limits that keep the casts below from
  // overflowing. `out` needs room for the plaintext plus the tag, which cannot be checked here.
  if (key.size() != kKeySize || nonce.empty() || plaintext.size() > INT_MAX ||
      aad.size() > INT_MAX || aes_256_gcm() == nullptr) {
    return false;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  const OSSL_PARAM no_params[] = {OSSL_PARAM_END};
  // Initialisation takes three steps in a fixed order: choose the cipher, set the nonce length,
  // then load key and nonce. Loading the nonce first would read it at GCM's default length of 12
  // bytes.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), nullptr, nullptr, no_params) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), nullptr) != 1) {
    return false;
  }
  // A null output pointer marks the input as associated data: it is authenticated but produces no
  // ciphertext, and must be fed before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &written, aad.data(),
                                        static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // The associated-data call also stores its length in `written`. With 5 bytes of it and no
  // plaintext, the final step would otherwise write at the wrong offset and the length check would
  // fail.
  written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out, &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  // The tag exists only after the final step. GCM adds no padding, so the output must be exactly
  // as long as the plaintext, and the tag follows directly.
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
  // The tag is the last 16 bytes: a 40-byte input carries 24 bytes of ciphertext. An input of
  // exactly 16 bytes is a valid empty message that still has its tag checked.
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
    // These bytes are not yet authenticated. They may be used only once the final step has
    // accepted the tag, so a failure further down wipes them.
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
  // A 100-byte plaintext gives 128 bytes: nonce at 0 to 11, ciphertext at 12 to 111 and tag at 112
  // to 127.
  Bytes blob(kAesNonceSize + plaintext.size() + kTagSize);
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one and
  // stores it in the blob for decryption.
  randombytes_buf(blob.data(), kAesNonceSize);
  if (!aes256gcm_seal_raw(key, ByteView(blob.data(), kAesNonceSize), {}, plaintext,
                          blob.data() + kAesNonceSize)) {
    return crypto_fail("encrypt failed");
  }
  return blob;
}

ClientResult<SecretBytes> aes256gcm_decrypt(ByteView key, ByteView blob) {
  if (key.size() != kKeySize) return crypto_fail("invalid AES-256 key length");
  // Two size checks give two different errors: up to 12 bytes is an invalid blob, while 13 to 27
  // bytes, too short for nonce and tag, reports the same failure as a wrong tag. At 28 bytes the
  // plaintext is empty.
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
  // RFC 5869 over HMAC-SHA256 built on the SHA-256 fetched once: the KDF object's own setup
  // (a context, its parameters, a digest looked up by name) cost several times the hashing
  // itself on every call, and every opened row key pays for one derivation. No salt is
  // HKDF's "no salt": HMAC pads an empty key with zeros exactly as 32 zero bytes.
  if (length == 0 || length > 255 * kSha256Size || sha256_md() == nullptr) {
    return crypto_fail("hkdf expand failed");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return crypto_fail("hkdf expand failed");
  SecretBytes out(length);
  std::uint8_t prk[kSha256Size];
  std::uint8_t block[kSha256Size];  // T(i)
  // Extract step: the salt is the HMAC key and the input key material is the message. The result
  // keys every expand round.
  bool ok = hmac_sha256_parts(ctx.get(), salt, {ikm}, prk);
  // Each round hashes the previous block, `info` and the counter. For 48 bytes, round 1 copies 32
  // and round 2 copies the remaining 16, dropping the rest of its block.
  for (std::size_t done = 0, i = 1; ok && done < length; ++i) {
    const auto counter = static_cast<std::uint8_t>(i);
    const ByteView previous = i == 1 ? ByteView() : ByteView(block);
    ok = hmac_sha256_parts(ctx.get(), prk, {previous, info, ByteView(&counter, 1)}, block);
    const std::size_t n = std::min(kSha256Size, length - done);
    std::memcpy(out.data() + done, block, n);
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(block, sizeof block);
  if (!ok) return crypto_fail("hkdf expand failed");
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
  // The private key is drawn first and the public key computed from it below. Clamping happens
  // inside the multiplication, so the stored private bytes stay as drawn.
  DeviceKeyPair pair{{}, SecretBytes::random(kKeySize)};
  // The base point times a clamped scalar is never the identity, so this cannot fail.
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

}  // namespace vemo_client::crypto
