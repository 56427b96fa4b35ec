// One picture of the local store for the interface: how many threads, messages,
// attachments, profiles, contacts and domains it holds, messages per status, the view
// counts, senders waiting for review, the span of sending times, and the sync backlog
// (local changes waiting per table, tables blocked by unresolved conflicts).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::stats {

// (statistics object, sync backlog object), every number read inside one transaction so
// they agree with each other. The index message_stats and the maintained counts
// (stats_counts.hpp) are made first if missing.
[[nodiscard]] AppResult<std::pair<nlohmann::json, nlohmann::json>> snapshot(
    vemo_sync_core::SyncDb& db, const std::string& archive_cutoff);

// {"blocked": tables with unresolved conflicts, "pending": waiting changes per table};
// both empty before the bookkeeping tables exist. Works on the store it is given.
[[nodiscard]] AppResult<nlohmann::json> sync_backlog(vemo_sync_core::SyncDb& db);

// All rows of a statement without parameters.
[[nodiscard]] AppResult<std::vector<vemo_sync_core::Row>> rows(vemo_sync_core::SyncDb& db,
                                                               std::string_view sql);
// The integer in the first column of the first row; anything else is Database
// "unexpected count: " and what was found.
[[nodiscard]] AppResult<std::int64_t> count(vemo_sync_core::SyncDb& db, std::string_view sql);
// Whether the table exists.
[[nodiscard]] AppResult<bool> exists(vemo_sync_core::SyncDb& db, std::string_view table);

}  // namespace vemo::local_mail::stats
