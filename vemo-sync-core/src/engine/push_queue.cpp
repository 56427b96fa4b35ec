#include "vemo-sync-core/src/engine/push_queue.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "vemo-sync-core/src/engine/push_batch.hpp"

namespace vemo_sync_core {

PushQueue::PushQueue(SyncDb& db, Settings settings, SetAsideSink on_set_aside)
    : db_(db), settings_(std::move(settings)), on_set_aside_(std::move(on_set_aside)) {}

Result<bool> PushQueue::refill() {
  const std::uint64_t page = std::max<std::uint64_t>(settings_.batch_size, 1);
  const std::uint64_t limit = page * kPushWindowBatches;
  std::vector<pending::SetAsideChange> set_aside;
  auto changes =
      pending::read_pending_changes_page(db_, settings_.table, limit, offset_, set_aside);
  if (!changes) return fail(std::move(changes.error()));
  if (!set_aside.empty()) on_set_aside_(set_aside);
  window_full_ = changes->size() + set_aside.size() >= limit;
  window_.assign(std::make_move_iterator(changes->begin()),
                 std::make_move_iterator(changes->end()));
  return !window_.empty() || window_full_;
}

Result<std::optional<PushBatch>> PushQueue::next() {
  const std::uint64_t page = std::max<std::uint64_t>(settings_.batch_size, 1);
  push_batch::ColumnBatch chosen;
  for (;;) {
    if (window_.empty()) {
      if (read_once_ && !cut_since_read_) {
        // The last window held nothing pushable: what follows it, if anything, is next.
        if (!window_full_) return std::optional<PushBatch>();
        offset_ += page * kPushWindowBatches;
      }
      auto more = refill();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return std::optional<PushBatch>();
      read_once_ = true;
      cut_since_read_ = false;
      continue;
    }
    if (!columns_) {
      auto found = db_.table_columns(settings_.table);
      if (!found) return fail(std::move(found.error()));
      columns_ = std::move(*found);
    }
    const std::size_t take = std::min<std::size_t>(window_.size(), page);
    const std::vector<PendingChange> front(window_.begin(), window_.begin() + take);
    auto batch = push_batch::next_push_batch(front, *columns_, settings_.primary_key);
    if (!batch) return fail(std::move(batch.error()));
    if (!batch->set_aside.empty()) on_set_aside_(batch->set_aside);
    if (batch->changes.empty()) {
      // Nothing among these is pushable; they stay queued and the window moves on.
      window_.erase(window_.begin(), window_.begin() + take);
      continue;
    }
    // Taken changes leave the window; the others stay at its front for the next batch.
    std::unordered_set<std::string_view> taken;
    for (const PendingChange& c : batch->changes) taken.insert(c.id);
    std::deque<PendingChange> rest;
    for (std::size_t i = 0; i < window_.size(); ++i) {
      if (i < take && taken.contains(window_[i].id)) continue;
      rest.push_back(std::move(window_[i]));
    }
    window_ = std::move(rest);
    cut_since_read_ = true;
    chosen = std::move(*batch);
    break;
  }

  auto payload = pending::build_push_payload_for_columns(
      db_, settings_.table, chosen.changes, settings_.schema, settings_.max_payload_bytes,
      settings_.primary_key, settings_.clock_offset, chosen.columns);
  if (!payload) return fail(std::move(payload.error()));
  PushBatch out;
  out.table = std::move(payload->table);
  out.keys = std::move(payload->keys);
  out.recs = std::move(payload->recs);
  out.changes = std::move(chosen.changes);
  out.schema = static_cast<std::uint32_t>(payload->schema);
  return std::optional<PushBatch>(std::move(out));
}

}  // namespace vemo_sync_core
