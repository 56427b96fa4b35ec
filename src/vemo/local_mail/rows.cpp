/*
 * Builds the SQL for threads, messages, participants and attachments, runs it and returns rows
 * keyed by column name. Listings and counts wrap the caller's condition in one shared base
 * condition, so a view's count and its pages select by the same rule. Values are bound to "?"
 * marks, while column names and conditions go into the SQL text as they are. Results are paired
 * with names by position, which ties each column list to the order of its SELECT.
 */
#include "src/vemo/local_mail/rows.hpp"

#include <fmt/format.h>

#include "src/vemo/local_mail/frame.hpp"

namespace vemo::local_mail::rows {

// This order must match the SELECT list in thread_select. SQLite's own column names are not
// consulted, so a swap on one side alone would file values under the wrong names without any
// error.
const std::vector<std::string_view> kThreadColumns = {
    "thread_id",         "thread_subject", "thread_new",     "thread_done",
    "thread_pinned",     "thread_created", "thread_updated", "thread_deleted",
    "thread_profile_id", "profile_email",  "profile_label",  "profile_access",
};

// Follows the SELECT list of brief_thread_select by position, so the two must be changed together.
const std::vector<std::string_view> kBriefThreadColumns = {
    "thread_id",      "thread_subject", "thread_done",    "thread_pinned",
    "thread_created", "thread_updated", "thread_deleted",
};

// Unlike the other lists, these names are also written into the statement by `messages`, so each
// must be a real column of the message table.
const std::vector<std::string_view> kMessageColumns = {
    "message_id",          "message_thread_id", "message_message_id", "message_subject",
    "message_body",        "message_text",      "message_quote",      "message_headers",
    "message_sender_auth", "message_is_html",   "message_status",     "message_new",
    "message_sent",        "message_created",   "message_arrived",    "message_updated",
};

const std::vector<std::string_view> kParticipantColumns = {
    "message_participant_message_id",
    "message_participant_role",
    "contact_id",
    "contact_email",
    "contact_name",
    "profile_id",
    "profile_email",
    "profile_name",
};

const std::vector<std::string_view> kAttachmentColumns = {
    "message_attachment_message_id", "attachment_id",    "attachment_filename",
    "attachment_mimeType",           "attachment_bytes", "attachment_ack",
    "attachment_key_version",
};

namespace {

// Only these statuses make a thread listable; held ("review") and rejected mail do not.
constexpr std::string_view kListedStatuses = "'accepted', 'sent', 'draft', 'error'";

// The listing condition around the caller's: live, with a live message in a listed status.
std::string base_condition(std::string_view condition) {
  // The parentheses around the caller's condition matter: the archive condition holds an OR, but
  // even a condition without its own parentheses can't get round the deletion and status tests.
  return fmt::format(
      "t.thread_deleted IS NULL\n"
      "  AND EXISTS (SELECT 1 FROM message m WHERE m.message_thread_id = t.thread_id\n"
      "    AND m.message_deleted IS NULL AND m.message_status IN ({}))\n"
      "  AND ({})",
      kListedStatuses, condition);
}

// `from` names the thread table as `t`, with an index clause when it has one.
std::string thread_select(std::string_view where, std::string_view from = "thread t") {
  // The LEFT JOIN keeps a thread whose profile is missing, with nulls in the profile columns. The
  // subquery for thread_new looks at live messages of any status, so an unread held message also
  // sets the flag.
  return fmt::format(
      "SELECT t.thread_id, t.thread_subject,\n"
      "  EXISTS (SELECT 1 FROM message u WHERE u.message_thread_id = t.thread_id\n"
      "    AND u.message_deleted IS NULL AND u.message_new = 1) AS thread_new,\n"
      "  t.thread_done, t.thread_pinned,\n"
      "  t.thread_created, t.thread_updated, t.thread_deleted,\n"
      "  t.thread_profile_id, p.profile_email, p.profile_label, p.profile_access\n"
      "FROM {}\n"
      "LEFT JOIN profile p ON p.profile_id = t.thread_profile_id\n"
      "WHERE {}",
      from, where);
}

// The same over kBriefThreadColumns: the thread table alone.
std::string brief_thread_select(std::string_view where, std::string_view from) {
  return fmt::format(
      "SELECT t.thread_id, t.thread_subject, t.thread_done, t.thread_pinned,\n"
      "  t.thread_created, t.thread_updated, t.thread_deleted\n"
      "FROM {}\n"
      "WHERE {}",
      from, where);
}

// The thread table walked in the order of its `thread_updated` index (the synced schema
// creates it), which serves the listing's order without gathering the threads first.
constexpr std::string_view kThreadsByUpdate = "thread t INDEXED BY thread_thread_updated";

// One value per id, in the same number as the marks from `placeholders`, so both must be given the
// same list.
Params text_params(std::span<const std::string> ids) {
  Params params;
  params.reserve(ids.size());
  for (const auto& id : ids) params.emplace_back(id);
  return params;
}

// The values of a query's limit and offset: SQLite takes signed 64-bit integers, and an
// offset past that range selects nothing either way.
SqlValue int_param(std::uint64_t v) {
  // Clamping matters for the limit too: a plain cast of a value above INT64_MAX would turn
  // negative, and SQLite takes a negative LIMIT as no limit.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  return SqlValue(static_cast<std::int64_t>(v > kMax ? kMax : v));
}

}  // namespace

// A column that holds SQL NULL still gives a pointer, to a null value. The pointer is into the row
// and lasts only as long as that entry does.
const SqlValue* get(const RowMap& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : &it->second;
}

std::optional<View> parse_view(std::string_view text) {
  if (text == "inbox") return View::Inbox;
  if (text == "pinned") return View::Pinned;
  if (text == "archive") return View::Archive;
  return std::nullopt;
}

// The views can overlap: a pinned thread that isn't done and was last updated before the cutoff is
// in both Pinned and Archive. Inbox and Archive stay apart, because an update exactly at the
// cutoff counts as archived. A null done or pinned flag is read as 0 where it must be off.
Condition view_condition(View view, const std::string& cutoff) {
  switch (view) {
    case View::Inbox:
      return {
          "coalesce(t.thread_done, 0) = 0 AND coalesce(t.thread_pinned, 0) = 0 AND "
          "t.thread_updated > ?",
          {SqlValue(cutoff)}};
    case View::Pinned:
      return {"t.thread_pinned = 1 AND coalesce(t.thread_done, 0) = 0", {}};
    case View::Archive:
      // Archive leaves the switch for the return below, so the function ends in a return even for
      // a value outside the enum.
      break;
  }
  return {"(t.thread_done = 1 OR t.thread_updated <= ?)", {SqlValue(cutoff)}};
}

namespace {

// The thread_id in the ORDER BY settles ties, so threads with equal update times don't change
// places between one page and the next.
AppResult<std::vector<RowMap>> listed_page(SyncDb& db, const Condition& cond, std::uint64_t limit,
                                           std::uint64_t offset, std::string_view from,
                                           bool brief = false) {
  const std::string where = fmt::format(
      "{}\nORDER BY t.thread_updated DESC, t.thread_id LIMIT ? OFFSET ?", base_condition(cond.sql));
  const std::string sql = brief ? brief_thread_select(where, from) : thread_select(where, from);
  // Values are bound in the order of their marks, and the condition's marks come before LIMIT and
  // OFFSET. An inbox page of 50 rows from row 100 binds the cutoff, 50, 100.
  Params params = cond.params;
  params.push_back(int_param(limit));
  params.push_back(int_param(offset));
  return query(db, sql, params, brief ? kBriefThreadColumns : kThreadColumns);
}

}  // namespace

AppResult<std::vector<RowMap>> listed_threads(SyncDb& db, const Condition& cond,
                                              std::uint64_t limit, std::uint64_t offset) {
  return listed_page(db, cond, limit, offset, "thread t");
}

AppResult<std::vector<RowMap>> listed_threads_newest_first(SyncDb& db, const Condition& cond,
                                                           std::uint64_t limit,
                                                           std::uint64_t offset) {
  // Any failure leads to the fallback, not just a missing index. If the store itself is failing,
  // the caller gets the error of the second statement.
  auto page = listed_page(db, cond, limit, offset, kThreadsByUpdate);
  // A store without the index refuses the clause; the plain statement answers the same.
  if (!page) return listed_threads(db, cond, limit, offset);
  return page;
}

AppResult<std::vector<RowMap>> listed_brief_threads(SyncDb& db, const Condition& cond,
                                                    std::uint64_t limit, std::uint64_t offset,
                                                    bool newest_first) {
  // A failed walk is dropped here and the plain statement below decides the result.
  if (newest_first) {
    auto page = listed_page(db, cond, limit, offset, kThreadsByUpdate, true);
    if (page) return page;
  }
  return listed_page(db, cond, limit, offset, "thread t", true);
}

AppResult<std::int64_t> thread_count(SyncDb& db, View view, const std::string& cutoff) {
  const Condition cond = view_condition(view, cutoff);
  const std::string sql =
      fmt::format("SELECT COUNT(*) FROM thread t WHERE {}", base_condition(cond.sql));
  // The count statement has no marks besides the condition's, so its values are passed on
  // unchanged.
  auto rows = db.query_all_values(sql, cond.params);
  if (!rows) return app_fail(db_err(rows.error()));
  if (!rows->empty() && !rows->front().empty()) {
    if (const auto* n = rows->front().front().as_integer()) return *n;
    return app_fail(
        AppError::database("unexpected count: Some(" + rows->front().front().debug_string() + ")"));
  }
  return app_fail(AppError::database("unexpected count: None"));
}

// Goes around base_condition on purpose of its lookup by id alone, so deleted threads and those
// with only held mail are found as well.
AppResult<std::optional<RowMap>> thread(SyncDb& db, std::string_view id) {
  auto rows = query(db, thread_select("t.thread_id = ?"), {SqlValue(id)}, kThreadColumns);
  if (!rows) return app_fail(rows.error());
  if (rows->empty()) return std::optional<RowMap>();
  return std::optional<RowMap>(std::move(rows->front()));
}

AppResult<std::vector<RowMap>> messages(SyncDb& db, std::span<const std::string> thread_ids,
                                        std::span<const std::string_view> wanted) {
  // `placeholders` needs at least one id, so an empty list is answered before any SQL is built.
  if (thread_ids.empty()) return std::vector<RowMap>();
  std::string columns;
  for (const auto& c : wanted) {
    if (!columns.empty()) columns += ", ";
    columns += c;
  }
  const std::string sql = fmt::format(
      "SELECT {} FROM message\n"
      "  WHERE message_thread_id IN ({}) AND message_deleted IS NULL\n"
      "  ORDER BY message_sent DESC, message_updated DESC",
      columns, placeholders(thread_ids.size()));
  // The keys of each row are the names asked for, in the same order as the SELECT list built
  // above, so a subset can come in any order.
  return query(db, sql, text_params(thread_ids), wanted);
}

AppResult<std::vector<RowMap>> participants(SyncDb& db, std::span<const std::string> message_ids) {
  if (message_ids.empty()) return std::vector<RowMap>();
  // The entity id may belong to either table, so both joins are LEFT joins: a contact's row has
  // nulls in the profile columns, a profile's row has nulls in the contact columns, and an unknown
  // id still gives a row with its role.
  const std::string sql = fmt::format(
      "SELECT mp.message_participant_message_id, mp.message_participant_role,\n"
      "  c.contact_id, c.contact_email, c.contact_name, p.profile_id, p.profile_email, "
      "p.profile_name\n"
      "FROM message_participant mp\n"
      "LEFT JOIN contact c ON c.contact_id = mp.message_participant_entity_id\n"
      "LEFT JOIN profile p ON p.profile_id = mp.message_participant_entity_id\n"
      "WHERE mp.message_participant_message_id IN ({})",
      placeholders(message_ids.size()));
  return query(db, sql, text_params(message_ids), kParticipantColumns);
}

AppResult<std::vector<RowMap>> attachments(SyncDb& db, std::span<const std::string> message_ids) {
  if (message_ids.empty()) return std::vector<RowMap>();
  // The inner join drops links whose attachment row doesn't exist. An attachment linked to two of
  // the messages comes back twice, each time with its own message id.
  const std::string sql = fmt::format(
      "SELECT ma.message_attachment_message_id, a.attachment_id, a.attachment_filename,\n"
      "  a.attachment_mimeType, a.attachment_bytes, a.attachment_ack, a.attachment_key_version\n"
      "FROM attachment a\n"
      "JOIN message_attachment ma ON ma.message_attachment_attachment_id = a.attachment_id\n"
      "WHERE ma.message_attachment_message_id IN ({})",
      placeholders(message_ids.size()));
  return query(db, sql, text_params(message_ids), kAttachmentColumns);
}

std::string placeholders(std::size_t n) {
  std::string out;
  // Three marks make "?, ?, ?", 7 characters within the 9 reserved, since the first mark takes one
  // and each later one three.
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

AppResult<std::vector<RowMap>> query(SyncDb& db, std::string_view sql, const Params& params,
                                     std::span<const std::string_view> columns) {
  auto rows = db.query_all_values(sql, params);
  if (!rows) return app_fail(db_err(rows.error()));
  std::vector<RowMap> out;
  out.reserve(rows->size());
  for (auto& values : *rows) {
    RowMap row;
    // Surplus values or names are ignored, so a column without a value is absent from the map and
    // `get` gives nullptr for it.
    const std::size_t n = std::min(values.size(), columns.size());
    for (std::size_t i = 0; i < n; ++i) {
      // The hint affects only speed, and the map sorts by name whatever order the columns come in.
      // If a name were repeated, the first value would stay.
      row.emplace_hint(row.end(), std::string(columns[i]), std::move(values[i]));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vemo::local_mail::rows
