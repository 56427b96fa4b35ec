// The decoded path the opener uses agrees with the text path value for value: the same
// acceptance, the same parts, the same plaintexts and the same error texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/crypto_ecdh.hpp"

namespace vemo {
namespace {

namespace cc = vemo_client::crypto;
using mail_crypto::Bytes;
using mail_crypto::ByteView;
using mail_crypto::SecretBytes;

template <class T>
std::string outcome(const AppResult<T>& r) {
  if (!r) return r.error().to_string();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok:" + *r;
  } else {
    return "ok:" + cc::b64_encode(r->span());
  }
}

TEST(SealedBytes, DecodedPathMatchesTheTextPath) {
  const auto mail_private = SecretBytes::random(32);
  const auto mail_public = *cc::ecdh::public_key_from_private(mail_private.span());
  const auto row_key = mail_crypto::random_key();
  const auto wrapped = *mail_crypto::wrap_key(row_key.span(), mail_public);
  const std::string sealed = *sealed_field::seal(row_key.span(), wrapped, 9, "Grüße", "r", "c");
  const Bytes s = *cc::b64_decode(sealed);

  auto variant = [&](const std::function<void(Bytes&)>& change) {
    Bytes b = s;
    change(b);
    return cc::b64_encode(b);
  };
  const std::string texts[] = {
      sealed,
      variant([](Bytes& b) { b.back() ^= 1; }),    // tag altered
      variant([](Bytes& b) { b[40] ^= 1; }),       // wrapped key altered
      variant([](Bytes& b) { b.resize(150); }),    // shortest, empty ciphertext
      variant([](Bytes& b) { b[3] = b[4] = 0; }),  // version 0
      "plain text",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto parts = sealed_field::parse(text);
    const auto bytes = sealed_field::parse_bytes(text);
    ASSERT_EQ(parts.has_value(), bytes.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->key_version, bytes->key_version());
    EXPECT_EQ(parts->wrapped_key, cc::b64_encode(bytes->wrapped_key()));
    const auto key_text = mail_crypto::unwrap_key(parts->wrapped_key, mail_private.span());
    const auto key_bytes = mail_crypto::unwrap_key_bytes(bytes->wrapped_key(), mail_private.span());
    EXPECT_EQ(outcome(key_text), outcome(key_bytes));
    // Under the right row key, whatever the wrapped key says.
    EXPECT_EQ(
        outcome(mail_crypto::decrypt_field(row_key.span(), parts->field, "r", "c")),
        outcome(mail_crypto::decrypt_field_body(row_key.span(), bytes->field_body(), "r", "c")));
    EXPECT_EQ(
        outcome(mail_crypto::decrypt_field(row_key.span(), parts->field, "r", "d")),
        outcome(mail_crypto::decrypt_field_body(row_key.span(), bytes->field_body(), "r", "d")));
  }
  EXPECT_EQ(outcome(mail_crypto::decrypt_field_body(row_key.span(), ByteView(s).subspan(110, 39),
                                                    "r", "c")),
            "crypto error: unsupported field ciphertext");
  EXPECT_EQ(outcome(mail_crypto::unwrap_key_bytes({}, mail_private.span())),
            "crypto error: unsupported wrapped key");
  EXPECT_EQ(outcome(mail_crypto::decrypt_field_body(
                row_key.span(), sealed_field::parse_bytes(sealed)->field_body(), "r", "c")),
            "ok:Grüße");
}

// Every way of decoding this processor can take, the table's first.
std::vector<sealed_field::DecodePath> decode_paths() {
  std::vector<sealed_field::DecodePath> paths;
  for (auto path : {sealed_field::DecodePath::kTable, sealed_field::DecodePath::kSsse3,
                    sealed_field::DecodePath::kAvx2, sealed_field::DecodePath::kBest}) {
    if (sealed_field::decode_path_available(path)) paths.push_back(path);
  }
  return paths;
}

// The table decoder that reads sealed texts against the library's constant-time decoder,
// by every way it can read: the encodings of every length up to 60 bytes and some longer
// ones (several blocks of each vector width and the table's rest after them), each with
// every character replaced in turn by characters in and out of the alphabet (padding,
// URL-safe letters, white space, NUL), cut short and lengthened, and random texts over a
// small alphabet. Same acceptance, same bytes.
TEST(SealedBytes, TableBase64AcceptsWhatTheLibraryAccepts) {
  for (const auto path : decode_paths()) {
    SCOPED_TRACE(static_cast<int>(path));
    std::uint32_t x = 12345;
    auto next = [&x] {
      x = x * 1103515245u + 12345u;
      return x >> 8;
    };
    auto check = [path](const std::string& text) {
      const auto ours = sealed_field::decode_public_base64(text, path);
      const auto library = cc::b64_decode(text);
      ASSERT_EQ(ours.has_value(), library.has_value()) << "'" << text << "'";
      if (ours) {
        ASSERT_EQ(*ours, *library) << "'" << text << "'";
      }
    };
    const std::string swaps = std::string("A/+=-_ \n9z") + std::string(1, '\0');
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 60; ++n) lengths.push_back(n);
    for (std::size_t n : {64, 71, 72, 73, 95, 96, 97, 120}) lengths.push_back(n);
    for (const std::size_t n : lengths) {
      Bytes bytes(n);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(next());
      const std::string text = cc::b64_encode(bytes);
      check(text);
      check(text + "=");
      check(text + "A");
      check(text + "AAAA");
      if (!text.empty()) check(text.substr(0, text.size() - 1));
      if (text.size() >= 4) check(text.substr(0, text.size() - 4));
      for (std::size_t i = 0; i < text.size(); ++i) {
        for (char c : swaps) {
          std::string changed = text;
          changed[i] = c;
          check(changed);
        }
      }
    }
    // Every ASCII value at every position of a 96-byte encoding (three 32-character blocks,
    // a 16-character one and the table's last groups); and every byte above ASCII there is
    // refused (this libsodium lets some of them through, this decoder never has).
    Bytes bytes(96);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(next());
    const std::string text = cc::b64_encode(bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (int c = 0; c < 256; ++c) {
        std::string changed = text;
        changed[i] = static_cast<char>(c);
        if (c < 0x80) {
          check(changed);
        } else {
          EXPECT_FALSE(sealed_field::decode_public_base64(changed, path)) << i << " " << c;
        }
      }
    }
    const std::string small = "AQgw+/=";
    for (int k = 0; k < 20000; ++k) {
      std::string text(next() % 9, ' ');
      for (auto& c : text) c = small[next() % small.size()];
      check(text);
    }
  }
}

