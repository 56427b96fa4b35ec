#include "src/vemo/local_mail/stats.hpp"

#include <optional>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/sync_tables.hpp"

namespace vemo::local_mail::stats {

using nlohmann::json;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

namespace {

// A message is live when it is not deleted and its thread exists and is not deleted.
#define LIVE_MESSAGE                                                \
  "m.message_deleted IS NULL AND EXISTS (SELECT 1 FROM thread lt\n" \
  "    WHERE lt.thread_id = m.message_thread_id AND lt.thread_deleted IS NULL)"

// Live messages per status, in the order GROUP BY gives them: a NULL status, numbers, then
// text, then blobs. The text statuses are the maintained counts; the other kinds are
// rare and read from their own ranges of the index message_stats, which holds none of
// them in a store written by this program.
constexpr const char* kStatuses =
    "SELECT 0, m.message_status, COUNT(*) FROM message m\n"
    "  WHERE m.message_status IS NULL AND " LIVE_MESSAGE
    "\n"
    "  GROUP BY m.message_status\n"
    "UNION ALL SELECT 1, m.message_status, COUNT(*) FROM message m\n"
    "  WHERE m.message_status < '' AND " LIVE_MESSAGE
    "\n"
    "  GROUP BY m.message_status\n"
    "UNION ALL SELECT 2, status, n FROM mail_stats_status WHERE n > 0\n"
    "UNION ALL SELECT 3, m.message_status, COUNT(*) FROM message m\n"
    "  WHERE m.message_status >= x'' AND " LIVE_MESSAGE
    "\n"
    "  GROUP BY m.message_status\n"
    "ORDER BY 1, 2";
// The smallest and largest sending time of a live message, from the two ends of the index
// message_sent_live: only messages of deleted or missing threads are stepped over.
constexpr const char* kSpan =
    "SELECT (SELECT m.message_sent FROM message m\n"
    "          WHERE m.message_sent IS NOT NULL AND " LIVE_MESSAGE
    "\n"
    "          ORDER BY m.message_sent LIMIT 1),\n"
    "       (SELECT m.message_sent FROM message m\n"
    "          WHERE m.message_sent IS NOT NULL AND " LIVE_MESSAGE
    "\n"
    "          ORDER BY m.message_sent DESC LIMIT 1)";
constexpr const char* kProfiles = "SELECT COUNT(*) FROM profile WHERE profile_deleted IS NULL";
constexpr const char* kContacts = "SELECT COUNT(*) FROM contact WHERE contact_deleted IS NULL";
constexpr const char* kDomains = "SELECT COUNT(*) FROM domain WHERE domain_deleted IS NULL";
constexpr const char* kReviewSenders = "SELECT COUNT(*) FROM mail_stats_sender WHERE n > 0";
#undef LIVE_MESSAGE

using Snapshot = std::pair<json, json>;

AppResult<std::int64_t> integer_at(const Row& row, std::size_t i) {
  if (i < row.size()) {
    if (const auto* n = row[i].as_integer()) return *n;
    return app_fail(AppError::database("unexpected count: " + row[i].debug_string()));
  }
  return app_fail(AppError::database("unexpected count: empty row"));
}

AppResult<Snapshot> read_all(SyncDb& db, const std::string& cutoff) {
  json counts = json::object();
  auto status_rows = rows(db, kStatuses);
  if (!status_rows) return app_fail(status_rows.error());
  json statuses = json::object();
  std::int64_t messages = 0;
  for (const auto& row : *status_rows) {
    if (row.size() != 3 || row[2].as_integer() == nullptr) continue;
    const auto* status = row[1].as_text();
    const std::int64_t n = *row[2].as_integer();
    statuses[status != nullptr ? *status : std::string()] = n;
    messages += n;
  }
  auto span = db.query_one_values(kSpan, {});
  if (!span) return app_fail(db_err(span.error()));

  // Threads, linked attachments and the views, from the maintained counts.
  auto kept = read_counts(db, cutoff);
  if (!kept) return app_fail(kept.error());

  auto put = [&](const char* key, const char* sql) -> AppResult<void> {
    auto n = count(db, sql);
    if (!n) return app_fail(n.error());
    counts[key] = *n;
    return {};
  };
  counts["threads"] = kept->threads;
  counts["messages"] = messages;
  counts["statuses"] = std::move(statuses);
  counts["attachments"] = kept->attachments;
  if (auto r = put("profiles", kProfiles); !r) return app_fail(r.error());
  if (auto r = put("contacts", kContacts); !r) return app_fail(r.error());
  if (auto r = put("domains", kDomains); !r) return app_fail(r.error());
  json views = json::object();
  views["inbox"] = kept->inbox;
  views["pinned"] = kept->pinned;
  views["archive"] = kept->archive;
  counts["views"] = std::move(views);
  if (auto r = put("reviewSenders", kReviewSenders); !r) return app_fail(r.error());
  const Row* span_row = *span ? &**span : nullptr;
  const SqlValue* oldest = span_row != nullptr && !span_row->empty() ? &(*span_row)[0] : nullptr;
  const SqlValue* newest = span_row != nullptr && span_row->size() >= 2 ? &(*span_row)[1] : nullptr;
  counts["oldest"] =
      oldest != nullptr && oldest->as_text() != nullptr ? json(*oldest->as_text()) : json(nullptr);
  counts["newest"] =
      newest != nullptr && newest->as_text() != nullptr ? json(*newest->as_text()) : json(nullptr);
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
  return integer_at(**r, 0);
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
  if (auto made = ensure_counts(db); !made) return app_fail(made.error());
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
