// The store work of the thread-view commands: what "mail_local_threads",
// "mail_local_thread", "mail_local_thread_count" and "mail_local_thread_tags" do once the
// command frame has read their arguments, checked the vault and taken its snapshot. Each
// runs on the blocking pool and answers the command's JSON value or its error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::commands {

// The page of the view's thread documents; `per_page` is already clamped.
[[nodiscard]] AppResult<nlohmann::json> threads_work(vemo_sync_core::SyncDb& db,
                                                     const MailKeys& keys, rows::View view,
                                                     std::optional<std::uint32_t> page,
                                                     std::uint32_t per_page);

// The thread's document, or null when no thread has the id (a deleted thread is answered).
[[nodiscard]] AppResult<nlohmann::json> thread_work(vemo_sync_core::SyncDb& db,
                                                    const MailKeys& keys, const std::string& id);

// The number of threads the view lists.
[[nodiscard]] AppResult<nlohmann::json> thread_count_work(vemo_sync_core::SyncDb& db,
                                                          rows::View view);

// The ids of the thread's live tags; an empty list when it has none or the tag tables are
// not there yet.
[[nodiscard]] AppResult<nlohmann::json> thread_tags_work(vemo_sync_core::SyncDb& db,
                                                         const std::string& id);

}  // namespace vemo::local_mail::commands
