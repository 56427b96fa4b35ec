#include "vemo-sync-core/src/engine/push_batch.hpp"

namespace vemo_sync_core::push_batch {

Result<std::vector<std::string>> pending_columns(const PendingChange& change,
                                                 const std::vector<std::string>& table_columns,
                                                 std::string_view primary_key) {
  if (change.operation == PendingOperation::Delete) {
    return std::vector<std::string>{std::string(primary_key)};
  }
  if (!change.payload) return table_columns;
  auto snapshot = pending::decode_payload_snapshot(*change.payload);
  if (!snapshot) return fail(std::move(snapshot.error()));
  std::vector<std::string> out;
  for (const auto& col : table_columns) {
    if (col == primary_key || snapshot->contains(col)) out.push_back(col);
  }
  return out;
}

Result<ColumnBatch> next_push_batch(const std::vector<PendingChange>& changes,
                                    const std::vector<std::string>& table_columns,
                                    std::string_view primary_key) {
  ColumnBatch batch;
  if (changes.empty()) return batch;
  auto first = pending_columns(changes.front(), table_columns, primary_key);
  if (!first) return fail(std::move(first.error()));
  batch.columns = std::move(*first);
  batch.changes.push_back(changes.front());
  for (std::size_t i = 1; i < changes.size(); ++i) {
    const PendingChange& change = changes[i];
    auto columns = pending_columns(change, table_columns, primary_key);
    if (!columns) return fail(std::move(columns.error()));
    if (*columns == batch.columns) batch.changes.push_back(change);
  }
  return batch;
}

}  // namespace vemo_sync_core::push_batch
