/*
 * Turns contact requests into statements on the `contact` table and answers with JSON documents.
 * The parsers check a JSON body into a NewContact or ContactChanges; create_contact and
 * update_contact write it and then read the row back through contact(), so the answer shows what
 * is stored. The functions that write for the interface first call require_tracked, which refuses
 * when either table isn't tracked. find_contact, insert_contact, write_contact and
 * release_held_mail open no transaction themselves, so a caller that needs several of them to hold
 * together must pass the handle of its own. They return the store's errors, which the outer
 * functions convert with db_err.
 */
#include "src/vemo/local_mail/contacts.hpp"

#include <sodium.h>

#include <array>
#include <utility>
#include <vector>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/json_read.hpp"
#include "src/vemo/local_mail/writes.hpp"

namespace vemo::local_mail::contacts {

namespace {

using nlohmann::json;
using vemo_sync_core::Params;
using vemo_sync_core::Result;
using vemo_sync_core::SqlValue;

// The address trim set, as UTF-8 byte sequences.
constexpr std::array<std::string_view, 25> kAddressSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    "\xEF\xBB\xBF",
};

// Absent and empty text both become NULL, so a stored name or note written through here is either
// real text or NULL. In create_contact a NULL from here also leaves an empty column without a
// value.
SqlValue text_or_null(const std::optional<std::string>& s) {
  if (!s || s->empty()) return SqlValue::null();
  return SqlValue(*s);
}

// No row, a row of another width and a value that isn't text all give nullopt; the size test also
// guards the read of column 0.
std::optional<std::string> only_text(const std::optional<vemo_sync_core::Row>& row) {
  if (!row || row->size() != 1) return std::nullopt;
  if (const auto* t = (*row)[0].as_text()) return *t;
  return std::nullopt;
}

// The contact query; a condition follows it.
constexpr std::string_view kContactQuery =
    "SELECT c.contact_id, c.contact_email, c.contact_name, c.contact_notes, "
    "p.profile_email, c.contact_profile_id, c.contact_status, c.contact_status_date "
    "FROM contact c JOIN profile p ON p.profile_id = c.contact_profile_id";

// Turns the plain "not tracked" answer into an error. contacts() asks the same question itself
// because there it means "none", not a refusal.
AppResult<void> require_table(SyncDb& db, std::string_view table) {
  auto tracked = writes::tracked(db, table);
  if (!tracked) return app_fail(tracked.error());
  if (!*tracked) return app_fail(writes::not_synced());
  return {};
}

}  // namespace

// The fields are checked in a fixed order and the first failure is returned, so a body lacking
// both keys is refused for "profile_id". `out` is filled only once all four have passed.
std::expected<NewContact, std::string> parse_new_contact(const json& v) {
  if (!v.is_object()) return std::unexpected(json_read::expected_but("a contact object", v));
  NewContact out;
  auto profile = json_read::required_text(v, "profile_id");
  if (!profile) return std::unexpected(profile.error());
  auto email = json_read::required_text(v, "email");
  if (!email) return std::unexpected(email.error());
  auto name = json_read::optional_text(v, "name");
  if (!name) return std::unexpected(name.error());
  auto notes = json_read::optional_text(v, "notes");
  if (!notes) return std::unexpected(notes.error());
  out.profile_id = std::move(*profile);
  out.email = std::move(*email);
  out.name = std::move(*name);
  out.notes = std::move(*notes);
  return out;
}

