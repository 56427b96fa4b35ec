/*
 * Puts tags on threads and takes them off, and answers which threads carry a tag and how many. A
 * link is a thread_tag row that is flagged as removed rather than deleted, so tagging again can
 * revive it. Writes go through one transaction that checks the tag, then handles each thread in
 * turn. The reads check that the tables exist and the tag is live before querying, and answer
 * empty or zero otherwise.
 */
#include "src/vemo/local_mail/thread_tags.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/tags.hpp"
#include "src/vemo/local_mail/tags_write.hpp"

namespace vemo::local_mail::tags {
namespace {

using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;

// Caps the ids bound in one IN list, since SQLite limits the parameters of a statement.
constexpr std::size_t kSlice = 500;

// The tag condition on the thread row `t`; its one parameter is the tag id.
constexpr std::string_view kTagCondition =
    "t.thread_id IN (SELECT tt.thread_tag_thread_id FROM thread_tag tt\n"
    "  WHERE tt.thread_tag_tag_id = ? AND tt.thread_tag_removed = 0)";

// Counts live threads with at least one live message in one of the four statuses. The tag
// condition repeats the text of kTagCondition, so a change to one belongs in the other too, or
// list and count would select by different rules.
constexpr std::string_view kCountSql =
    "SELECT COUNT(*) FROM thread t WHERE t.thread_deleted IS NULL\n"
    "  AND EXISTS (SELECT 1 FROM message m WHERE m.message_thread_id = t.thread_id\n"
    "    AND m.message_deleted IS NULL AND m.message_status IN ('accepted', 'sent', 'draft', "
    "'error'))\n"
    "  AND (t.thread_id IN (SELECT tt.thread_tag_thread_id FROM thread_tag tt\n"
    "  WHERE tt.thread_tag_tag_id = ? AND tt.thread_tag_removed = 0))";

}  // namespace

// The id depends only on the pair, so separate devices tagging the same thread arrive at the same
// row id.
std::string link_id(std::string_view thread_id, std::string_view tag_id) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(thread_id.data()),
                            thread_id.size());
  // The zero byte marks where the thread id ends; without it "ab" + "c" and "a" + "bc" would hash
  // alike.
  crypto_hash_sha256_update(&state, &zero, 1);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(tag_id.data()),
                            tag_id.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "tt_";
  // Half of the 32-byte digest is kept, high nibble first: 0xA7 becomes "a7". The result is "tt_"
  // plus 32 hex digits, 35 characters.
  for (std::size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// Returns the number of link rows changed, not of threads: threads already in the wanted state add
// nothing, and removing a tag held through two links adds 2.
AppResult<std::int64_t> set_tagged(vemo_sync_core::SyncDb& db,
                                   std::span<const std::string> thread_ids,
                                   const std::string& tag_id, bool tagged) {
  static constexpr std::array<std::string_view, 2> kTables{"tag", "thread_tag"};
  if (auto ok = require_tracked(db, kTables); !ok) return app_fail(ok.error());
  // The limit applies to the list as passed, duplicates included.
  if (thread_ids.size() > kMaxTaggedThreads) {
    return app_fail(
        AppError::invalid_input(fmt::format("At most {} threads at a time", kMaxTaggedThreads)));
  }
  for (const auto& id : thread_ids) {
    if (id.empty()) return app_fail(AppError::invalid_input("A thread ID is empty"));
  }
  // Keeps the first occurrence of each id, in the given order. The set holds views of the caller's
  // strings, so they are not copied twice.
  std::vector<std::string> unique;
  {
    std::set<std::string_view> seen;
    for (const auto& id : thread_ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
  }
  const std::string stamp = now();
  std::int64_t changed = 0;
  bool tag_live = true;
  auto done = db.with_transaction([&](vemo_sync_core::SyncDb& txn) -> vemo_sync_core::Result<void> {
    // Reset inside the body, so the count covers only the run that finishes.
    changed = 0;
    auto is_live = live(txn, tag_id);
    if (!is_live) return std::unexpected(is_live.error());
    // A tag that isn't live ends the transaction successfully with nothing written; the flag lets
    // the caller get an invalid-input error below instead of a database one.
    if (!*is_live) {
      tag_live = false;
      return {};
    }
    for (const auto& thread_id : unique) {
      auto thread = txn.query_one_values(
          "SELECT 1 FROM thread WHERE thread_id = ? AND thread_deleted IS NULL", {t(thread_id)});
      if (!thread) return std::unexpected(thread.error());
      // An unknown or deleted thread is skipped without an error; missing_threads is the way to
      // learn which ids those are.
      if (!*thread) continue;
      // IS NOT 1 also catches a NULL flag, which a plain comparison would pass over.
      if (!tagged) {
        // Every link of the pair is taken off, whatever its id.
        auto flipped = txn.run(
            "UPDATE thread_tag SET thread_tag_removed = 1 WHERE thread_tag_thread_id = ? AND\n"
            "  thread_tag_tag_id = ? AND thread_tag_removed IS NOT 1",
            {t(thread_id), t(tag_id)});
        if (!flipped) return std::unexpected(flipped.error());
        changed += static_cast<std::int64_t>(*flipped);
        continue;
      }
      // Links made by the hub or another device may carry other ids than the one derived
      // here: the thread's links to the tag are found by the pair. One that carries the tag
      // is enough; otherwise one removed link is put back (the derived one first, then by
      // id), and only a thread without any gets a new row.
      const std::string link = link_id(thread_id, tag_id);
      // Rows with a NULL id are left out because the update by id below could never match them.
      // The second column is 1 for a link that carries the tag, 0 for a removed one and NULL when
      // the flag is NULL, which counts as not carrying.
      auto links = txn.query_all_values(
          "SELECT thread_tag_id, thread_tag_removed = 0 FROM thread_tag\n"
          "  WHERE thread_tag_thread_id = ? AND thread_tag_tag_id = ?\n"
          "    AND thread_tag_id IS NOT NULL\n"
          "  ORDER BY thread_tag_id = ? DESC, thread_tag_id",
          {t(thread_id), t(tag_id), t(link)});
      if (!links) return std::unexpected(links.error());
      const bool carries = std::any_of(links->begin(), links->end(), [](const auto& row) {
        const auto* carrying = row.size() == 2 ? row[1].as_integer() : nullptr;
        return carrying != nullptr && *carrying == 1;
      });
      if (carries) continue;
      // Only the first row in that order is revived; further removed links of the pair stay
      // removed.
      if (!links->empty() && !links->front().empty()) {
        auto flipped =
            txn.run("UPDATE thread_tag SET thread_tag_removed = 0 WHERE thread_tag_id = ?",
                    {links->front()[0]});
        if (!flipped) return std::unexpected(flipped.error());
        changed += static_cast<std::int64_t>(*flipped);
        continue;
      }
      auto inserted = txn.run(
          "INSERT INTO thread_tag (thread_tag_id, thread_tag_thread_id, thread_tag_tag_id,\n"
          "             thread_tag_removed, thread_tag_created) VALUES (?, ?, ?, 0, ?)",
          {t(link), t(thread_id), t(tag_id), t(stamp)});
      if (!inserted) return std::unexpected(inserted.error());
      changed += static_cast<std::int64_t>(*inserted);
    }
    return {};
  });
  // A database failure is reported ahead of the tag check, whose flag means something only once
  // the body has run through.
  if (!done) return app_fail(db_err(done.error()));
  if (!tag_live) return app_fail(AppError::invalid_input("No such tag"));
  return changed;
}

// Deleted threads count as missing. Each missing id is listed once, in input order: for a, b, a, c
// with only b live the answer is a, c.
AppResult<std::vector<std::string>> missing_threads(vemo_sync_core::SyncDb& db,
                                                    std::span<const std::string> thread_ids) {
  std::set<std::string, std::less<>> found;
  // 1200 ids take three queries, of 500, 500 and 200; an empty list runs none.
  for (std::size_t start = 0; start < thread_ids.size(); start += kSlice) {
    const auto slice = thread_ids.subspan(start, std::min(kSlice, thread_ids.size() - start));
    const std::string sql = fmt::format(
        "SELECT thread_id FROM thread WHERE thread_id IN ({}) AND thread_deleted IS NULL",
        rows::placeholders(slice.size()));
    Params params;
    params.reserve(slice.size());
    for (const auto& id : slice) params.push_back(t(id));
    auto rows = db.query_all_values(sql, params);
    if (!rows) return app_fail(db_err(rows.error()));
    for (const auto& row : *rows) {
      if (row.size() == 1 && row[0].as_text() != nullptr) found.insert(*row[0].as_text());
    }
  }
  std::vector<std::string> out;
  std::set<std::string_view> listed;
  for (const auto& id : thread_ids) {
    if (!found.contains(id) && listed.insert(id).second) out.push_back(id);
  }
  return out;
}

AppResult<std::vector<rows::RowMap>> tagged_threads(vemo_sync_core::SyncDb& db,
                                                    const std::string& tag_id,
                                                    std::uint64_t limit, std::uint64_t offset) {
  auto present = has_tables(db);
  if (!present) return app_fail(present.error());
  if (!*present) return std::vector<rows::RowMap>{};
  auto is_live = live(db, tag_id);
  if (!is_live) return app_fail(db_err(is_live.error()));
  if (!*is_live) return std::vector<rows::RowMap>{};
  // The condition refers to the thread row as t, so the query it is placed in has to use that
  // alias.
  const rows::Condition cond{std::string(kTagCondition), {t(tag_id)}};
  return rows::listed_threads(db, cond, limit, offset);
}

AppResult<std::int64_t> tagged_count(vemo_sync_core::SyncDb& db, const std::string& tag_id) {
  auto present = has_tables(db);
  if (!present) return app_fail(present.error());
  if (!*present) return std::int64_t{0};
  auto is_live = live(db, tag_id);
  if (!is_live) return app_fail(db_err(is_live.error()));
  if (!*is_live) return std::int64_t{0};
  auto row = db.query_one_values(kCountSql, {t(tag_id)});
  if (!row) return app_fail(db_err(row.error()));
  if (*row && (*row)->size() == 1) {
    if (const auto* n = (*row)->front().as_integer()) return *n;
  }
  // An absent row and a row of the wrong shape both become database errors, the latter quoting its
  // values, so neither is mistaken for a count of zero.
  if (!*row) return app_fail(AppError::database("unexpected count: None"));
  std::string rendered;
  for (const auto& v : **row) rendered += (rendered.empty() ? "" : ", ") + v.debug_string();
  return app_fail(AppError::database("unexpected count: Some([" + rendered + "])"));
}

}  // namespace vemo::local_mail::tags
