// BIP39 mnemonics over the English word list: entropy to words and back, with the checksum.
// Only the encoding lives here; what a phrase is used for (the mail recovery key) and how the
// user's typing is normalised are the recovery module's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vemo-client/src/secret_bytes.hpp"

namespace vemo::bip39 {

inline constexpr std::size_t kWordCount = 2048;

// The English list in its published order (which is also byte order), compiled in from
// src/vemo/data/bip39_english.txt.
extern const std::array<std::string_view, kWordCount> kEnglishWords;

// The position of a word in the list, or nothing when the word is not in it.
std::optional<std::uint16_t> word_index(std::string_view word);

enum class MnemonicError {
  kBadEntropyLength,  // entropy of other than 16, 20, 24, 28 or 32 bytes
  kBadWordCount,      // other than 12, 15, 18, 21 or 24 words
  kUnknownWord,
  kBadChecksum,
};
std::string_view to_string(MnemonicError error);

// The words of the entropy (16 to 32 bytes in steps of 4), separated by single spaces, in a
// buffer that is wiped when dropped.
[[nodiscard]] std::expected<vemo_client::SecretBytes, MnemonicError> to_mnemonic(
    std::span<const std::uint8_t> entropy);

// The entropy of a phrase given as its words' list positions (12 to 24 of them, each below
// 2048), after the checksum is checked.
[[nodiscard]] std::expected<vemo_client::SecretBytes, MnemonicError> to_entropy(
    std::span<const std::uint16_t> word_indices);

}  // namespace vemo::bip39
