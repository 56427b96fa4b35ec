// A mail search: bring the index up to date for a bounded time, pick candidate threads in
// SQL, open each candidate's document and keep those that meet the query, one page at a
// time. Threads the indexer has not reached yet are candidates too, so a lagging index
// costs time, never results.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "src/vemo/error.hpp"
#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/search_query.hpp"
#include "src/vemo/search_index/tokens.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::find {

// Candidates read per listing statement, and documents per page of the command.
inline constexpr std::size_t kCandidatePage = 100;
inline constexpr std::size_t kResultsPerPage = 20;
// How long a search may index before it answers.
inline constexpr std::chrono::seconds kIndexingBudget{2};

// The matches `skip` to `skip + take` in listing order (newest update first). Without a
// deadline, indexes until nothing is dirty first. With one, indexes until it passes when
// no more than one batch of threads waits, and otherwise leaves the backlog to the
// background run (then `backlog_left`, when given, is set) and goes on with what is still
// dirty. The answer is the same either way. The query's tag ids must already be filled.
//
// Only what the query's test reads is opened for each candidate, on several threads, and
// whole documents are built for the answer alone, reusing the row keys the test unwrapped.
[[nodiscard]] AppResult<std::vector<nlohmann::json>> search(
    vemo_sync_core::SyncDb& db, const search_index::tokens::IndexKey& key, const MailKeys& keys,
    const search::SearchQuery& query, std::size_t skip, std::size_t take,
    std::optional<std::chrono::steady_clock::time_point> deadline, bool* backlog_left = nullptr);

}  // namespace vemo::local_mail::find
