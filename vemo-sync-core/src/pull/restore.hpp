// The end of a snapshot: the rows of the table that the snapshot did not deliver are
// deleted, except protected rows and rows that a dependent row still refers to through
// a key that forbids the delete.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/pull/context.hpp"
#include "vemo-sync-core/src/pull/guard.hpp"
#include "vemo-sync-core/src/pull/upsert.hpp"

namespace vemo_sync_core::pull::restore {

inline constexpr std::string_view kLogTarget = "vemo_sync_core::pull::restore";

// The keys, as text, of the table's rows that the running snapshot has not delivered.
[[nodiscard]] Result<std::vector<std::string>> unseen_keys(const PullContext& ctx);

// Deletes the unseen rows: protected ones are noted as "protected locally", ones a
// RESTRICT dependent refers to as "restrict-blocked delete"; after each delete the
// dependent tables that referred to the row are reset. `keys`: the unseen keys when the
// caller has just read them; otherwise they are read here.
[[nodiscard]] Result<void> delete_unseen_rows(
    const PullContext& ctx, PageWriter& writer, const ProtectedSet& protected_set, SkipLog& skipped,
    std::optional<std::vector<std::string>> keys = std::nullopt);

}  // namespace vemo_sync_core::pull::restore
