// The rows behind the thread views: which threads the inbox, pinned and archive views
// list, in which order and page, how many there are, one thread by its id, and the
// messages, participants and attachments of a set of threads or messages. Rows come back
// as maps from column name to value; the thread documents are built over them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::rows {

using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// One result row keyed by the statement's fixed column names.
using RowMap = std::map<std::string, SqlValue, std::less<>>;

// The value of a column, or nullptr when the row has no such column.
const SqlValue* get(const RowMap& row, std::string_view column);

// The three thread views, read from the interface as exactly "inbox", "pinned", "archive".
enum class View { Inbox, Pinned, Archive };
[[nodiscard]] std::optional<View> parse_view(std::string_view text);

// An SQL condition over the thread alias `t` and the values for its "?" marks.
struct Condition {
  std::string sql;
  Params params;
};

// The thread, message, participant and attachment column lists, in statement order.
extern const std::vector<std::string_view> kThreadColumns;       // 12
extern const std::vector<std::string_view> kMessageColumns;      // 16
extern const std::vector<std::string_view> kParticipantColumns;  // 8
extern const std::vector<std::string_view> kAttachmentColumns;   // 7
// The thread columns that cost no look at the thread's messages or profile: kThreadColumns
// without thread_new and the three profile columns.
extern const std::vector<std::string_view> kBriefThreadColumns;  // 7

// The view's condition; `cutoff` is the archive cutoff (the time less seven days).
[[nodiscard]] Condition view_condition(View view, const std::string& cutoff);

// One page of the threads that are live, hold a live message in a listed status and meet
// the condition: newest `thread_updated` first, ties by ascending `thread_id`.
[[nodiscard]] AppResult<std::vector<RowMap>> listed_threads(SyncDb& db, const Condition& cond,
                                                            std::uint64_t limit,
                                                            std::uint64_t offset);

// The same page, read by walking the threads from the newest update down (the store's
// index on `thread_updated`) and stopping once the page is full, instead of gathering and
// ordering every thread that meets the condition first. Cheaper when many threads meet the
// condition and the page is near the front; the rows and their order are the same. Falls
// back to listed_threads when the store has no such index.
[[nodiscard]] AppResult<std::vector<RowMap>> listed_threads_newest_first(SyncDb& db,
                                                                         const Condition& cond,
                                                                         std::uint64_t limit,
                                                                         std::uint64_t offset);

// The page of listed_threads (with `newest_first`, of listed_threads_newest_first), each row
// with kBriefThreadColumns alone: for a test that reads neither the "new" flag nor the
// profile, which are most of the cost of a listed row.
[[nodiscard]] AppResult<std::vector<RowMap>> listed_brief_threads(SyncDb& db, const Condition& cond,
                                                                  std::uint64_t limit,
                                                                  std::uint64_t offset,
                                                                  bool newest_first);

// The number of threads the view lists over all pages.
[[nodiscard]] AppResult<std::int64_t> thread_count(SyncDb& db, View view,
                                                   const std::string& cutoff);

// The thread row by id, deleted or not, listable or not; none when no row has the id.
[[nodiscard]] AppResult<std::optional<RowMap>> thread(SyncDb& db, std::string_view id);

// The live messages of the threads (any status): newest `message_sent` first, then newest
// `message_updated`; messages without `message_sent` come last. The caller keeps each list
// at 500 ids or fewer; an empty list answers at once without a statement.
// `columns` (a subset of kMessageColumns, message_id and message_thread_id among them) reads
// less of each row.
[[nodiscard]] AppResult<std::vector<RowMap>> messages(
    SyncDb& db, std::span<const std::string> thread_ids,
    std::span<const std::string_view> columns = kMessageColumns);
// The participant rows of the messages, with the entity looked up among both the contacts
// and the profiles, in the store's order.
[[nodiscard]] AppResult<std::vector<RowMap>> participants(SyncDb& db,
                                                          std::span<const std::string> message_ids);
// The attachment rows of the messages, one per link, in the store's order.
[[nodiscard]] AppResult<std::vector<RowMap>> attachments(SyncDb& db,
                                                         std::span<const std::string> message_ids);

// "?, ?, ..., ?" with n marks (n at least 1).
[[nodiscard]] std::string placeholders(std::size_t n);

// Runs the statement and pairs each row's values with the given names, for as many pairs
// as both have.
[[nodiscard]] AppResult<std::vector<RowMap>> query(SyncDb& db, std::string_view sql,
                                                   const Params& params,
                                                   std::span<const std::string_view> columns);

}  // namespace vemo::local_mail::rows
