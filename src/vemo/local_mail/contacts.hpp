// Contacts: the correspondents of each sender profile, kept in the synced `contact` table.
// The interface lists the accepted ones, creates and changes them, and accepts a sender;
// accepting releases that sender's held mail (status "review") into the views in the same
// transaction, so an accepted contact never exists without its released mail or the
// reverse. Draft participants find and make contacts through the same functions.
//
// Addresses are compared in one normalised form: the address trim (below), then ASCII
// lower-casing. The stored side of every comparison is SQLite's LOWER(TRIM(contact_email)),
// which removes spaces only and folds ASCII only.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo::local_mail::contacts {

using vemo_sync_core::SyncDb;

// A contact to create: from the interface, or made for a draft's recipient.
struct NewContact {
  std::string profile_id;
  std::string email;  // as typed; stored normalised
  std::optional<std::string> name;
  std::optional<std::string> notes;
};

// A change of a contact. Per column: absent leaves it, null clears it, a text sets it
// exactly as sent (not trimmed, not lower-cased).
struct ContactChanges {
  std::optional<std::optional<std::string>> email;
  std::optional<std::optional<std::string>> name;
  std::optional<std::optional<std::string>> notes;
};

// The interface's JSON forms. A missing required key or a value of another type (null for
// "profile_id" or "email" included) is refused with the reader's reason; other keys are
// ignored.
[[nodiscard]] std::expected<NewContact, std::string> parse_new_contact(const nlohmann::json& v);
[[nodiscard]] std::expected<ContactChanges, std::string> parse_contact_changes(
    const nlohmann::json& v);

// Removes from both ends U+0009..U+000D, U+0020, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+0085).
[[nodiscard]] std::string_view trim_address(std::string_view address);
// The trimmed address with A-Z folded to a-z; every other byte unchanged.
[[nodiscard]] std::string normalise_address(std::string_view address);

// "c_" and the first 16 bytes, in lower-case hex, of SHA-256(profile id ‖ 0x00 ‖ normalised
// address): the same profile and address always give the same contact.
[[nodiscard]] std::string contact_id_for(std::string_view profile_id, std::string_view address);

// The oldest live contact of the profile with that address (ties: the smaller id).
[[nodiscard]] vemo_sync_core::Result<std::optional<std::string>> find_contact(
    SyncDb& db, std::string_view profile_id, std::string_view address);

// Inserts the contact under `id`, or revives the deleted row holding it (profile and
// creation time kept). A live row under that id is left alone: false. Empty name and notes
// are stored as NULL; the status date is `now` when a status is given.
[[nodiscard]] vemo_sync_core::Result<bool> write_contact(SyncDb& db, std::string_view id,
                                                         const NewContact& contact,
                                                         std::optional<std::string_view> status,
                                                         std::string_view now);

// Writes the contact under its derived id, or under a fresh random id when a live contact
// holds the derived one; answers the id used.
[[nodiscard]] vemo_sync_core::Result<std::string> insert_contact(
    SyncDb& db, const NewContact& contact, std::optional<std::string_view> status,
    std::string_view now);

// Every "review" message whose "from" participant is a contact (live or deleted) of the
// profile with that address becomes "accepted". One statement. The sender's authentication
// is not consulted: the user's acceptance is of the address.
[[nodiscard]] vemo_sync_core::Result<void> release_held_mail(SyncDb& db,
                                                             std::string_view profile_id,
                                                             std::string_view address);

// Refuses with Database "local changes aren't synced yet" unless both `contact` and
// `message` carry their change capture.
[[nodiscard]] AppResult<void> require_tracked(SyncDb& db);

// The contact document of one row of the contact query (eight columns in query order).
[[nodiscard]] nlohmann::json doc(const vemo_sync_core::Row& row);

// One contact's document by id (deleted ones too); none when no row with a profile row has
// the id.
[[nodiscard]] AppResult<std::optional<nlohmann::json>> contact(SyncDb& db, std::string_view id);

// The live accepted contacts, oldest first; none while `contact` is not tracked.
[[nodiscard]] AppResult<std::optional<nlohmann::json>> contacts(SyncDb& db);

// Creates a contact, or accepts the live one of that profile and address (filling its
// empty name and notes) and releases its held mail. None when no profile has the id.
[[nodiscard]] AppResult<std::optional<nlohmann::json>> create_contact(SyncDb& db,
                                                                      const NewContact& contact);

// Writes the given columns (no transaction: one statement); none when no row has the id.
[[nodiscard]] AppResult<std::optional<nlohmann::json>> update_contact(
    SyncDb& db, std::string_view id, const ContactChanges& changes);

// Accepts every contact row of the profile with that address (live or deleted) and releases
// the sender's held mail, in one transaction. False when no row matched.
[[nodiscard]] AppResult<bool> accept_sender(SyncDb& db, std::string_view profile_id,
                                            std::string_view address);

}  // namespace vemo::local_mail::contacts
