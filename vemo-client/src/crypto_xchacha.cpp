#include "vemo-client/src/crypto_xchacha.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace vemo_client::crypto::xchacha {
namespace {

// libsodium is handed a real address even for empty inputs.
const std::uint8_t* address(ByteView bytes) {
  static constexpr std::uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

// Fetched once and shared by every thread (immutable, alive for the life of the process).
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

constexpr std::size_t kSubkeyInputSize = crypto_core_hchacha20_INPUTBYTES;           // 16
constexpr std::size_t kIetfNonceSize = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
static_assert(kSubkeyInputSize + kIetfNonceSize - 4 == kNonceSize);

// OpenSSL counts lengths in int: longer inputs go through in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

bool add_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t n = std::min(kMaxPiece, aad.size() - done);
    int unused = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &unused, aad.data() + done, static_cast<int>(n)) != 1) {
      return false;
    }
    done += n;
  }
  return true;
}

// Runs the stream part; answers the bytes written (all of `in` for this cipher) or nothing.
bool transform(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out, std::size_t& written) {
  written = 0;
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(kMaxPiece, in.size() - done);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out + written, &len, in.data() + done, static_cast<int>(n)) != 1 ||
        len < 0) {
      return false;
    }
    written += static_cast<std::size_t>(len);
    done += n;
  }
  return true;
}

}  // namespace

void ChunkCipher::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

ChunkCipher::ChunkCipher(SecretBytes key, Ctx seal, Ctx open)
    : key_(std::move(key)), subkey_(kKeySize), ctx_{std::move(seal), std::move(open)} {}

ChunkCipher::ChunkCipher(ChunkCipher&&) noexcept = default;
ChunkCipher& ChunkCipher::operator=(ChunkCipher&&) noexcept = default;
ChunkCipher::~ChunkCipher() = default;

ClientResult<ChunkCipher> ChunkCipher::create(ByteView key) {
  if (key.size() != kKeySize || chacha20_poly1305() == nullptr) {
    return crypto_fail("xchacha encrypt failed");
  }
  ensure_sodium();
  // Each direction's context is made on its first message: a file sealed or opened whole
  // pays for one context, not two.
  return ChunkCipher(SecretBytes::copy_of(key), Ctx{}, Ctx{});
}

bool ChunkCipher::start(Direction direction, ByteView nonce) {
  // A moved-from cipher holds no key and refuses.
  if (nonce.size() != kNonceSize || key_.size() != kKeySize || subkey_.size() != kKeySize) {
    return false;
  }
  if (!ctx_[direction]) {
    ctx_[direction].reset(EVP_CIPHER_CTX_new());
    if (!ctx_[direction]) return false;
  }
  if (!has_subkey_ || std::memcmp(subkey_input_.data(), nonce.data(), kSubkeyInputSize) != 0) {
    // Mark unkeyed first: should the derivation fail, no context keeps a stale subkey.
    has_subkey_ = false;
    keyed_ = {};
    if (crypto_core_hchacha20(subkey_.data(), nonce.data(), key_.data(), nullptr) != 0) {
      return false;
    }
    std::memcpy(subkey_input_.data(), nonce.data(), kSubkeyInputSize);
    has_subkey_ = true;
  }
  std::uint8_t ietf_nonce[kIetfNonceSize] = {};
  std::memcpy(ietf_nonce + 4, nonce.data() + kSubkeyInputSize, kIetfNonceSize - 4);
  EVP_CIPHER_CTX* ctx = ctx_[direction].get();
  const int encrypt = direction == kSeal ? 1 : 0;
  // A context that holds the subkey only takes the new nonce, which starts a new message; one
  // that holds the cipher takes a new subkey without setting the cipher up again.
  const EVP_CIPHER* cipher = set_up_[direction] ? nullptr : chacha20_poly1305();
  const bool ok =
      keyed_[direction]
          ? EVP_CipherInit_ex2(ctx, nullptr, nullptr, ietf_nonce, encrypt, nullptr) == 1
          : EVP_CipherInit_ex2(ctx, cipher, subkey_.data(), ietf_nonce, encrypt, nullptr) == 1;
  keyed_[direction] = ok;
  set_up_[direction] = set_up_[direction] || ok;
  return ok;
}

bool ChunkCipher::rekey(ByteView key) {
  if (key.size() != kKeySize || key_.size() != kKeySize) return false;
  std::memcpy(key_.data(), key.data(), kKeySize);
  // The subkey belonged to the old key, whatever the next nonce.
  has_subkey_ = false;
  keyed_ = {};
  return true;
}

bool ChunkCipher::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  if (!start(kSeal, nonce)) return false;
  EVP_CIPHER_CTX* ctx = ctx_[kSeal].get();
  std::size_t written = 0;
  int tail = 0;
  if (!add_aad(ctx, aad) || !transform(ctx, plaintext, out, written) ||
      EVP_CipherFinal_ex(ctx, out + written, &tail) != 1) {
    return false;
  }
  written += static_cast<std::size_t>(tail);
  return written == plaintext.size() &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                             out + written) == 1;
}

bool ChunkCipher::open(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                       std::uint8_t* out) {
  if (ciphertext_and_tag.size() < kTagSize || !start(kOpen, nonce)) return false;
  const ByteView ciphertext = ciphertext_and_tag.first(ciphertext_and_tag.size() - kTagSize);
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext_and_tag.data() + ciphertext.size(), kTagSize);
  EVP_CIPHER_CTX* ctx = ctx_[kOpen].get();
  std::size_t written = 0;
  int tail = 0;
  bool ok = add_aad(ctx, aad) && transform(ctx, ciphertext, out, written) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  // Final compares the tag (in constant time); the plaintext is already written by then.
  // It writes nothing for this stream cipher, but is handed a real address all the same.
  std::uint8_t sink[1];
  ok = ok && EVP_CipherFinal_ex(ctx, ciphertext.empty() ? sink : out + written, &tail) == 1;
  if (ok) written += static_cast<std::size_t>(tail);
  if (!ok || written != ciphertext.size()) {
    if (!ciphertext.empty()) sodium_memzero(out, ciphertext.size());
    return false;
  }
  return true;
}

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
