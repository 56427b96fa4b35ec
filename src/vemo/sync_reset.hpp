// Keeping the local copy of the mail tables to one owner, and remembering whether the
// hub syncs the tag tables for that owner.
//
// The owner of the local copy is one server registration and one device id. Before the
// first connection of each sync start the copy is checked against the owner key recorded
// with it; when another registration or a new device id shows up, every synced table and
// the sync bookkeeping are emptied in one transaction, so the previous owner's rows and
// queued changes can never reach the new owner's hub.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "src/vemo/sync_transport.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo {

// Local values (server store) this module keeps.
inline constexpr std::string_view kSyncOwnerValue = "tarnwick_sync_owner";
inline constexpr std::string_view kHubTagsValue = "tarnwick_hub_tags";

// "{server_id}/{device_id}/2": the owner of the data in the local copy.
[[nodiscard]] std::string owner_key(std::string_view server_id, std::string_view device_id);

// Clears the local copy unless it already belongs to this server and device. On a
// database never synced (no owner recorded) nothing is logged; when the owner changed,
// "sync.local_copy_cleared" is. The bookkeeping tables are created when missing (change
// capture on, this device's id recorded); then, in one transaction with capture off, the
// existing synced tables (catalogue order) and the queued changes, conflicts, pull
// cursors and snapshot marks are emptied, and capture is switched on again; finally the
// new owner key is recorded. A failure inside the transaction leaves every row and the
// old owner key as they were; a failure to record the key leaves an empty copy that the
// next call clears again.
[[nodiscard]] AppResult<void> reset_if_new_owner(vemo_sync_core::SyncDb& db,
                                                 std::string_view server_id,
                                                 std::string_view device_id);

// Whether the hub was last seen syncing both "tag" and "thread_tag" for the owner of the
// local copy. The tag writers refuse changes unless it is true. A read error counts as
// false; never fails.
[[nodiscard]] bool hub_has_tags(vemo_sync_core::SyncDb& db);

// Records what the hub announced: the current owner key when `present` and an owner is
// recorded, the empty text otherwise.
[[nodiscard]] AppResult<void> record_hub_tags(vemo_sync_core::SyncDb& db, bool present);

// Runs a job on the blocking worker pool without waiting for it.
using BlockingPost = std::function<void(std::move_only_function<void()> job)>;

// The observer the paced transport calls with every "versions" message's tables (one
// watch per connection). At the first message and whenever the answer "both tag tables
// are synced" changes, it hands record_hub_tags to `post` and returns at once; a failed
// write is logged as "sync.hub_tags_note_failed". It never blocks the receiving task on
// the database.
[[nodiscard]] TableObserver hub_tags_watch(std::shared_ptr<vemo_sync_core::SyncDb> db,
                                           BlockingPost post);

}  // namespace vemo
