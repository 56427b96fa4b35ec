// Sealing what the user writes into sealed columns (thread subjects, draft fields, tag
// names), and the thread subject write itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "vemo-sync-core/src/db.hpp"

namespace vemo::local_mail::subject {

// (column label, plain text): the label is the column that will hold the sealed text and,
// with the row id, binds the ciphertext to that one place.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Seals every field of one row under the opened mail key of the highest version, with one
// fresh row key per call wrapped for that key's public key; the row key and the working
// copy of the private key are zeroed before returning. Answers the sealed texts in field
// order, or the first failure and nothing else; Crypto "no mail key on this device" when
// no key is opened.
[[nodiscard]] AppResult<std::vector<std::string>> seal_fields(const MailKeys& keys,
                                                              std::string_view row_id,
                                                              const Fields& fields);

// Gives the thread a new sealed subject: the subject trimmed of Unicode white space
// (InvalidInput "Subject is required" when nothing is left), sealed, then written through
// writes::update_thread. True when a thread row matched. Sealing comes first, so without
// a mail key the Crypto error wins over an untracked table.
[[nodiscard]] AppResult<bool> set_subject(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                                          std::string_view thread_id, std::string_view subject);

}  // namespace vemo::local_mail::subject
