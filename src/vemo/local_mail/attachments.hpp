// Attachments: sealing a file the user attaches, opening a sealed file the interface
// downloaded, and handing out the file keys of a message's attachments.
//
// Each file gets a fresh 32-byte file key. It seals the content (the chunked file format,
// bound to the attachment id) and the file name (a field bound to the id and
// "attachment_filename"), and travels wrapped for the newest mail key this device has opened:
// the `ack` of the attachment's row, beside its `attachment_key_version`. File keys and
// opened contents never reach a log; keys sit in buffers that are zeroed when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::attachments {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using vemo_client::SecretBytes;

// The field label of an attachment's sealed file name.
inline constexpr std::string_view kFilenameLabel = "attachment_filename";

// What sealing gives besides the sealed content; written with its keys in this order:
// {"id", "ack", "keyVersion", "filename", "bytes"}.
struct SealedAttachment {
  std::string id;   // the associated data of the content and the name
  std::string ack;  // the file key wrapped for the mail key of `key_version`
  std::uint32_t key_version = 0;
  std::string filename;     // the name sealed as a field under the file key
  std::uint64_t bytes = 0;  // size of the plain file
};
[[nodiscard]] nlohmann::ordered_json to_json(const SealedAttachment& sealed);

// A sealed file: its fields and its content in the file format.
struct Sealed {
  SealedAttachment fields;
  Bytes content;
};

// The first half of sealing: the fields and the file key that will seal the content.
struct SealPlan {
  SealedAttachment fields;
  SecretBytes file_key;
};

// The size of the sealed content of a file of `plain_size` bytes: 17 + n + 16 per chunk of
// 64 KiB (an empty file is one empty chunk).
[[nodiscard]] std::size_t sealed_size(std::size_t plain_size);

// Chooses the opened mail key of the highest version, draws a file key, wraps it for that
// key's public key and seals the name. Nothing when no mail key is opened.
[[nodiscard]] AppResult<std::optional<SealPlan>> plan_seal(const MailKeys& keys,
                                                           std::string_view id,
                                                           std::size_t plain_size,
                                                           std::string_view name);

// Seals `plain` under the plan's file key, bound to its id, into `out` (exactly
// sealed_size(plain.size()) bytes, not overlapping `plain`). Each piece is sealed straight
// into its place, so no plain copy is ever in `out`. On failure `out` is zeroed and the
// error is Crypto "file encryption failed".
[[nodiscard]] AppResult<void> seal_content_into(const SealPlan& plan, ByteView plain,
                                                std::span<std::uint8_t> out);
// The same appended to `out` (not overlapping `plain`), which grows by exactly
// sealed_size(plain.size()) bytes without a pass that zeroes them first. On failure `out`
// is back at its old size, the bytes written past it zeroed.
[[nodiscard]] AppResult<void> append_sealed_content(const SealPlan& plan, ByteView plain,
                                                    Bytes& out);

// Seals a file under the given attachment id; nothing when no mail key is opened.
[[nodiscard]] AppResult<std::optional<Sealed>> seal_attachment_as(const MailKeys& keys,
                                                                  std::string_view id,
                                                                  ByteView plain,
                                                                  std::string_view name);

// The file key of an ack wrapped for mail key `version`: Crypto "no mail key version {} on
// this device" when that version is not opened, else unwrap_key's result.
[[nodiscard]] AppResult<SecretBytes> unwrap_ack(const MailKeys& keys, std::string_view ack,
                                                std::uint32_t version);

// What the store says of one attachment's key.
struct WrappedKey {
  enum class Outcome { NoRow, Clear, Sealed };
  Outcome outcome = Outcome::NoRow;
  std::string ack;                // Sealed only
  std::uint32_t key_version = 0;  // Sealed only
};

// Reads (ack, key version) with one statement. No row: NoRow. A row whose first value is
// not non-empty text (or that has other than two values): Clear. Otherwise the version must
// be an integer, a real or a decimal text without a fraction (not NaN), clamped into
// 0..4294967295; anything else is Crypto "an encrypted attachment without a key version".
[[nodiscard]] AppResult<WrappedKey> wrapped_key(vemo_sync_core::SyncDb& db, std::string_view sql,
                                                const vemo_sync_core::Params& params);

// Whether the caller holds the file sealed ("x-attachment-encrypted"): "1" is yes, any other
// value no, and no header (or an unreadable one) absent.
enum class Encrypted { Yes, No, Absent };

// Opens a downloaded file with the key of its attachment row; a row stored in the clear
// gives the bytes back unchanged. Refuses with InvalidInput "this attachment isn't on this
// device yet" without a row, and "this attachment's change hasn't synced to this device yet"
// when the caller's flag contradicts the row. The result is the reply itself: it leaves the
// core with the answer, so no second plain copy is made.
[[nodiscard]] AppResult<Bytes> open_attachment(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                                               std::string_view id, ByteView bytes,
                                               Encrypted encrypted);

// The unwrapped file key of one attachment, in standard base64 (44 characters).
struct AttachmentKey {
  std::string id;
  SecretBytes key;  // the base64 text
};
// Keys of the message's sealed attachments, and the ids not linked to it; written as
// {"keys": [{"id", "key"}...], "missing": [...]}.
struct AttachmentKeys {
  std::vector<AttachmentKey> keys;
  std::vector<std::string> missing;
};
[[nodiscard]] nlohmann::ordered_json to_json(const AttachmentKeys& keys);

// For each id in order (repeats answered again): linked and sealed gives its key, linked and
// stored in the clear is left out, not linked to the message is missing. Any error ends the
// whole answer.
[[nodiscard]] AppResult<AttachmentKeys> attachment_keys(vemo_sync_core::SyncDb& db,
                                                        const MailKeys& keys,
                                                        std::string_view message_id,
                                                        const std::vector<std::string>& ids);

}  // namespace vemo::local_mail::attachments
