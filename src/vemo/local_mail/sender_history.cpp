/*
 * Gathers a message sender's contacts, profiles, message counts and authentication into one JSON
 * reply through a run of separate reads. A broad SQL query fetches contact rows, and the loop over
 * them settles in C++ which go into the reply and which have their messages counted. The chosen
 * ids then feed the counting query in runs, so the contact step must finish first. The profile
 * rows are read before both, because whether the given profile is among them decides which
 * accepted contacts count. A failed read ends the call with its error and no partial reply.
 */
#include "src/vemo/local_mail/sender_history.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/writes.hpp"
#include "src/vemo/opener.hpp"

namespace vemo::local_mail::sender_history {

using nlohmann::json;
using vemo_sync_core::Params;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

namespace {

// Ids per counting statement; each run binds one more parameter for the message id, so a full run
// has 501.
constexpr std::size_t kCountRun = 500;

// row_object pairs these names with row values by position, so each list must keep the order of
// its query's SELECT.
constexpr const char* kProfileColumns[] = {"profile_id", "profile_email", "profile_access"};
constexpr const char* kContactColumns[] = {"contact_id",          "contact_profile_id",
                                           "contact_email",       "contact_status",
                                           "contact_status_date", "contact_created"};

constexpr const char* kProfileQuery =
    "SELECT profile_id, profile_email, profile_access FROM profile WHERE profile_deleted IS NULL "
    "ORDER BY profile_created, profile_id";

// The text ends with a closing bracket, so each use must open one just before it. ?2 is the
// message id.
#define FROM_PARTICIPANT                                                                   \
  "SELECT message_participant_entity_id FROM message_participant\n"                        \
  "     WHERE message_participant_message_id = ?2 AND message_participant_role = 'from'\n" \
  "     AND message_participant_entity_type = 'contact')"

// Selects more than it matches: the last group of tests lets in addresses with characters outside
// printable ASCII, an xn-- part, a percent sign, a double quote or a trailing dot, and address_key
// settles those later. `matched` must stay the last column, since the caller pops it off.
constexpr const char* kContactQuery =
    "SELECT contact_id, contact_profile_id, contact_email, contact_status, contact_status_date, "
    "contact_created,\n"
    "  (LOWER(TRIM(contact_email)) = ?1 OR contact_id IN (" FROM_PARTICIPANT
    ") AS matched\n"
    "FROM contact\n"
    "WHERE contact_deleted IS NULL AND (\n"
    "  LOWER(TRIM(contact_status)) IN ('accepted', 'rejected')\n"
    "  OR LOWER(TRIM(contact_email)) = ?1\n"
    "  OR contact_id IN (" FROM_PARTICIPANT
    "\n"
    "  OR (contact_email GLOB '*[^ -~]*' OR instr(contact_email, 'xn--')"
    " OR instr(contact_email, '%') OR instr(contact_email, '\"') OR contact_email LIKE '%.'))\n"
    "ORDER BY contact_created, contact_id";
#undef FROM_PARTICIPANT

json row_object(const Row& row, std::span<const char* const> columns) {
  json out = json::object();
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    out[columns[i]] = value_json(row[i]);
  }
  return out;
}

// Unicode White_Space trimmed from both ends, then ASCII lower-case.
std::string status_of(const std::string& s) {
  auto is_ws_at = [&](std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return len = 1, true;
    auto m = [&](std::string_view seq) {
      return s.compare(i, seq.size(), seq) == 0 ? (len = seq.size(), true) : false;
    };
    if (m("\xC2\x85") || m("\xC2\xA0") || m("\xE1\x9A\x80") || m("\xE2\x80\xA8") ||
        m("\xE2\x80\xA9") || m("\xE2\x80\xAF") || m("\xE2\x81\x9F") || m("\xE3\x80\x80")) {
      return true;
    }
    // U+2000 to U+200A, which share the first two bytes E2 80 and end in 80 to 8A.
    if (i + 2 < s.size() && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
      return len = 3, true;
    }
    return false;
  };
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && is_ws_at(begin, len)) begin += len;
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t found = 0;
    // Tries the last one, two, then three bytes, and needs the sequence to end exactly at `end`.
    // For "Accepted" followed by C2 A0, one byte (A0) fails and two match, so both go.
    for (std::size_t back = 1; back <= 3 && back <= end - begin; ++back) {
      std::size_t l = 0;
      if (is_ws_at(end - back, l) && l == back) {
        found = back;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  std::string out = s.substr(begin, end - begin);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

json value_json(const SqlValue& v) {
  if (const auto* t = v.as_text()) return *t;
  if (const auto* i = v.as_integer()) return *i;
  if (const auto* r = v.as_real()) return std::isfinite(*r) ? json(*r) : json(nullptr);
  return nullptr;
}

AppResult<std::optional<json>> sender_history(SyncDb& db, const MailKeys& keys,
                                              const std::string& message_id,
                                              const std::string& from,
                                              const std::optional<std::string>& profile_id) {
  // Without contact tracking the result is an empty optional, which a caller can tell from a reply
  // with empty lists.
  auto tracked = writes::tracked(db, "contact");
  if (!tracked) return app_fail(std::move(tracked.error()));
  if (!*tracked) return std::optional<json>{};

  auto profile_rows = db.query_all_values(kProfileQuery, {});
  if (!profile_rows) return app_fail(db_err(profile_rows.error()));
  // Stays false for an id that is absent, unknown or of a deleted profile; accepted contacts of
  // every profile then count.
  bool live_profile = false;
  if (profile_id) {
    for (const auto& row : *profile_rows) {
      const auto* id = row.empty() ? nullptr : row[0].as_text();
      if (id != nullptr && *id == *profile_id) live_profile = true;
    }
  }

  const std::string normalised = normalised_address(from);
  const std::string sender_key = address_key(from);
  auto contact_rows =
      db.query_all_values(kContactQuery, Params{SqlValue(normalised), SqlValue(message_id)});
  if (!contact_rows) return app_fail(db_err(contact_rows.error()));

  json contacts = json::array();
  std::vector<std::string> counted;
  for (auto& row : *contact_rows) {
    if (row.empty()) continue;
    // Taken off so that the row lines up with kContactColumns again. It is NULL when the email is
    // NULL and the contact isn't a "from" participant, which reads as no match.
    SqlValue matched_value = std::move(row.back());
    row.pop_back();
    const auto* m = matched_value.as_integer();
    bool matches = m != nullptr && *m != 0;
    const auto* email = row.size() > 2 ? row[2].as_text() : nullptr;
    if (!matches && email != nullptr) matches = address_key(*email) == sender_key;
    const auto* id_text = row[0].as_text();
    const std::string id = id_text != nullptr ? *id_text : std::string();
    const auto* status_text = row.size() > 3 ? row[3].as_text() : nullptr;
    const std::optional<std::string> status =
        status_text != nullptr ? std::optional(status_of(*status_text)) : std::nullopt;

    // `listed` puts the contact in the reply, `count` has its messages counted. With live profile
    // A, an accepted contact of profile B that doesn't match the sender is listed but not counted;
    // a matching one gets both whatever its status. A row let in for its address form alone gets
    // neither.
    bool listed = false, count = false;
    if (matches) {
      listed = count = true;
    } else if (status == "accepted") {
      listed = true;
      const auto* owner = row.size() > 1 ? row[1].as_text() : nullptr;
      count = !live_profile || (owner != nullptr && *owner == *profile_id);
    } else if (status == "rejected") {
      listed = true;
    }
    if (listed) contacts.push_back(row_object(row, kContactColumns));
    // An id repeated across two runs would give two entries in `sent`, so each is kept once.
    if (count && std::find(counted.begin(), counted.end(), id) == counted.end()) {
      counted.push_back(id);
    }
  }

  json sent = json::array();
  // 1200 ids make runs of 500, 500 and 200. A contact with no other message forms no group, hence
  // has no entry in `sent`.
  for (std::size_t first = 0; first < counted.size(); first += kCountRun) {
    const std::size_t n = std::min(kCountRun, counted.size() - first);
    Params params;
    for (std::size_t i = 0; i < n; ++i) params.emplace_back(counted[first + i]);
    // Bound last because its placeholder follows the id list in the statement.
    params.emplace_back(message_id);
    const std::string sql =
        "SELECT message_participant_entity_id, COUNT(DISTINCT message_participant_message_id)\n"
        "FROM message_participant\n"
        "WHERE message_participant_entity_id IN (" +
        rows::placeholders(n) +
        ")\n"
        "AND message_participant_role = 'from' AND message_participant_entity_type = 'contact'\n"
        "AND message_participant_message_id IS NOT ?\n"
        "GROUP BY message_participant_entity_id";
    auto counts = db.query_all_values(sql, params);
    if (!counts) return app_fail(db_err(counts.error()));
    for (const auto& row : *counts) {
      if (row.size() < 2) continue;
      json entry = json::object();
      entry["contact_id"] = value_json(row[0]);
      entry["messages"] = value_json(row[1]);
      sent.push_back(std::move(entry));
    }
  }

  json auth = nullptr;
  auto stored = db.query_one_values("SELECT message_sender_auth FROM message WHERE message_id = ?",
                                    Params{SqlValue(message_id)});
  if (!stored) return app_fail(db_err(stored.error()));
  if (*stored && !(*stored)->empty()) {
    Opener opener(keys);
    rows::RowMap one;
    one.emplace("message_sender_auth", std::move((**stored)[0]));
    auth = docs::sender_auth(opener, message_id, one);
  }

  json profiles = json::array();
  for (const auto& row : *profile_rows) profiles.push_back(row_object(row, kProfileColumns));

  json reply = json::object();
  reply["contacts"] = std::move(contacts);
  reply["profiles"] = std::move(profiles);
  reply["senderAuth"] = std::move(auth);
  reply["sent"] = std::move(sent);
  return std::optional<json>(std::move(reply));
}

}  // namespace vemo::local_mail::sender_history
