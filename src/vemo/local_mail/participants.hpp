// The parties of a draft in the store's terms: the sender becomes a sender profile (found by
// its address, or the primary profile), each recipient a contact of that profile (made on
// the fly, with no status, when the address has none), and the draft's message one
// participant row per party: "from" for the profile, then "to", "cc" and "bcc" in the
// draft's order.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo::local_mail::drafts {

using vemo_sync_core::SyncDb;

// One sender or recipient as the interface typed it.
struct Party {
  std::string email;
  std::optional<std::string> name;
};

// A party is an object {"email": string, "name": string or null} (other keys ignored) or a
// two-element array [email, name]. Anything else is refused with the reader's reason.
[[nodiscard]] std::expected<Party, std::string> parse_party(const nlohmann::json& v);

// Removes the characters with the Unicode White_Space property from both ends (U+0085
// included, U+FEFF not).
[[nodiscard]] std::string_view trim_space(std::string_view text);
// The length in bytes of the White_Space character that `text` begins with; 0 for none.
[[nodiscard]] std::size_t white_space_at(std::string_view text);

// The one text value of the query's first row; none for no row, another shape or a value
// that is not text.
[[nodiscard]] AppResult<std::optional<std::string>> one_text(SyncDb& db, std::string_view sql,
                                                             const vemo_sync_core::Params& params);

// The live profile with that address (compared as stored), or without an address the live
// primary profile.
[[nodiscard]] AppResult<std::optional<std::string>> sender_profile(
    SyncDb& db, std::optional<std::string_view> address);

// The profile's address; the empty text when there is none (deletion not consulted).
[[nodiscard]] AppResult<std::string> profile_email(SyncDb& db, std::string_view profile_id);

// Writes the draft's participant rows inside the save's transaction: the sender row, then
// one row per recipient with a non-empty trimmed address, making contacts as needed. A
// contact whose queued change was started by this write is queued with the time 1, so that
// any copy the hub already holds wins over the one made here.
[[nodiscard]] vemo_sync_core::Result<void> add_participants(
    SyncDb& tx, std::string_view message_id, std::string_view profile_id, std::span<const Party> to,
    std::span<const Party> cc, std::span<const Party> bcc, std::string_view now);

// {"email": trimmed address, "name": trimmed name or null} per party, in order.
[[nodiscard]] nlohmann::json party_docs(std::span<const Party> parties);

}  // namespace vemo::local_mail::drafts
