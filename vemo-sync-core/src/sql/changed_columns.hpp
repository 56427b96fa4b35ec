// The update trigger that files only what changed: the primary key plus each captured
// column whose value differs, merge-patched over the payload already queued, so a
// queued insert stays an insert and earlier changed columns are kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"

namespace vemo_sync_core::sql::changed_columns {

// The CREATE TRIGGER statement. A non-empty `configured` list limits the watched
// columns to those it holds; with no watched column the trigger never fires.
// InvalidTableName / InvalidColumnName for a refused name.
[[nodiscard]] Result<std::string> update_trigger(
    std::string_view table, const std::optional<std::vector<std::string>>& configured,
    std::string_view primary_key, const std::vector<std::string>& captured);

}  // namespace vemo_sync_core::sql::changed_columns
