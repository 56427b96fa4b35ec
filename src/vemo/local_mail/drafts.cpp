/*
 * Turns the interface's JSON into a draft, stores it as a new message or as an edit of one, and
 * reports whether its changes have left the sync queue. A save first checks that its tables are
 * tracked, then reads what it needs, seals the subject and body, and writes its rows in one
 * transaction. An edit is checked twice, before sealing and again inside that transaction, because
 * the message may change in between. The answer is built from the plain texts of the draft, not
 * from the sealed columns.
 */
#include "src/vemo/local_mail/drafts.hpp"

#include <utility>

#include "context/product.hpp"
#include "src/vemo/local_mail/json_read.hpp"
#include "src/vemo/local_mail/subject.hpp"
#include "src/vemo/local_mail/writes.hpp"

namespace vemo::local_mail::drafts {

namespace {

using nlohmann::json;
using vemo_sync_core::Result;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// Also the answer for an id that matches no message, so the caller sees one refusal for unknown,
// sent and deleted drafts.
constexpr std::string_view kSentOrDeleted = "This draft has been sent or deleted";
constexpr std::string_view kInvalidSender = "Invalid sender profile";
constexpr std::string_view kSubjectMismatch =
    "data did not match any variant of untagged enum Subject";

// A key that is absent or null gives an empty list. As an edit replaces the stored participants
// with these lists, leaving "cc" out of an edit removes its cc rows.
std::expected<std::vector<Party>, std::string> parse_parties(const json& v, std::string_view key) {
  std::vector<Party> out;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return std::unexpected(json_read::field_expected_but(key, "an array of parties", *it));
  }
  for (const auto& e : *it) {
    // One bad party fails the whole list, and the error names the key it stood under.
    auto party = parse_party(e);
    if (!party)
      return std::unexpected("invalid value for `" + std::string(key) + "`: " + party.error());
    out.push_back(std::move(*party));
  }
  return out;
}

// Keeps "no subject" apart from an empty one: absent or null gives nullopt, while "" and [] give
// an empty text. save_edit relies on this to decide whether the thread's subject is rewritten. A
// list is joined with single spaces, so ["Re:", "Plans"] becomes "Re: Plans".
std::expected<std::optional<std::string>, std::string> parse_subject(const json& v) {
  auto it = v.find("subject");
  if (it == v.end() || it->is_null()) return std::optional<std::string>();
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  if (!it->is_array()) return std::unexpected(std::string(kSubjectMismatch));
  std::string joined;
  bool first = true;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::unexpected(std::string(kSubjectMismatch));
    // The separator depends on the position, not on whether `joined` is empty, so ["", "a"] gives
    // " a" with its leading space.
    if (!first) joined += ' ';
    joined += e.get_ref<const std::string&>();
    first = false;
  }
  return std::optional<std::string>(std::move(joined));
}

// Accepts the visible ASCII characters 0x21 to 0x7E except angle brackets, which rules out spaces,
// control characters and bytes above ASCII. An empty part passes, so the caller has to test for
// that itself.
bool printable_part(std::string_view part, bool at_allowed) {
  for (unsigned char c : part) {
    if (c < 0x21 || c > 0x7E || c == '<' || c == '>') return false;
    if (!at_allowed && c == '@') return false;
  }
  return true;
}

// NULL and values that are not text both come back as "". For a status this means not editable,
// since "" is neither "draft" nor "error".
std::string text_or_empty(const SqlValue& v) {
  const std::string* t = v.as_text();
  return t ? *t : std::string();
}

// Whether a stored message may still be edited: live, and "draft" or "error".
bool editable(const std::string& status, const SqlValue& deleted) {
  // The queries pass `message_deleted IS NOT NULL`, so 0 means live and 1 deleted. A value that is
  // not an integer counts as not editable.
  const auto* flag = deleted.as_integer();
  return (status == "draft" || status == "error") && flag != nullptr && *flag == 0;
}

