#include "src/vemo/mail_crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"

namespace vemo::mail_crypto {
namespace client_crypto = vemo_client::crypto;
namespace xchacha = vemo_client::crypto::xchacha;

namespace {

constexpr std::uint8_t kWrappedKeyVersion = 0x01;
constexpr std::uint8_t kFieldVersion = 0x01;
constexpr std::uint8_t kFileVersion = 0x02;
constexpr std::size_t kFilePrefixSize = 16;
constexpr std::size_t kTag = client_crypto::kTagSize;

ByteView text_bytes(std::string_view text) { return client_crypto::as_bytes(text); }

std::unexpected<AppError> crypto_error(std::string text) {
  return app_fail(AppError::crypto(std::move(text)));
}

// The file chunk nonce: the file's random prefix, then the chunk index as big-endian u64.
void set_chunk_index(std::uint8_t* nonce, std::uint64_t index) {
  for (int i = 7; i >= 0; --i) {
    nonce[kFilePrefixSize + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index);
    index >>= 8;
  }
}

// Runs `use` with the field's associated data a ‖ 0x00 ‖ b, built on the stack when it is
// short (a row id and a column name always are), so opening a field allocates only its text.
template <class Use>
auto with_field_aad(std::string_view a, std::string_view b, Use use) {
  constexpr std::size_t kShort = 256;
  const std::size_t size = a.size() + 1 + b.size();
  if (size > kShort) return use(ByteView(field_aad(text_bytes(a), text_bytes(b))));
  std::uint8_t aad[kShort];
  if (!a.empty()) std::memcpy(aad, a.data(), a.size());
  aad[a.size()] = 0x00;
  if (!b.empty()) std::memcpy(aad + a.size() + 1, b.data(), b.size());
  return use(ByteView(aad, size));
}

}  // namespace

SecretBytes random_key() { return SecretBytes::random(client_crypto::kKeySize); }

AppResult<std::string> wrap_key(ByteView key, ByteView recipient_public) {
  if (key.size() != client_crypto::kKeySize) return crypto_error("wrapped key must be 32 bytes");
  auto box = client_crypto::ecdh::encrypt_with_public_key(key, recipient_public);
  if (!box) return app_fail(AppError::from_client(box.error()));
  Bytes wrapped;
  wrapped.reserve(1 + box->size());
  wrapped.push_back(kWrappedKeyVersion);
  wrapped.insert(wrapped.end(), box->begin(), box->end());
  return client_crypto::b64_encode(wrapped);
}

AppResult<SecretBytes> unwrap_key(std::string_view wrapped, ByteView private_key) {
  auto bytes = client_crypto::b64_decode(wrapped);
  if (!bytes) return crypto_error("invalid wrapped key encoding");
  return unwrap_key_bytes(*bytes, private_key);
}

AppResult<SecretBytes> unwrap_key_bytes(ByteView wrapped, ByteView private_key) {
  if (wrapped.empty() || wrapped[0] != kWrappedKeyVersion) {
    return crypto_error("unsupported wrapped key");
  }
  auto key = client_crypto::ecdh::decrypt_with_private_key(wrapped.subspan(1), private_key);
  if (!key) return app_fail(AppError::from_client(key.error()));
  // A key of another length is wiped with its buffer on return.
  if (key->size() != client_crypto::kKeySize) return crypto_error("wrapped key must be 32 bytes");
  return std::move(*key);
}

Bytes field_aad(ByteView a, ByteView b) {
  Bytes aad;
  aad.reserve(a.size() + 1 + b.size());
  aad.insert(aad.end(), a.begin(), a.end());
  aad.push_back(0x00);
  aad.insert(aad.end(), b.begin(), b.end());
  return aad;
}

AppResult<std::string> encrypt_field(ByteView key, std::string_view plaintext, std::string_view a,
                                     std::string_view b) {
  vemo_client::ensure_sodium();
  const ByteView plain = text_bytes(plaintext);
  Bytes field(kFieldOverhead + plain.size());
  field[0] = kFieldVersion;
  randombytes_buf(field.data() + 1, xchacha::kNonceSize);
  if (!xchacha::seal_raw(key, ByteView(field.data() + 1, xchacha::kNonceSize),
                         field_aad(text_bytes(a), text_bytes(b)), plain,
                         field.data() + 1 + xchacha::kNonceSize)) {
    return crypto_error("field encryption failed");
  }
  return client_crypto::b64_encode(field);
}

AppResult<std::string> decrypt_field(ByteView key, std::string_view field, std::string_view a,
                                     std::string_view b) {
  auto bytes = client_crypto::b64_decode(field);
  if (!bytes) return crypto_error("invalid field encoding");
  if (bytes->size() < kFieldOverhead || (*bytes)[0] != kFieldVersion) {
    return crypto_error("unsupported field ciphertext");
  }
  return decrypt_field_body(key, ByteView(*bytes).subspan(1), a, b);
}

AppResult<std::string> decrypt_field_body(ByteView key, ByteView body, std::string_view a,
                                          std::string_view b) {
  if (body.size() < kFieldOverhead - 1) return crypto_error("unsupported field ciphertext");
  std::string plain(body.size() - (kFieldOverhead - 1), '\0');
  const bool opened = with_field_aad(a, b, [&](ByteView aad) {
    return xchacha::open_raw(key, body.first(xchacha::kNonceSize), aad,
                             body.subspan(xchacha::kNonceSize),
                             reinterpret_cast<std::uint8_t*>(plain.data()));
  });
  if (!opened) {
    return crypto_error("field decryption failed");
  }
  if (!client_crypto::is_valid_utf8(text_bytes(plain))) {
    sodium_memzero(plain.data(), plain.size());
    return crypto_error("field is not UTF-8");
  }
  return plain;
}

AppResult<std::string> open_field_in_place(ByteView key, ByteView nonce,
                                           std::string ciphertext_and_tag, std::string_view a,
                                           std::string_view b) {
  return FieldOpener().open_in_place(key, nonce, std::move(ciphertext_and_tag), a, b);
}

AppResult<std::string> FieldOpener::open_in_place(ByteView key, ByteView nonce,
                                                  std::string ciphertext_and_tag,
                                                  std::string_view a, std::string_view b) {
  // Where OpenSSL's cipher, with its set-up of each message, starts to open faster.
  constexpr std::size_t kLongField = 1024;
  std::string& text = ciphertext_and_tag;
  if (nonce.size() != xchacha::kNonceSize || text.size() < kTag) {
    return crypto_error("unsupported field ciphertext");
  }
  auto* data = reinterpret_cast<std::uint8_t*>(text.data());
  const ByteView sealed(data, text.size());
  const bool opened = with_field_aad(a, b, [&](ByteView aad) {
    if (sealed.size() - kTag < kLongField) {
      // The plaintext is written over the ciphertext from its first byte (the output at the
      // ciphertext's start, as the library allows), and only once the tag has been checked.
      return xchacha::open_raw(key, nonce, aad, sealed, data);
    }
    // In place as well; a field that does not verify is wiped by the cipher.
    if (!cipher_) {
      auto made = xchacha::ChunkCipher::create(key);
      if (!made) return false;
      cipher_.emplace(std::move(*made));
    } else if (!cipher_->rekey(key)) {
      return false;
    }
    return cipher_->open(nonce, aad, sealed, data);
  });
  if (!opened) {
    return crypto_error("field decryption failed");
  }
  text.resize(text.size() - kTag);  // what stays past the end is the public tag
  if (!client_crypto::is_valid_utf8(text_bytes(text))) {
    sodium_memzero(text.data(), text.size());
    return crypto_error("field is not UTF-8");
  }
  return std::move(text);
}

Bytes file_chunk_aad(ByteView aad, bool last) {
  Bytes out;
  out.reserve(aad.size() + 2);
  out.insert(out.end(), aad.begin(), aad.end());
  out.push_back(0x00);
  out.push_back(last ? 0x01 : 0x00);
  return out;
}

AppResult<Bytes> encrypt_file(ByteView key, ByteView plaintext, ByteView aad) {
  auto cipher = xchacha::ChunkCipher::create(key);
  if (!cipher) return crypto_error("file encryption failed");
  const std::size_t n = plaintext.size();
  const std::size_t chunks =
      std::max<std::size_t>(1, (n + kFileChunkPlainSize - 1) / kFileChunkPlainSize);
  // Reserved once at the final size and grown chunk by chunk just before the cipher writes
  // there: each piece is sealed straight from the plaintext into its place, and only that
  // chunk's worth is zeroed ahead of it, while it is in cache, never the whole output.
  Bytes out;
  out.reserve(kFileHeaderSize + n + kTag * chunks);
  out.resize(kFileHeaderSize);
  out[0] = kFileVersion;
  std::uint8_t nonce[xchacha::kNonceSize];
  randombytes_buf(nonce, kFilePrefixSize);
  std::memcpy(out.data() + 1, nonce, kFilePrefixSize);
  Bytes chunk_aad = file_chunk_aad(aad, false);
  // One cipher for the whole file: every chunk shares the nonce prefix, so the subkey is
  // derived once and the cipher contexts serve chunk after chunk.
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t begin = i * kFileChunkPlainSize;
    const std::size_t length = std::min(kFileChunkPlainSize, n - begin);
    set_chunk_index(nonce, i);
    chunk_aad.back() = i + 1 == chunks ? 0x01 : 0x00;
    const std::size_t at = out.size();
    out.resize(at + length + kTag);
    if (!cipher->seal(ByteView(nonce, sizeof nonce), chunk_aad, plaintext.subspan(begin, length),
                      out.data() + at)) {
      return crypto_error("file encryption failed");
    }
  }
  return out;
}

