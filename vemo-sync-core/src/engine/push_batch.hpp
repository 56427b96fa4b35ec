// Choosing a push batch: the changes of one table that share one column set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/queue/pending.hpp"

namespace vemo_sync_core::push_batch {

// The columns a change sends: the primary key alone for a delete, every table column
// without a payload, else the table columns (in table order) that are the key or in the
// decoded payload. A payload that does not decode is an error.
[[nodiscard]] Result<std::vector<std::string>> pending_columns(
    const PendingChange& change, const std::vector<std::string>& table_columns,
    std::string_view primary_key);

struct ColumnBatch {
  std::vector<std::string> columns;    // the first change's column list
  std::vector<PendingChange> changes;  // every change with exactly that list, in read order
};

// The batch of the first change's column set among `changes` (not empty). Any change
// whose columns cannot be worked out fails the call.
[[nodiscard]] Result<ColumnBatch> next_push_batch(const std::vector<PendingChange>& changes,
                                                  const std::vector<std::string>& table_columns,
                                                  std::string_view primary_key);

}  // namespace vemo_sync_core::push_batch
