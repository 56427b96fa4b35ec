/*
 * Reads tag links slice by slice and folds them into one map from thread to tag ids. live_tags_of
 * stops early on an empty span or absent tables, then runs one statement per slice and appends
 * each row to its thread's list, so the statement's ORDER BY alone decides the order inside a
 * list. The first store failure ends the read and drops what was gathered so far.
 */
#include "src/vemo/local_mail/tags.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/rows.hpp"

namespace vemo::local_mail::tags {
namespace {
constexpr std::size_t kSlice = 500;
}  // namespace

AppResult<bool> has_tables(vemo_sync_core::SyncDb& db) {
  auto row = db.query_one_values(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('tag', "
      "'thread_tag')",
      {});
  if (!row) return app_fail(db_err(row.error()));
  if (!*row || (*row)->empty()) return false;
  const auto* n = (*row)->front().as_integer();
  // One table without the other counts as absent, since the join in live_tags_of needs both.
  return n != nullptr && *n == 2;
}

AppResult<TagsByThread> live_tags_of(vemo_sync_core::SyncDb& db,
                                     std::span<const std::string> thread_ids) {
  TagsByThread out;
  if (thread_ids.empty()) return out;
  auto present = has_tables(db);
  if (!present) return app_fail(present.error());
  if (!*present) return out;
  // Each id takes one placeholder, so 1200 ids make three statements with 500, 500 and 200
  // parameters.
  for (std::size_t start = 0; start < thread_ids.size(); start += kSlice) {
    const auto slice = thread_ids.subspan(start, std::min(kSlice, thread_ids.size() - start));
    const std::string sql = fmt::format(
        "SELECT tt.thread_tag_thread_id, tt.thread_tag_tag_id\n"
        "  FROM thread_tag tt JOIN tag ON tag.tag_id = tt.thread_tag_tag_id\n"
        "  WHERE tt.thread_tag_thread_id IN ({}) AND tt.thread_tag_removed = 0 AND "
        "tag.tag_deleted IS NULL\n"
        "  ORDER BY tt.thread_tag_created, tt.thread_tag_tag_id",
        rows::placeholders(slice.size()));
    vemo_sync_core::Params params(slice.begin(), slice.end());
    auto rows = db.query_all_values(sql, params);
    if (!rows) return app_fail(db_err(rows.error()));
    for (auto& row : *rows) {
      if (row.size() < 2) continue;
      const auto* thread = row[0].as_text();
      const auto* tag = row[1].as_text();
      if (thread == nullptr || tag == nullptr) continue;
      auto it = out.find(*thread);
      if (it == out.end()) it = out.emplace(*thread, std::vector<std::string>()).first;
      it->second.push_back(*tag);
    }
  }
  return out;
}

}  // namespace vemo::local_mail::tags
