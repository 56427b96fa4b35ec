// Tags: labels the user defines (a sealed name and a colour of a fixed palette of six) and
// puts on threads. Listing with thread counts, creating, renaming, recolouring and
// deleting, the guard that keeps tag writes off until this device captures changes of the
// tag tables and the hub carries them, and the shared cache of opened tag names.
//
// Names are sealed under the newest opened mail key and opened with the opened mail keys;
// colours and dates are stored in the clear. Deletion is soft: a deleted tag keeps its row
// and its links, and no reader shows it again.
//
// Locks: the name cache's mutex is held only while listed rows are mapped to tags, never
// while a statement is awaited from outside a transaction. create_tag and update_tag list
// inside their store transaction, so there the cache mutex is taken while the store's is
// held; no path takes them the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/tag_names.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::tags {

using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// One tag as the store hands it out.
struct Tag {
  std::string id;
  std::optional<std::string> name;     // absent when the stored name can't be opened here
  std::optional<std::string> color;    // as stored
  std::optional<std::string> created;  // as stored
  std::int64_t count = 0;              // listed threads carrying the tag
};

// {"id", "name", "color", "created", "count"}; absent values are null.
[[nodiscard]] nlohmann::ordered_json to_json(const Tag& tag);

// The palette: (colour name, colour code). The store accepts and keeps only the codes.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TAG_PALETTE{{
    {"Blue", "#7fb0e0"},
    {"Amber", "#d4a94b"},
    {"Green", "#7fc08f"},
    {"Orange", "#e0a870"},
    {"Violet", "#a9a2e6"},
    {"Grey", "#999999"},
}};

inline constexpr std::size_t kMaxNameChars = 64;

// The name trimmed of white space; refused when empty, longer than 64 characters, or
// holding a control character (U+0000..U+001F, U+007F..U+009F).
[[nodiscard]] AppResult<std::string> clean_name(std::string_view name);
// The palette code the colour names (trimmed, ASCII letters lower-cased), or refused.
[[nodiscard]] AppResult<std::string> clean_color(std::string_view color);

// Nothing when every table carries its change-capture trigger and the hub is known to sync
// the tag tables for the current owner; otherwise Database "tags can be changed once this
// device has synced".
[[nodiscard]] AppResult<void> require_tracked(SyncDb& db, std::span<const std::string_view> tables);

// The cache of opened names. An entry holds the sealed text a name was opened from and is
// used only while the row still stores exactly that text, so a name changed on another
// device is never shown stale.
void remember(TagNames& names, const std::string& id, const std::string& sealed,
              const std::string& name);
// The cached name for the id when it was opened from exactly this sealed text.
[[nodiscard]] const std::string* cached_name(const TagNames& names, const std::string& id,
                                             std::string_view sealed);

// All live tags: named ones ordered by their lower-cased name then id, after those whose
// name can't be opened (by id). Opens names it has not cached and caches them. Empty while
// the tag tables don't exist.
[[nodiscard]] AppResult<std::vector<Tag>> tags(SyncDb& db, const MailKeys& keys,
                                               SharedTagNames& names);

// The same listing without the thread counts (every count 0): what turning tag names into
// ids needs, at the cost of the tag rows alone.
[[nodiscard]] AppResult<std::vector<Tag>> named_tags(SyncDb& db, const MailKeys& keys,
                                                     SharedTagNames& names);

// Refuses a name that another listed tag (not `skip`) has, ignoring case.
[[nodiscard]] AppResult<void> require_unused(std::span<const Tag> tags, std::string_view name,
                                             std::optional<std::string_view> skip);

// A new live tag with the name sealed; the uniqueness check and the insert run in one store
// transaction, so two creates of one name can't both succeed.
[[nodiscard]] AppResult<Tag> create_tag(SyncDb& db, const MailKeys& keys, SharedTagNames& names,
                                        std::string_view name, std::string_view color);
// A new name and/or colour for a live tag (not given: unchanged). None when no live tag has
// the id. The check of the new name and the write run in one store transaction.
[[nodiscard]] AppResult<std::optional<Tag>> update_tag(SyncDb& db, const MailKeys& keys,
                                                       SharedTagNames& names, const std::string& id,
                                                       std::optional<std::string> name,
                                                       std::optional<std::string> color);
// Marks a live tag deleted; false when no live tag has the id. Its links stay.
[[nodiscard]] AppResult<bool> delete_tag(SyncDb& db, const std::string& id);

// The live tag with the id (from the full listing), or none.
[[nodiscard]] AppResult<std::optional<Tag>> tag(SyncDb& db, const MailKeys& keys,
                                                SharedTagNames& names, const std::string& id);
// Whether a live tag has the id; works inside a transaction on the handle it is given. The
// store error comes back unconverted.
[[nodiscard]] vemo_sync_core::Result<bool> live(SyncDb& db, const std::string& id);

// A text SQL value.
[[nodiscard]] inline SqlValue t(std::string_view text) { return SqlValue(std::string(text)); }

// For each name (trimmed, lower-cased), the ids of the listed tags whose opened name,
// lower-cased, equals it; an empty list when none does.
[[nodiscard]] std::vector<std::vector<std::string>> tag_ids_by_name(
    std::span<const std::string> names, std::span<const Tag> tags);

}  // namespace vemo::local_mail::tags
