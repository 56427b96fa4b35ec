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

// pending_columns of a change whose payload was decoded beforehand (`snapshot`: its
// decoded payload, null when it has none).
std::vector<std::string> pending_columns_decoded(const PendingChange& change,
                                                 const pending::PayloadSnapshot* snapshot,
                                                 const std::vector<std::string>& table_columns,
                                                 std::string_view primary_key);

struct ColumnBatch {
  std::vector<std::string> columns;    // the first change's column list
  std::vector<PendingChange> changes;  // every change with exactly that list, in read order
  // Changes whose columns cannot be worked out (a payload that does not decode): left out
  // of every batch and left in the queue, so the rest of it still goes up.
  std::vector<pending::SetAsideChange> set_aside;
};

// The batch of the first pushable change's column set among `changes`. Changes whose
// columns cannot be worked out are set aside, never a reason to fail; when none is
// pushable the batch is empty.
[[nodiscard]] Result<ColumnBatch> next_push_batch(const std::vector<PendingChange>& changes,
                                                  const std::vector<std::string>& table_columns,
                                                  std::string_view primary_key);

}  // namespace vemo_sync_core::push_batch
