// The chunk cipher (HChaCha20 plus OpenSSL's ChaCha20-Poly1305) against libsodium's
// XChaCha20-Poly1305: the same bytes for every size, nonce and associated data, and nothing
// that was altered opens.
#include "vemo-client/src/crypto_xchacha.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <vector>

#include "vemo-client/src/crypto.hpp"

namespace vemo_client::crypto::xchacha {
namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng_());
    return b;
  }

 private:
  std::mt19937_64 rng_;
};

Bytes sodium_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kTagSize);
  unsigned long long written = 0;
  EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(),
                                                       plain.size(), aad.data(), aad.size(),
                                                       nullptr, nonce.data(), key.data()),
            0);
  EXPECT_EQ(written, out.size());
  return out;
}

// Sizes around the file chunk (64 KiB) and the cipher's own block (64 bytes), then random ones.
std::vector<std::size_t> sizes(Random& random) {
  std::vector<std::size_t> out = {0,     1,     15,    16,     63,     64,     65,    4095,
                                  65535, 65536, 65537, 131071, 131072, 131073, 65552, 200003};
  for (int i = 0; i < 40; ++i) out.push_back(random.below(300000));
  return out;
}

TEST(ChunkCipher, SameBytesAsLibsodiumForEverySizeNonceAndAad) {
  ASSERT_GE(sodium_init(), 0);
  Random random(7);
  for (int k = 0; k < 3; ++k) {
    const Bytes key = random.bytes(kKeySize);
    auto cipher = ChunkCipher::create(key);
    ASSERT_TRUE(cipher);
    Bytes nonce = random.bytes(kNonceSize);
    std::uint64_t counter = 0;
    for (std::size_t size : sizes(random)) {
      SCOPED_TRACE(testing::Message() << "key " << k << " size " << size);
      // Mostly the next chunk of one file (same prefix, a counter behind it), sometimes a
      // fresh nonce altogether, which must give a fresh subkey.
      if (random.below(4) == 0) {
        nonce = random.bytes(kNonceSize);
      } else {
        ++counter;
        for (int i = 0; i < 8; ++i)
          nonce[16 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
      }
      const Bytes aad = random.bytes(random.below(3) == 0 ? 0 : random.below(40));
      const Bytes plain = random.bytes(size);
      const Bytes expected = sodium_seal(key, nonce, aad, plain);

      Bytes sealed(size + kTagSize);
      ASSERT_TRUE(cipher->seal(nonce, aad, plain, sealed.data()));
      EXPECT_EQ(sealed, expected);
      Bytes opened(size);
      ASSERT_TRUE(cipher->open(nonce, aad, expected, opened.data()));
      EXPECT_EQ(opened, plain);
      // The raw libsodium path agrees with both.
      Bytes raw(size);
      ASSERT_TRUE(open_raw(key, nonce, aad, sealed, raw.data()));
      EXPECT_EQ(raw, plain);
      // In place, both ways.
      Bytes in_place = plain;
      in_place.resize(size + kTagSize);
      ASSERT_TRUE(cipher->seal(nonce, aad, ByteView(in_place).first(size), in_place.data()));
      EXPECT_EQ(in_place, expected);
      ASSERT_TRUE(cipher->open(nonce, aad, in_place, in_place.data()));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));
    }
  }
}