// The parts decoded for opening in place against the decoded bytes: for sealed texts of
// ciphertext lengths 0 to 5 (every padding), each character replaced in turn by characters
// in and out of the alphabet, cut short and lengthened. Same acceptance, same parts; and the
// in-place open answers what the body open answers, errors included.
TEST(SealedBytes, PartsMatchTheDecodedBytes) {
  const auto mail_private = SecretBytes::random(32);
  const auto mail_public = *cc::ecdh::public_key_from_private(mail_private.span());
  const auto row_key = mail_crypto::random_key();
  const auto wrapped = *mail_crypto::wrap_key(row_key.span(), mail_public);
  sealed_field::DecodePath path = sealed_field::DecodePath::kTable;
  auto check = [&](const std::string& text) {
    const auto bytes = sealed_field::parse_bytes(text);
    auto parts = sealed_field::parse_parts(text, path);
    ASSERT_EQ(parts.has_value(), bytes.has_value()) << "'" << text << "'";
    if (!parts) return;
    EXPECT_EQ(parts->key_version(), bytes->key_version());
    EXPECT_EQ(cc::b64_encode(parts->wrapped_key()), cc::b64_encode(bytes->wrapped_key()));
    Bytes body(parts->nonce().begin(), parts->nonce().end());
    const auto& rest = parts->ciphertext_and_tag();
    body.insert(body.end(), rest.begin(), rest.end());
    ASSERT_EQ(cc::b64_encode(body), cc::b64_encode(bytes->field_body())) << "'" << text << "'";
    for (const char* column : {"c", "d"}) {
      EXPECT_EQ(outcome(mail_crypto::open_field_in_place(row_key.span(), parts->nonce(), rest, "r",
                                                         column)),
                outcome(mail_crypto::decrypt_field_body(row_key.span(), bytes->field_body(), "r",
                                                        column)));
    }
  };
  const std::string swaps = std::string("A/+=-_ \n9z") + std::string(1, '\0');
  for (const auto each : decode_paths()) {
    SCOPED_TRACE(static_cast<int>(each));
    path = each;
    for (const std::string& plain :
         {std::string(), std::string("x"), std::string("ab"), std::string("Grü"),
          std::string("\xff\xfe\xfd\xfc"), std::string("Grüße"), std::string(100, 'q') + "ß"}) {
      const std::string sealed = *sealed_field::seal(row_key.span(), wrapped, 7, plain, "r", "c");
      check(sealed);
      check(sealed + "=");
      check(sealed + "AAAA");
      check(sealed.substr(0, sealed.size() - 1));
      check(sealed.substr(0, sealed.size() - 4));
      for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (char c : swaps) {
          std::string changed = sealed;
          changed[i] = c;
          check(changed);
        }
      }
    }
  }
  EXPECT_EQ(outcome(mail_crypto::open_field_in_place(row_key.span(), Bytes(24),
                                                     std::string(15, 'x'), "r", "c")),
            "crypto error: unsupported field ciphertext");
}

