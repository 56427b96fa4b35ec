// Known-answer checks of every primitive against published vectors (RFC 7748, RFC 5869,
// RFC 4231, NIST GCM, the extended-nonce ChaCha20-Poly1305 construction). The long vector
// files come from Debian's python3-cryptography-vectors; the few short ones are inline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"

namespace vemo_client::crypto {
namespace {

// Tests that read from this directory skip themselves when their file is not installed; the
// XChaCha test has its data inline and runs regardless.
const std::filesystem::path kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors";

// Reads two digits per byte, so "0b0c" gives 11 and 12. An empty text gives no bytes, which the
// vectors use for absent fields; an odd last digit is dropped, and std::stoi throws on text that
// is not a number.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Carriage returns count as blanks, so files with CRLF line ends parse the same. The npos check
// handles a line of blanks only, where there is no first character to start from.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One record of a "Name = value" vector file, with the bracketed section settings
// ("[IVlen = 96]") that were in force and a FAIL marker for expected rejections.
using Record = std::map<std::string, std::string>;

// Section settings pile up in one map, and each new record starts as a copy of it, so a setting
// stays in force until a later bracket line overrides it. Field lines then fill the newest record.
// A file that cannot be opened gives an empty list, which is why the tests check their counts.
std::vector<Record> read_vectors(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<Record> records;
  Record section;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      const auto eq = line.find('=');
      if (eq != std::string::npos) {
        // For "[IVlen = 96]" the size is 12 and the equals sign is at 7, so the name is the six
        // characters from 1 and the value the three from 8, leaving out both brackets; trim
        // removes the spaces.
        section[trim(line.substr(1, eq - 1))] = trim(line.substr(eq + 1, line.size() - eq - 2));
      }
      continue;
    }
    if (line == "FAIL") {
      // The marker stands on a line of its own after the fields it concerns, so it belongs to the
      // newest record.
      if (!records.empty()) records.back()["FAIL"] = "1";
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    // A counter line opens a record. In files without counters a repeated name does so: the second
    // "Key" line cannot belong to a record that already has a Key.
    if (name == "COUNT" || name == "Count" || records.empty() ||
        (records.back().contains(name) && name != "FAIL")) {
      records.push_back(section);
    }
    records.back()[name] = value;
  }
  return records;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// it would leave only the helper while the test ran on.
#define REQUIRE_VECTORS(path)                            \
  do {                                                   \
    if (!std::filesystem::exists(path)) {                \
      GTEST_SKIP() << "vector file missing: " << (path); \
    }                                                    \
  } while (0)

TEST(X25519Vectors, ScalarMultiplicationAndKeyExchange) {
  REQUIRE_VECTORS(kVectors / "asymmetric/X25519/rfc7748.txt");
  const auto records = read_vectors(kVectors / "asymmetric/X25519/rfc7748.txt");
  // Without the count, a parser that returned nothing would let the loop below pass without
  // checking anything.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.at("COUNT"));
    auto out = ecdh::x25519(hex(r.at("INPUT_SCALAR")), hex(r.at("INPUT_U")));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(bytes(out->span()), hex(r.at("OUTPUT_U")));
  }

  // Iterated form: k, u := X25519(k, u), k, starting from k = u = 9.
  Bytes k = hex("0900000000000000000000000000000000000000000000000000000000000000");
  Bytes u = k;
  // The old k has to move into u before k takes the result, since both feed the next round. The
  // value after round 1 is checked too, which tells a wrong single step from an error that shows
  // only over many rounds.
  for (int i = 1; i <= 1000; ++i) {
    auto r = ecdh::x25519(k, u);
    ASSERT_TRUE(r);
    u = k;
    k = bytes(r->span());
    if (i == 1) {
      EXPECT_EQ(k, hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));

  // Diffie-Hellman between Alice and Bob.
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes alice_public =
      hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_public = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(bytes(*ecdh::public_key_from_private(alice)), alice_public);
  EXPECT_EQ(bytes(*ecdh::public_key_from_private(bob)), bob_public);
  EXPECT_EQ(bytes(ecdh::x25519(alice, bob_public)->span()), shared);
  EXPECT_EQ(bytes(ecdh::x25519(bob, alice_public)->span()), shared);

  // Points of small order give an all-zero secret, which is refused.
  for (const char* point : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       }) {
    SCOPED_TRACE(point);
    auto refused = ecdh::x25519(alice, hex(point));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "crypto error: x25519 low-order public key");
    // The derived-key function has to pass the refusal on instead of running HKDF over an all-zero
    // secret.
    EXPECT_FALSE(ecdh::shared_secret_32(alice, hex(point)));
  }
}

TEST(HkdfSha256Vectors, Rfc5869) {
  REQUIRE_VECTORS(kVectors / "KDF/rfc-5869-HKDF-SHA256.txt");
  const auto records = read_vectors(kVectors / "KDF/rfc-5869-HKDF-SHA256.txt");
  ASSERT_EQ(records.size(), 3u);  // A.1, A.2 and A.3 (no salt, no info)
  for (const auto& r : records) {
    SCOPED_TRACE(r.at("COUNT"));
    auto okm =
        hkdf_sha256(hex(r.at("IKM")), hex(r.at("salt")), hex(r.at("info")), std::stoul(r.at("L")));
    ASSERT_TRUE(okm) << okm.error().to_string();
    EXPECT_EQ(bytes(okm->span()), hex(r.at("OKM")));
  }
  // An explicit salt of 32 zero bytes is the same as no salt.
  const Bytes ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // HMAC pads a short key with zero bytes to its block size, so an empty salt and 32 zero bytes
  // give the same key block.
  EXPECT_EQ(bytes(hkdf_sha256(ikm, Bytes(32, 0), {}, 42)->span()),
            bytes(hkdf_sha256(ikm, {}, {}, 42)->span()));
  // HKDF-Expand yields at most 255 blocks of 32 bytes, that is 8160; one byte more must be
  // refused.
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1).error().to_string(),
            "crypto error: hkdf expand failed");
}

