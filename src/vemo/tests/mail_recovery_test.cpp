// Recovery phrases and mail key setup and recovery, checked against python3-mnemonic (the
// BIP39 encoding) and python3-cryptography (the recovery key derivation).
#include "src/vemo/mail_recovery.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "src/vemo/bip39.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/mail_setup.hpp"
#include "src/vemo/tests/python_oracle.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"

namespace vemo {
namespace {

namespace cc = vemo_client::crypto;
using vemo_client::SecretBytes;

// For each entropy: python3-mnemonic's phrase; for each of our phrases: whether it checks,
// its entropy, and the recovery key pair of that entropy. The label is spelled out: every
// client of an account derives with the same text.
constexpr std::string_view kOracle = R"PY(
import base64, json, sys
from mnemonic import Mnemonic
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"vemo-mail-recovery-key-v1"
m = Mnemonic("english")
def recovery(entropy):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=LABEL).derive(entropy)
    public = X25519PrivateKey.from_private_bytes(key).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return key.hex(), base64.b64encode(public).decode()
doc = json.load(open(sys.argv[1]))
out = {"mnemonics": [], "phrases": []}
for e in doc.get("entropies", []):
    out["mnemonics"].append(m.to_mnemonic(bytes.fromhex(e)))
for p in doc.get("phrases", []):
    ok = m.check(p)
    entry = {"check": ok}
    if ok:
        entropy = bytes(m.to_entropy(p))
        entry["entropy"] = entropy.hex()
        entry["recovery_private"], entry["recovery_public"] = recovery(entropy)
    out["phrases"].append(entry)
print(json.dumps(out))
)PY";

