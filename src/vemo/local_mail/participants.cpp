/*
 * Turns the parties of a draft from JSON into plain values, and those values into participant rows
 * and JSON documents. Parsing keeps the text as it was typed; trimming happens later, where
 * recipients are written and where documents are built, so both see the same address and name. The
 * write path inserts the sender first, then takes the recipients one at a time, finding or making
 * a contact before inserting the row that points at it. Nothing here opens or ends a transaction,
 * so rows written before a failure are left to the caller's transaction.
 */
#include "src/vemo/local_mail/participants.hpp"

#include <array>
#include <utility>

#include "src/vemo/local_mail/contacts.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/json_read.hpp"

namespace vemo::local_mail::drafts {

namespace {

using nlohmann::json;
using vemo_sync_core::Result;
using vemo_sync_core::SqlValue;

// The White_Space characters, as UTF-8 byte sequences.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Both writers bind these five values in this order. The entity id is a profile's or a contact's,
// and the entity type bound after it tells which.
constexpr std::string_view kInsertParticipant =
    "INSERT INTO message_participant (message_participant_id, message_participant_message_id, "
    "message_participant_entity_id, message_participant_entity_type, message_participant_role) "
    "VALUES (?, ?, ?, ?, ?)";

// A missing name and one made only of white space both come out as none, so a new contact never
// gets a blank name.
std::optional<std::string> trimmed_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view t = trim_space(*name);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Finds the profile's contact for the address or makes one, then links it to the message. An
// existing contact is used as it stands: the name typed in the draft is read only when a contact
// is made.
Result<void> add_recipient(SyncDb& tx, std::string_view message_id, std::string_view profile_id,
                           const Party& party, std::string_view role, std::string_view now) {
  const std::string_view address = trim_space(party.email);
  // A blank address, such as two spaces, is skipped as a success and leaves neither a contact nor
  // a participant row.
  if (address.empty()) return {};
  // Two layers of answer: the outer one is a store failure, the inner one is empty when no contact
  // has the address.
  auto found = contacts::find_contact(tx, profile_id, address);
  if (!found) return std::unexpected(found.error());
  std::string contact_id;
  if (*found) {
    contact_id = std::move(**found);
  } else {
    const std::string derived = contacts::contact_id_for(profile_id, address);
    // This must be asked before the insert: afterwards a queued change could be the insert's own,
    // and the two cases could not be told apart.
    auto waiting = tx.query_one_values(
        "SELECT 1 FROM vemosync_pending WHERE table_name = 'contact' AND record_id = ?",
        {SqlValue(derived)});
    if (!waiting) return std::unexpected(waiting.error());
    const contacts::NewContact record{std::string(profile_id), std::string(address),
                                      trimmed_name(party.name), std::nullopt};
    auto made = contacts::insert_contact(tx, record, std::nullopt, now);
    if (!made) return std::unexpected(made.error());
    contact_id = std::move(*made);
    // A change of this contact that was already queued keeps its own time; one this write
    // started is stamped 1.
    if (contact_id != derived || !waiting->has_value()) {
      // The earlier question was about the derived id only. If the insert answered with another
      // id, that answer says nothing about it, so the stamp is applied; it is skipped only when
      // the ids match and a change was already waiting.
      auto stamped = tx.run(
          "UPDATE vemosync_pending SET updated_at = 1 WHERE table_name = 'contact' AND "
          "record_id = ?",
          {SqlValue(contact_id)});
      if (!stamped) return std::unexpected(stamped.error());
    }
  }
  // Repeats are not folded: an address listed under both "to" and "cc" goes through this insert
  // once for each role.
  auto row = tx.run(kInsertParticipant, {SqlValue(random_id()), SqlValue(message_id),
                                         SqlValue(contact_id), "contact", SqlValue(role)});
  if (!row) return std::unexpected(row.error());
  return {};
}

}  // namespace

// Checks only the shape and the types. A blank email passes here and is dealt with by the
// functions that trim it.
std::expected<Party, std::string> parse_party(const json& v) {
  Party out;
  if (v.is_object()) {
    auto email = json_read::required_text(v, "email");
    if (!email) return std::unexpected(email.error());
    auto name = json_read::optional_text(v, "name");
    if (!name) return std::unexpected(name.error());
    out.email = std::move(*email);
    out.name = std::move(*name);
    return out;
  }
  if (v.is_array()) {
    // The name's place must be filled even when there is no name: [email, null] is read, while
    // [email] alone is refused with "invalid length 1".
    if (v.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected a party of two elements [email, name]");
    }
    if (!v[0].is_string()) return std::unexpected(json_read::expected_but("a string", v[0]));
    if (!v[1].is_null() && !v[1].is_string()) {
      return std::unexpected(json_read::expected_but("a string or null", v[1]));
    }
    out.email = v[0].get<std::string>();
    if (v[1].is_string()) out.name = v[1].get<std::string>();
    return out;
  }
  return std::unexpected(json_read::expected_but("a party (an object or [email, name])", v));
}

// No entry of the table is the beginning of another, so the first match is the only one and the
// table's order does not matter. A no-break space gives 2, an ideographic space 3, and empty text
// 0, which ends the leading loop of trim_space.
std::size_t white_space_at(std::string_view s) {
  for (auto ws : kWhiteSpace) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

// The answer is a view into the caller's text, so that text must outlive it.
std::string_view trim_space(std::string_view s) {
  while (const std::size_t n = white_space_at(s)) s.remove_prefix(n);
  // Passes repeat until one strips nothing, because a character may uncover one that stands
  // earlier in the table. With "a\n ", the first pass removes the space, the second the line feed,
  // and the third finds nothing and ends the loop.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto ws : kWhiteSpace) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return s;
}

// A store failure is an error, while a missing row or a NULL is an empty success; callers must
// check both layers.
AppResult<std::optional<std::string>> one_text(SyncDb& db, std::string_view sql,
                                               const vemo_sync_core::Params& params) {
  auto row = db.query_one_values(sql, params);
  if (!row) return app_fail(db_err(row.error()));
  if (!*row || (*row)->size() != 1) return std::optional<std::string>();
  if (const auto* t = (**row)[0].as_text()) return std::optional<std::string>(*t);
  return std::optional<std::string>();
}

// An address that matches no live profile gives none; it does not fall back to the primary
// profile.
AppResult<std::optional<std::string>> sender_profile(SyncDb& db,
                                                     std::optional<std::string_view> address) {
  if (address) {
    return one_text(db,
                    "SELECT profile_id FROM profile WHERE profile_email = ? AND profile_deleted "
                    "IS NULL LIMIT 1",
                    {SqlValue(*address)});
  }
  return one_text(
      db,
      "SELECT profile_id FROM profile WHERE profile_primary = 1 AND profile_deleted IS NULL "
      "LIMIT 1",
      {});
}

// An unknown profile and one without a text address give the same empty answer.
AppResult<std::string> profile_email(SyncDb& db, std::string_view profile_id) {
  auto email = one_text(db, "SELECT profile_email FROM profile WHERE profile_id = ?",
                        {SqlValue(profile_id)});
  if (!email) return app_fail(email.error());
  return email->value_or(std::string());
}

// The profile has two parts here: it is the message's sender, and it owns the contacts looked up
// or made for the recipients.
Result<void> add_participants(SyncDb& tx, std::string_view message_id, std::string_view profile_id,
                              std::span<const Party> to, std::span<const Party> cc,
                              std::span<const Party> bcc, std::string_view now) {
  auto sender = tx.run(kInsertParticipant, {SqlValue(random_id()), SqlValue(message_id),
                                            SqlValue(profile_id), "profile", "from"});
  if (!sender) return std::unexpected(sender.error());
  for (auto [role, parties] : {std::pair{"to", to}, std::pair{"cc", cc}, std::pair{"bcc", bcc}}) {
    for (const Party& party : parties) {
      // The first failure ends the whole write, and the recipients after it are not tried.
      if (auto r = add_recipient(tx, message_id, profile_id, party, role, now); !r) return r;
    }
  }
  return {};
}

// Unlike the row writer, this keeps parties with a blank address, so the array has as many entries
// as the input. A party of only spaces becomes an empty "email" and a null "name".
json party_docs(std::span<const Party> parties) {
  json out = json::array();
  for (const Party& p : parties) {
    const auto name = trimmed_name(p.name);
    out.push_back(json{{"email", std::string(trim_space(p.email))},
                       {"name", name ? json(*name) : json(nullptr)}});
  }
  return out;
}

}  // namespace vemo::local_mail::drafts
