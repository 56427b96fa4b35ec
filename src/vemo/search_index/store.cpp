#include "src/vemo/search_index/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::search_index::store {
namespace {

using vemo_sync_core::Params;
using vemo_sync_core::Result;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

Result<void> run(SyncDb& tx, std::string_view sql, Params params) {
  auto done = tx.run(sql, params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The document number of the thread, if it has one.
Result<std::optional<std::int64_t>> doc_of(SyncDb& tx, const SqlValue& id) {
  auto row = tx.query_one_values("SELECT doc FROM mail_search_doc WHERE thread_id = ?", {id});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->empty() || !(**row)[0].as_integer()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(*(**row)[0].as_integer());
}

// The document number is looked up once and bound: FTS5 takes a row given as VALUES far
// faster than one produced by INSERT ... SELECT, and this is the statement every indexed
// thread runs.
Result<void> apply_one(SyncDb& tx, const Entry& e) {
  const SqlValue id(e.thread_id);
  auto old = doc_of(tx, id);
  if (!old) return std::unexpected(std::move(old.error()));
  if (*old) {
    // The thread's old tokens go.
    if (auto done = run(tx, "DELETE FROM mail_search WHERE rowid = ?", {SqlValue(**old)}); !done) {
      return done;
    }
  }
  if (!e.tokens) {
    if (*old) {
      if (auto done = run(tx, "DELETE FROM mail_search_doc WHERE thread_id = ?", {id}); !done) {
        return done;
      }
    }
  } else {
    if (auto done = run(tx,
                        "INSERT INTO mail_search_doc (thread_id, complete) VALUES (?, ?)\n"
                        "             ON CONFLICT(thread_id) DO UPDATE SET complete = "
                        "excluded.complete",
                        {id, SqlValue(std::int64_t{e.complete ? 1 : 0})});
        !done) {
      return done;
    }
    // An existing document keeps its number; a new one has just been given one.
    std::optional<std::int64_t> doc = *old;
    if (!doc) {
      auto made = doc_of(tx, id);
      if (!made) return std::unexpected(std::move(made.error()));
      doc = *made;
    }
    if (!doc) return std::unexpected(vemo_sync_core::SyncError::database("search document not stored"));
    if (auto done = run(tx, "INSERT INTO mail_search (rowid, words, prefixes) VALUES (?, ?, ?)",
                        {SqlValue(*doc), SqlValue(e.tokens->words), SqlValue(e.tokens->prefixes)});
        !done) {
      return done;
    }
  }
  // The mark goes only if no change marked the thread again after it was read.
  return run(tx, "DELETE FROM mail_search_dirty WHERE thread_id = ? AND gen = ?",
             {id, SqlValue(e.gen)});
}

}  // namespace

Result<void> apply(SyncDb& db, const std::vector<Entry>& entries) {
  return db.with_transaction([&entries](SyncDb& tx) -> Result<void> {
    for (const Entry& e : entries) {
      if (auto done = apply_one(tx, e); !done) return done;
    }
    return {};
  });
}

AppError db_err(const vemo_sync_core::SyncError& error) {
  return AppError::database(error.to_string());
}

}  // namespace vemo::search_index::store
