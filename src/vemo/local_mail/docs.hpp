// Thread documents: the JSON form in which every listing hands threads to the interface.
// A thread's flags, opened subject, profile and tags, and all its live messages, each with
// its opened fields, sender-authentication record, participants and attachments. Keys are
// written in ascending byte order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/local_mail/tags.hpp"
#include "src/vemo/opener.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::docs {

using nlohmann::json;
using rows::RowMap;

// One document per thread row, in row order, with one opener for the whole call (each row
// key unwrapped at most once). A few statements per 500 threads or messages, never one per
// row. Sealed values that do not open become placeholders; only store failures fail. Run as
// a job of the blocking pool, it unwraps the row keys and builds the messages' documents
// with help from the pool's idle threads; the documents are the same either way.
[[nodiscard]] AppResult<std::vector<json>> thread_docs(vemo_sync_core::SyncDb& db,
                                                       const MailKeys& keys,
                                                       const std::vector<RowMap>& threads);

// The rows thread_docs builds its documents from, in the order its statements return them:
// the threads' live messages, their participants and attachments, and the live tags per
// thread.
struct ThreadRows {
  std::vector<RowMap> messages;
  std::vector<RowMap> participants;
  std::vector<RowMap> attachments;
  tags::TagsByThread tags;
};

// Which parts of the documents to read and open. The default is the whole document, the
// only form ever answered. A document built with less is for a test made inside the store
// work (whether a search's candidate matches, a thread's searchable text): it holds the
// thread's flags and times, "id", and only the parts asked for, each exactly as the whole
// document has it.
struct Parts {
  bool texts = true;         // thread and message subjects, message texts and bodies, opened
  bool all_fields = true;    // quotes, headers, sender records, "decryptFailed", profile, file
                             // names; without it a file is listed by its id alone
  bool participants = true;  // the messages' "from", "to", "cc" and "bcc"
  bool files = true;         // the messages' "files"
  bool tags = true;          // "tags"

  // Whether the messages are read at all.
  bool messages() const { return texts || all_fields || participants || files; }
};

// The two halves of thread_docs: reading the rows (the store's part), and building the
// documents from them (opening and assembling, no store access), so that the building can
// run on other threads, apart from the store. The rows read are those the parts need.
[[nodiscard]] AppResult<ThreadRows> read_thread_rows(vemo_sync_core::SyncDb& db,
                                                     const std::vector<RowMap>& threads,
                                                     const Parts& parts = {});
[[nodiscard]] std::vector<json> build_thread_docs(const MailKeys& keys,
                                                  const std::vector<RowMap>& threads,
                                                  ThreadRows rows);
// The same with the caller's opener, so that row keys it has unwrapped already (for an
// earlier, smaller build of the same threads) are not unwrapped again.
[[nodiscard]] std::vector<json> build_thread_docs(Opener& opener,
                                                  const std::vector<RowMap>& threads,
                                                  ThreadRows rows, const Parts& parts = {});

// The thread document without "tags"; `messages` absent gives an empty list.
[[nodiscard]] json thread_doc(Opener& opener, const RowMap& thread, std::optional<json> messages);

// The message's sender-authentication record: a sealed JSON object, opened; null when it is
// absent, not sealed, does not open or is not a JSON object.
[[nodiscard]] json sender_auth(Opener& opener, std::string_view message_id, const RowMap& message);

// The column read as a number and compared with zero (a text is parsed as a decimal
// number; one that does not parse, NULL, a blob or no column give false).
[[nodiscard]] bool flag(const RowMap& row, std::string_view column);

// The column as a JSON string, or null for NULL, a blob or no column.
[[nodiscard]] json opt_text(const RowMap& row, std::string_view column);

}  // namespace vemo::local_mail::docs