// One field opener taken from field to field and from row key to row key answers what the
// body open answers, errors included, at the sizes around where it changes cipher: the
// plaintext, a wrong column, an altered tag or ciphertext byte, a plaintext that is not
// UTF-8.
TEST(SealedBytes, FieldOpenerMatchesTheBodyOpen) {
  mail_crypto::FieldOpener opener;
  std::uint8_t fill = 0;
  for (int k = 0; k < 3; ++k) {
    const auto row_key = mail_crypto::random_key();
    for (const std::size_t size : {0, 1, 1000, 1023, 1024, 1025, 2000, 70000}) {
      SCOPED_TRACE(testing::Message() << "key " << k << " size " << size);
      std::string plain(size, 'p');
      if (size > 0) plain[size / 2] = static_cast<char>('a' + fill++ % 26);
      std::string not_utf8 = plain;
      if (size > 0) not_utf8[size - 1] = '\xC3';
      for (const std::string* text : {&plain, &not_utf8}) {
        const auto field = *cc::b64_decode(
            *mail_crypto::encrypt_field(row_key.span(), *text, "row-7", "message_body"));
        const ByteView body = ByteView(field).subspan(1);
        const std::size_t nonce = 24;
        auto changed = [&](std::size_t at) {
          Bytes b(body.begin(), body.end());
          b[at] ^= 0x20;
          return b;
        };
        std::vector<std::pair<Bytes, const char*>> bodies = {
            {Bytes(body.begin(), body.end()), "message_body"},
            {Bytes(body.begin(), body.end()), "message_text"},
            {changed(body.size() - 1), "message_body"},
        };
        if (size > 0) bodies.push_back({changed(nonce + size / 2), "message_body"});
        for (const auto& [b, column] : bodies) {
          const std::string rest(b.begin() + nonce, b.end());
          EXPECT_EQ(outcome(opener.open_in_place(row_key.span(), ByteView(b).first(nonce), rest,
                                                 "row-7", column)),
                    outcome(mail_crypto::decrypt_field_body(row_key.span(), b, "row-7", column)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vemo
