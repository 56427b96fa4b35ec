// Randomized damage to every reader of untrusted mail bytes, run under the sanitizers:
// no input may crash a reader, and no altered input may open.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "vemo-client/src/crypto.hpp"

namespace vemo {
namespace {
namespace cc = vemo_client::crypto;
using mail_crypto::Bytes;

constexpr int kIterations = 20000;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n-_*";

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  // One random change: flip a bit, cut, extend, overwrite a run, or swap two runs.
  Bytes bytes(Bytes b) {
    switch (below(5)) {
      case 0:
        if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        b.resize(below(b.size()));
        break;
      case 2:
        for (std::size_t n = 1 + below(20); n > 0; --n)
          b.push_back(static_cast<std::uint8_t>(rng_()));
        break;
      case 3:
        for (std::size_t i = below(b.size()), n = 1 + below(8); i < b.size() && n > 0; ++i, --n) {
          b[i] = static_cast<std::uint8_t>(rng_());
        }
        break;
      default:
        if (b.size() > 2) {
          const std::size_t i = below(b.size()), j = below(b.size());
          std::swap(b[i], b[j]);
        }
    }
    return b;
  }

  // The same on text, with characters in and out of the base64 alphabet.
  std::string text(std::string t) {
    switch (below(4)) {
      case 0:
        if (!t.empty()) t[below(t.size())] = kAlphabet[below(kAlphabet.size())];
        break;
      case 1:
        t.resize(below(t.size()));
        break;
      case 2:
        t.insert(below(t.size() + 1), 1, kAlphabet[below(kAlphabet.size())]);
        break;
      default: {
        Bytes raw = cc::b64_decode(t).value_or(Bytes(t.begin(), t.end()));
        raw = bytes(std::move(raw));
        t = cc::b64_encode(raw);
      }
    }
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(MailCryptoRandomized, DamagedInputsNeverOpenAndNeverCrash) {
  Mutator m(20240611);
  const auto recipient = cc::generate_device_keypair();
  const auto key = mail_crypto::random_key();
  const std::string wrapped = *mail_crypto::wrap_key(key.span(), recipient.public_key);
  const std::string field = *mail_crypto::encrypt_field(key.span(), "Quarterly report", "r", "c");
  const std::string sealed = *sealed_field::seal(key.span(), wrapped, 4, "Secret", "r", "c");
  const Bytes aad = {'a', 't', 't'};
  Bytes plain(70000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  const Bytes small_file = *mail_crypto::encrypt_file(key.span(), Bytes(100, 9), aad);
  const Bytes big_file = *mail_crypto::encrypt_file(key.span(), plain, aad);

  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE(i);
    const std::string w = m.text(wrapped);
    if (w != wrapped) {
      // X25519 ignores the top bit of a point, so that one change to the one-time public key
      // still opens, to the very same key; anything else must be refused.
      if (auto opened = mail_crypto::unwrap_key(w, recipient.private_key.span())) {
        const Bytes a = *cc::b64_decode(w);
        const Bytes b = *cc::b64_decode(wrapped);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) {
          EXPECT_EQ(a[k] ^ b[k], k == 32 ? 0x80 : 0) << "byte " << k;
        }
        EXPECT_TRUE(opened->equals(key.span()));
      }
    }

    const std::string f = m.text(field);
    if (f != field) {
      EXPECT_FALSE(mail_crypto::decrypt_field(key.span(), f, "r", "c"));
    }

    const Bytes& file = (i % 10 == 0) ? big_file : small_file;
    const Bytes d = m.bytes(file);
    if (d != file) {
      EXPECT_FALSE(mail_crypto::decrypt_file(key.span(), d, aad));
    }

    // A damaged sealed field may still parse (the key version is not authenticated), but it
    // must then open to the original text or not at all.
    const std::string s = m.text(sealed);
    if (auto parsed = sealed_field::parse(s)) {
      EXPECT_EQ(cc::b64_decode(parsed->wrapped_key)->size(), 105u);
      EXPECT_GE(cc::b64_decode(parsed->field)->size(), 41u);
      auto row_key = mail_crypto::unwrap_key(parsed->wrapped_key, recipient.private_key.span());
      if (row_key) {
        auto opened = mail_crypto::decrypt_field(row_key->span(), parsed->field, "r", "c");
        if (opened) {
          EXPECT_EQ(*opened, "Secret");
        }
      }
    }
    // Pure noise, too.
    Bytes noise(m.below(300));
    for (auto& b : noise) b = static_cast<std::uint8_t>(m.below(256));
    EXPECT_FALSE(mail_crypto::decrypt_file(key.span(), noise, aad));
    EXPECT_FALSE(mail_crypto::unwrap_key(cc::b64_encode(noise), recipient.private_key.span()));
    (void)sealed_field::parse("AwAA" + cc::b64_encode(noise));
  }
}

}  // namespace
}  // namespace vemo
