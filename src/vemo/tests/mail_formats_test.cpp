// Mail formats (wrapped key v1, field v1, file v2, sealed field v3): sizes, round trips and
// every refusal text, in one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"
#include "vemo-client/src/crypto_xchacha.hpp"

namespace vemo {
namespace {
namespace cc = vemo_client::crypto;
using mail_crypto::Bytes;
using mail_crypto::ByteView;
using vemo_client::SecretBytes;

Bytes bytes_of(std::string_view s) {
  auto v = cc::as_bytes(s);
  return Bytes(v.begin(), v.end());
}

template <typename T>
std::string error_of(const AppResult<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

Bytes decoded(std::string_view text) { return cc::b64_decode(text).value_or(Bytes{}); }

std::string reencoded(Bytes b, const std::function<void(Bytes&)>& change) {
  change(b);
  return cc::b64_encode(b);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

class MailFormats : public ::testing::Test {
 protected:
  cc::DeviceKeyPair recipient = cc::generate_device_keypair();
  cc::DeviceKeyPair stranger = cc::generate_device_keypair();
  SecretBytes key = mail_crypto::random_key();
  std::string wrapped = *mail_crypto::wrap_key(key.span(), recipient.public_key);
};

TEST_F(MailFormats, SizesAndRoundTrips) {
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(wrapped.size(), 140u);
  EXPECT_EQ(decoded(wrapped).size(), 105u);
  EXPECT_EQ(decoded(wrapped)[0], 0x01);
  auto unwrapped = mail_crypto::unwrap_key(wrapped, recipient.private_key.span());
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(unwrapped->equals(key.span()));

  for (std::string_view text : {std::string_view(""), std::string_view("Grüße, Welt")}) {
    auto field = mail_crypto::encrypt_field(key.span(), text, "row-1", "thread_subject");
    ASSERT_TRUE(field);
    EXPECT_EQ(decoded(*field).size(), 41 + text.size());
    EXPECT_EQ(*mail_crypto::decrypt_field(key.span(), *field, "row-1", "thread_subject"), text);
  }
  EXPECT_EQ(mail_crypto::encrypt_field(key.span(), "", "a", "b")->size(), 56u);
  // Associated data of every length opens only in its own row and column, short or long.
  for (std::size_t id_size :
       {std::size_t{0}, std::size_t{200}, std::size_t{254}, std::size_t{255}, std::size_t{300}}) {
    SCOPED_TRACE(id_size);
    const std::string row(id_size, 'r');
    auto field = mail_crypto::encrypt_field(key.span(), "x", row, "c");
    ASSERT_TRUE(field);
    EXPECT_EQ(*mail_crypto::decrypt_field(key.span(), *field, row, "c"), "x");
    EXPECT_FALSE(mail_crypto::decrypt_field(key.span(), *field, row + "r", "c"));
    EXPECT_FALSE(mail_crypto::decrypt_field(key.span(), *field, row, "c" + std::string(1, '\0')));
  }
  EXPECT_EQ(mail_crypto::field_aad(bytes_of("ab"), bytes_of("c")),
            bytes_of(std::string("ab\0c", 4)));
  EXPECT_EQ(mail_crypto::file_chunk_aad(bytes_of("id"), true), bytes_of(std::string("id\0\1", 4)));

  const std::pair<std::size_t, std::size_t> file_sizes[] = {
      {0, 33}, {1, 34}, {65536, 65569}, {65537, 65586}, {3 * 65536, 17 + 3 * 65552}};
  for (const auto& [plain_size, cipher_size] : file_sizes) {
    SCOPED_TRACE(plain_size);
    const Bytes plain = pattern(plain_size);
    auto file = mail_crypto::encrypt_file(key.span(), plain, bytes_of("att-1"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), cipher_size);
    EXPECT_EQ((*file)[0], 0x02);
    EXPECT_EQ(*mail_crypto::decrypt_file(key.span(), *file, bytes_of("att-1")), plain);
  }

  auto sealed = sealed_field::seal(key.span(), wrapped, 7, "", "thread-9", "thread_subject");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 200u);
  EXPECT_TRUE(sealed->starts_with("AwAA"));
  auto parsed = sealed_field::parse(*sealed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_version, 7u);
  EXPECT_EQ(parsed->wrapped_key, wrapped);
  EXPECT_EQ(decoded(parsed->field).size(), 41u);
  auto row_key = mail_crypto::unwrap_key(parsed->wrapped_key, recipient.private_key.span());
  ASSERT_TRUE(row_key);
  EXPECT_EQ(
      *mail_crypto::decrypt_field(row_key->span(), parsed->field, "thread-9", "thread_subject"),
      "");
  for (std::uint32_t version : {1u, 65535u}) {
    auto s = sealed_field::seal(key.span(), wrapped, version, "Hi", "r", "c");
    ASSERT_TRUE(s);
    EXPECT_EQ(sealed_field::parse(*s)->key_version, version);
  }
}

// A file sealed with one cipher context for all its chunks is byte for byte what libsodium's
// XChaCha20-Poly1305 makes of each chunk on its own, and libsodium opens every chunk of it.
TEST_F(MailFormats, FileCiphertextIsLibsodiumChunkByChunk) {
  namespace xchacha = vemo_client::crypto::xchacha;
  const Bytes aad = bytes_of("att-42");
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 2u * 65536u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern(size);
    auto file = mail_crypto::encrypt_file(key.span(), plain, aad);
    ASSERT_TRUE(file);
    const std::size_t chunks = std::max<std::size_t>(1, (size + 65535) / 65536);
    Bytes expected(file->begin(), file->begin() + 17);
    Bytes nonce(file->begin() + 1, file->begin() + 17);
    nonce.resize(24);
    for (std::size_t i = 0; i < chunks; ++i) {
      for (int b = 0; b < 8; ++b) nonce[16 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
      const Bytes chunk_aad = mail_crypto::file_chunk_aad(aad, i + 1 == chunks);
      const ByteView piece =
          ByteView(plain).subspan(i * 65536, std::min<std::size_t>(65536, size - i * 65536));
      Bytes sealed(piece.size() + 16);
      ASSERT_TRUE(xchacha::seal_raw(key.span(), nonce, chunk_aad, piece, sealed.data()));
      expected.insert(expected.end(), sealed.begin(), sealed.end());
      Bytes opened(piece.size());
      ASSERT_TRUE(xchacha::open_raw(key.span(), nonce, chunk_aad,
                                    ByteView(*file).subspan(17 + i * 65552, sealed.size()),
                                    opened.data()));
    }
    EXPECT_EQ(*file, expected);
  }
}

TEST_F(MailFormats, Refusals) {
  const Bytes w = decoded(wrapped);
  const std::string field = *mail_crypto::encrypt_field(key.span(), "subject", "row-1", "col");
  const Bytes f = decoded(field);
  const Bytes aad = bytes_of("att-1");
  const Bytes two_chunks = *mail_crypto::encrypt_file(key.span(), pattern(65537), aad);
  const Bytes three_chunks = *mail_crypto::encrypt_file(key.span(), pattern(3 * 65536), aad);
  const std::size_t c = mail_crypto::kFileChunkSize;
  const auto chunk = [&](const Bytes& file, std::size_t i) {
    const std::size_t begin = 17 + i * c;
    return Bytes(file.begin() + begin, file.begin() + std::min(file.size(), begin + c));
  };
  const auto file_of = [&](std::initializer_list<Bytes> chunks) {
    Bytes out(three_chunks.begin(), three_chunks.begin() + 17);
    for (const auto& ch : chunks) out.insert(out.end(), ch.begin(), ch.end());
    return out;
  };
  const auto short_key_box = *cc::ecdh::encrypt_with_public_key(pattern(16), recipient.public_key);
  Bytes wrapped_short{0x01};
  wrapped_short.insert(wrapped_short.end(), short_key_box.begin(), short_key_box.end());
  const ByteView own = recipient.private_key.span();
  const auto unwrap = [&](const std::string& t) {
    return error_of(mail_crypto::unwrap_key(t, own));
  };
  const auto open_field = [&](const std::string& t, std::string_view a = "row-1",
                              std::string_view b = "col") {
    return error_of(mail_crypto::decrypt_field(key.span(), t, a, b));
  };
  const auto open_file = [&](const Bytes& d, const Bytes& with = bytes_of("att-1")) {
    return error_of(mail_crypto::decrypt_file(key.span(), d, with));
  };
  const auto seal_with = [&](const std::string& wk, std::uint32_t version) {
    return error_of(sealed_field::seal(key.span(), wk, version, "text", "r", "c"));
  };

  const struct {
    const char* name;
    std::function<std::string()> run;
    const char* error;
  } cases[] = {
      {"unwrap empty", [&] { return unwrap(""); }, "crypto error: unsupported wrapped key"},
      {"unwrap wrong version", [&] { return unwrap(reencoded(w, [](Bytes& b) { b[0] = 0x02; })); },
       "crypto error: unsupported wrapped key"},
      {"unwrap non-canonical", [&] { return unwrap(wrapped.substr(0, 139)); },
       "crypto error: invalid wrapped key encoding"},
      {"unwrap with whitespace", [&] { return unwrap(wrapped + "\n"); },
       "crypto error: invalid wrapped key encoding"},
      {"unwrap truncated", [&] { return unwrap(reencoded(w, [](Bytes& b) { b.resize(72); })); },
       "crypto error: invalid ephemeral ECDH blob"},
      {"unwrap flipped tag", [&] { return unwrap(reencoded(w, [](Bytes& b) { b.back() ^= 1; })); },
       "crypto error: xchacha decrypt failed"},
      {"unwrap other private key",
       [&] { return error_of(mail_crypto::unwrap_key(wrapped, stranger.private_key.span())); },
       "crypto error: xchacha decrypt failed"},
      {"unwrap a 16-byte key", [&] { return unwrap(cc::b64_encode(wrapped_short)); },
       "crypto error: wrapped key must be 32 bytes"},
      {"wrap for a low-order key",
       [&] { return error_of(mail_crypto::wrap_key(key.span(), Bytes(32, 0))); },
       "crypto error: x25519 low-order public key"},
      {"field non-canonical", [&] { return open_field(field.substr(0, field.size() - 1)); },
       "crypto error: invalid field encoding"},
      {"field wrong version",
       [&] { return open_field(reencoded(f, [](Bytes& b) { b[0] = 0x03; })); },
       "crypto error: unsupported field ciphertext"},
      {"field truncated", [&] { return open_field(reencoded(f, [](Bytes& b) { b.resize(40); })); },
       "crypto error: unsupported field ciphertext"},
      {"field flipped tag",
       [&] { return open_field(reencoded(f, [](Bytes& b) { b.back() ^= 1; })); },
       "crypto error: field decryption failed"},
      {"field a and b swapped", [&] { return open_field(field, "col", "row-1"); },
       "crypto error: field decryption failed"},
      {"field other row", [&] { return open_field(field, "row-2", "col"); },
       "crypto error: field decryption failed"},
      {"field not UTF-8",
       [&] { return open_field(*mail_crypto::encrypt_field(key.span(), "\xff", "row-1", "col")); },
       "crypto error: field is not UTF-8"},
      {"file of 32 bytes", [&] { return open_file(Bytes(32, 0x02)); },
       "crypto error: unsupported file ciphertext"},
      {"file wrong version",
       [&] {
         Bytes d = two_chunks;
         d[0] = 0x01;
         return open_file(d);
       },
       "crypto error: unsupported file ciphertext"},
      {"file flipped tag",
       [&] {
         Bytes d = two_chunks;
         d.back() ^= 1;
         return open_file(d);
       },
       "crypto error: file decryption failed"},
      {"file wrong aad", [&] { return open_file(two_chunks, bytes_of("att-2")); },
       "crypto error: file decryption failed"},
      {"file last chunk dropped", [&] { return open_file(file_of({chunk(two_chunks, 0)})); },
       "crypto error: file decryption failed"},
      {"file chunks swapped",
       [&] {
         return open_file(
             file_of({chunk(three_chunks, 1), chunk(three_chunks, 0), chunk(three_chunks, 2)}));
       },
       "crypto error: file decryption failed"},
      {"file chunk repeated",
       [&] {
         return open_file(
             file_of({chunk(three_chunks, 0), chunk(three_chunks, 0), chunk(three_chunks, 2)}));
       },
       "crypto error: file decryption failed"},
      {"file truncated by one byte",
       [&] { return open_file(Bytes(two_chunks.begin(), two_chunks.end() - 1)); },
       "crypto error: file decryption failed"},
      {"file extended by one byte",
       [&] {
         Bytes d = two_chunks;
         d.push_back(0);
         return open_file(d);
       },
       "crypto error: file decryption failed"},
      {"seal key version 0", [&] { return seal_with(wrapped, 0); },
       "crypto error: key version out of range"},
      {"seal key version 65536", [&] { return seal_with(wrapped, 65536); },
       "crypto error: key version out of range"},
      {"seal wrapped key of 104 bytes",
       [&] { return seal_with(reencoded(w, [](Bytes& b) { b.pop_back(); }), 1); },
       "crypto error: unsupported wrapped key"},
      {"seal wrapped key of 106 bytes",
       [&] { return seal_with(reencoded(w, [](Bytes& b) { b.push_back(0); }), 1); },
       "crypto error: unsupported wrapped key"},
      {"seal wrapped key version 2",
       [&] { return seal_with(reencoded(w, [](Bytes& b) { b[0] = 2; }), 1); },
       "crypto error: unsupported wrapped key"},
      {"seal wrapped key not base64", [&] { return seal_with("not base64!", 1); },
       "crypto error: invalid wrapped key"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.name;

  // The smallest valid file opens to nothing.
  const Bytes empty = *mail_crypto::encrypt_file(key.span(), {}, aad);
  EXPECT_TRUE(mail_crypto::decrypt_file(key.span(), empty, aad)->empty());
}

TEST_F(MailFormats, ParseAcceptsOnlySealedFields) {
  const std::string sealed = *sealed_field::seal(key.span(), wrapped, 65535, "x", "r", "c");
  const Bytes s = decoded(sealed);
  const std::string field = *mail_crypto::encrypt_field(key.span(), "x", "r", "c");
  for (const std::string& text :
       {field, std::string("Plain subject"), std::string(), std::string("Aw="), std::string("AwAA"),
        cc::b64_encode(ByteView(s).first(149)), reencoded(s, [](Bytes& b) { b[5] = 0x02; }),
        sealed.substr(0, sealed.size() - 1)}) {
    EXPECT_FALSE(sealed_field::parse(text)) << text;
  }
  EXPECT_EQ(sealed_field::parse(sealed)->key_version, 65535u);
  // Forged to version 0: still parses (and will find no mail key).
  auto forged = sealed_field::parse(reencoded(s, [](Bytes& b) { b[3] = b[4] = 0; }));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->key_version, 0u);
  // Putting 0x01 in front of bytes 110.. gives the field back exactly.
  Bytes field_back{0x01};
  field_back.insert(field_back.end(), s.begin() + 110, s.end());
  EXPECT_EQ(sealed_field::parse(sealed)->field, cc::b64_encode(field_back));
}

TEST_F(MailFormats, SealRowSharesOneKeyAndStopsAtTheFirstError) {
  const std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"message_subject", "Hello"}, {"message_body", "Body text"}, {"message_quote", ""}};
  auto sealed = sealed_field::seal_row(key.span(), wrapped, 3, "msg-1", fields);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 3u);
  const Bytes first = decoded((*sealed)[0]);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Bytes b = decoded((*sealed)[i]);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 110, b.begin()));
    auto parsed = sealed_field::parse((*sealed)[i]);
    auto row_key = mail_crypto::unwrap_key(parsed->wrapped_key, recipient.private_key.span());
    EXPECT_EQ(*mail_crypto::decrypt_field(row_key->span(), parsed->field, "msg-1", fields[i].first),
              fields[i].second);
  }
  EXPECT_EQ(error_of(sealed_field::seal_row(key.span(), wrapped, 0, "msg-1", fields)),
            "crypto error: key version out of range");
  EXPECT_TRUE(sealed_field::seal_row(key.span(), wrapped, 0, "msg-1", {})->empty());
}

}  // namespace
}  // namespace vemo
