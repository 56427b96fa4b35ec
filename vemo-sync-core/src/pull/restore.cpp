/*
 * Removes the rows a finished snapshot left out, one key at a time. The keys come from the caller
 * or from unseen_keys, and each has to pass two checks, the protected set and then the RESTRICT
 * references. A key stopped by either is noted in the skip log and the loop goes on; one that
 * passes is deleted and the tables that referred to it are reset.
 */
#include "vemo-sync-core/src/pull/restore.hpp"

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/pull/dependents.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/sql/snapshot.hpp"

namespace vemo_sync_core::pull::restore {

Result<std::vector<std::string>> unseen_keys(const PullContext& ctx) {
  auto query = sql::snapshot::select_unseen_keys(ctx.page.table, ctx.pk_column);
  if (!query) return fail(std::move(query.error()));
  auto rows = ctx.store.query_all_values(query->sql, query->params);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> keys;
  keys.reserve(rows->size());
  for (const Row& row : *rows) {
    if (row.empty()) continue;
    // The integer key 42 becomes "42", matching the text ids of ProtectedSet. A key of another
    // type is left out, so its row stays in the table.
    if (const auto* t = row[0].as_text()) {
      keys.push_back(*t);
    } else if (const auto* i = row[0].as_integer()) {
      keys.push_back(std::to_string(*i));
    }
  }
  return keys;
}

Result<void> delete_unseen_rows(const PullContext& ctx, PageWriter& writer,
                                const ProtectedSet& protected_set, SkipLog& skipped,
                                std::optional<std::vector<std::string>> keys) {
  // An absent list is read here, while a list that is present but empty means there is nothing to
  // delete.
  if (!keys) {
    auto read = unseen_keys(ctx);
    if (!read) return fail(std::move(read.error()));
    keys = std::move(*read);
  }
  if (keys->empty()) return {};
  auto refs = writer.children();
  if (!refs) return fail(std::move(refs.error()));
  auto del = sql::queries::delete_app_record(ctx.page.table, ctx.pk_column);
  if (!del) return fail(std::move(del.error()));

  for (const std::string& key : *keys) {
    if (protected_set.contains(key)) {
      skipped.push(key, kProtectedLocally);
      continue;
    }
    // Looking for a RESTRICT reference first lets one blocked row be skipped, where a delete
    // refused by the store would end the whole loop with an error.
    const sql::fk::ChildReference* blocking = nullptr;
    for (const auto& ref : **refs) {
      if (!ref.foreign_key.is_restrict()) continue;
      auto hit = dependents::references_row(ctx.store, ref.child_table, ref.foreign_key, key);
      if (!hit) return fail(std::move(hit.error()));
      if (*hit) {
        blocking = &ref;
        break;
      }
    }
    if (blocking != nullptr) {
      logging::warn(
          kLogTarget, "snapshot delete skipped: RESTRICT child rows exist",
          {{"table", ctx.page.table}, {"record_id", key}, {"child", blocking->child_table}});
      skipped.push(key, kRestrictBlockedDelete);
      continue;
    }
    // This has to come before the delete: a cascading or nulling key would remove the very
    // references that tell which tables to reset.
    auto referring = dependents::referring(ctx.store, **refs, key);
    if (!referring) return fail(std::move(referring.error()));
    if (auto r = ctx.store.run(del->sql, {SqlValue(key)}); !r) return fail(std::move(r.error()));
    if (auto r = dependents::reset_dependents_of(ctx, *referring, skipped); !r) return r;
  }
  return {};
}

}  // namespace vemo_sync_core::pull::restore
