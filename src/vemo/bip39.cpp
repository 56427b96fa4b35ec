/*
 * Converts between raw entropy and a word phrase by treating entropy plus checksum as one bit
 * string, cut into 11-bit list positions, most significant bit first. Encoding goes straight from
 * bytes to text, while decoding takes positions, so a phrase must first be split and each word
 * looked up. Both directions check the length before touching a buffer, and keep their results in
 * SecretBytes while digests and positions are zeroed by hand.
 */
#include "src/vemo/bip39.hpp"

#include <sodium.h>

#include <algorithm>

#include "vemo-client/src/crypto.hpp"

namespace vemo::bip39 {
namespace {

using vemo_client::SecretBytes;

constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kMaxWords = 24;
constexpr std::size_t kMaxEntropy = 32;

// Reads bit `i` (most significant first) of entropy ‖ checksum byte(s).
bool bit_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  // Bit 11, the first of the second word, is in byte 1 at shift 4.
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

}  // namespace

std::optional<std::uint16_t> word_index(std::string_view word) {
  // Binary search relies on the list being in byte order; the match is exact, so case or stray
  // spaces make a word unknown.
  const auto it = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), word);
  if (it == kEnglishWords.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - kEnglishWords.begin());
}

std::string_view to_string(MnemonicError error) {
  switch (error) {
    case MnemonicError::kBadEntropyLength:
      return "entropy must be 16, 20, 24, 28 or 32 bytes";
    case MnemonicError::kBadWordCount:
      return "a mnemonic has 12, 15, 18, 21 or 24 words";
    case MnemonicError::kUnknownWord:
      return "a word is not in the word list";
    case MnemonicError::kBadChecksum:
      return "the checksum does not match";
  }
  return "unknown mnemonic error";
}

std::expected<SecretBytes, MnemonicError> to_mnemonic(std::span<const std::uint8_t> entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > kMaxEntropy || n % 4 != 0) {
    return std::unexpected(MnemonicError::kBadEntropyLength);
  }
  // entropy ‖ SHA-256(entropy), of which the first n/4 bits are the checksum.
  SecretBytes bits(n + 1);
  std::copy(entropy.begin(), entropy.end(), bits.data());
  auto digest = vemo_client::crypto::sha256(entropy);
  // One digest byte is enough, as the checksum is n/4 bits, at most 8 for 32 bytes.
  bits[n] = digest[0];
  sodium_memzero(digest.data(), digest.size());

  // 16 bytes give (128 + 4) / 11 = 12 words, 32 bytes give (256 + 8) / 11 = 24, always without
  // remainder.
  const std::size_t words = (n * 8 + n / 4) / kBitsPerWord;
  std::size_t length = words - 1;  // the separating spaces
  std::array<std::uint16_t, kMaxWords> indices{};
  for (std::size_t w = 0; w < words; ++w) {
    std::uint16_t index = 0;
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      index = static_cast<std::uint16_t>((index << 1) | bit_at(bits.span(), w * kBitsPerWord + b));
    }
    indices[w] = index;
    length += kEnglishWords[index].size();
  }
  SecretBytes phrase(length);
  std::size_t at = 0;
  for (std::size_t w = 0; w < words; ++w) {
    if (w > 0) phrase[at++] = ' ';
    const std::string_view word = kEnglishWords[indices[w]];
    std::copy(word.begin(), word.end(), phrase.data() + at);
    at += word.size();
  }
  // The positions reveal the phrase as surely as its text does.
  sodium_memzero(indices.data(), sizeof indices);
  return phrase;
}

std::expected<SecretBytes, MnemonicError> to_entropy(std::span<const std::uint16_t> word_indices) {
  const std::size_t words = word_indices.size();
  if (words < 12 || words > kMaxWords || words % 3 != 0) {
    return std::unexpected(MnemonicError::kBadWordCount);
  }
  const std::size_t total_bits = words * kBitsPerWord;
  // Each 33 bits hold 32 of entropy and one of checksum: 12 words are 132 bits, so 4 checksum bits
  // and 16 bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  // Room for the entropy and the (at most 8) checksum bits.
  SecretBytes bits(entropy_bytes + 1);
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint16_t index = word_indices[w];
    // A larger position would lose its high bits below and pass for another word.
    if (index >= kWordCount) return std::unexpected(MnemonicError::kUnknownWord);
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      if ((index >> (kBitsPerWord - 1 - b)) & 1) {
        const std::size_t i = w * kBitsPerWord + b;
        // Only one bits are written, so the buffer has to start zeroed.
        bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (0x80 >> (i % 8)));
      }
    }
  }
  auto digest = vemo_client::crypto::sha256(bits.span().first(entropy_bytes));
  // Keeps the top checksum bits: 4 of them give 0xF0, 8 give 0xFF.
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - checksum_bits));
  const bool ok = (digest[0] & mask) == (bits[entropy_bytes] & mask);
  sodium_memzero(digest.data(), digest.size());
  if (!ok) return std::unexpected(MnemonicError::kBadChecksum);
  // Drops the checksum byte, leaving the entropy alone.
  bits.truncate(entropy_bytes);
  return bits;
}

}  // namespace vemo::bip39
