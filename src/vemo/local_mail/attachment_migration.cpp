/*
 * Re-seals a plain file under its existing id and checks a sealed copy against the plain file's
 * digest. plan_migration fixes the fields and the digest, and seal_for_migration runs that plan
 * over the same bytes. verify_migrated goes the other way, from ack to file key to opened bytes to
 * digest. Both directions make the digest with sha256_hex, so the two texts compare directly.
 * Failures while sealing are errors, whereas verification reports them in its Verified answer.
 */
#include "src/vemo/local_mail/attachment_migration.hpp"

#include <sodium.h>

#include "src/vemo/mail_crypto.hpp"
#include "vemo-client/src/crypto.hpp"

namespace vemo::local_mail::attachment_migration {

nlohmann::ordered_json to_json(const MigrationSeal& seal) {
  nlohmann::ordered_json out = attachments::to_json(seal.sealed);
  out["sha256"] = seal.sha256;
  return out;
}

std::string sha256_hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = vemo_client::crypto::sha256(bytes);
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    // The high half goes first, so byte 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

AppResult<MigrationPlan> plan_migration(const MailKeys& keys, std::string_view id, ByteView plain,
                                        std::string_view name) {
  auto plan = attachments::plan_seal(keys, id, plain.size(), name);
  if (!plan) return app_fail(std::move(plan.error()));
  // plan_seal answers an empty optional when there are no mail keys. A migration has nothing to
  // return then, so it becomes an error here.
  if (!*plan) return app_fail(AppError::crypto("no mail key on this device"));
  // The fields are copied, not moved: the plan keeps its own because sealing reads the id from
  // them.
  MigrationSeal fields{(*plan)->fields, sha256_hex(plain)};
  return MigrationPlan{std::move(fields), std::move(**plan)};
}

AppResult<Migrated> seal_for_migration(const MailKeys& keys, std::string_view id, ByteView plain,
                                       std::string_view name) {
  auto planned = plan_migration(keys, id, plain, name);
  if (!planned) return app_fail(std::move(planned.error()));
  attachments::Bytes content;
  if (auto sealed = attachments::append_sealed_content(planned->plan, plain, content); !sealed) {
    return app_fail(std::move(sealed.error()));
  }
  return Migrated{std::move(planned->fields), std::move(content)};
}

nlohmann::ordered_json to_json(const Verified& v) {
  return {{"ok", v.ok},
          {"reason", v.reason ? nlohmann::ordered_json(*v.reason) : nlohmann::ordered_json()}};
}

Verified verify_migrated(const MailKeys& keys, std::string_view id, std::string_view ack,
                         std::uint32_t key_version, ByteView sealed,
                         std::string_view expected_sha256) {
  auto doesnt_open = [](const AppError& e) {
    return Verified{false, "the uploaded copy doesn't open: " + e.to_string()};
  };
  auto file_key = attachments::unwrap_ack(keys, ack, key_version);
  if (!file_key) return doesnt_open(file_key.error());
  auto opened =
      mail_crypto::decrypt_file(file_key->span(), sealed, vemo_client::crypto::as_bytes(id));
  // Cleared before the result is looked at, so the failing path drops the key as well.
  file_key->clear();
  if (!opened) return doesnt_open(opened.error());
  const std::string digest = sha256_hex(*opened);
  sodium_memzero(opened->data(), opened->size());
  // This is an exact text comparison, so an expected digest in upper case counts as a mismatch.
  if (digest != expected_sha256) {
    return Verified{false, std::string("the uploaded copy doesn't match the original")};
  }
  return Verified{true, std::nullopt};
}

std::optional<std::uint32_t> parse_key_version(std::string_view text) {
  // "+7" gives 7, while "+" alone and "++7" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value can't wrap its 64 bits however long the text is.
    // "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace vemo::local_mail::attachment_migration
