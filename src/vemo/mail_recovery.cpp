#include "src/vemo/mail_recovery.hpp"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <cstdint>
#include <string>

#include "src/vemo/bip39.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo::mail_crypto {
namespace {

using vemo_client::SecretBytes;

constexpr std::size_t kEntropySize = 32;
constexpr std::size_t kMaxWords = 24;
// Far more than 24 words with generous spacing; longer input is not a phrase.
constexpr std::size_t kMaxPhraseBytes = 16 * 1024;
// Longer than any list word (at most 8 letters) even after lower-casing; a longer piece is
// simply not a word of the list.
constexpr std::size_t kMaxWordUnits = 32;

std::unexpected<AppError> not_valid() {
  return app_fail(AppError::invalid_input(std::string(kPhraseNotValid)));
}

// The list position of one white-space-free piece of the phrase after full lower-casing,
// or nothing when the lower-cased piece is not a list word.
std::optional<std::uint16_t> lookup_word(const UChar* piece, std::int32_t units) {
  if (units <= 0 || static_cast<std::size_t>(units) > kMaxWordUnits) return std::nullopt;
  std::array<UChar, kMaxWordUnits * 3> lower{};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: Unicode's default full case mapping, the same on every machine.
  const std::int32_t lower_units = u_strToLower(
      lower.data(), static_cast<std::int32_t>(lower.size()), piece, units, "", &status);
  std::optional<std::uint16_t> index;
  std::array<char, kMaxWordUnits * 9> utf8{};
  if (U_SUCCESS(status)) {
    std::int32_t utf8_length = 0;
    u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_length, lower.data(),
                lower_units, &status);
    if (U_SUCCESS(status)) {
      index =
          bip39::word_index(std::string_view(utf8.data(), static_cast<std::size_t>(utf8_length)));
    }
  }
  sodium_memzero(lower.data(), sizeof lower);
  sodium_memzero(utf8.data(), sizeof utf8);
  return index;
}

}  // namespace

AppResult<SecretBytes> new_recovery_phrase() {
  auto entropy = SecretBytes::random(kEntropySize);
  auto phrase = bip39::to_mnemonic(entropy.span());
  if (!phrase) {
    return app_fail(AppError::crypto("mnemonic: " + std::string(bip39::to_string(phrase.error()))));
  }
  return std::move(*phrase);
}

AppResult<SecretBytes> recovery_private_key(std::string_view phrase) {
  if (phrase.size() > kMaxPhraseBytes) return not_valid();
  // UTF-16 for ICU's white-space and case tables, in a wiped buffer (one unit per byte at most).
  SecretBytes wide((phrase.size() + 1) * sizeof(UChar));
  auto* units = reinterpret_cast<UChar*>(wide.data());
  std::int32_t unit_count = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units, static_cast<std::int32_t>(phrase.size() + 1), &unit_count, phrase.data(),
                static_cast<std::int32_t>(phrase.size()), &status);
  if (U_FAILURE(status)) return not_valid();

  // Split at every White_Space code point, dropping empty pieces.
  std::array<std::uint16_t, kMaxWords> indices{};
  std::size_t words = 0;
  bool unknown = false;
  std::int32_t i = 0;
  while (i < unit_count) {
    UChar32 c;
    std::int32_t start = i;
    U16_NEXT(units, i, unit_count, c);
    if (u_isUWhiteSpace(c)) continue;
    std::int32_t end = i;
    while (end < unit_count) {
      std::int32_t next = end;
      U16_NEXT(units, next, unit_count, c);
      if (u_isUWhiteSpace(c)) break;
      end = next;
    }
    i = end;
    if (words == kMaxWords) {  // 25 words or more: no valid phrase is that long
      unknown = true;
      break;
    }
    const auto index = lookup_word(units + start, end - start);
    if (!index) {
      unknown = true;
      break;
    }
    indices[words++] = *index;
  }
  if (unknown) {
    sodium_memzero(indices.data(), sizeof indices);
    return not_valid();
  }
  auto entropy = bip39::to_entropy(std::span<const std::uint16_t>(indices.data(), words));
  sodium_memzero(indices.data(), sizeof indices);
  if (!entropy) return not_valid();
  if (entropy->size() != kEntropySize) {
    return app_fail(AppError::invalid_input(std::string(kPhraseNot24Words)));
  }
  auto key = vemo_client::crypto::hkdf_sha256(
      entropy->span(), {}, vemo_client::crypto::as_bytes(vemo_client::labels::kMailRecovery),
      kEntropySize);
  if (!key) return app_fail(AppError::crypto("hkdf expand failed"));
  return std::move(*key);
}

}  // namespace vemo::mail_crypto