TEST(ChunkCipher, AlteredMessagesNeverOpenAndLeaveNothingBehind) {
  ASSERT_GE(sodium_init(), 0);
  Random random(11);
  const Bytes key = random.bytes(kKeySize);
  auto cipher = ChunkCipher::create(key);
  ASSERT_TRUE(cipher);
  for (std::size_t size : {0u, 1u, 65536u, 65537u}) {
    const Bytes nonce = random.bytes(kNonceSize);
    const Bytes aad = random.bytes(9);
    const Bytes plain = random.bytes(size);
    const Bytes good = sodium_seal(key, nonce, aad, plain);
    struct Change {
      const char* what;
      Bytes nonce, aad, sealed;
    };
    std::vector<Change> changes;
    const auto flipped = [&](Bytes b, std::size_t at) {
      b[at] ^= 0x01;
      return b;
    };
    changes.push_back({"tag first byte", nonce, aad, flipped(good, size)});
    changes.push_back({"tag last byte", nonce, aad, flipped(good, good.size() - 1)});
    if (size > 0) {
      changes.push_back({"ciphertext first byte", nonce, aad, flipped(good, 0)});
      changes.push_back({"ciphertext last byte", nonce, aad, flipped(good, size - 1)});
      changes.push_back({"last ciphertext byte cut", nonce, aad, [&] {
                           Bytes b = good;
                           b.erase(b.begin() + static_cast<std::ptrdiff_t>(size - 1));
                           return b;
                         }()});
    }
    changes.push_back({"aad", nonce, flipped(aad, 3), good});
    changes.push_back({"aad dropped", nonce, {}, good});
    changes.push_back({"nonce prefix (subkey input)", flipped(nonce, 2), aad, good});
    changes.push_back({"nonce counter", flipped(nonce, 23), aad, good});
    changes.push_back({"other key's message", nonce, aad,
                       sodium_seal(random.bytes(kKeySize), nonce, aad, plain)});
    for (const auto& c : changes) {
      SCOPED_TRACE(testing::Message() << size << " bytes, altered " << c.what);
      const std::size_t out_size = c.sealed.size() - kTagSize;
      Bytes out(out_size, 0xAA);
      EXPECT_FALSE(cipher->open(c.nonce, c.aad, c.sealed, out.data()));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
      // The refusal leaves the cipher fit for the next message.
      Bytes opened(size);
      ASSERT_TRUE(cipher->open(nonce, aad, good, opened.data()));
      EXPECT_EQ(opened, plain);
    }
    Bytes out(16);
    EXPECT_FALSE(cipher->open(nonce, aad, ByteView(good).first(kTagSize - 1), out.data()));
  }
}

// One cipher taken from key to key opens and seals as a cipher made with each key would,
// also when the next message under the new key has the nonce of the last one under the old
// (the subkey must not be kept); a key of another size is refused and changes nothing.
TEST(ChunkCipher, RekeyedCipherWorksAsOneMadeWithTheNewKey) {
  ASSERT_GE(sodium_init(), 0);
  Random random(13);
  Bytes key = random.bytes(kKeySize);
  auto cipher = ChunkCipher::create(key);
  ASSERT_TRUE(cipher);
  Bytes nonce = random.bytes(kNonceSize);
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    if (k % 3 != 0) nonce = random.bytes(kNonceSize);  // every third keeps the nonce
    const Bytes aad = random.bytes(random.below(30));
    const Bytes plain = random.bytes(random.below(5000));
    const Bytes expected = sodium_seal(key, nonce, aad, plain);
    Bytes opened(plain.size());
    ASSERT_TRUE(cipher->open(nonce, aad, expected, opened.data()));
    EXPECT_EQ(opened, plain);
    Bytes sealed(expected.size());
    ASSERT_TRUE(cipher->seal(nonce, aad, plain, sealed.data()));
    EXPECT_EQ(sealed, expected);
    const Bytes old_key = key;
    key = random.bytes(kKeySize);
    ASSERT_TRUE(cipher->rekey(key));
    // The old key's message no longer opens.
    EXPECT_FALSE(cipher->open(nonce, aad, expected, opened.data()));
    EXPECT_FALSE(cipher->rekey(Bytes(31)));
  }
  ChunkCipher moved = std::move(*cipher);
  EXPECT_FALSE(cipher->rekey(key));
  EXPECT_TRUE(moved.rekey(key));
}

TEST(ChunkCipher, RefusesKeysAndNoncesOfTheWrongSize) {
  EXPECT_FALSE(ChunkCipher::create(Bytes(31)));
  EXPECT_FALSE(ChunkCipher::create(Bytes(33)));
  auto cipher = ChunkCipher::create(Bytes(32, 5));
  ASSERT_TRUE(cipher);
  Bytes out(64);
  for (std::size_t n : {0u, 12u, 23u, 25u}) {
    EXPECT_FALSE(cipher->seal(Bytes(n), {}, Bytes(8), out.data())) << n;
    EXPECT_FALSE(cipher->open(Bytes(n), {}, Bytes(24), out.data())) << n;
  }
  // A moved-from cipher refuses instead of crashing; the moved-to one works.
  ChunkCipher moved = std::move(*cipher);
  EXPECT_FALSE(cipher->seal(Bytes(kNonceSize), {}, Bytes(8), out.data()));
  EXPECT_TRUE(moved.seal(Bytes(kNonceSize), {}, Bytes(8), out.data()));
}

}  // namespace
}  // namespace vemo_client::crypto::xchacha
