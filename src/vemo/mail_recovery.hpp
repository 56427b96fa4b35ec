// The mail recovery phrase: 24 English BIP39 words that stand for 32 bytes of entropy, and
// the recovery key pair derived from them. The key depends on the phrase alone, so the same
// phrase opens the account's recovery grants on any device of any client.
#pragma once

#include <string_view>

#include "src/vemo/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo::mail_crypto {

// The user-facing refusals of a phrase (the detail of an InvalidInput error).
inline constexpr std::string_view kPhraseNotValid = "That recovery phrase is not valid.";
inline constexpr std::string_view kPhraseNot24Words = "A recovery phrase has 24 words.";
inline constexpr std::string_view kPhraseWrongAccount =
    "That recovery phrase doesn't match this account.";

// A fresh phrase of 32 random bytes: 24 lower-case words separated by single spaces, in a
// buffer wiped when dropped. Fails only with Crypto "mnemonic: ...".
[[nodiscard]] AppResult<vemo_client::SecretBytes> new_recovery_phrase();

// The 32-byte X25519 recovery private key of a phrase as the user typed it: words may be
// separated and surrounded by any Unicode white space and written in any case (full
// Unicode lower-casing, so U+212A KELVIN SIGN reads as "k"). Refuses with InvalidInput
// kPhraseNotValid (unknown word, wrong word count, wrong checksum, not UTF-8) or
// kPhraseNot24Words (a valid phrase of 12 to 21 words). Nothing of the phrase survives in
// memory beyond the caller's own copy.
[[nodiscard]] AppResult<vemo_client::SecretBytes> recovery_private_key(std::string_view phrase);

}  // namespace vemo::mail_crypto
