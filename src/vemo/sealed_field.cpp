#include "src/vemo/sealed_field.hpp"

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

}  // namespace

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
  auto bytes = client_crypto::b64_decode(text);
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
