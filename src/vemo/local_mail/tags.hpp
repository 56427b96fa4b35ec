// Which live tags the threads carry. Before this device's first sync the tag tables may
// not exist yet; every reader of tags asks has_tables first and answers empty instead of
// failing.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::tags {

// True when both `tag` and `thread_tag` exist.
[[nodiscard]] AppResult<bool> has_tables(vemo_sync_core::SyncDb& db);

// Thread id to the ids of its live tags (link not removed, tag not deleted), in the order
// the links were first made, ties by tag id. Threads without live tags have no entry;
// whether the thread itself is live is not looked at. Reads 500 threads per statement.
using TagsByThread = std::map<std::string, std::vector<std::string>, std::less<>>;
[[nodiscard]] AppResult<TagsByThread> live_tags_of(vemo_sync_core::SyncDb& db,
                                                   std::span<const std::string> thread_ids);

}  // namespace vemo::local_mail::tags
