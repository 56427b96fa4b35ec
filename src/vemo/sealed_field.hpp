// Sealed fields: one column value of a mail row, carrying its mail key version, its row key
// wrapped for that version's public key and its field ciphertext in a single base64 text of
// 150 + n bytes:
//   0x03 ‖ key version (u32 big-endian) ‖ wrapped row key v1 (105) ‖ nonce(24) ‖
//   ciphertext(n) ‖ tag(16)
// Bytes 110.. are a version-1 field without its version byte. Every sealed text begins "AwAA".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/mail_crypto.hpp"

namespace vemo::sealed_field {

inline constexpr std::string_view kPrefix = "AwAA";
inline constexpr std::uint32_t kMaxKeyVersion = 65535;

// A parsed sealed field: the parts that unwrap_key and decrypt_field take.
struct SealedField {
  std::string wrapped_key;  // base64 of the 105-byte wrapped row key
  std::string field;        // base64 of a version-1 field ciphertext
  std::uint32_t key_version = 0;

  bool operator==(const SealedField&) const = default;
};

// How the table decoder below reads a text: the fastest way the processor offers, or one
// way in particular (the vector ways read blocks of characters and leave the rest to the
// table). Every way accepts the same texts and gives the same bytes.
enum class DecodePath {
  kBest,   // chosen once by what the processor supports
  kTable,  // one group of four characters at a time, on every processor
  kSsse3,  // sixteen characters at a time, then the table
  kAvx2,   // thirty-two characters at a time, then sixteen, then the table
};

// Whether this processor can take `path` (kBest and kTable always).
bool decode_path_available(DecodePath path);

// Standard padded base64 decoded with a lookup table: accepts exactly the texts the
// library's constant-time decoder accepts (the canonical form, nothing else) and gives the
// same bytes. Only for public values such as ciphertext: its lookups depend on the text.
// A `path` this processor lacks reads as kTable.
[[nodiscard]] std::optional<mail_crypto::Bytes> decode_public_base64(
    std::string_view text, DecodePath path = DecodePath::kBest);

// Seals `plaintext` under the row key with a = the row's id and b = the column name. Fails
// with encrypt_field's errors, "key version out of range" (0 or above 65535),
// "invalid field", "invalid wrapped key", "unsupported wrapped key".
[[nodiscard]] AppResult<std::string> seal(mail_crypto::ByteView row_key,
                                          std::string_view wrapped_row_key,
                                          std::uint32_t key_version, std::string_view plaintext,
                                          std::string_view a, std::string_view b);

// The parts of a sealed field, or nothing when `text` is not one (a plain value is read as
// it is). Never fails otherwise.
std::optional<SealedField> parse(std::string_view text);

// A sealed field decoded once, read in place: what the opener uses, so that a value's base64
// is decoded a single time and its parts never travel as text again.
class SealedBytes {
 public:
  std::uint32_t key_version() const { return key_version_; }
  // The 105-byte wrapped row key (its version byte first), as unwrap_key_bytes takes it.
  mail_crypto::ByteView wrapped_key() const;
  // The version-1 field without its version byte (nonce, ciphertext, tag), as
  // decrypt_field_body takes it.
  mail_crypto::ByteView field_body() const;

 private:
  friend std::optional<SealedBytes> parse_bytes(std::string_view text);
  mail_crypto::Bytes bytes_;
  std::uint32_t key_version_ = 0;
};

// The same test as parse; the decoded form, or nothing when `text` is not a sealed field.
std::optional<SealedBytes> parse_bytes(std::string_view text);

// A sealed field decoded for opening in place: the header, the wrapped key and the field's
// nonce kept beside a text of their own that holds the field's ciphertext and tag, which
// mail_crypto::open_field_in_place turns into the plaintext where it lies.
class SealedParts {
 public:
  static constexpr std::size_t kHeadSize = 134;  // the sealed bytes before the ciphertext

  std::uint32_t key_version() const { return key_version_; }
  // The 105-byte wrapped row key (its version byte first), as unwrap_key_bytes takes it.
  mail_crypto::ByteView wrapped_key() const;
  // The field's 24-byte nonce.
  mail_crypto::ByteView nonce() const;
  // The field's ciphertext followed by its tag (16 bytes or more).
  std::string& ciphertext_and_tag() { return cipher_; }

 private:
  friend std::optional<SealedParts> parse_parts(std::string_view text, DecodePath path);
  std::array<std::uint8_t, kHeadSize> head_{};
  std::string cipher_;
  std::uint32_t key_version_ = 0;
};

// The same test as parse (the same texts are sealed fields); the parts, or nothing.
// `path` as for decode_public_base64.
std::optional<SealedParts> parse_parts(std::string_view text, DecodePath path = DecodePath::kBest);

// The key version and wrapped row key at the head of a text that begins as a sealed field
// does, read without decoding the rest: the text may still turn out not to be one (is_sealed
// tells). For gathering the row keys that values will need before opening them.
struct SealedKey {
  std::uint32_t key_version = 0;
  std::array<std::uint8_t, mail_crypto::kWrappedKeySize> wrapped_key{};  // version byte first
};
std::optional<SealedKey> parse_key(std::string_view text);

// Whether `text` is a sealed field: the same answer as parse, without keeping its parts.
bool is_sealed(std::string_view text);

// Seals every (column name, plaintext) of one row under one row key, in order. Answers the
// first error and no partial list.
[[nodiscard]] AppResult<std::vector<std::string>> seal_row(
    mail_crypto::ByteView row_key, std::string_view wrapped_row_key, std::uint32_t key_version,
    std::string_view row_id,
    const std::vector<std::pair<std::string_view, std::string_view>>& fields);

}  // namespace vemo::sealed_field
