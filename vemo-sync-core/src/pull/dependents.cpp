/*
 * Finds which dependent tables refer to one parent row and sets their synced version back, so that
 * they are pulled afresh. The work is split in two because the parent's deletion falls in between:
 * referring has to run while the child rows still point at the parent, and reset_dependents_of
 * takes its result once the delete has gone through. The first query that fails ends the call with
 * its error.
 */
#include "vemo-sync-core/src/pull/dependents.hpp"

#include <string>

#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::pull::dependents {

Result<bool> references_row(SyncDb& store, std::string_view dependent_table,
                            const sql::fk::ForeignKeyRef& key, std::string_view parent_id) {
  auto query = sql::queries::child_references_parent(dependent_table, key.from_column, parent_id);
  if (!query) return fail(std::move(query.error()));
  auto rows = store.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  return !rows->empty();
}

Result<std::int64_t> protected_count(SyncDb& store, std::string_view table) {
  auto query = sql::queries::count_protected(table);
  if (!query) return fail(std::move(query.error()));
  auto rows = store.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  // No row, no column or a first value that is not an integer counts as 0, and the table is then
  // reset like an unprotected one.
  if (rows->empty() || rows->front().empty()) return 0;
  const auto* n = rows->front()[0].as_integer();
  return n != nullptr ? *n : 0;
}

Result<void> reset_dependents_of(const PullContext& ctx,
                                 const std::vector<sql::fk::ChildReference>& refs,
                                 SkipLog& skipped) {
  // A table that appears twice in refs, through two foreign keys, is counted twice and reset or
  // noted twice.
  for (const auto& ref : refs) {
    auto count = protected_count(ctx.store, ref.child_table);
    if (!count) return fail(std::move(count.error()));
    if (*count > 0) {
      skipped.push(ref.child_table + ":dependent", kDependentProtected);
      continue;
    }
    // Version 0 makes the next pull of the dependent table a snapshot that re-reads it.
    auto reset = sql::queries::reset_last_synced_version(ref.child_table);
    if (!reset) return fail(std::move(reset.error()));
    // Resets already run stay in the store when a later one fails, so undoing them is up to the
    // caller's transaction.
    if (auto r = sql::run_statement(ctx.store, *reset); !r) return r;
  }
  return {};
}

Result<std::vector<sql::fk::ChildReference>> referring(
    SyncDb& store, const std::vector<sql::fk::ChildReference>& refs, std::string_view parent_id) {
  std::vector<sql::fk::ChildReference> out;
  for (const auto& ref : refs) {
    auto hit = references_row(store, ref.child_table, ref.foreign_key, parent_id);
    if (!hit) return fail(std::move(hit.error()));
    if (*hit) out.push_back(ref);
  }
  return out;
}

}  // namespace vemo_sync_core::pull::dependents
