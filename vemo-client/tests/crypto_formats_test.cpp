// The client library's byte formats: sizes, round trips between the two ends of each
// exchange, and every refusal text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo_client::crypto {
namespace {

// Copies a view into an owned vector, because std::span has no equality operator and EXPECT_EQ
// needs operands it can compare.
Bytes bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }
Bytes text(std::string_view s) { return bytes(as_bytes(s)); }

template <typename T>
std::string error_of(const ClientResult<T>& r) {
  // The marker matches none of the expected refusal texts, so a call that wrongly succeeds shows
  // up as a readable mismatch instead of an access to an error that is not there.
  return r ? std::string("<success>") : r.error().to_string();
}

// to_string puts a prefix for the kind before the message and leaves the message as it is. A
// database message that already starts with "Database error:" therefore shows both, and an empty
// message leaves the prefix with its trailing space.
TEST(ClientError, DisplayTexts) {
  const std::pair<VemoClientError, const char*> cases[] = {
      {VemoClientError::crypto("decrypt failed"), "crypto error: decrypt failed"},
      {VemoClientError::database("Database error: locked"),
       "database error: Database error: locked"},
      {VemoClientError::locked(), "locked: DEK not available"},
      {VemoClientError::invalid_input("bad"), "invalid input: bad"},
      {VemoClientError::not_found("server"), "not found: server"},
      {VemoClientError::crypto(""), "crypto error: "},
  };
  for (const auto& [error, display] : cases) EXPECT_EQ(error.to_string(), display);
  // The debug form quotes the message and escapes quotes inside it, while a kind without a message
  // prints its bare name.
  EXPECT_EQ(VemoClientError::crypto("x\"y").debug_string(), "Crypto(\"x\\\"y\")");
  EXPECT_EQ(VemoClientError::locked().debug_string(), "Locked");
}

TEST(Base64, OnlyCanonicalStandardFormDecodes) {
  // The inputs cover two, one and no padding characters. "+/+/" is the bit groups 62, 63, 62, 63,
  // which join to the bytes fb ff bf and use both symbols that differ from the URL alphabet.
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [encoded, plain] : good) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(b64_encode(as_bytes(plain)), encoded);
    ASSERT_TRUE(b64_decode(encoded));
    EXPECT_EQ(*b64_decode(encoded), text(plain));
    EXPECT_EQ(b64_decode_secret(encoded)->view(), plain);
  }
  // Besides wrong padding, whitespace and the URL alphabet, this covers leftover bits that are not
  // zero. In "Zh==" the h is 33 (100001), whose low four bits belong to no byte; "Zg==" with g as
  // 32 is the one accepted spelling of "f". "Zm9=" fails the same way with its low two bits.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg===", "Z===", " Zg==", "Zg==\n", "Zm 9v",
                          "Zm9v=", "-_-_", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(b64_decode(bad));
    EXPECT_FALSE(b64_decode_secret(bad));
  }
  // The bytes fb ff split into the groups 62, 63 and 60, giving "-_8". Padding is refused in this
  // form, and "-_9" is refused because 9 stands for 61, which sets an unused low bit.
  EXPECT_EQ(b64url_encode_unpadded(text("\xfb\xff")), "-_8");
  EXPECT_FALSE(b64url_decode_unpadded("-_8="));
  EXPECT_FALSE(b64url_decode_unpadded("-_9"));
}

