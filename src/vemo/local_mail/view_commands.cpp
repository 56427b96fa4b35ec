/*
 * Turns store rows into the JSON answers of the thread-view commands. The functions that read the
 * thread table first check that it exists, so a new store gives an empty answer and not an SQL
 * error. Listing and single lookup then feed their rows to the same document builder, which keeps
 * both shapes alike. Store errors are passed up unchanged at each step.
 */
#include "src/vemo/local_mail/view_commands.hpp"

#include "src/vemo/local_mail/docs.hpp"
#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/local_mail/tags.hpp"

namespace vemo::local_mail::commands {

using nlohmann::json;

namespace {

// Every thread listing and document starts from the thread table.
AppResult<bool> have_threads(vemo_sync_core::SyncDb& db) { return table_exists(db, "thread"); }

}  // namespace

AppResult<json> threads_work(vemo_sync_core::SyncDb& db, const MailKeys& keys, rows::View view,
                             std::optional<std::uint32_t> page, std::uint32_t per_page) {
  auto present = have_threads(db);
  if (!present) return app_fail(present.error());
  if (!*present) return json::array();
  // The condition is built once with the current cutoff, and the limit and offset then apply to
  // the threads it selects.
  const auto cond = rows::view_condition(view, archive_cutoff());
  auto threads = rows::listed_threads(db, cond, per_page, page_offset(page, per_page));
  if (!threads) return app_fail(threads.error());
  auto docs = docs::thread_docs(db, keys, *threads);
  if (!docs) return app_fail(docs.error());
  json out = json::array();
  for (auto& d : *docs) out.push_back(std::move(d));
  return out;
}

// Null is answered in three cases: no thread table, no row for the id, or no document built from
// the row. An error is kept apart from these.
AppResult<json> thread_work(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                            const std::string& id) {
  auto present = have_threads(db);
  if (!present) return app_fail(present.error());
  if (!*present) return json(nullptr);
  auto row = rows::thread(db, id);
  if (!row) return app_fail(row.error());
  if (!*row) return json(nullptr);
  std::vector<rows::RowMap> one;
  // The builder takes a list, so the row is moved into a list of one.
  one.push_back(std::move(**row));
  auto docs = docs::thread_docs(db, keys, one);
  if (!docs) return app_fail(docs.error());
  return docs->empty() ? json(nullptr) : std::move(docs->front());
}

AppResult<json> thread_count_work(vemo_sync_core::SyncDb& db, rows::View view) {
  auto present = have_threads(db);
  if (!present) return app_fail(present.error());
  if (!*present) return json(0);
  // The counts kept beside the mail tables answer without a pass over the threads; a store
  // that has the thread table alone is counted by the plain statement.
  auto messages = table_exists(db, "message");
  if (!messages) return app_fail(messages.error());
  // Both branches get the same view and cutoff, so the two ways of counting answer the same
  // question.
  auto n = *messages ? stats::view_count(db, view, archive_cutoff())
                     : rows::thread_count(db, view, archive_cutoff());
  if (!n) return app_fail(n.error());
  return json(*n);
}

// Does not look at the thread table: an id that no thread has is simply absent from the map and
// gives an empty array.
AppResult<json> thread_tags_work(vemo_sync_core::SyncDb& db, const std::string& id) {
  const std::string ids[] = {id};
  auto map = tags::live_tags_of(db, ids);
  if (!map) return app_fail(map.error());
  json out = json::array();
  if (auto it = map->find(id); it != map->end()) {
    for (auto& tag : it->second) out.push_back(std::move(tag));
  }
  return out;
}

}  // namespace vemo::local_mail::commands
