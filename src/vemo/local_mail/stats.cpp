#include "src/vemo/local_mail/stats.hpp"

#include <optional>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"
#include "src/vemo/sync_tables.hpp"

namespace vemo::local_mail::stats {

using nlohmann::json;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

namespace {

// A message is live when it is not deleted and its thread exists and is not deleted. The
// thread is joined rather than probed with EXISTS: thread_id is the thread's key, so a
// message meets at most one thread row and the join keeps exactly the live messages, while
// costing a plain index step per message instead of a correlated subquery. CROSS JOIN
// keeps the message side outermost, read from the covering index message_stats.
#define LIVE_THREAD "CROSS JOIN thread lt ON lt.thread_id = m.message_thread_id\n"
#define LIVE_MESSAGE "m.message_deleted IS NULL AND lt.thread_deleted IS NULL"

// The messages per status and the span of sending times in one pass over the messages:
// rows (0, status, count) in status order, then one row (1, oldest, newest). The span is
// the smallest of the per-status minima and the largest of the maxima, which is the
// smallest and largest over all live messages in SQLite's ordering (NULLs left out).
constexpr const char* kMessages =
    "WITH s AS MATERIALIZED (\n"
    "  SELECT m.message_status AS status, COUNT(*) AS n, MIN(m.message_sent) AS lo,\n"
    "         MAX(m.message_sent) AS hi\n"
    "  FROM message m " LIVE_THREAD "  WHERE " LIVE_MESSAGE "\n"
    "  GROUP BY m.message_status)\n"
    "SELECT 0, status, n FROM s UNION ALL SELECT 1, MIN(lo), MAX(hi) FROM s";
constexpr const char* kThreads = "SELECT COUNT(*) FROM thread WHERE thread_deleted IS NULL";
// Links first, then the thread: only messages that carry an attachment need the thread.
constexpr const char* kAttachments =
    "SELECT COUNT(DISTINCT a.attachment_id) FROM message m\n"
    "       CROSS JOIN message_attachment ma ON ma.message_attachment_message_id = m.message_id\n"
    "       " LIVE_THREAD
    "       JOIN attachment a ON a.attachment_id = ma.message_attachment_attachment_id\n"
    "       WHERE " LIVE_MESSAGE;
constexpr const char* kProfiles = "SELECT COUNT(*) FROM profile WHERE profile_deleted IS NULL";
constexpr const char* kContacts = "SELECT COUNT(*) FROM contact WHERE contact_deleted IS NULL";
constexpr const char* kDomains = "SELECT COUNT(*) FROM domain WHERE domain_deleted IS NULL";
constexpr const char* kReviewSenders =
    "SELECT COUNT(DISTINCT mp.message_participant_entity_id)\n"
    "       FROM message m " LIVE_THREAD
    "       JOIN message_participant mp ON mp.message_participant_message_id = m.message_id\n"
    "       WHERE m.message_status = 'review' AND mp.message_participant_role = 'from' "
    "AND " LIVE_MESSAGE;
#undef LIVE_MESSAGE
#undef LIVE_THREAD

using Snapshot = std::pair<json, json>;

AppResult<Snapshot> read_all(SyncDb& db, const std::string& cutoff) {
  json counts = json::object();
  auto message_rows = rows(db, kMessages);
  if (!message_rows) return app_fail(message_rows.error());
  json statuses = json::object();
  std::int64_t messages = 0;
  const Row* span = nullptr;
  for (const auto& row : *message_rows) {
    if (row.size() != 3 || row[0].as_integer() == nullptr) continue;
    if (*row[0].as_integer() == 1) {
      span = &row;
      continue;
    }
    if (row[2].as_integer() == nullptr) continue;
    const auto* status = row[1].as_text();
    const std::int64_t n = *row[2].as_integer();
    statuses[status != nullptr ? *status : std::string()] = n;
    messages += n;
  }

  auto put = [&](const char* key, const char* sql) -> AppResult<void> {
    auto n = count(db, sql);
    if (!n) return app_fail(n.error());
    counts[key] = *n;
    return {};
  };
  if (auto r = put("threads", kThreads); !r) return app_fail(r.error());
  counts["messages"] = messages;
  counts["statuses"] = std::move(statuses);
  if (auto r = put("attachments", kAttachments); !r) return app_fail(r.error());
  if (auto r = put("profiles", kProfiles); !r) return app_fail(r.error());
  if (auto r = put("contacts", kContacts); !r) return app_fail(r.error());
  if (auto r = put("domains", kDomains); !r) return app_fail(r.error());
  auto view_counts = rows::view_counts(db, cutoff);
  if (!view_counts) return app_fail(view_counts.error());
  json views = json::object();
  views["inbox"] = view_counts->inbox;
  views["pinned"] = view_counts->pinned;
  views["archive"] = view_counts->archive;
  counts["views"] = std::move(views);
  if (auto r = put("reviewSenders", kReviewSenders); !r) return app_fail(r.error());
  const SqlValue* oldest = span != nullptr ? &(*span)[1] : nullptr;
  const SqlValue* newest = span != nullptr ? &(*span)[2] : nullptr;
  counts["oldest"] = oldest != nullptr && oldest->as_text() != nullptr ? json(*oldest->as_text())
                                                                      : json(nullptr);
  counts["newest"] = newest != nullptr && newest->as_text() != nullptr ? json(*newest->as_text())
                                                                      : json(nullptr);
  auto backlog = sync_backlog(db);
  if (!backlog) return app_fail(backlog.error());
  return Snapshot{std::move(counts), std::move(*backlog)};
}

}  // namespace

AppResult<std::vector<Row>> rows(SyncDb& db, std::string_view sql) {
  auto r = db.query_all_values(sql, {});
  if (!r) return app_fail(db_err(r.error()));
  return std::move(*r);
}

AppResult<std::int64_t> count(SyncDb& db, std::string_view sql) {
  auto r = db.query_one_values(sql, {});
  if (!r) return app_fail(db_err(r.error()));
  if (!*r) return app_fail(AppError::database("unexpected count: no row"));
  if ((*r)->empty()) return app_fail(AppError::database("unexpected count: empty row"));
  const auto& v = (**r)[0];
  if (const auto* i = v.as_integer()) return *i;
  return app_fail(AppError::database("unexpected count: " + v.debug_string()));
}

AppResult<bool> exists(SyncDb& db, std::string_view table) {
  auto cols = db.table_columns(table);
  if (!cols) return app_fail(db_err(cols.error()));
  return !cols->empty();
}

AppResult<json> sync_backlog(SyncDb& db) {
  json pending = json::object();
  auto has_pending = exists(db, "vemosync_pending");
  if (!has_pending) return app_fail(has_pending.error());
  if (*has_pending) {
    auto r = rows(db,
                  "SELECT table_name, COUNT(*) FROM vemosync_pending GROUP BY table_name ORDER BY "
                  "table_name");
    if (!r) return app_fail(r.error());
    for (const auto& row : *r) {
      if (row.size() != 2 || row[0].as_text() == nullptr || row[1].as_integer() == nullptr)
        continue;
      pending[*row[0].as_text()] = *row[1].as_integer();
    }
  }
  json blocked = json::array();
  auto has_conflicts = exists(db, "vemosync_conflicts");
  if (!has_conflicts) return app_fail(has_conflicts.error());
  if (*has_conflicts) {
    auto r = rows(db,
                  "SELECT DISTINCT table_name FROM vemosync_conflicts WHERE resolved = 0 ORDER BY "
                  "table_name");
    if (!r) return app_fail(r.error());
    for (const auto& row : *r) {
      if (!row.empty() && row[0].as_text() != nullptr) blocked.push_back(*row[0].as_text());
    }
  }
  json out = json::object();
  out["blocked"] = std::move(blocked);
  out["pending"] = std::move(pending);
  return out;
}

// A store before its first sync has no mail tables yet: its figures are those of an empty
// store, and the backlog is read as ever.
static AppResult<Snapshot> empty_store(SyncDb& db) {
  json counts = json::object();
  counts["threads"] = 0;
  counts["messages"] = 0;
  counts["statuses"] = json::object();
  counts["attachments"] = 0;
  counts["profiles"] = 0;
  counts["contacts"] = 0;
  counts["domains"] = 0;
  counts["views"] = json{{"inbox", 0}, {"pinned", 0}, {"archive", 0}};
  counts["reviewSenders"] = 0;
  counts["oldest"] = nullptr;
  counts["newest"] = nullptr;
  auto backlog = sync_backlog(db);
  if (!backlog) return app_fail(backlog.error());
  return Snapshot{std::move(counts), std::move(*backlog)};
}

AppResult<std::pair<json, json>> snapshot(SyncDb& db, const std::string& archive_cutoff) {
  auto present = table_exists(db, "message");
  if (!present) return app_fail(present.error());
  if (!*present) return empty_store(db);
  if (auto made = ensure_stats_index(db); !made) return app_fail(made.error());
  // A failed reading step is the answer, not a reason to roll back: the transaction only
  // reads, and committing keeps the store's own error text as the reply.
  std::optional<AppResult<Snapshot>> result;
  auto tx = db.with_transaction([&](SyncDb& t) -> vemo_sync_core::Result<void> {
    result.emplace(read_all(t, archive_cutoff));
    return {};
  });
  if (!tx) return app_fail(db_err(tx.error()));
  if (!result) return app_fail(AppError::database("stats not read"));
  return std::move(*result);
}

}  // namespace vemo::local_mail::stats