// Writes the high four bits first, so 0x2f becomes "2f". The digits are lower case to match
// Python's bytes.hex(), with which the results are compared as text.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reading with >> skips runs of white space and any at the ends, so no empty words come out. An
// empty phrase gives an empty list.
std::vector<std::string> words_of(std::string_view phrase) {
  std::vector<std::string> words;
  std::istringstream in{std::string(phrase)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The separator goes between words only, so 24 words get 23 of them. With an empty separator the
// words run together, which one row of the phrase table uses.
std::string join(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// Our own parse of a normalised phrase back to its entropy.
std::string entropy_hex_of(std::string_view phrase) {
  std::vector<std::uint16_t> indices;
  for (const auto& w : words_of(phrase)) {
    auto i = bip39::word_index(w);
    // A failure is returned as text instead of stopping here. It can never equal the expected hex,
    // so the caller's comparison fails and shows the reason.
    if (!i) return "unknown word " + w;
    indices.push_back(*i);
  }
  auto entropy = bip39::to_entropy(indices);
  return entropy ? hex(entropy->span()) : std::string(bip39::to_string(entropy.error()));
}

// The entropy length decides the word count: 16 bytes give 12 words, 24 give 18 and 32 give 24. If
// the entropy is refused, the result is an empty string.
std::string phrase_of(std::span<const std::uint8_t> entropy) {
  auto phrase = bip39::to_mnemonic(entropy);
  return phrase ? std::string(phrase->view()) : std::string();
}

// Compares our encoding with Python's on random entropies, decodes each phrase back with our own
// code, and then compares the derived recovery keys for some of them.
TEST(RecoveryPhraseTest, ThousandEntropiesMatchPythonMnemonic) {
  constexpr int kCount = 1000;
  std::vector<SecretBytes> entropies;
  nlohmann::json input = {{"entropies", nlohmann::json::array()},
                          {"phrases", nlohmann::json::array()}};
  for (int i = 0; i < kCount; ++i) {
    entropies.push_back(SecretBytes::random(32));
    input["entropies"].push_back(hex(entropies.back().span()));
  }
  // All entropies go to Python in one run. The script answers in the order of its input, so index
  // i pairs an entropy with its phrase.
  auto out = test_oracle::run(kOracle, input);
  ASSERT_TRUE(out);
  ASSERT_EQ((*out)["mnemonics"].size(), static_cast<std::size_t>(kCount));
  nlohmann::json keys_input = {{"phrases", nlohmann::json::array()}};
  for (int i = 0; i < kCount; ++i) {
    const std::string theirs = (*out)["mnemonics"][i];
    const std::string ours = phrase_of(entropies[i].span());
    // The entropy is new on each run, so it is printed on a mismatch; without it the failing case
    // could not be repeated.
    ASSERT_EQ(ours, theirs) << "entropy " << hex(entropies[i].span());
    ASSERT_EQ(entropy_hex_of(ours), hex(entropies[i].span()));
    // The first 50 phrases go on to the key comparison, which takes a second run because its input
    // is our phrases.
    if (i < 50) keys_input["phrases"].push_back(ours);
  }
  // The recovery key of a phrase: HKDF of its entropy with the recovery label.
  auto keys = test_oracle::run(kOracle, keys_input);
  ASSERT_TRUE(keys);
  for (std::size_t i = 0; i < keys_input["phrases"].size(); ++i) {
    auto key = mail_crypto::recovery_private_key(keys_input["phrases"][i].get<std::string>());
    ASSERT_TRUE(key) << key.error().to_string();
    // The script prints the raw HKDF output as the private key, so our key must be those same 32
    // bytes, with no X25519 bit adjustment stored in it.
    EXPECT_EQ(hex(key->span()), (*keys)["phrases"][i]["recovery_private"]);
  }
}

TEST(RecoveryPhraseTest, NewPhraseIsFreshAndChecks) {
  auto a = mail_crypto::new_recovery_phrase();
  auto b = mail_crypto::new_recovery_phrase();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->view(), b->view());
  EXPECT_EQ(words_of(a->view()).size(), 24u);
  EXPECT_EQ(join(words_of(a->view())), a->view());  // single spaces, nothing around
  // The inner braces make an array of one phrase, hence index 0 in the answer.
  auto out = test_oracle::run(kOracle, {{"phrases", {std::string(a->view())}}});
  ASSERT_TRUE(out);
  EXPECT_TRUE((*out)["phrases"][0]["check"].get<bool>());
}

// Every accepted spelling must give the key of the phrase as made, and every refused one must give
// its exact error text.
TEST(RecoveryPhraseTest, PhraseTable) {
  const auto entropy = SecretBytes::random(32);
  const std::string phrase = phrase_of(entropy.span());
  auto key = mail_crypto::recovery_private_key(phrase);
  ASSERT_TRUE(key);
  const auto words = words_of(phrase);

  // A phrase holding a "k", for the KELVIN SIGN case.
  std::string with_k;
  // Phrases are random and may hold no "k", so new ones are drawn until one does.
  while (with_k.find('k') == std::string::npos) {
    with_k = phrase_of(SecretBytes::random(32).span());
  }
  auto key_k = mail_crypto::recovery_private_key(with_k);
  ASSERT_TRUE(key_k);
  std::string kelvin = with_k;
  // One byte is replaced by the three bytes of the sign's UTF-8 form. Lower-casing ASCII letters
  // alone would leave it as it is, and the word would not be found.
  kelvin.replace(kelvin.find('k'), 1, "\xe2\x84\xaa");  // U+212A KELVIN SIGN

  std::vector<std::string> upper = words;
  for (auto& w : upper) {
    // Shifts by the distance between the cases, so 'b' becomes 'B'. This holds because the words
    // of the English list consist of the letters a to z.
    for (char& c : w) c = static_cast<char>(c - 'a' + 'A');
  }
  std::vector<std::string> checksum_off = words;
  {
    // Flip the lowest checksum bit: the entropy is the same, the checksum no longer is.
    const auto last = *bip39::word_index(words.back());
    // 24 words carry 264 bits: 256 of entropy, then 8 of checksum. The last 11-bit index is
    // therefore 3 entropy bits followed by the whole checksum. XOR with 1 swaps neighbours such as
    // 6 and 7, so the index stays within the list and only the checksum can be at fault.
    checksum_off.back() = std::string(bip39::kEnglishWords[last ^ 1u]);
  }
  std::vector<std::string> unknown = words;
  // A listed word with one letter added. The count stays at 24, so the refusal comes from the word
  // itself.
  unknown[5] = "abandonx";
  // 23 and 25 words are not BIP39 lengths, which are multiples of three, so these two rows expect
  // the general message and not the one about 24 words.
  std::vector<std::string> too_short(words.begin(), words.end() - 1);
  std::vector<std::string> too_long = words;
  too_long.push_back("abandon");
  // These two are complete BIP39 phrases with correct checksums. Only their length is wrong, which
  // is what earns them the message about 24 words.
  const std::string twelve = phrase_of(SecretBytes::random(16).span());
  const std::string eighteen = phrase_of(SecretBytes::random(24).span());

  const std::string kNotValid = "invalid input: That recovery phrase is not valid.";
  const std::string kNot24 = "invalid input: A recovery phrase has 24 words.";
  struct Row {
    std::string name;
    std::string phrase;
    std::string expect;  // the error text, or "" for the key of `phrase`
    // Points at key or key_k above, which must outlive the rows. It is null where an error is
    // expected, and the loop doesn't read it then.
    const SecretBytes* key;
  };
  // The accepted rows differ from the phrase as made in letter case or white space only. The
  // refused rows keep most of the phrase intact where they can, so that each one shows a single
  // fault.
  const std::vector<Row> rows = {
      {"as made", phrase, "", &*key},
      {"upper case", join(upper), "", &*key},
      {"tabs, line breaks, runs of spaces around and between",
       "\t \n" + join(words, " \t\r\n  ") + "\n\n ", "", &*key},
      // NBSP, EM SPACE, IDEOGRAPHIC SPACE, NEXT LINE: Unicode White_Space too.
      {"Unicode white space",
       "\xc2\xa0" + join(words, "\xe2\x80\x83\xe3\x80\x80\xc2\x85") + "\xe3\x80\x80", "", &*key},
      {"KELVIN SIGN lower-cases to k", kelvin, "", &*key_k},
      {"23 words", join(too_short), kNotValid, nullptr},
      {"25 words", join(too_long), kNotValid, nullptr},
      {"wrong checksum", join(checksum_off), kNotValid, nullptr},
      {"word not in the list", join(unknown), kNotValid, nullptr},
      {"words run together", join(words, ""), kNotValid, nullptr},
      {"empty", "", kNotValid, nullptr},
      {"white space only", " \t\n", kNotValid, nullptr},
      {"not UTF-8", join(words) + " \xff", kNotValid, nullptr},
      {"12-word phrase", twelve, kNot24, nullptr},
      {"18-word phrase", eighteen, kNot24, nullptr},
  };
  for (const auto& row : rows) {
    auto got = mail_crypto::recovery_private_key(row.phrase);
    if (row.expect.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().to_string();
      EXPECT_TRUE(got->equals(row.key->span())) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().to_string(), row.expect) << row.name;
    }
  }
}

// --- mail_prepare_setup and mail_recover ---------------------------------------------------

struct Device {
  std::string id;
  // Made anew for each Device, so naming just the id, as in Device{"dev-main"}, gives a device
  // with its own key pair.
  cc::DeviceKeyPair keys = cc::generate_device_keypair();
};

// Text that is not base64 gives empty bytes instead of an error.
cc::Bytes decode(const nlohmann::json& text) {
  auto bytes = cc::b64_decode(text.get<std::string>());
  return bytes ? *bytes : cc::Bytes{};
}

TEST(MailSetupTest, SetupAnswerAndPythonAgreesOnTheRecoveryKey) {
  const Device device{"dev-main"};
  auto setup = mail_commands::mail_prepare_setup(device.id, device.keys.private_key.span());
  ASSERT_TRUE(setup) << setup.error().to_string();
  const auto& s = *setup;
  // 32 bytes take 11 groups of three in base64, the last one padded, and each group is 4
  // characters: 44.
  ASSERT_EQ(s["public_key"].get<std::string>().size(), 44u);
  ASSERT_EQ(s["recovery_public_key"].get<std::string>().size(), 44u);
  ASSERT_EQ(s["grants"].size(), 2u);
  // The order matters to the tests below, which take the device grant at index 0 and the recovery
  // grant at index 1.
  EXPECT_EQ(s["grants"][0]["recipient_id"], device.id);
  EXPECT_EQ(s["grants"][1]["recipient_id"], "recovery");
  for (const auto& g : s["grants"]) EXPECT_EQ(g["wrapped_key"].get<std::string>().size(), 140u);

  // python3-mnemonic accepts the phrase, and the recovery key made from its entropy is ours.
  const std::string phrase = s["recovery_phrase"];
  auto out = test_oracle::run(kOracle, {{"phrases", {phrase}}});
  ASSERT_TRUE(out);
  const auto& theirs = (*out)["phrases"][0];
  ASSERT_TRUE(theirs["check"].get<bool>());
  // Python was given nothing but the phrase, so equality shows that the phrase alone is enough to
  // rebuild the recovery key pair.
  EXPECT_EQ(theirs["recovery_public"], s["recovery_public_key"]);

  // The device grant opens with the device key to the key pair of `public_key`.
  auto mail_private = mail_crypto::unwrap_key(s["grants"][0]["wrapped_key"].get<std::string>(),
                                              device.keys.private_key.span());
  ASSERT_TRUE(mail_private);
  // Unwrapping shows only that the grant opens. Deriving the public key from the result shows that
  // it holds the private half of the announced mail key.
  auto mail_public = cc::ecdh::public_key_from_private(mail_private->span());
  ASSERT_TRUE(mail_public);
  EXPECT_EQ(cc::b64_encode(*mail_public), s["public_key"]);

  // The same device and key a second time: the mail key pair, the phrase and the grants must all
  // be new, not derived from the device key.
  auto again = mail_commands::mail_prepare_setup(device.id, device.keys.private_key.span());
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["public_key"], s["public_key"]);
  EXPECT_NE((*again)["recovery_phrase"], s["recovery_phrase"]);
  EXPECT_NE((*again)["grants"], s["grants"]);
}

