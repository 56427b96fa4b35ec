// The owner's settings, kept in the synced one-row table `preferences`: read as a JSON
// object, and the five settings the interface may change written back, so that the change
// travels to the hub and the owner's other devices.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo::local_mail::preferences {

// The settings a change may name; absent fields leave their columns as they are.
struct PreferenceChanges {
  std::optional<bool> showimages;
  std::optional<bool> darkmode;
  std::optional<std::string> defaultview;
  std::optional<bool> newmailpush;
  std::optional<bool> reviewpush;

  bool operator==(const PreferenceChanges&) const = default;
};

// Reads a change from JSON text with a strict reader: a key given twice is refused
// ("duplicate field `darkmode`"), a value of the wrong type is refused with the reader's
// type error, null counts as absent, other keys are ignored.
[[nodiscard]] std::expected<PreferenceChanges, std::string> read_changes(std::string_view text);
// The same rules over a value already read (whose keys cannot repeat), with the same texts:
// only its top-level members are looked at, so nothing nested in it is walked.
[[nodiscard]] std::expected<PreferenceChanges, std::string> changes_from_value(
    const nlohmann::json& value);

// The settings object {"darkmode", "defaultview", "newmailpush", "reviewpush",
// "showimages", "twofactor"}, or none when the table holds no row.
[[nodiscard]] AppResult<std::optional<nlohmann::json>> preferences(vemo_sync_core::SyncDb& db);

// Writes the named settings and the change time to the row. False when no field is named
// (nothing is asked) or no row exists; refuses with Database "local changes aren't synced
// yet" while `preferences` is not tracked.
[[nodiscard]] AppResult<bool> set_preferences(vemo_sync_core::SyncDb& db,
                                              const PreferenceChanges& changes);

// A store failure as the Database error carrying its text.
[[nodiscard]] AppError db_err(const vemo_sync_core::SyncError& error);

}  // namespace vemo::local_mail::preferences