TEST(HmacSha256Vectors, Rfc4231) {
  REQUIRE_VECTORS(kVectors / "HMAC/rfc-4231-sha256.txt");
  const auto records = read_vectors(kVectors / "HMAC/rfc-4231-sha256.txt");
  ASSERT_GE(records.size(), 6u);
  for (const auto& r : records) {
    // The start of the key labels the case, as these records are not looked up by a counter.
    SCOPED_TRACE(r.at("Key").substr(0, 16));
    EXPECT_EQ(bytes(hmac_sha256(hex(r.at("Key")), hex(r.at("Msg")))), hex(r.at("MD")));
  }
}

TEST(AesGcmVectors, NistEncryptAndDecrypt) {
  REQUIRE_VECTORS(kVectors / "ciphers/AES/GCM/gcmEncryptExtIV256.rsp");
  int sealed = 0;
  int opened = 0;
  int refused = 0;
  for (const char* name : {"gcmEncryptExtIV256.rsp", "gcmDecrypt256.rsp"}) {
    for (const auto& r : read_vectors(kVectors / "ciphers/AES/GCM" / name)) {
      // This system uses 96-bit nonces and full 128-bit tags only.
      if (r.at("IVlen") != "96" || r.at("Taglen") != "128") continue;
      SCOPED_TRACE(std::string(name) + " Count " + r.at("Count") + " PTlen " + r.at("PTlen"));
      const Bytes key = hex(r.at("Key"));
      const Bytes iv = hex(r.at("IV"));
      const Bytes aad = hex(r.at("AAD"));
      Bytes expected = hex(r.at("CT"));
      const Bytes tag = hex(r.at("Tag"));
      Bytes ct_tag = expected;
      ct_tag.insert(ct_tag.end(), tag.begin(), tag.end());
      Bytes out(ct_tag.size());
      if (r.contains("FAIL")) {
        EXPECT_FALSE(aes256gcm_open_raw(key, iv, aad, ct_tag, out.data()));
        // The buffer began as zeros and must hold zeros after the refusal, so no unauthenticated
        // plaintext reaches the caller.
        EXPECT_EQ(out, Bytes(out.size(), 0));
        ++refused;
        continue;
      }
      const Bytes pt = hex(r.at("PT"));
      // With key and nonce given, GCM is deterministic, so the output can be compared byte for
      // byte with ciphertext and tag. This runs for accepted records of the decrypt file as well.
      ASSERT_TRUE(aes256gcm_seal_raw(key, iv, aad, pt, out.data()));
      EXPECT_EQ(out, ct_tag);
      ASSERT_TRUE(aes256gcm_open_raw(key, iv, aad, ct_tag, out.data()));
      // The buffer has room for the tag too, so only the first pt.size() bytes are plaintext after
      // opening.
      EXPECT_EQ(Bytes(out.begin(), out.begin() + pt.size()), pt);
      ++sealed;
      // aes256gcm_decrypt takes no associated data, so only vectors without any can go through the
      // blob format.
      if (aad.empty()) {
        // The blob is nonce ‖ ciphertext ‖ tag; it opens to the same plaintext.
        Bytes blob = iv;
        blob.insert(blob.end(), ct_tag.begin(), ct_tag.end());
        auto plain = aes256gcm_decrypt(key, blob);
        ASSERT_TRUE(plain);
        EXPECT_EQ(bytes(plain->span()), pt);
        ++opened;
      }
    }
  }
  // These minimums catch a parser or filter change that quietly drops the vectors; the loops alone
  // would still pass with none.
  EXPECT_GT(sealed, 100);
  EXPECT_GT(opened, 10);
  EXPECT_GT(refused, 10);
}

TEST(XChaChaVectors, ExtendedNonceConstruction) {
  struct Case {
    std::string plaintext, aad, key, nonce, ciphertext, tag;
  };
  const Case cases[] = {{
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.",
      "50515253c0c1c2c3c4c5c6c7",
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
      "404142434445464748494a4b4c4d4e4f5051525354555657",
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
      "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc3694"
      "88f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e",
      "c0875924c1c7987947deafd8780acf49",
  }};
  for (const auto& c : cases) {
    const ByteView pt = as_bytes(c.plaintext);
    Bytes expected = hex(c.ciphertext);
    const Bytes tag = hex(c.tag);
    expected.insert(expected.end(), tag.begin(), tag.end());
    // seal_raw writes the ciphertext followed by the tag, so its buffer is kTagSize longer than
    // the plaintext, while open_raw needs only the plaintext's length.
    Bytes out(pt.size() + kTagSize);
    ASSERT_TRUE(xchacha::seal_raw(hex(c.key), hex(c.nonce), hex(c.aad), pt, out.data()));
    EXPECT_EQ(out, expected);
    Bytes back(pt.size());
    ASSERT_TRUE(xchacha::open_raw(hex(c.key), hex(c.nonce), hex(c.aad), expected, back.data()));
    EXPECT_EQ(back, bytes(pt));
    // Damaging one ciphertext byte after the successful opening shows that the tag is checked,
    // with key, nonce and associated data unchanged.
    expected[3] ^= 1;
    EXPECT_FALSE(xchacha::open_raw(hex(c.key), hex(c.nonce), hex(c.aad), expected, back.data()));
  }
}

}  // namespace
}  // namespace vemo_client::crypto
