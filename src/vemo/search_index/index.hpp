// The search index in the mail database: four tables whose names begin "mail_search",
// six triggers on `thread` and `message` that mark a changed thread dirty inside the
// transaction that changed it (hub rows and local edits alike), and the indexer that
// turns dirty threads into blind tokens. The index holds tokens only, never text: a
// thread's words and prefixes go in as keyed hashes (tokens.hpp), so the database file
// reveals nothing a reader without the data key could search for.
//
//   auto key = index::index_key(state);                 // Locked while the vault is
//   if (auto ok = index::open(db, *key); !ok) ...       // every entry point, every time
//   while (true) { auto n = index::index_batch(db, *key, keys, deadline); ... if (*n == 0) break; }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/search_index/tokens.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo {
class AppState;
}

namespace vemo::search_index::index {

using Clock = std::chrono::steady_clock;

// The index tables.
inline constexpr std::string_view kSearchTable = "mail_search";  // FTS5: words, prefixes
inline constexpr std::string_view kDocTable = "mail_search_doc";
inline constexpr std::string_view kDirtyTable = "mail_search_dirty";
inline constexpr std::string_view kMetaTable = "mail_search_meta";

// Threads handled per batch, and so per transaction.
inline constexpr std::size_t kBatchSize = 50;

// The index key derived from the data key, read under its mutex; Locked while the vault
// is locked.
[[nodiscard]] AppResult<tokens::IndexKey> index_key(AppState& state);

// Makes sure the mail tables, the index tables and the dirty-mark triggers exist and that
// the index was built under this key. When it was not (a new database, a replaced data
// key), empties the index and marks every thread in one transaction, so the indexer then
// rebuilds it whole. Idempotent; cheap once the index is current.
[[nodiscard]] AppResult<void> open(vemo_sync_core::SyncDb& db, const tokens::IndexKey& key);

// Indexes up to kBatchSize dirty threads with the given mail keys and writes them in one
// transaction; a mark renewed while its thread was being read stays for the next batch.
// With a deadline, stops taking threads once it has passed (the first is always taken).
// Answers the number of marks handled (0: nothing left to do); callers repeat until 0.
// A failure writes nothing of the batch and leaves its marks in place.
[[nodiscard]] AppResult<std::size_t> index_batch(vemo_sync_core::SyncDb& db,
                                                 const tokens::IndexKey& key,
                                                 const local_mail::MailKeys& keys,
                                                 std::optional<Clock::time_point> deadline);

// What repeated index_batch calls without a deadline do, until a batch finds nothing: but
// each next batch is read, opened and tokenized while the one before it is being written,
// so the store's writing and the opening overlap. Every batch is still at most kBatchSize
// marks in one transaction. Before each batch, next_keys gives the mail keys to open it
// with, or nothing to stop (the vault was locked): a batch already read is still written.
// Answers the number of marks handled; a failure leaves the failed batch's marks in place.
[[nodiscard]] AppResult<std::size_t> index_all(
    vemo_sync_core::SyncDb& db, const tokens::IndexKey& key,
    const std::function<std::optional<local_mail::MailKeys>()>& next_keys);

}  // namespace vemo::search_index::index
