// Writing indexed threads into the search tables, one batch per transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/search_index/tokens.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo::search_index::store {

// The outcome of indexing one dirty thread.
struct Entry {
  std::string thread_id;
  std::int64_t gen = 0;  // the mark's generation when the thread was read
  // The thread's tokens, each once and joined as stored (tokens::stored_document); none
  // removes it from the index (deleted or missing thread).
  std::optional<tokens::StoredTokens> tokens;
  bool complete = true;  // every sealed field of the thread opened
};

// Replaces each entry's tokens and document row and removes its mark unless the mark was
// renewed since it was read, all in one transaction; the first failure rolls it all back.
[[nodiscard]] vemo_sync_core::Result<void> apply(vemo_sync_core::SyncDb& db,
                                                 const std::vector<Entry>& entries);

// A store failure as the Database error carrying its text.
[[nodiscard]] AppError db_err(const vemo_sync_core::SyncError& error);

}  // namespace vemo::search_index::store
