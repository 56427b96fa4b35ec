// A page may not change a parent table while one of its direct dependent tables holds
// protected rows: such a page is rolled back whole and the pull is tried again later.
#pragma once

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/pull/context.hpp"
#include "vemo-sync-core/src/pull/guard.hpp"

namespace vemo_sync_core::pull::defer {

inline constexpr std::string_view kLogTarget = "vemo_sync_core::pull::defer";

// Notes in `deferral` every direct dependent table of the page's table that holds
// protected rows ("<table>:dependent", "protected rows in direct dependent"). The page
// must be deferred when the list is not empty afterwards.
[[nodiscard]] Result<void> parent_mutation_blocked(const PullContext& ctx, SkipLog& deferral);

// Logs the deferral and returns SyncError::PullDeferred for the page's table and version;
// returned from the page transaction it rolls the page back. Never succeeds.
SyncError rollback_no_cursor(const PullContext& ctx, const SkipLog& deferral);

}  // namespace vemo_sync_core::pull::defer
