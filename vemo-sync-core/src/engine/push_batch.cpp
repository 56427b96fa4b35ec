/*
 * Groups queued changes by the exact column list each would send: next_push_batch gets each list
 * from pending_columns, which decodes the payload and leaves the selection to
 * pending_columns_decoded.
 */
#include "vemo-sync-core/src/engine/push_batch.hpp"

namespace vemo_sync_core::push_batch {

Result<std::vector<std::string>> pending_columns(const PendingChange& change,
                                                 const std::vector<std::string>& table_columns,
                                                 std::string_view primary_key) {
  if (change.operation == PendingOperation::Delete) {
    // Tested before the payload is looked at, so a delete cannot fail on a payload that does not
    // decode.
    return std::vector<std::string>{std::string(primary_key)};
  }
  if (!change.payload) return table_columns;
  auto snapshot = pending::decode_payload_snapshot(*change.payload);
  if (!snapshot) return fail(std::move(snapshot.error()));
  return pending_columns_decoded(change, &*snapshot, table_columns, primary_key);
}

std::vector<std::string> pending_columns_decoded(const PendingChange& change,
                                                 const pending::PayloadSnapshot* snapshot,
                                                 const std::vector<std::string>& table_columns,
                                                 std::string_view primary_key) {
  if (change.operation == PendingOperation::Delete) {
    return std::vector<std::string>{std::string(primary_key)};
  }
  if (snapshot == nullptr) return table_columns;
  std::vector<std::string> out;
  for (const auto& col : table_columns) {
    // With table columns id, name, age and a payload holding age and note, the result is id, age:
    // the key is added, note is dropped. Following table order lets equal column sets compare
    // equal as vectors.
    if (col == primary_key || snapshot->contains(col)) out.push_back(col);
  }
  return out;
}

Result<ColumnBatch> next_push_batch(const std::vector<PendingChange>& changes,
                                    const std::vector<std::string>& table_columns,
                                    std::string_view primary_key) {
  ColumnBatch batch;
  // An empty table_columns can yield an empty list, so empty batch.columns would not show whether
  // a list was chosen.
  bool chosen = false;
  for (const PendingChange& change : changes) {
    auto columns = pending_columns(change, table_columns, primary_key);
    if (!columns) {
      // The decoder's message may quote the payload's bytes, so only its kind is kept.
      batch.set_aside.push_back({change.id, change.record_id, "payload does not decode"});
      continue;
    }
    if (!chosen) {
      batch.columns = std::move(*columns);
      chosen = true;
      batch.changes.push_back(change);
    } else if (*columns == batch.columns) {
      // Lists A, B, A batch the first and third changes; the second is skipped without being set
      // aside.
      batch.changes.push_back(change);
    }
  }
  return batch;
}

}  // namespace vemo_sync_core::push_batch
