/*
 * Decides whether a page must wait because tables that reference its table hold protected rows.
 * One function gathers the blocking dependents in the caller's log, the other turns that log into
 * the deferral error.
 */
#include "vemo-sync-core/src/pull/defer.hpp"

#include <string>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/pull/dependents.hpp"
#include "vemo-sync-core/src/sql/fk.hpp"

namespace vemo_sync_core::pull::defer {

// Success does not mean unblocked: the caller must check whether deferral is empty. An error here
// means a lookup failed.
Result<void> parent_mutation_blocked(const PullContext& ctx, SkipLog& deferral) {
  auto refs = sql::fk::direct_children_of(ctx.store, ctx.page.table, ctx.synced_tables);
  if (!refs) return fail(std::move(refs.error()));
  // Runs through all dependents without stopping at the first, so the warning can name each one.
  for (const auto& ref : *refs) {
    auto count = dependents::protected_count(ctx.store, ref.child_table);
    if (!count) return fail(std::move(count.error()));
    if (*count > 0) deferral.push(ref.child_table + ":dependent", kProtectedRowsInDirectDependent);
  }
  return {};
}

SyncError rollback_no_cursor(const PullContext& ctx, const SkipLog& deferral) {
  logging::warn(kLogTarget, "Pull batch deferred: parent mutation with protected direct dependents",
                {{"table", ctx.page.table},
                 {"version", std::to_string(ctx.page.version)},
                 {"dependents", deferral.summary()}});
  return SyncError::pull_deferred(ctx.page.table, ctx.page.version);
}

}  // namespace vemo_sync_core::pull::defer