// Stops at the first table that is not tracked, so a save is refused as a whole before it has
// written anything.
AppResult<void> require_tracked(SyncDb& db) {
  for (std::string_view table : {"thread", "message", "message_participant", "contact"}) {
    auto tracked = writes::tracked(db, table);
    if (!tracked) return app_fail(tracked.error());
    if (!*tracked) return app_fail(writes::not_synced());
  }
  return {};
}

// The sender address a draft names, trimmed; none when absent or empty.
std::optional<std::string_view> from_address(const Draft& draft) {
  // The view points into the draft's own text, so the draft must outlive it.
  if (!draft.from) return std::nullopt;
  std::string_view address = trim_space(draft.from->email);
  if (address.empty()) return std::nullopt;
  return address;
}

// Edits the message in place: its id, Message-ID, creation time and status stay as stored, and the
// answer repeats them. Lookups and sealing come before the transaction, which leaves only the
// second check and the writes inside it.
AppResult<std::optional<json>> save_edit(SyncDb& db, const MailKeys& keys, const Draft& draft,
                                         const std::string& id, const std::string& subject,
                                         const std::string& body) {
  auto found = db.query_one_values(
      "SELECT t.thread_id, p.profile_id, p.profile_email, m.message_message_id, "
      "m.message_status, m.message_created, m.message_deleted IS NOT NULL "
      "FROM message m "
      "JOIN thread t ON t.thread_id = m.message_thread_id "
      "JOIN profile p ON p.profile_id = t.thread_profile_id "
      "WHERE m.message_id = ?",
      {SqlValue(id)});
  if (!found) return app_fail(db_err(found.error()));
  // No such message (or its thread or profile is missing): nothing there can be edited.
  if (!*found || (*found)->size() != 7) {
    return app_fail(AppError::invalid_input(std::string(kSentOrDeleted)));
  }
  const Row& row = **found;
  const std::string thread_id = text_or_empty(row[0]);
  const std::string current_profile = text_or_empty(row[1]);
  const std::string current_email = text_or_empty(row[2]);
  const std::string header = text_or_empty(row[3]);
  const std::string status = text_or_empty(row[4]);
  const std::string created = text_or_empty(row[5]);
  if (!editable(status, row[6])) {
    return app_fail(AppError::invalid_input(std::string(kSentOrDeleted)));
  }

  // Without a usable "from" the thread's present address is chosen, so the lookup is skipped and
  // the profile stays. The comparison is exact; an address differing in letter case goes through
  // sender_profile.
  const std::string_view chosen = from_address(draft).value_or(current_email);
  std::string profile_id = current_profile;
  if (chosen != current_email) {
    auto sender = sender_profile(db, chosen);
    if (!sender) return app_fail(sender.error());
    if (!*sender) return app_fail(AppError::invalid_input(std::string(kInvalidSender)));
    profile_id = std::move(**sender);
  }

  // The sealed values come back in the order given and are used by position below: [0] is the
  // subject, [1] the body. Changing the order here means changing the statement's bindings too.
  auto sealed =
      subject::seal_fields(keys, id, {{"message_subject", subject}, {"message_body", body}});
  if (!sealed) return app_fail(sealed.error());
  // Without a subject the conversation keeps the one it has.
  std::optional<std::string> thread_subject;
  // A subject that is present but empty still replaces the thread's. It is sealed separately under
  // the thread's id, not copied from the message's sealed value.
  if (draft.subject) {
    auto t = subject::seal_fields(keys, thread_id, {{"thread_subject", subject}});
    if (!t) return app_fail(t.error());
    thread_subject = std::move(t->front());
  }
  const std::string at = now();

  // A page applied since the read above may have sent or deleted the message on another
  // device; the check is made again where nothing can come in between.
  bool refused = false;
  // Returning an error from the lambda abandons the transaction, so text, sender and participants
  // change together or not at all. `refused` carries the reason out, because the returned error
  // alone would be reported as a store failure.
  auto written = db.with_transaction([&](SyncDb& tx) -> Result<void> {
    auto state = tx.query_one_values(
        "SELECT message_status, message_deleted IS NOT NULL FROM message WHERE message_id = ?",
        {SqlValue(id)});
    if (!state) return std::unexpected(state.error());
    if (!*state || (*state)->size() != 2 || !editable(text_or_empty((**state)[0]), (**state)[1])) {
      refused = true;
      return std::unexpected(vemo_sync_core::SyncError::app(std::string(kSentOrDeleted)));
    }
    // The status is left alone, so a message in "error" stays in "error" after the edit.
    auto m = tx.run(
        "UPDATE message SET message_subject = ?, message_body = ?, message_updated = ? "
        "WHERE message_id = ?",
        {SqlValue((*sealed)[0]), SqlValue((*sealed)[1]), SqlValue(at), SqlValue(id)});
    if (!m) return std::unexpected(m.error());
    if (thread_subject) {
      auto t = tx.run("UPDATE thread SET thread_subject = ? WHERE thread_id = ?",
                      {SqlValue(*thread_subject), SqlValue(thread_id)});
      if (!t) return std::unexpected(t.error());
    }
    // The sender belongs to the thread, not to the message, so choosing another one moves the
    // whole conversation to that profile.
    if (profile_id != current_profile) {
      auto p = tx.run("UPDATE thread SET thread_profile_id = ? WHERE thread_id = ?",
                      {SqlValue(profile_id), SqlValue(thread_id)});
      if (!p) return std::unexpected(p.error());
    }
    // Participants are replaced as a set. The deletion must come before add_participants, or it
    // would remove the new rows as well.
    auto d = tx.run("DELETE FROM message_participant WHERE message_participant_message_id = ?",
                    {SqlValue(id)});
    if (!d) return std::unexpected(d.error());
    return add_participants(tx, id, profile_id, draft.to, draft.cc, draft.bcc, at);
  });
  // Must be tested before `written`, which also holds an error after a refusal and would turn it
  // into a store failure.
  if (refused) return app_fail(AppError::invalid_input(std::string(kSentOrDeleted)));
  if (!written) return app_fail(db_err(written.error()));

  // Looked up by the profile finally chosen, as `current_email` is out of date once the thread has
  // moved.
  auto email = profile_email(db, profile_id);
  if (!email) return app_fail(email.error());
  const Ids ids{id, thread_id, header, profile_id, std::move(*email)};
  return std::optional<json>(response(draft, ids, subject, body, status, created));
}

