#include "src/vemo/sealed_field.hpp"

#include <array>

#include "vemo-client/src/crypto.hpp"

namespace vemo::sealed_field {
namespace client_crypto = vemo_client::crypto;

namespace {

constexpr std::uint8_t kSealedVersion = 0x03;
constexpr std::size_t kHeaderSize = 5;  // version byte and key version
constexpr std::size_t kFieldOffset = kHeaderSize + mail_crypto::kWrappedKeySize;         // 110
constexpr std::size_t kSmallestSealed = kFieldOffset + mail_crypto::kFieldOverhead - 1;  // 150

std::unexpected<AppError> crypto_error(std::string text) {
  return app_fail(AppError::crypto(std::move(text)));
}

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> base64_values() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kBase64Values = base64_values();

}  // namespace

std::optional<mail_crypto::Bytes> decode_public_base64(std::string_view text) {
  auto value = [&text](std::size_t i) {
    return kBase64Values[static_cast<unsigned char>(text[i])];
  };
  // The canonical form only: alphabet characters, then exactly the padding their count
  // calls for, then the end; the bits the last character carries beyond the bytes are zero.
  std::size_t n = 0;
  while (n < text.size() && value(n) != kNotBase64) ++n;
  const std::size_t rest = n % 4;
  if (rest == 1) return std::nullopt;
  const std::size_t padding = rest == 0 ? 0 : 4 - rest;
  if (text.size() != n + padding) return std::nullopt;
  for (std::size_t i = n; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  mail_crypto::Bytes out;
  out.resize(n / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t v = (std::uint32_t{value(i)} << 18) | (std::uint32_t{value(i + 1)} << 12) |
                            (std::uint32_t{value(i + 2)} << 6) | std::uint32_t{value(i + 3)};
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{value(i)} << 6) | std::uint32_t{value(i + 1)};
    if ((v & 0xF) != 0) return std::nullopt;
    out[o++] = static_cast<std::uint8_t>(v >> 4);
  } else if (rest == 3) {
    const std::uint32_t v = (std::uint32_t{value(i)} << 12) | (std::uint32_t{value(i + 1)} << 6) |
                            std::uint32_t{value(i + 2)};
    if ((v & 0x3) != 0) return std::nullopt;
    out[o++] = static_cast<std::uint8_t>(v >> 10);
    out[o++] = static_cast<std::uint8_t>(v >> 2);
  }
  return out;
}

AppResult<std::string> seal(mail_crypto::ByteView row_key, std::string_view wrapped_row_key,
                            std::uint32_t key_version, std::string_view plaintext,
                            std::string_view a, std::string_view b) {
  auto field_text = mail_crypto::encrypt_field(row_key, plaintext, a, b);
  if (!field_text) return app_fail(field_text.error());
  if (key_version == 0 || key_version > kMaxKeyVersion) {
    return crypto_error("key version out of range");
  }
  auto field = client_crypto::b64_decode(*field_text);
  if (!field) return crypto_error("invalid field");
  auto wrapped = client_crypto::b64_decode(wrapped_row_key);
  if (!wrapped) return crypto_error("invalid wrapped key");
  if (wrapped->size() != mail_crypto::kWrappedKeySize || (*wrapped)[0] != 0x01) {
    return crypto_error("unsupported wrapped key");
  }
  std::vector<std::uint8_t> sealed;
  sealed.reserve(kHeaderSize + wrapped->size() + field->size() - 1);
  sealed.push_back(kSealedVersion);
  for (int shift = 24; shift >= 0; shift -= 8) {
    sealed.push_back(static_cast<std::uint8_t>(key_version >> shift));
  }
  sealed.insert(sealed.end(), wrapped->begin(), wrapped->end());
  sealed.insert(sealed.end(), field->begin() + 1, field->end());
  return client_crypto::b64_encode(sealed);
}

std::optional<SealedBytes> parse_bytes(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  // The sealed text is ciphertext, public by design: the table decoder's speed matters on
  // every opened field, and its data-dependent lookups reveal nothing secret.
  auto bytes = decode_public_base64(text);
  if (!bytes || bytes->size() < kSmallestSealed || (*bytes)[0] != kSealedVersion ||
      (*bytes)[kHeaderSize] != 0x01) {
    return std::nullopt;
  }
  SealedBytes parsed;
  const auto& b = *bytes;
  parsed.key_version_ = (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) |
                        (std::uint32_t{b[3]} << 8) | std::uint32_t{b[4]};
  parsed.bytes_ = std::move(*bytes);
  return parsed;
}

mail_crypto::ByteView SealedBytes::wrapped_key() const {
  return mail_crypto::ByteView(bytes_).subspan(kHeaderSize, mail_crypto::kWrappedKeySize);
}

mail_crypto::ByteView SealedBytes::field_body() const {
  return mail_crypto::ByteView(bytes_).subspan(kFieldOffset);
}

std::optional<SealedField> parse(std::string_view text) {
  auto sealed = parse_bytes(text);
  if (!sealed) return std::nullopt;
  SealedField parsed;
  parsed.key_version = sealed->key_version();
  parsed.wrapped_key = client_crypto::b64_encode(sealed->wrapped_key());
  const auto body = sealed->field_body();
  std::vector<std::uint8_t> field;
  field.reserve(1 + body.size());
  field.push_back(0x01);
  field.insert(field.end(), body.begin(), body.end());
  parsed.field = client_crypto::b64_encode(field);
  return parsed;
}

AppResult<std::vector<std::string>> seal_row(
    mail_crypto::ByteView row_key, std::string_view wrapped_row_key, std::uint32_t key_version,
    std::string_view row_id,
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::vector<std::string> sealed;
  sealed.reserve(fields.size());
  for (const auto& [column, plaintext] : fields) {
    auto one = seal(row_key, wrapped_row_key, key_version, plaintext, row_id, column);
    if (!one) return app_fail(one.error());
    sealed.push_back(std::move(*one));
  }
  return sealed;
}

}  // namespace vemo::sealed_field
