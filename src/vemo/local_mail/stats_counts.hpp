// Counts the statistics keep up to date as the mail tables change, so that a statistics
// read costs a few small lookups instead of passes over every message:
//   mail_stats_status      live messages per text status
//   mail_stats_attachment  live links per linked attachment id
//   mail_stats_sender      "from" participants of live held ("review") messages per entity
//   mail_stats_thread      non-deleted messages in a listed status per thread id
// A message is live when it is not deleted and its thread exists and is not deleted. The
// triggers that keep the counts fire on every write to thread, message, message_attachment
// and message_participant, whoever makes it (the local writers, the sync engine applying
// pulled rows, the owner reset), so the counts always match the rows they summarise.
// Each count keeps its key exactly as the row holds it, and every comparison is made as
// the statistics' plain statements make it (no text/number conversion between ids).
#pragma once

#include <string_view>

#include "src/vemo/error.hpp"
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

}  // namespace vemo::local_mail::stats