std::expected<ContactChanges, std::string> parse_contact_changes(const json& v) {
  if (!v.is_object()) return std::unexpected(json_read::expected_but("a changes object", v));
  ContactChanges out;
  for (auto [key, slot] : {std::pair{"email", &out.email}, std::pair{"name", &out.name},
                           std::pair{"notes", &out.notes}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (it->is_null()) {
      // Engages the outer optional with an empty inner one. Assigning nullopt to the slot would
      // empty the outer one instead, and update_contact would take the null for an absent key:
      // {"name": null} must end as contact_name = NULL, not as no change.
      slot->emplace(std::nullopt);
    } else if (it->is_string()) {
      slot->emplace(it->get<std::string>());
    } else {
      return std::unexpected(json_read::field_expected_but(key, "a string or null", *it));
    }
  }
  return out;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view trim_address(std::string_view s) {
  // One pass tries each sequence once, in table order, so passes repeat until one removes nothing.
  // For "\n\ta" the first pass strips "\n" after "\t" has already been tried, the second strips
  // "\t", and the third ends the loop.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto ws : kAddressSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        again = true;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto ws : kAddressSpace) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return s;
}

std::string normalise_address(std::string_view address) {
  std::string out(trim_address(address));
  for (char& c : out) {
    // A plain range test, unlike std::tolower, doesn't depend on the locale, and the bytes of
    // multi-byte UTF-8 characters fall outside A-Z.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string contact_id_for(std::string_view profile_id, std::string_view address) {
  const std::string normal = normalise_address(address);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(profile_id.data()),
                            profile_id.size());
  const unsigned char zero = 0;
  // The zero byte marks where the profile id ends. Without it, profile "ab" with address "c" would
  // hash the same bytes as profile "a" with address "bc".
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(normal.data()),
                            normal.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "c_";
  // Half of the 32-byte digest, high nibble first: a byte 0xA7 adds "a7". The id is 2 + 32 = 34
  // characters long.
  for (std::size_t i = 0; i < 16; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

// A failed query is the error; a success holding nullopt means no live match. Several live rows
// can share an address, as update_contact sets one without looking for others, and the ordering
// makes repeated calls pick the same row.
Result<std::optional<std::string>> find_contact(SyncDb& db, std::string_view profile_id,
                                                std::string_view address) {
  auto row = db.query_one_values(
      "SELECT contact_id FROM contact "
      "WHERE contact_profile_id IS ? AND LOWER(TRIM(contact_email)) = ? AND contact_deleted IS "
      "NULL ORDER BY contact_created, contact_id LIMIT 1",
      {SqlValue(profile_id), SqlValue(normalise_address(address))});
  if (!row) return std::unexpected(row.error());
  return only_text(*row);
}

Result<bool> write_contact(SyncDb& db, std::string_view id, const NewContact& contact,
                           std::optional<std::string_view> status, std::string_view now) {
  // One upsert covers three cases, told apart by the change count. A free id inserts and a deleted
  // row is overwritten, both counting 1; a live row fails the final WHERE and counts 0. A revived
  // row takes the new name, notes and status even where these are NULL, so nothing of the old ones
  // survives.
  auto changed = db.run(
      "INSERT INTO contact (contact_id, contact_profile_id, contact_email, contact_name, "
      "contact_notes, contact_status, contact_status_date, contact_created) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (contact_id) DO UPDATE SET "
      "contact_email = excluded.contact_email, contact_name = excluded.contact_name, "
      "contact_notes = excluded.contact_notes, contact_status = excluded.contact_status, "
      "contact_status_date = excluded.contact_status_date, contact_deleted = NULL "
      "WHERE contact.contact_deleted IS NOT NULL",
      {SqlValue(id), SqlValue(contact.profile_id), SqlValue(normalise_address(contact.email)),
       text_or_null(contact.name), text_or_null(contact.notes),
       status ? SqlValue(*status) : SqlValue::null(), status ? SqlValue(now) : SqlValue::null(),
       SqlValue(now)});
  if (!changed) return std::unexpected(changed.error());
  return *changed != 0;
}

// The derived id comes from the address at creation and doesn't follow later changes. If a contact
// made for a@x is changed to b@x, it still holds the id of a@x, so a new contact for a@x gets 0
// from the first write and goes on to the random id.
Result<std::string> insert_contact(SyncDb& db, const NewContact& contact,
                                   std::optional<std::string_view> status, std::string_view now) {
  std::string id = contact_id_for(contact.profile_id, contact.email);
  auto written = write_contact(db, id, contact, status, now);
  if (!written) return std::unexpected(written.error());
  if (*written) return id;
  // A live contact holds the derived id (its address has changed since): a random one.
  id = random_id();
  auto again = write_contact(db, id, contact, status, now);
  if (!again) return std::unexpected(again.error());
  return id;
}

// Only rows still in "review" are touched, so repeating the call changes nothing and other
// statuses are kept. Finding no held mail is a success.
Result<void> release_held_mail(SyncDb& db, std::string_view profile_id, std::string_view address) {
  auto changed = db.run(
      "UPDATE message SET message_status = 'accepted' "
      "WHERE message_status = 'review' AND message_id IN ("
      "SELECT mp.message_participant_message_id "
      "FROM message_participant mp "
      "JOIN contact c ON mp.message_participant_entity_id = c.contact_id "
      "WHERE c.contact_profile_id = ? AND LOWER(TRIM(c.contact_email)) = ? "
      "AND mp.message_participant_entity_type = 'contact' "
      "AND mp.message_participant_role = 'from')",
      {SqlValue(profile_id), SqlValue(normalise_address(address))});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Accepting writes both tables, so both are checked before anything is written. `contact` comes
// first and its error is the one reported when both fail.
AppResult<void> require_tracked(SyncDb& db) {
  if (auto c = require_table(db, "contact"); !c) return c;
  return require_table(db, "message");
}

json doc(const vemo_sync_core::Row& row) {
  // Keys pair with the columns of kContactQuery by position, so a change to one needs the same
  // change in the other: index 4 is p.profile_email and becomes "profileEmail". A column that is
  // missing or isn't text gives null, so the eight keys are present in every document.
  static constexpr std::array<const char*, 8> kKeys = {
      "id", "email", "name", "notes", "profileEmail", "profileId", "status", "date"};
  json out = json::object();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::string* t = i < row.size() ? row[i].as_text() : nullptr;
    out[kKeys[i]] = t ? json(*t) : json(nullptr);
  }
  return out;
}

AppResult<std::optional<json>> contact(SyncDb& db, std::string_view id) {
  auto row =
      db.query_one_values(std::string(kContactQuery) + " WHERE c.contact_id = ?", {SqlValue(id)});
  if (!row) return app_fail(db_err(row.error()));
  if (!*row) return std::optional<json>();
  return std::optional<json>(doc(**row));
}

AppResult<std::optional<json>> contacts(SyncDb& db) {
  auto tracked = writes::tracked(db, "contact");
  if (!tracked) return app_fail(tracked.error());
  // None here differs from an empty list, which means the table is tracked but holds no accepted
  // contact. A contact written without a status has NULL there and isn't listed.
  if (!*tracked) return std::optional<json>();
  auto rows =
      db.query_all_values(std::string(kContactQuery) +
                              " WHERE c.contact_deleted IS NULL AND c.contact_status = 'accepted'"
                              " ORDER BY c.contact_created, c.contact_id",
                          {});
  if (!rows) return app_fail(db_err(rows.error()));
  json list = json::array();
  for (const auto& row : *rows) list.push_back(doc(row));
  return std::optional<json>(std::move(list));
}

AppResult<std::optional<json>> create_contact(SyncDb& db, const NewContact& record) {
  if (auto tracked = require_tracked(db); !tracked) return app_fail(tracked.error());
  // Checked before any write, because kContactQuery joins the profile: contact() would find no
  // document for a row whose profile is missing.
  auto profile =
      db.query_one_values("SELECT 1 FROM profile WHERE profile_id = ?", {record.profile_id});
  if (!profile) return app_fail(db_err(profile.error()));
  if (!*profile) return std::optional<json>();
  // Read once, so that a new contact's creation time and status date are equal.
  const std::string at = now();
  std::string id;
  auto done = db.with_transaction([&](SyncDb& tx) -> Result<void> {
    auto found = find_contact(tx, record.profile_id, record.email);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      auto made = insert_contact(tx, record, "accepted", at);
      if (!made) return std::unexpected(made.error());
      id = std::move(*made);
      return {};
    }
    // Existing text wins: a stored "Ann" stays when "Anna" is sent, while NULL or '' takes "Anna".
    // SQLite evaluates the right-hand sides against the row as it was, so the CASE sees the old
    // status although the same statement sets it; a contact already accepted keeps its first date.
    auto accepted = tx.run(
        "UPDATE contact SET "
        "contact_name = COALESCE(NULLIF(contact_name, ''), ?), "
        "contact_notes = COALESCE(NULLIF(contact_notes, ''), ?), "
        "contact_status = 'accepted', "
        "contact_status_date = CASE WHEN contact_status IS 'accepted' "
        "THEN contact_status_date ELSE ? END "
        "WHERE contact_id = ?",
        {text_or_null(record.name), text_or_null(record.notes), SqlValue(at), SqlValue(**found)});
    if (!accepted) return std::unexpected(accepted.error());
    if (auto released = release_held_mail(tx, record.profile_id, record.email); !released) {
      return released;
    }
    id = std::move(**found);
    return {};
  });
  if (!done) return app_fail(db_err(done.error()));
  // Read after the transaction has ended, through `db`, using the id the lambda left behind.
  return contact(db, id);
}

AppResult<std::optional<json>> update_contact(SyncDb& db, std::string_view id,
                                              const ContactChanges& changes) {
  if (auto tracked = require_tracked(db); !tracked) return app_fail(tracked.error());
  std::string clauses;
  Params params;
  // Column names come only from this fixed list and values are bound. Clauses and parameters grow
  // in step, with the id last: name "Bo" and notes null give "contact_name = ?, contact_notes = ?"
  // with "Bo", NULL, id.
  for (auto [column, change] :
       {std::pair{"contact_email", &changes.email}, std::pair{"contact_name", &changes.name},
        std::pair{"contact_notes", &changes.notes}}) {
    if (!change->has_value()) continue;
    if (!clauses.empty()) clauses += ", ";
    clauses += column;
    clauses += " = ?";
    // `change` is a pointer to two nested optionals: one star reaches the outer one, two the
    // inner, three the text. An empty text is stored as '' here, not turned into NULL as
    // text_or_null would.
    params.push_back(**change ? SqlValue(***change) : SqlValue::null());
  }
  // With no column given, the statement would have an empty SET list and fail to parse, so the
  // current document is answered without a write.
  if (!clauses.empty()) {
    params.push_back(SqlValue(id));
    auto changed = db.run("UPDATE contact SET " + clauses + " WHERE contact_id = ?", params);
    if (!changed) return app_fail(db_err(changed.error()));
    if (*changed == 0) return std::optional<json>();
  }
  return contact(db, id);
}

AppResult<bool> accept_sender(SyncDb& db, std::string_view profile_id, std::string_view address) {
  if (auto tracked = require_tracked(db); !tracked) return app_fail(tracked.error());
  const std::string at = now();
  bool accepted = false;
  auto done = db.with_transaction([&](SyncDb& tx) -> Result<void> {
    // Unlike create_contact, this sets the status date again even for contacts already accepted.
    auto changed = tx.run(
        "UPDATE contact SET contact_status = 'accepted', contact_status_date = ? "
        "WHERE contact_profile_id = ? AND LOWER(TRIM(contact_email)) = ?",
        {SqlValue(at), SqlValue(profile_id), SqlValue(normalise_address(address))});
    if (!changed) return std::unexpected(changed.error());
    // No matching contact ends the transaction without an error and without touching mail;
    // `accepted` stays false, which the caller sees as "no such sender".
    if (*changed == 0) return {};
    if (auto released = release_held_mail(tx, profile_id, address); !released) return released;
    accepted = true;
    return {};
  });
  if (!done) return app_fail(db_err(done.error()));
  return accepted;
}

}  // namespace vemo::local_mail::contacts