// Creates a message, and a thread too unless it is a reply. A reply joins its parent's thread and
// takes that thread's profile, so the draft's "from" is not consulted. An empty result means the
// parent could not be found.
AppResult<std::optional<json>> save_new(SyncDb& db, const MailKeys& keys, const Draft& draft,
                                        const std::string& subject, const std::string& body) {
  std::string thread_id;
  std::string profile_id;
  Threading threading;
  // An empty "replyTo" counts as none and starts a new thread.
  const bool reply = draft.reply_to && !draft.reply_to->empty();
  if (reply) {
    auto parent = db.query_one_values(
        "SELECT t.thread_id, t.thread_profile_id, m.message_message_id, m.message_references "
        "FROM message m "
        "JOIN thread t ON t.thread_id = m.message_thread_id "
        "JOIN profile p ON p.profile_id = t.thread_profile_id "
        "WHERE m.message_id = ?",
        {SqlValue(*draft.reply_to)});
    if (!parent) return app_fail(db_err(parent.error()));
    // A missing parent is an empty answer, not an error: the command replies null and asks for no
    // sync cycle.
    if (!*parent || (*parent)->size() != 4) return std::optional<json>();
    const Row& row = **parent;
    if (!row[0].as_text() || !row[1].as_text()) return std::optional<json>();
    thread_id = *row[0].as_text();
    profile_id = *row[1].as_text();
    std::optional<std::string_view> parent_id;
    if (const auto* t = row[2].as_text()) parent_id = *t;
    const std::string* refs = row[3].as_text();
    // These views point into `parent`, which ends with this block. reply_threading returns its own
    // copies, so `threading` can be used afterwards.
    threading = reply_threading(parent_id, refs ? std::string_view(*refs) : std::string_view());
  } else {
    auto sender = sender_profile(db, from_address(draft));
    if (!sender) return app_fail(sender.error());
    if (!*sender) return app_fail(AppError::invalid_input(std::string(kInvalidSender)));
    profile_id = std::move(**sender);
    thread_id = random_id();
  }
  // Chosen before sealing, because the fields are sealed under the id of the row that will hold
  // them.
  const std::string message_id = random_id();
  auto email = profile_email(db, profile_id);
  if (!email) return app_fail(email.error());
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "<" + std::string&&.
  std::string header = "<";
  // A second random id, so the Message-ID does not repeat the local message id. The result has the
  // form <id@domain>, which is_message_id looks for when this message is later replied to.
  header += random_id();
  header += '@';
  header += context::kMailDomain;
  header += '>';

  auto sealed = subject::seal_fields(keys, message_id,
                                     {{"message_subject", subject}, {"message_body", body}});
  if (!sealed) return app_fail(sealed.error());
  std::string thread_subject;
  // A reply leaves `thread_subject` empty and unused, since its thread exists already and keeps
  // its own subject.
  if (!reply) {
    auto t = subject::seal_fields(keys, thread_id, {{"thread_subject", subject}});
    if (!t) return app_fail(t.error());
    thread_subject = std::move(t->front());
  }
  const std::string at = now();

  // An absent threading value is stored as NULL, not as an empty text.
  auto optional_text = [](const std::optional<std::string>& s) {
    return s ? SqlValue(*s) : SqlValue::null();
  };
  // The thread row goes in before the message that refers to it, and a failure in either, or in
  // the participants, fails the whole save. One time, `at`, serves all these rows.
  auto written = db.with_transaction([&](SyncDb& tx) -> Result<void> {
    if (!reply) {
      auto t = tx.run(
          "INSERT INTO thread (thread_id, thread_profile_id, thread_subject, thread_created, "
          "thread_updated, thread_done, thread_pinned, thread_new) "
          "VALUES (?, ?, ?, ?, ?, 0, 0, 0)",
          {SqlValue(thread_id), SqlValue(profile_id), SqlValue(thread_subject), SqlValue(at),
           SqlValue(at)});
      if (!t) return std::unexpected(t.error());
    }
    auto m = tx.run(
        "INSERT INTO message (message_id, message_thread_id, message_message_id, "
        "message_subject, message_body, message_created, message_status, message_new, "
        "message_in_reply_to, message_references) "
        "VALUES (?, ?, ?, ?, ?, ?, 'draft', 0, ?, ?)",
        {SqlValue(message_id), SqlValue(thread_id), SqlValue(header), SqlValue((*sealed)[0]),
         SqlValue((*sealed)[1]), SqlValue(at), optional_text(threading.in_reply_to),
         optional_text(threading.references)});
    if (!m) return std::unexpected(m.error());
    return add_participants(tx, message_id, profile_id, draft.to, draft.cc, draft.bcc, at);
  });
  if (!written) return app_fail(db_err(written.error()));

  const Ids ids{message_id, thread_id, header, profile_id, std::move(*email)};
  json doc = response(draft, ids, subject, body, "draft", at);
  // Null both for a new conversation and for a reply whose parent has no well-formed Message-ID.
  doc["inReplyTo"] = threading.in_reply_to ? json(*threading.in_reply_to) : json(nullptr);
  return std::optional<json>(std::move(doc));
}

}  // namespace

