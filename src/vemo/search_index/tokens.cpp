#include "src/vemo/search_index/tokens.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "src/vemo/search_index/words.hpp"
#include "vemo-client/src/fixed_labels.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo::search_index::tokens {
namespace {

static_assert(sizeof(crypto_auth_hmacsha256_state) == IndexKey::kStateSize);
static_assert(alignof(crypto_auth_hmacsha256_state) <= 16);

// The state is kept as plain bytes in the key and copied in and out, so that no object of
// the library's type outlives a call without being wiped.
class MacState {
 public:
  explicit MacState(const unsigned char* keyed) { std::memcpy(&state_, keyed, sizeof state_); }
  ~MacState() { sodium_memzero(&state_, sizeof state_); }
  MacState(const MacState&) = delete;
  MacState& operator=(const MacState&) = delete;
  crypto_auth_hmacsha256_state* get() { return &state_; }

 private:
  crypto_auth_hmacsha256_state state_;
};

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

IndexKey IndexKey::derive(std::span<const std::uint8_t> material) {
  vemo_client::ensure_sodium();
  // HKDF-SHA256 with a 32-byte output is one HMAC for the extract step (the absent salt is
  // 32 zero bytes) and one for the single expand block; written out here so that deriving
  // has no failure path at all.
  const std::array<std::uint8_t, 32> no_salt{};
  auto prk = vemo_client::SecretBytes(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, no_salt.data(), no_salt.size());
  crypto_auth_hmacsha256_update(&st, material.data(), material.size());
  crypto_auth_hmacsha256_final(&st, prk.data());

  auto okm = vemo_client::SecretBytes(crypto_auth_hmacsha256_BYTES);
  const auto label = vemo_client::labels::kSearchIndexKey;
  const unsigned char counter = 1;
  crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()),
                                label.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, okm.data());

  IndexKey key;
  crypto_auth_hmacsha256_init(&st, okm.data(), okm.size());
  std::memcpy(key.state_, &st, sizeof st);
  sodium_memzero(&st, sizeof st);
  return key;
}

IndexKey::IndexKey(IndexKey&& other) noexcept {
  std::memcpy(state_, other.state_, kStateSize);
  other.wipe();
}

IndexKey& IndexKey::operator=(IndexKey&& other) noexcept {
  if (this != &other) {
    std::memcpy(state_, other.state_, kStateSize);
    other.wipe();
  }
  return *this;
}

IndexKey::~IndexKey() { wipe(); }

void IndexKey::wipe() { sodium_memzero(state_, kStateSize); }

void IndexKey::append_token(std::string& out, char kind, std::string_view text) const {
  MacState mac(state_);
  const auto kind_byte = static_cast<unsigned char>(kind);
  crypto_auth_hmacsha256_update(mac.get(), &kind_byte, 1);
  crypto_auth_hmacsha256_update(mac.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                text.size());
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> digest;
  crypto_auth_hmacsha256_final(mac.get(), digest.data());
  char hex[kTokenLength];
  for (std::size_t i = 0; i < kTokenLength / 2; ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  out.append(hex, kTokenLength);
}

std::string IndexKey::token(char kind, std::string_view text) const {
  std::string out;
  out.reserve(kTokenLength);
  append_token(out, kind, text);
  return out;
}

std::string head(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, words::head_bytes(text, n)));
}

DocumentTokens document(const IndexKey& key, std::string_view text) {
  DocumentTokens out;
  words::WordSplitter split(text);
  std::string_view word;
  while (split.next(word)) {
    // Byte ends of the word's first 3 to 6 characters, as far as the word reaches.
    std::size_t pos = 0;
    for (std::size_t k = 1; k <= 6 && pos < word.size(); ++k) {
      pos += words::decode(word, pos).length;
      if (k >= 3) out.prefixes.push_back(key.token(kPrefixKind, word.substr(0, pos)));
    }
    out.words.push_back(key.token(kWordKind, word));
  }
  return out;
}

}  // namespace vemo::search_index::tokens