// Follows the whole chain of keys. The phrase gives the recovery key, which opens the recovery
// grant to the mail private key; that key comes back wrapped for the second device, and there it
// opens the row key, which opens the field.
TEST(MailSetupTest, RecoveredGrantOpensFieldsSealedForTheOriginalKey) {
  const Device first{"dev-first"};
  auto setup = mail_commands::mail_prepare_setup(first.id, first.keys.private_key.span());
  ASSERT_TRUE(setup);
  const auto mail_public = decode((*setup)["public_key"]);

  // A field sealed on the first device: row key wrapped for the mail public key.
  const auto row_key = mail_crypto::random_key();
  // Wrapped for the mail public key and not for a device, so whoever holds the mail private key
  // can open it. Nothing sealed here is changed by the recovery.
  auto wrapped_row_key = mail_crypto::wrap_key(row_key.span(), mail_public);
  // The row id and the column name are part of the encryption, so decrypt_field below has to be
  // given the same two.
  auto field =
      mail_crypto::encrypt_field(row_key.span(), "Quarterly figures", "thread-1", "thread_subject");
  ASSERT_TRUE(wrapped_row_key && field);

  // A new device recovers with the phrase as the user typed it.
  const Device second{"dev-second"};
  std::string typed = "  " + std::string((*setup)["recovery_phrase"]) + "\n";
  // Raises only the letters a to z. The spaces and the line break stay, so the phrase arrives with
  // both kinds of change at once.
  for (char& c : typed) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // The version is chosen here and must come back unchanged beside the newly wrapped key, since it
  // tells which mail key the grant is for.
  const std::vector<mail_commands::VersionGrant> grants = {
      {7, (*setup)["grants"][1]["wrapped_key"].get<std::string>()}};
  auto recovered = mail_commands::mail_recover(second.keys.private_key.span(), typed, grants);
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0]["version"], 7);

  // The grant that went in was wrapped for the recovery key. That this one opens with the second
  // device's private key shows it was wrapped again; mail_recover got just the private key and has
  // to work out the public one.
  auto mail_private = mail_crypto::unwrap_key((*recovered)[0]["wrapped_key"].get<std::string>(),
                                              second.keys.private_key.span());
  ASSERT_TRUE(mail_private) << mail_private.error().to_string();
  auto opened_row_key = mail_crypto::unwrap_key(*wrapped_row_key, mail_private->span());
  ASSERT_TRUE(opened_row_key);
  auto plain =
      mail_crypto::decrypt_field(opened_row_key->span(), *field, "thread-1", "thread_subject");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "Quarterly figures");
}

