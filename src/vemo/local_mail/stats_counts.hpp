// Counts the statistics keep up to date as the mail tables change, so that a statistics
// read costs a few small lookups instead of passes over every message:
//   mail_stats_status      live messages per text status
//   mail_stats_attachment  live links per linked attachment id
//   mail_stats_sender      "from" participants of live held ("review") messages per entity
//   mail_stats_thread      non-deleted messages in a listed status per thread id
//   mail_stats_flag        live threads, linked attachments that exist, and the listed
//                          threads that are pinned and not done, or done
//   mail_stats_view        listed threads per time of last change, for the inbox and the
//                          archive, whose cutoff moves with the clock
//   mail_stats_tag_pair    links not removed per thread id and tag id, and whether the
//                          pair's thread is listed
//   mail_stats_tag         listed threads per tag id that carry the tag
// A message is live when it is not deleted and its thread exists and is not deleted. The
// triggers that keep the counts fire on every write to thread, message, message_attachment,
// message_participant and thread_tag, whoever makes it (the local writers, the sync engine applying
// pulled rows, the owner reset), so the counts always match the rows they summarise.
// Each count keeps its key exactly as the row holds it, and every comparison is made as
// the statistics' plain statements make it (no text/number conversion between ids).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::stats {

// The maintained tables, their triggers and the index of sending times, made (and filled
// from the rows present) when any of them is missing or was made by another layout; one
// transaction, so no write falls between the filling and the first trigger. Needs the
// mail tables.
[[nodiscard]] AppResult<void> ensure_counts(vemo_sync_core::SyncDb& db);

// Drops the maintained tables and their triggers on the store it is given, also inside
// the caller's transaction; the next ensure_counts makes them again from the rows then
// present. Emptying the mail tables wholesale is cheaper after it: with the triggers in
// place every deleted thread takes its messages' shares away one by one.
[[nodiscard]] AppResult<void> drop_counts(vemo_sync_core::SyncDb& db);

// The numbers read from the maintained counts, each equal to its plain statement's:
// non-deleted threads, attachments linked from a live message, and the three view counts
// of rows::thread_count for the archive cutoff given.
struct MaintainedCounts {
  std::int64_t threads = 0;
  std::int64_t attachments = 0;
  std::int64_t inbox = 0;
  std::int64_t pinned = 0;
  std::int64_t archive = 0;
};

// One statement, so the numbers agree with each other; needs ensure_counts first. Its
// cost depends on the calendar (days and minutes near the cutoff), not on the store's size.
[[nodiscard]] AppResult<MaintainedCounts> read_counts(vemo_sync_core::SyncDb& db,
                                                      const std::string& archive_cutoff);

// A first sync into an empty store: the counts and their triggers are dropped and marked
// as waiting, so the thread counts do not make them again while the pull goes on (a
// statistics read still does). resume_counts ends the wait and makes them from the rows;
// the mark outlives a restart, so an interrupted first sync keeps it until resumed.
[[nodiscard]] AppResult<void> defer_counts(vemo_sync_core::SyncDb& db);
[[nodiscard]] AppResult<bool> deferred(vemo_sync_core::SyncDb& db);
[[nodiscard]] AppResult<void> resume_counts(vemo_sync_core::SyncDb& db);

// The thread count of one view, the same number rows::thread_count gives, from the
// maintained counts (made first when missing); by the plain count while they are deferred
// or cannot be made. Needs the mail tables.
[[nodiscard]] AppResult<std::int64_t> view_count(vemo_sync_core::SyncDb& db, rows::View view,
                                                 const std::string& archive_cutoff);

// Listed threads (live, with a non-deleted message in a listed status) per text tag id,
// each thread once however many links carry the tag to it; links not removed only. Tags
// with no such thread are left out. Made first when missing; none while the counts are
// deferred or cannot be made, when the caller counts by its plain statement.
using TagCounts = std::map<std::string, std::int64_t, std::less<>>;
[[nodiscard]] AppResult<std::optional<TagCounts>> tag_counts(vemo_sync_core::SyncDb& db);

}  // namespace vemo::local_mail::stats