AppResult<Bytes> decrypt_file(ByteView key, ByteView data, ByteView aad) {
  // The shortest file (empty plaintext) is the header and one bare tag, 33 bytes.
  if (data.size() < kFileHeaderSize + kTag || data[0] != kFileVersion) {
    return crypto_error("unsupported file ciphertext");
  }
  const ByteView area = data.subspan(kFileHeaderSize);
  const std::size_t m = area.size();
  const std::size_t chunks = (m + kFileChunkSize - 1) / kFileChunkSize;
  // A last chunk too short to hold its tag can never verify.
  const std::size_t last_length = m - (chunks - 1) * kFileChunkSize;
  if (last_length < kTag) return crypto_error("file decryption failed");
  auto cipher = xchacha::ChunkCipher::create(key);
  if (!cipher) return crypto_error("file decryption failed");

  std::uint8_t nonce[xchacha::kNonceSize];
  std::memcpy(nonce, data.data() + 1, kFilePrefixSize);
  // Reserved once, grown chunk by chunk just before the cipher fills it, so that the zero
  // fill of each piece stays in cache.
  Bytes out;
  out.reserve(m - kTag * chunks);
  Bytes chunk_aad = file_chunk_aad(aad, false);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t begin = i * kFileChunkSize;
    const std::size_t length = std::min(kFileChunkSize, m - begin);
    set_chunk_index(nonce, i);
    chunk_aad.back() = i + 1 == chunks ? 0x01 : 0x00;
    const std::size_t at = out.size();
    out.resize(at + length - kTag);
    // Each chunk is decrypted straight into its place in the output; a chunk that does not
    // verify wipes what it wrote, and the chunks before it are wiped here.
    if (!cipher->open(ByteView(nonce, sizeof nonce), chunk_aad, area.subspan(begin, length),
                      out.data() + at)) {
      sodium_memzero(out.data(), out.size());
      return crypto_error("file decryption failed");
    }
  }
  return out;
}

}  // namespace vemo::mail_crypto
