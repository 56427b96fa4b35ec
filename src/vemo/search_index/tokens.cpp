#include "src/vemo/search_index/tokens.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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
constexpr std::size_t kBlock = 64;

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The token form of a digest: its first 10 bytes in lower-case hex.
void append_hex(std::string& out, std::span<const unsigned char> digest) {
  char hex[kTokenLength];
  for (std::size_t i = 0; i < kTokenLength / 2; ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  out.append(hex, kTokenLength);
}

// A SHA-256 state after one HMAC pad block of the key, or null.
EVP_MD_CTX* padded_state(std::span<const std::uint8_t> key, unsigned char pad) {
  vemo_client::SecretBytes block(kBlock);
  std::memset(block.data(), pad, kBlock);
  for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), block.data(), kBlock) != 1) {
    return nullptr;
  }
  return ctx.release();
}

// Each thread's working state for the fast digest, reused for every token it computes.
EVP_MD_CTX* scratch() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// The tokens of a list joined by single spaces.
template <class List>
std::string joined(const List& tokens) {
  std::string out;
  if (tokens.empty()) return out;
  out.reserve(tokens.size() * (kTokenLength + 1) - 1);
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out.append(t.data(), t.size());
  }
  return out;
}

// A token held in place: its 20 hex digits.
using TokenChars = std::array<char, kTokenLength>;

void push_token(std::vector<TokenChars>& out, std::string& scratch, const IndexKey& key, char kind,
                std::string_view text) {
  scratch.clear();
  key.append_token(scratch, kind, text);
  TokenChars& t = out.emplace_back();
  std::memcpy(t.data(), scratch.data(), kTokenLength);
}

// Byte-wise order, as the strings of the tokens compare.
bool token_less(const TokenChars& a, const TokenChars& b) {
  return std::memcmp(a.data(), b.data(), kTokenLength) < 0;
}

}  // namespace

StoredTokens::StoredTokens(const DocumentTokens& lists)
    : words(joined(lists.words)), prefixes(joined(lists.prefixes)) {}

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
  key.inner_ = padded_state(okm.span(), 0x36);
  key.outer_ = padded_state(okm.span(), 0x5c);
  // Both digests must give the same tokens: one probe through each, and the fast one is
  // dropped if they differ. (Tests check the tokens against an independent computation, so
  // they would also catch a wrong portable digest, which would make the probe disagree.)
  if (key.inner_ != nullptr && key.outer_ != nullptr) {
    std::string fast, portable;
    key.append_token(fast, kWordKind, "self-test");
    key.append_portable_token(portable, kWordKind, "self-test");
    if (fast != portable) {
      EVP_MD_CTX_free(std::exchange(key.inner_, nullptr));
      EVP_MD_CTX_free(std::exchange(key.outer_, nullptr));
    }
  }
  return key;
}

IndexKey::IndexKey(IndexKey&& other) noexcept
    : inner_(std::exchange(other.inner_, nullptr)), outer_(std::exchange(other.outer_, nullptr)) {
  std::memcpy(state_, other.state_, kStateSize);
  other.wipe();
}

IndexKey& IndexKey::operator=(IndexKey&& other) noexcept {
  if (this != &other) {
    wipe();
    std::memcpy(state_, other.state_, kStateSize);
    inner_ = std::exchange(other.inner_, nullptr);
    outer_ = std::exchange(other.outer_, nullptr);
    other.wipe();
  }
  return *this;
}

IndexKey::~IndexKey() { wipe(); }

void IndexKey::wipe() {
  sodium_memzero(state_, kStateSize);
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
  inner_ = outer_ = nullptr;
}

void IndexKey::append_token(std::string& out, char kind, std::string_view text) const {
  const auto kind_byte = static_cast<unsigned char>(kind);
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> digest;
  // HMAC from the two pad states: the fast path (hardware SHA-256 where the CPU has it).
  bool done = false;
  if (EVP_MD_CTX* t = scratch(); t != nullptr && inner_ != nullptr && outer_ != nullptr) {
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> inner_hash;
    unsigned int length = 0;
    done = EVP_MD_CTX_copy_ex(t, inner_) == 1 && EVP_DigestUpdate(t, &kind_byte, 1) == 1 &&
           EVP_DigestUpdate(t, text.data(), text.size()) == 1 &&
           EVP_DigestFinal_ex(t, inner_hash.data(), &length) == 1 &&
           EVP_MD_CTX_copy_ex(t, outer_) == 1 &&
           EVP_DigestUpdate(t, inner_hash.data(), inner_hash.size()) == 1 &&
           EVP_DigestFinal_ex(t, digest.data(), &length) == 1;
    sodium_memzero(inner_hash.data(), inner_hash.size());
  }
  if (done) {
    append_hex(out, digest);
  } else {
    append_portable_token(out, kind, text);
  }
}

void IndexKey::append_portable_token(std::string& out, char kind, std::string_view text) const {
  const auto kind_byte = static_cast<unsigned char>(kind);
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> digest;
  MacState mac(state_);
  crypto_auth_hmacsha256_update(mac.get(), &kind_byte, 1);
  crypto_auth_hmacsha256_update(mac.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                text.size());
  crypto_auth_hmacsha256_final(mac.get(), digest.data());
  append_hex(out, digest);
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

namespace {

// Calls on_token(kind, text) for each distinct word of the text and each distinct prefix of
// 3 to 6 characters, in the order they first occur. A word seen before brings nothing new:
// its prefixes came with its first occurrence.
template <typename OnToken>
void each_distinct_token(std::string_view text, OnToken&& on_token) {
  std::unordered_set<std::string> words_seen;
  std::unordered_set<std::string> prefixes_seen;
  words::WordSplitter split(text);
  std::string_view word;
  while (split.next(word)) {
    auto [seen_word, fresh] = words_seen.emplace(word);
    if (!fresh) continue;
    std::size_t pos = 0;
    for (std::size_t k = 1; k <= 6 && pos < word.size(); ++k) {
      pos += words::decode(word, pos).length;
      if (k < 3) continue;
      if (auto [prefix, new_prefix] = prefixes_seen.emplace(word.substr(0, pos)); new_prefix) {
        on_token(kPrefixKind, *prefix);
      }
    }
    on_token(kWordKind, *seen_word);
  }
}

}  // namespace

DocumentTokens distinct_document(const IndexKey& key, std::string_view text) {
  DocumentTokens out;
  each_distinct_token(text, [&](char kind, const std::string& token_text) {
    (kind == kWordKind ? out.words : out.prefixes).push_back(key.token(kind, token_text));
  });
  return out;
}

StoredTokens stored_document(const IndexKey& key, std::string_view text) {
  std::vector<TokenChars> words, prefixes;
  std::string scratch;
  each_distinct_token(text, [&](char kind, const std::string& token_text) {
    push_token(kind == kWordKind ? words : prefixes, scratch, key, kind, token_text);
  });
  std::sort(words.begin(), words.end(), token_less);
  std::sort(prefixes.begin(), prefixes.end(), token_less);
  return StoredTokens(joined(words), joined(prefixes));
}

}  // namespace vemo::search_index::tokens
