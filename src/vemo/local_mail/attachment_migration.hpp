// Attachment migration: re-sealing an existing attachment under its own id with a fresh file
// key (and the SHA-256 of the plain file), and checking that the copy the interface uploaded
// opens and equals the file it was made from. Neither touches the store; both read only the
// opened mail keys.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/attachments.hpp"
#include "src/vemo/local_mail/frame.hpp"

namespace vemo::local_mail::attachment_migration {

using attachments::ByteView;

// The sealed attachment's fields followed by "sha256", in one flat object.
struct MigrationSeal {
  attachments::SealedAttachment sealed;
  std::string sha256;  // 64 lower-case hexadecimal digits of the plain file's SHA-256
};
[[nodiscard]] nlohmann::ordered_json to_json(const MigrationSeal& seal);

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(ByteView bytes);

// The fields of a migration seal and the plan that seals its content (see
// attachments::plan_seal): Crypto "no mail key on this device" when no mail key is opened.
struct MigrationPlan {
  MigrationSeal fields;
  attachments::SealPlan plan;
};
[[nodiscard]] AppResult<MigrationPlan> plan_migration(const MailKeys& keys, std::string_view id,
                                                      ByteView plain, std::string_view name);

// Seals the plain file under its existing id: the fields and the sealed content.
struct Migrated {
  MigrationSeal fields;
  attachments::Bytes content;
};
[[nodiscard]] AppResult<Migrated> seal_for_migration(const MailKeys& keys, std::string_view id,
                                                     ByteView plain, std::string_view name);

// Whether an uploaded copy opens and matches: written {"ok": bool, "reason": text or null}.
struct Verified {
  bool ok = false;
  std::optional<std::string> reason;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Verified& verified);

// Opens the copy with the given ack and key version and compares the SHA-256 of what it
// opened with `expected_sha256` byte for byte. Failing to open is an answer ("the uploaded
// copy doesn't open: " and the error's full text), as is a different digest ("the uploaded
// copy doesn't match the original"). The opened bytes are zeroed before they are released.
[[nodiscard]] Verified verify_migrated(const MailKeys& keys, std::string_view id,
                                       std::string_view ack, std::uint32_t key_version,
                                       ByteView sealed, std::string_view expected_sha256);

// The "x-attachment-key-version" header: decimal digits with one optional leading "+", at
// most 4294967295. Nothing for anything else.
[[nodiscard]] std::optional<std::uint32_t> parse_key_version(std::string_view text);

}  // namespace vemo::local_mail::attachment_migration
