// Local writes of the synced thread and message rows, and the guard every local writer
// asks first. A synced table may be written locally only while the sync engine's
// change-capture trigger for it exists: until the first successful connection there is
// none, and a write then would never reach the hub. With the trigger in place the write
// files itself in the pending queue inside the same statement, so nothing further is
// needed to get it pushed.
#pragma once

#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/db.hpp"
#include "vemo-sync-core/src/error.hpp"

namespace vemo::local_mail::writes {

// The refusal of a guarded writer whose table is not tracked yet.
inline constexpr std::string_view kNotSynced = "local changes aren't synced yet";

// Whether the table carries its capture trigger ("vemosync_<table>_update"). Asks the
// schema on every call and keeps nothing; a store failure is a Database error.
[[nodiscard]] AppResult<bool> tracked(vemo_sync_core::SyncDb& db, std::string_view table);

// The Database error a guarded writer refuses with while its table is not tracked.
[[nodiscard]] AppError not_synced();

// Runs "UPDATE thread SET <assignments> WHERE thread_id = ?" with `values` followed by
// the id. `assignments` is always one of this module's fixed texts, never outside input.
// True when a thread row matched (also when no value changed, and for a deleted thread);
// refuses with not_synced() unless `thread` is tracked.
[[nodiscard]] AppResult<bool> update_thread(vemo_sync_core::SyncDb& db, std::string_view thread_id,
                                            std::string_view assignments,
                                            const vemo_sync_core::Params& values);

// Marks the thread read (every unread message, deleted ones too) or unread (only its
// newest live message). True when the thread exists, whatever number of messages changed;
// refuses with not_synced() unless `message` is tracked.
[[nodiscard]] AppResult<bool> set_read(vemo_sync_core::SyncDb& db, std::string_view thread_id,
                                       bool read);

// A store failure as the Database error carrying its text.
[[nodiscard]] AppError db_err(const vemo_sync_core::SyncError& error);

}  // namespace vemo::local_mail::writes
