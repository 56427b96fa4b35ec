// Dependent tables of a parent whose rows a page deletes: a dependent table that referred
// to a deleted row is pulled again from scratch, unless it holds protected rows.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/pull/context.hpp"
#include "vemo-sync-core/src/pull/guard.hpp"
#include "vemo-sync-core/src/sql/fk.hpp"

namespace vemo_sync_core::pull::dependents {

// Whether at least one row of the dependent table refers to the parent id through the key.
[[nodiscard]] Result<bool> references_row(SyncDb& store, std::string_view dependent_table,
                                          const sql::fk::ForeignKeyRef& key,
                                          std::string_view parent_id);

// The table's pending changes plus its unresolved conflicts.
[[nodiscard]] Result<std::int64_t> protected_count(SyncDb& store, std::string_view table);

// For each reference in order: resets the dependent table's synced version to 0 when it
// holds no protected rows, else notes "<table>:dependent" as "dependent protected".
[[nodiscard]] Result<void> reset_dependents_of(const PullContext& ctx,
                                               const std::vector<sql::fk::ChildReference>& refs,
                                               SkipLog& skipped);

// The references of `refs` whose dependent table has a row referring to the parent id.
// A check that fails is an error: counting it as not referring would leave a dependent
// table silently not reset.
[[nodiscard]] Result<std::vector<sql::fk::ChildReference>> referring(
    SyncDb& store, const std::vector<sql::fk::ChildReference>& refs, std::string_view parent_id);

}  // namespace vemo_sync_core::pull::dependents