// Stops at the first bad field, in the order id, replyTo, from, to, cc, bcc, subject, body. Every
// field may be left out, so {} is a valid draft; keys not read here are ignored.
std::expected<Draft, std::string> parse_draft(const json& v) {
  if (!v.is_object()) return std::unexpected(json_read::expected_but("a draft object", v));
  Draft out;
  auto id = json_read::optional_text(v, "id");
  if (!id) return std::unexpected(id.error());
  auto reply_to = json_read::optional_text(v, "replyTo");
  if (!reply_to) return std::unexpected(reply_to.error());
  if (auto it = v.find("from"); it != v.end() && !it->is_null()) {
    auto from = parse_party(*it);
    if (!from) return std::unexpected("invalid value for `from`: " + from.error());
    out.from = std::move(*from);
  }
  // Each key is paired with a pointer to its list in `out`, so one loop fills all three.
  for (auto [key, list] :
       {std::pair{"to", &out.to}, std::pair{"cc", &out.cc}, std::pair{"bcc", &out.bcc}}) {
    auto parties = parse_parties(v, key);
    if (!parties) return std::unexpected(parties.error());
    *list = std::move(*parties);
  }
  auto subject = parse_subject(v);
  if (!subject) return std::unexpected(subject.error());
  auto body = json_read::optional_text(v, "body");
  if (!body) return std::unexpected(body.error());
  out.id = std::move(*id);
  out.reply_to = std::move(*reply_to);
  out.subject = std::move(*subject);
  out.body = std::move(*body);
  return out;
}

