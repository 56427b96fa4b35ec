// Blind tokens: what the search index stores in place of words. A token is a keyed hash of
// a word (or of a word's first characters) that only a holder of the index key can compute,
// so the index finds mail without holding one readable word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct evp_md_ctx_st;

namespace vemo::search_index::tokens {

// Kind bytes, hashed in front of the text, so that a word token, a prefix token and the
// key-check token of the same text never coincide. Changing one changes every stored token
// of that kind, which makes existing indexes stale (they are then rebuilt).
inline constexpr char kWordKind = 'w';
inline constexpr char kPrefixKind = 'p';
inline constexpr char kKeyCheckKind = 'k';

// Length of every token: the first 10 bytes of an HMAC-SHA256 digest in lower-case hex.
inline constexpr std::size_t kTokenLength = 20;

// The index key: 32 bytes derived from the data key. It is never stored, logged or sent,
// lives as long as the command or indexing run that derived it, and is wiped when dropped.
// It is kept only in keyed-HMAC form (the key already absorbed, twice: for the fast digest
// and for a portable one that takes over if the fast one ever fails), which is what every
// token needs; moving it leaves the source wiped. token() may be called from several
// threads at once.
class IndexKey {
 public:
  // HKDF-SHA256 of the material (the data key) with no salt and the search-index label,
  // 32 bytes out. Cannot fail.
  [[nodiscard]] static IndexKey derive(std::span<const std::uint8_t> material);

  IndexKey(IndexKey&& other) noexcept;
  IndexKey& operator=(IndexKey&& other) noexcept;
  IndexKey(const IndexKey&) = delete;
  IndexKey& operator=(const IndexKey&) = delete;
  ~IndexKey();

  // The token of `text` under `kind`: HMAC-SHA256(key, kind ‖ UTF-8 bytes of text), its first
  // 10 bytes as 20 lower-case hex digits.
  [[nodiscard]] std::string token(char kind, std::string_view text) const;
  // The same token appended to `out`.
  void append_token(std::string& out, char kind, std::string_view text) const;

  // Size of the keyed HMAC state, checked against the library's in the source.
  static constexpr std::size_t kStateSize = 208;

 private:
  IndexKey() = default;
  void wipe();
  // The token through the portable keyed state alone.
  void append_portable_token(std::string& out, char kind, std::string_view text) const;

  alignas(16) unsigned char state_[kStateSize] = {};
  // SHA-256 states after the inner and the outer pad block; absent if they could not be set
  // up. Owned; the library wipes them when they are freed.
  evp_md_ctx_st* inner_ = nullptr;
  evp_md_ctx_st* outer_ = nullptr;
};

// The tokens of one document, both lists in the order of the words in the text; a word that
// occurs several times contributes its tokens each time.
struct DocumentTokens {
  std::vector<std::string> words;
  std::vector<std::string> prefixes;
};

// A document's tokens as the index stores them: each list joined by single spaces. Built from
// `stored_document`, or from token lists as given (their order kept).
struct StoredTokens {
  std::string words;
  std::string prefixes;

  StoredTokens() = default;
  StoredTokens(std::string joined_words, std::string joined_prefixes)
      : words(std::move(joined_words)), prefixes(std::move(joined_prefixes)) {}
  StoredTokens(const DocumentTokens& lists);  // NOLINT: a token list converts as it is
};

// The first n characters (Unicode scalar values) of the text, or the whole text when it has
// fewer; never cut inside a character.
[[nodiscard]] std::string head(std::string_view text, std::size_t n);

// The tokens of a document's searchable text: for each word, the prefix tokens of its first
// 3, 4, 5 and 6 characters (as far as the word reaches; none for words of one or two
// characters) and its word token.
[[nodiscard]] DocumentTokens document(const IndexKey& key, std::string_view text);

// The tokens the index stores for a document: the lists `document` gives with every repeat
// left out (each token once, in the order of its first occurrence). A repeated word is not
// hashed again, which is most of the work on ordinary mail, where words recur.
[[nodiscard]] DocumentTokens distinct_document(const IndexKey& key, std::string_view text);

// The lists of `distinct_document`, each sorted (so that their order tells nothing of the
// order of the words) and joined by single spaces, as the index stores them. Tokens are held
// in place while they are sorted, not as a string each.
[[nodiscard]] StoredTokens stored_document(const IndexKey& key, std::string_view text);

}  // namespace vemo::search_index::tokens
