// Drafts: a message with the status "draft" in one of the user's threads, its subject and
// body sealed, its parties recorded as participants and, for a reply, its threading
// headers worked out from the message it answers. Saving writes everything of one save in
// one transaction, after the sealing; the capture triggers queue it for the hub, and the
// interface asks `draft_pushed` whether anything of it still waits in the queue.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/participants.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::drafts {

// The draft to save. Every key of the interface's object is optional; null is absent.
struct Draft {
  std::optional<std::string> id;        // the draft to edit; absent or empty: a new draft
  std::optional<std::string> reply_to;  // "replyTo": the message answered (new drafts only)
  std::optional<Party> from;
  std::vector<Party> to, cc, bcc;
  std::optional<std::string> subject;  // a string, or an array of strings joined with " "
  std::optional<std::string> body;     // stored as sent
};

// Reads the interface's draft object. A "subject" that is neither a string nor an array of
// strings is refused with "data did not match any variant of untagged enum Subject"; other
// wrong types, and malformed parties, with the reader's reason.
[[nodiscard]] std::expected<Draft, std::string> parse_draft(const nlohmann::json& v);

// Whether a text is usable as a Message-ID in threading headers: at most 250 bytes,
// "<" left "@" right ">", both parts non-empty printable ASCII without "<" and ">", the
// right part without "@".
[[nodiscard]] bool is_message_id(std::string_view text);

// The threading headers of a reply.
struct Threading {
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
};

// A reply's headers from its parent's Message-ID and References: In-Reply-To is the
// parent's Message-ID when valid; References are the parent's valid References then that
// Message-ID, each once in first-seen order, at most 20 (the first and the last 19).
[[nodiscard]] Threading reply_threading(std::optional<std::string_view> parent_message_id,
                                        std::string_view parent_references);

inline constexpr std::size_t kMaxReferences = 20;

// Saves the draft: an edit, a reply or a new thread. Answers the draft document, or none
// when a reply's parent is not found (nothing is written then). Refusals: Database "local
// changes aren't synced yet" (a table without change capture); InvalidInput "This draft has
// been sent or deleted" (an edited message that is missing, deleted, or neither "draft" nor
// "error", also when it became so while this save ran) and "Invalid sender profile" (no live
// profile for the sender); Crypto "no mail key on this device".
[[nodiscard]] AppResult<std::optional<nlohmann::json>> save_draft(vemo_sync_core::SyncDb& db,
                                                                  const MailKeys& keys,
                                                                  const Draft& draft);

// True when nothing of the draft waits in the pending queue: not its message, not its
// thread, none of its participant rows and none of the contacts they name. Changes of other
// messages and contacts do not count. True before the queue exists.
[[nodiscard]] AppResult<bool> draft_pushed(vemo_sync_core::SyncDb& db, std::string_view id);

// What a saved draft is known by.
struct Ids {
  std::string message_id;
  std::string thread_id;
  std::string message_id_header;
  std::string profile_id;
  std::string profile_email;
};

// The draft document (without "inReplyTo"; a new draft's answer adds it).
[[nodiscard]] nlohmann::json response(const Draft& draft, const Ids& ids, std::string_view subject,
                                      std::string_view body, std::string_view status,
                                      std::string_view created);

}  // namespace vemo::local_mail::drafts