// Accepts 2 to 250 bytes in angle brackets with text on both sides of one "@". For "<a@b>" the
// inside is "a@b", split into "a" and "b". The size is tested first because front and back need a
// non-empty view.
bool is_message_id(std::string_view text) {
  if (text.size() > 250 || text.size() < 2) return false;
  if (text.front() != '<' || text.back() != '>') return false;
  const std::string_view inside = text.substr(1, text.size() - 2);
  const auto at = inside.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view left = inside.substr(0, at);
  const std::string_view right = inside.substr(at + 1);
  if (left.empty() || right.empty()) return false;
  // The split is at the first "@", so a second one lands in the right part, which allows none:
  // "<a@b@c>" leaves "b@c" and is refused.
  return printable_part(left, true) && printable_part(right, false);
}

// Builds a reply's threading: in_reply_to is the parent's Message-ID if well formed, and
// references is the parent's list with that id added last. With parent "<c@x>" and references
// "<a@x> junk <b@x> <a@x>", the result is "<a@x> <b@x> <c@x>".
Threading reply_threading(std::optional<std::string_view> parent_message_id,
                          std::string_view parent_references) {
  Threading out;
  if (parent_message_id && is_message_id(*parent_message_id)) {
    out.in_reply_to = std::string(*parent_message_id);
  }
  std::vector<std::string_view> ids;
  // Keeps the first place of a repeated id. A parent id already in its own references is therefore
  // not moved to the end.
  auto add = [&](std::string_view id) {
    for (auto seen : ids) {
      if (seen == id) return;
    }
    ids.push_back(id);
  };
  // Split at runs of white space; the pieces that are not Message-IDs are dropped.
  std::string_view rest = parent_references;
  while (!rest.empty()) {
    // The returned length is the number of bytes to skip, and 0 means a piece starts here. That
    // piece has at least one byte, so each round shortens `rest` and the loop ends.
    if (const std::size_t space = white_space_at(rest); space != 0) {
      rest.remove_prefix(space);
      continue;
    }
    std::size_t end = 0;
    while (end < rest.size() && white_space_at(rest.substr(end)) == 0) ++end;
    if (is_message_id(rest.substr(0, end))) add(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (out.in_reply_to) add(*out.in_reply_to);
  // With no usable id, references stays absent and is stored as NULL.
  if (ids.empty()) return out;
  std::string joined;
  const std::size_t n = ids.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Too long a list keeps its first id and the newest kMaxReferences - 1. If the limit were 5, a
    // list of 7 would skip positions 1 and 2 and keep 0 and 3 to 6. Testing n against the limit
    // first keeps the unsigned subtraction from wrapping.
    if (n > kMaxReferences && i != 0 && i < n - (kMaxReferences - 1)) continue;
    if (!joined.empty()) joined += ' ';
    joined += ids[i];
  }
  out.references = std::move(joined);
  return out;
}

// A non-empty id means an edit; otherwise a new message is made. An absent subject or body is
// stored in the message as empty text, but the draft is passed along too, so save_edit can still
// tell an absent subject from an empty one.
AppResult<std::optional<json>> save_draft(SyncDb& db, const MailKeys& keys, const Draft& draft) {
  if (auto tracked = require_tracked(db); !tracked) return app_fail(tracked.error());
  const std::string subject = draft.subject.value_or(std::string());
  const std::string body = draft.body.value_or(std::string());
  if (draft.id && !draft.id->empty()) return save_edit(db, keys, draft, *draft.id, subject, body);
  return save_new(db, keys, draft, subject, body);
}

// True when no queued change is left that this draft's send depends on. It only reads, and can be
// asked repeatedly.
AppResult<bool> draft_pushed(SyncDb& db, std::string_view id) {
  auto queue = db.query_one_values(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vemosync_pending'", {});
  if (!queue) return app_fail(db_err(queue.error()));
  // Without the queue table nothing can be waiting. This has to be settled first, because a
  // statement naming a missing table would fail.
  if (!*queue) return true;
  // Only what this draft's send needs: its message, its thread, its participant rows (a
  // removed one is known by its queued deletion's snapshot) and the contacts they name. A
  // contact of another message, held back by a conflict say, holds no send back.
  auto waiting = db.query_one_values(
      "SELECT 1 FROM vemosync_pending "
      "WHERE (table_name = 'message' AND record_id = ?1) "
      "OR (table_name = 'thread' AND record_id = "
      "(SELECT message_thread_id FROM message WHERE message_id = ?1)) "
      "OR (table_name = 'message_participant' AND (record_id IN "
      "(SELECT message_participant_id FROM message_participant "
      "WHERE message_participant_message_id = ?1) "
      "OR (operation = 'delete' AND "
      "json_extract(payload, '$.message_participant_message_id.v') = ?1))) "
      "OR (table_name = 'contact' AND record_id IN "
      "(SELECT message_participant_entity_id FROM message_participant "
      "WHERE message_participant_message_id = ?1 "
      "AND message_participant_entity_type = 'contact')) "
      "LIMIT 1",
      {SqlValue(id)});
  if (!waiting) return app_fail(db_err(waiting.error()));
  // One matching row is enough to answer false. An id with nothing queued, even one no message
  // has, answers true.
  return !waiting->has_value();
}

// Expects the plain subject and body, not the sealed ones. Recipients are repeated from the draft
// as given, while ids, status and creation time come from the caller, so a new message and an edit
// share this form.
json response(const Draft& draft, const Ids& ids, std::string_view subject, std::string_view body,
              std::string_view status, std::string_view created) {
  return json{
      {"id", ids.message_id},
      {"threadId", ids.thread_id},
      {"messageId", ids.message_id_header},
      {"subject", std::string(subject)},
      {"body", std::string(body)},
      {"from", json{{"id", ids.profile_id}, {"email", ids.profile_email}}},
      {"to", party_docs(draft.to)},
      {"cc", party_docs(draft.cc)},
      {"bcc", party_docs(draft.bcc)},
      {"status", std::string(status)},
      {"created", std::string(created)},
      {"attachments", json::array()},
  };
}

}  // namespace vemo::local_mail::drafts