TEST(AesGcmBlob, SizesAndRefusals) {
  const SecretBytes key = SecretBytes::random(32);
  auto empty = aes256gcm_encrypt(key.span(), {});
  ASSERT_TRUE(empty);
  // An empty plaintext still costs a 12-byte nonce and a 16-byte tag, so each blob is 28 bytes
  // longer than its plaintext; the 13 bytes of "server secret" give 41.
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(aes256gcm_decrypt(key.span(), *empty)->empty());
  auto blob = aes256gcm_encrypt(key.span(), text("server secret"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 13u + 28u);
  EXPECT_NE(*blob, *aes256gcm_encrypt(key.span(), text("server secret")));  // fresh nonces
  EXPECT_EQ(aes256gcm_decrypt(key.span(), *blob)->view(), "server secret");

  Bytes flipped = *blob;
  // The tag ends the blob, so changing its last byte leaves nonce and ciphertext intact and tests
  // authentication alone.
  flipped.back() ^= 0x80;
  const Bytes short_key(31, 1);
  // Each case is a closure run by the loop below, which lets one failing case be reported by name
  // while the others still run. The texts separate two stages: 12 bytes are refused as malformed,
  // while 20 bytes, still short of the 28 of an empty seal, get the decrypt failure.
  const struct {
    const char* name;
    std::function<std::string()> run;
    const char* error;
  } cases[] = {
      {"31-byte key seals", [&] { return error_of(aes256gcm_encrypt(short_key, {})); },
       "crypto error: invalid AES-256 key length"},
      {"31-byte key opens, before the blob is looked at",
       [&] { return error_of(aes256gcm_decrypt(short_key, Bytes(3))); },
       "crypto error: invalid AES-256 key length"},
      {"12-byte blob", [&] { return error_of(aes256gcm_decrypt(key.span(), Bytes(12))); },
       "crypto error: invalid encrypted blob"},
      {"20-byte blob", [&] { return error_of(aes256gcm_decrypt(key.span(), Bytes(20))); },
       "crypto error: decrypt failed"},
      {"flipped tag", [&] { return error_of(aes256gcm_decrypt(key.span(), flipped)); },
       "crypto error: decrypt failed"},
      {"wrong key",
       [&] { return error_of(aes256gcm_decrypt(SecretBytes::random(32).span(), *blob)); },
       "crypto error: decrypt failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.name;
}

TEST(XChaChaBlob, SizesAndRefusals) {
  const SecretBytes key = SecretBytes::random(32);
  auto empty = xchacha::xchacha20_encrypt(key.span(), {});
  ASSERT_TRUE(empty);
  // The extended nonce takes 24 bytes and the tag 16, so the overhead is 40 bytes against 28 for
  // the AES-GCM blob.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_TRUE(xchacha::xchacha20_decrypt(key.span(), *empty)->empty());
  auto blob = xchacha::xchacha20_encrypt(key.span(), text("registration"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 12u + 40u);
  EXPECT_NE(*blob, *xchacha::xchacha20_encrypt(key.span(), text("registration")));
  // Flipping one bit at each of the 52 positions reaches nonce, ciphertext and tag alike. The
  // refusal text is the same throughout, so it does not tell which part was damaged.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes damaged = *blob;
    damaged[i] ^= 0x01;
    EXPECT_EQ(error_of(xchacha::xchacha20_decrypt(key.span(), damaged)),
              "crypto error: xchacha decrypt failed")
        << "byte " << i;
  }
  // One byte below the 40-byte minimum is a format error, reported apart from a failed
  // authentication.
  EXPECT_EQ(error_of(xchacha::xchacha20_decrypt(key.span(), Bytes(39))),
            "crypto error: invalid xchacha blob");
  // Unlike the AES-GCM functions, a wrong key length has no text of its own here and comes back as
  // the general encrypt failure.
  EXPECT_EQ(error_of(xchacha::xchacha20_encrypt(Bytes(31), {})),
            "crypto error: xchacha encrypt failed");
}

TEST(KeyAgreement, DecodeRolesAndDerivationSymmetry) {
  const auto a = generate_device_keypair();
  const auto b = generate_device_keypair();
  EXPECT_EQ(bytes(*ecdh::public_key_from_private(a.private_key.span())), bytes(a.public_key));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same 32 bytes without sending them.
  auto ab = ecdh::shared_secret_32(a.private_key.span(), b.public_key);
  auto ba = ecdh::shared_secret_32(b.private_key.span(), a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(bytes(ab->span()), bytes(ba->span()));
  // The derived key is HKDF(no salt, label) of the raw X25519 output.
  auto raw = ecdh::x25519(a.private_key.span(), b.public_key);
  // The empty salt and the label are part of the format: changing either changes the derived key,
  // and blobs sealed under the old one no longer open.
  EXPECT_EQ(bytes(ab->span()),
            bytes(hkdf_sha256(raw->span(), {}, as_bytes(labels::kEcdhScheme), 32)->span()));

  const std::string key_text = b64_encode(b.public_key);
  // Base64 turns 32 bytes into 44 characters, the last of them padding. Cutting to 43 below drops
  // that padding and makes the text invalid, whereas 24 bytes encode properly and fail only on
  // length. The second argument names the key's role in the error text.
  ASSERT_EQ(key_text.size(), 44u);
  EXPECT_EQ(bytes(*ecdh::decode_b64_32(key_text, "server public key")), bytes(b.public_key));
  EXPECT_EQ(error_of(ecdh::decode_b64_32(key_text.substr(0, 43), "server public key")),
            "crypto error: invalid server public key base64");
  EXPECT_EQ(error_of(ecdh::decode_b64_32(b64_encode(Bytes(24)), "server public key")),
            "crypto error: invalid server public key length");
  EXPECT_EQ(error_of(ecdh::decode_b64_32("!", "sender public key")),
            "crypto error: invalid sender public key base64");
}

TEST(StaticExchanges, BothEndsAgree) {
  const auto device = generate_device_keypair();
  const auto server = generate_device_keypair();
  const std::string device_public = b64_encode(device.public_key);
  const std::string server_public = b64_encode(server.public_key);
  const SecretBytes dek = SecretBytes::random(32);

  // The server opens the DEK with its private key and the device's public key.
  auto sealed = ecdh::encrypt_dek_for_server(dek.span(), server_public, device.private_key.span());
  ASSERT_TRUE(sealed);
  // The DEK is sealed as base64 text and the blob is encoded again: 32 bytes become 44 characters,
  // plus 40 bytes of overhead make 84, which encode to 112 characters.
  EXPECT_EQ(sealed->size(), 112u);
  // Both key pairs are fixed, so this one derived key serves both directions and the rest of the
  // test uses it to play the server.
  auto server_key = ecdh::shared_secret_32(server.private_key.span(), device.public_key);
  auto opened = xchacha::xchacha20_decrypt(server_key->span(), *b64_decode(*sealed));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), b64_encode(dek.span()));

  // The server seals a device token; the device opens it.
  auto token_blob = xchacha::xchacha20_encrypt(server_key->span(), text("tok-123"));
  EXPECT_EQ(ecdh::decrypt_device_token(b64_encode(*token_blob), server_public,
                                       device.private_key.span())
                ->view(),
            "tok-123");
  // Sealed under the right key on purpose: the blob authenticates, so the refusal has to come from
  // the UTF-8 check on the plaintext.
  auto not_utf8 = xchacha::xchacha20_encrypt(server_key->span(), text("\xff\xfe"));
  // At 32 bytes this passes the decoding and length checks, so the refusal comes from the X25519
  // step itself.
  auto low_order = b64_encode(Bytes(32, 0));

  // Master key from one device to another, and its refusals.
  const SecretBytes master = SecretBytes::random(32);
  // The server pair stands in for the second device here; the exchange needs only two key pairs.
  auto to_device =
      ecdh::encrypt_master_key_for_device(master.span(), server_public, device.private_key.span());
  ASSERT_TRUE(to_device);
  auto back =
      ecdh::decrypt_master_key_from_device(*to_device, device_public, server.private_key.span());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(master.span()));
  // Seals chosen plaintext under the genuine shared key, so decryption succeeds and the checks on
  // the opened text are what refuse it.
  auto sealed_text = [&](std::string_view plain) {
    return b64_encode(*xchacha::xchacha20_encrypt(server_key->span(), as_bytes(plain)));
  };
  // The next three plaintexts each stop at a different check: valid base64 of 16 bytes instead of
  // 32, text that is not base64, and an overlong sequence that is not valid UTF-8.
  const std::string short_key = sealed_text(b64_encode(Bytes(16, 7)));
  const std::string not_base64 = sealed_text("not a key");
  const std::string bad_utf8 = sealed_text("\xc0\xaf");

  const ByteView own = device.private_key.span();
  // Several inputs fix which check speaks. "AAAA" decodes to three bytes and fails on length,
  // while "AAA" lacks its padding and fails as base64. The first case also passes a token that is
  // not base64, yet expects the complaint about the server key, so the key must be checked before
  // the token.
  const struct {
    const char* name;
    std::function<std::string()> run;
    const char* error;
  } cases[] = {
      {"token: bad server key",
       [&] { return error_of(ecdh::decrypt_device_token("x", "AAAA", own)); },
       "crypto error: invalid server public key length"},
      {"token: sealed text not base64",
       [&] { return error_of(ecdh::decrypt_device_token("***", server_public, own)); },
       "crypto error: invalid encrypted device token base64"},
      {"token: short blob",
       [&] {
         return error_of(ecdh::decrypt_device_token(b64_encode(Bytes(39)), server_public, own));
       },
       "crypto error: invalid xchacha blob"},
      {"token: foreign blob",
       [&] {
         // Sixty bytes clear the 40-byte minimum that the case above misses by one, so this blob
         // reaches authentication and fails there.
         return error_of(ecdh::decrypt_device_token(b64_encode(Bytes(60)), server_public, own));
       },
       "crypto error: xchacha decrypt failed"},
      {"token: not UTF-8",
       [&] {
         return error_of(ecdh::decrypt_device_token(b64_encode(*not_utf8), server_public, own));
       },
       "crypto error: decrypted device token is not valid UTF-8"},
      {"token: low-order server key",
       [&] { return error_of(ecdh::decrypt_device_token(b64_encode(Bytes(60)), low_order, own)); },
       "crypto error: x25519 low-order public key"},
      {"dek: low-order server key",
       [&] { return error_of(ecdh::encrypt_dek_for_server(dek.span(), low_order, own)); },
       "crypto error: x25519 low-order public key"},
      {"master: bad recipient key",
       [&] { return error_of(ecdh::encrypt_master_key_for_device(master.span(), "AAA", own)); },
       "crypto error: invalid recipient public key base64"},
      {"master: sealed text not base64",
       [&] { return error_of(ecdh::decrypt_master_key_from_device("=", server_public, own)); },
       "crypto error: invalid encrypted master key base64"},
      {"master: 16-byte key",
       [&] {
         return error_of(ecdh::decrypt_master_key_from_device(short_key, server_public, own));
       },
       "crypto error: master key invalid length"},
      {"master: plaintext not base64",
       [&] {
         return error_of(ecdh::decrypt_master_key_from_device(not_base64, server_public, own));
       },
       "crypto error: master key base64 invalid"},
      {"master: plaintext not UTF-8",
       [&] { return error_of(ecdh::decrypt_master_key_from_device(bad_utf8, server_public, own)); },
       "crypto error: master key plaintext not utf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.name;
}

TEST(EphemeralBox, SizesAndRefusals) {
  const auto recipient = generate_device_keypair();
  auto empty = ecdh::encrypt_with_public_key({}, recipient.public_key);
  ASSERT_TRUE(empty);
  // The sender's one-time public key adds 32 bytes to the 40 of the XChaCha blob, so the recipient
  // needs only its own private key to open the box.
  EXPECT_EQ(empty->size(), 72u);
  EXPECT_TRUE(ecdh::decrypt_with_private_key(*empty, recipient.private_key.span())->empty());
  auto box = ecdh::encrypt_with_public_key(text("mail key"), recipient.public_key);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), 8u + 72u);
  EXPECT_EQ(ecdh::decrypt_with_private_key(*box, recipient.private_key.span())->view(), "mail key");
  // One byte under the 72-byte minimum is refused by length, before any key agreement.
  EXPECT_EQ(error_of(ecdh::decrypt_with_private_key(Bytes(71), recipient.private_key.span())),
            "crypto error: invalid ephemeral ECDH blob");
  EXPECT_EQ(
      error_of(ecdh::decrypt_with_private_key(*box, generate_device_keypair().private_key.span())),
      "crypto error: xchacha decrypt failed");
  // A small-order recipient key would seal under a key anyone can compute.
  EXPECT_EQ(error_of(ecdh::encrypt_with_public_key(text("k"), Bytes(32, 0))),
            "crypto error: x25519 low-order public key");
  Bytes forged = *box;
  // The first 32 bytes carry the ephemeral public key. Replacing them with a small-order point
  // shows that the opening side refuses such a key too, and that it does so before trying to
  // decrypt.
  std::fill(forged.begin(), forged.begin() + 32, 0);
  EXPECT_EQ(error_of(ecdh::decrypt_with_private_key(forged, recipient.private_key.span())),
            "crypto error: x25519 low-order public key");
}

TEST(SecretBytes, WipesAndMovesWithoutCopies) {
  SecretBytes a = SecretBytes::copy_of(std::string_view("key material"));
  const std::uint8_t* where = a.data();
  SecretBytes b = std::move(a);
  // Reading the moved-from object is intended: a move must leave the source empty, and the
  // unchanged address below shows that the buffer was handed over and not copied.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(b.view(), "key material");
  b.truncate(3);
  EXPECT_EQ(b.view(), "key");
  // The old pointer is still valid because truncate keeps the buffer. Index 3 held the space in
  // "key material", the first byte cut off.
  EXPECT_EQ(where[3], 0);  // the cut-off tail is zeroed in place
  EXPECT_TRUE(b.equals(as_bytes("key")));
  // The length matches and only the last byte differs, so a comparison of lengths or leading bytes
  // alone would not pass.
  EXPECT_FALSE(b.equals(as_bytes("kez")));
  SecretBytes c = b.clone();
  // A clone has a buffer of its own, so clearing c below leaves b's bytes alone.
  EXPECT_NE(c.data(), b.data());
  EXPECT_TRUE(c.equals(b.span()));
  c.clear();
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace vemo_client::crypto