TEST(MailSetupTest, RecoverRefusals) {
  const Device device{"dev-1"};
  auto setup = mail_commands::mail_prepare_setup(device.id, device.keys.private_key.span());
  ASSERT_TRUE(setup);
  const std::string phrase = (*setup)["recovery_phrase"];
  // A correct phrase of 24 words, so it passes the phrase check and fails only when its key is
  // tried on the grant.
  const std::string other_phrase = phrase_of(SecretBytes::random(32).span());
  const mail_commands::VersionGrant recovery_grant{1, (*setup)["grants"][1]["wrapped_key"]};
  // Wrapped for the device's key, so the recovery key cannot open it even though it comes from the
  // same setup.
  const mail_commands::VersionGrant device_grant{1, (*setup)["grants"][0]["wrapped_key"]};
  const mail_commands::VersionGrant garbage{2, "not a wrapped key"};
  const std::string kWrongAccount =
      "invalid input: That recovery phrase doesn't match this account.";
  // One byte short of the 32 that a device private key must have.
  const SecretBytes short_key = SecretBytes::random(31);

  struct Row {
    std::string name;
    // A view that owns nothing: device and short_key have to live as long as the rows.
    std::span<const std::uint8_t> device_private;
    std::string phrase;
    std::vector<mail_commands::VersionGrant> grants;
    std::string expect;  // error text; "" for success
  };
  // With no grants there is nothing to match the phrase against, so a correct phrase gives an
  // empty answer, while a bad one is still refused. One grant that doesn't open fails the whole
  // call, even after a good one. In the last row phrase and grant are good, leaving the key length
  // as the sole cause.
  const std::vector<Row> rows = {
      {"no grants", device.keys.private_key.span(), phrase, {}, ""},
      {"bad phrase, no grants",
       device.keys.private_key.span(),
       "one two",
       {},
       "invalid input: That recovery phrase is not valid."},
      {"another account's phrase",
       device.keys.private_key.span(),
       other_phrase,
       {recovery_grant},
       kWrongAccount},
      {"a device grant", device.keys.private_key.span(), phrase, {device_grant}, kWrongAccount},
      {"a good grant, then a broken one",
       device.keys.private_key.span(),
       phrase,
       {recovery_grant, garbage},
       kWrongAccount},
      {"device key of 31 bytes",
       short_key.span(),
       phrase,
       {recovery_grant},
       "crypto error: device private key must be 32 bytes"},
  };
  for (const auto& row : rows) {
    auto got = mail_commands::mail_recover(row.device_private, row.phrase, row.grants);
    if (row.expect.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().to_string();
      // An empty array, not a JSON null; the two do not compare equal.
      EXPECT_EQ(*got, nlohmann::json::array()) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().to_string(), row.expect) << row.name;
    }
  }
  // Setup checks the key length as recovery does, with the same error text.
  auto setup_short = mail_commands::mail_prepare_setup("dev", short_key.span());
  ASSERT_FALSE(setup_short);
  EXPECT_EQ(setup_short.error().to_string(), "crypto error: device private key must be 32 bytes");
}

}  // namespace
}  // namespace vemo
