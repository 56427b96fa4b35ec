#include "vemo-sync-core/src/engine/push_queue.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/push_batch.hpp"

namespace vemo_sync_core {
namespace {

constexpr std::string_view kLogTarget = "vemo_sync_core::push_queue";

// Acknowledgements deleted per statement: one statement text for every full chunk, so it
// stays prepared.
constexpr std::size_t kAckChunk = 50;

}  // namespace

PushQueue::PushQueue(std::shared_ptr<SyncDb> db, Settings settings, SetAsideSink on_set_aside)
    : db_(std::move(db)), settings_(std::move(settings)), on_set_aside_(std::move(on_set_aside)) {}

PushQueue::~PushQueue() {
  if (auto flushed = flush(); !flushed) {
    logging::warn(kLogTarget, "Could not take acknowledged changes off the queue; they go again",
                  {{"table", settings_.table}, {"error", flushed.error().to_string()}});
  }
}

Result<void> PushQueue::acknowledge(const std::vector<pending::AckedChange>& acked) {
  acked_.insert(acked_.end(), acked.begin(), acked.end());
  return {};
}

Result<void> PushQueue::flush() {
  if (acked_.empty()) return {};
  auto done = db_->with_transaction([this](SyncDb& tx) -> Result<void> {
    const std::span<const pending::AckedChange> all(acked_);
    for (std::size_t at = 0; at < all.size(); at += kAckChunk) {
      const auto chunk = all.subspan(at, std::min(kAckChunk, all.size() - at));
      auto deleted = pending::delete_acknowledged(tx, settings_.table, chunk);
      if (!deleted) return fail(std::move(deleted.error()));
    }
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  acked_.clear();
  return {};
}

Result<bool> PushQueue::refill() {
  // What the hub took must be off the queue before it is read again, or it would go twice.
  if (auto flushed = flush(); !flushed) return fail(std::move(flushed.error()));
  const std::uint64_t page = std::max<std::uint64_t>(settings_.batch_size, 1);
  const std::uint64_t limit = page * kPushWindowBatches;
  std::vector<pending::SetAsideChange> set_aside;
  auto ids = pending::read_pending_ids_page(*db_, settings_.table, limit, offset_, set_aside);
  if (!ids) return fail(std::move(ids.error()));
  if (!set_aside.empty()) on_set_aside_(set_aside);
  window_full_ = ids->size() + set_aside.size() >= limit;
  window_.clear();
  for (auto& id : *ids) window_.push_back(Entry{std::move(id), {}, {}, {}});
  return !window_.empty() || window_full_;
}

Result<void> PushQueue::load_front(std::size_t count) {
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < count && i < window_.size(); ++i) {
    if (!window_[i].change) wanted.push_back(window_[i].id);
  }
  if (wanted.empty()) return {};
  std::vector<pending::SetAsideChange> set_aside;
  auto rows = pending::read_pending_changes_by_ids(*db_, settings_.table, wanted, set_aside);
  if (!rows) return fail(std::move(rows.error()));
  std::unordered_map<std::string_view, PendingChange*> by_id;
  for (PendingChange& c : *rows) by_id.emplace(c.id, &c);

  bool dropped = false;
  for (std::size_t i = 0; i < count && i < window_.size(); ++i) {
    Entry& e = window_[i];
    if (e.change) continue;
    auto it = by_id.find(e.id);
    if (it == by_id.end()) {
      // Taken off the queue meanwhile, or set aside above: not this push's business.
      dropped = true;
      continue;
    }
    PendingChange& change = *it->second;
    if (change.operation != PendingOperation::Delete && change.payload) {
      // A payload not in the form the triggers write is set aside whole: sent as it is, it
      // would go up as a key alone or as a part of the row, and the echo of the pull would
      // then write nulls over the device's own columns.
      auto pushable = pending::decode_pushable_payload(*change.payload, change.operation, *columns_,
                                                       settings_.primary_key);
      if (!pushable) {
        // The reason names what is wrong, never a value of the payload.
        set_aside.push_back({change.id, change.record_id, pushable.error().text()});
        dropped = true;
        continue;
      }
      e.snapshot = std::move(pushable->snapshot);
    }
    e.columns = push_batch::pending_columns_decoded(change, e.snapshot ? &*e.snapshot : nullptr,
                                                    *columns_, settings_.primary_key);
    e.change = std::move(change);
  }
  if (!set_aside.empty()) on_set_aside_(set_aside);
  if (dropped) {
    std::size_t i = 0;
    std::erase_if(window_, [&](const Entry& e) { return i++ < count && !e.change; });
  }
  return {};
}

std::optional<Result<std::optional<PushBatch>>> PushQueue::cut(bool may_read) {
  using Answer = Result<std::optional<PushBatch>>;
  const std::uint64_t page = std::max<std::uint64_t>(settings_.batch_size, 1);
  for (;;) {
    if (window_.empty()) {
      if (!may_read) return std::nullopt;
      if (read_once_ && !cut_since_read_) {
        // The last window held nothing pushable: what follows it, if anything, is next.
        if (!window_full_) return Answer(std::optional<PushBatch>());
        offset_ += page * kPushWindowBatches;
      }
      auto more = refill();
      if (!more) return Answer(fail(std::move(more.error())));
      if (!*more) return Answer(std::optional<PushBatch>());
      read_once_ = true;
      cut_since_read_ = false;
      continue;
    }
    if (!columns_) {
      auto found = db_->table_columns(settings_.table);
      if (!found) return Answer(fail(std::move(found.error())));
      columns_ = std::move(*found);
    }
    const std::size_t take = std::min<std::size_t>(window_.size(), page);
    if (auto loaded = load_front(take); !loaded) return Answer(fail(std::move(loaded.error())));
    // Changes that were dropped make room for later ones, which are read in turn.
    const std::size_t ready = std::min<std::size_t>(window_.size(), page);
    if (ready == 0) continue;
    bool all_read = true;
    for (std::size_t i = 0; i < ready && all_read; ++i) all_read = window_[i].change.has_value();
    if (all_read) break;
  }

  // Taken changes leave the window; the others stay at its front for the next batch.
  const std::size_t take = std::min<std::size_t>(window_.size(), page);
  const std::vector<std::string> columns = window_.front().columns;
  std::vector<PendingChange> changes;
  std::vector<std::optional<pending::PayloadSnapshot>> decoded;
  std::vector<Entry> untaken;
  for (std::size_t i = 0; i < take; ++i) {
    Entry& e = window_[i];
    if (e.columns == columns) {
      changes.push_back(std::move(*e.change));
      decoded.push_back(std::move(e.snapshot));
    } else {
      untaken.push_back(std::move(e));
    }
  }
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(take));
  for (auto it = untaken.rbegin(); it != untaken.rend(); ++it) window_.push_front(std::move(*it));
  cut_since_read_ = true;

  auto payload = pending::build_push_payload_decoded(
      *db_, settings_.table, changes, decoded, settings_.schema, settings_.max_payload_bytes,
      settings_.primary_key, settings_.clock_offset, columns);
  if (!payload) return Answer(fail(std::move(payload.error())));
  PushBatch out;
  out.table = std::move(payload->table);
  out.keys = std::move(payload->keys);
  out.recs = std::move(payload->recs);
  out.changes = std::move(changes);
  out.schema = static_cast<std::uint32_t>(payload->schema);
  out.queue = this;
  return Answer(std::optional<PushBatch>(std::move(out)));
}

void PushQueue::prepare() {
  if (prepared_) return;
  if (auto batch = cut(false)) prepared_ = std::move(*batch);
}

Result<std::optional<PushBatch>> PushQueue::next() {
  if (prepared_) {
    auto batch = std::move(*prepared_);
    prepared_.reset();
    return batch;
  }
  return std::move(*cut(true));
}

}  // namespace vemo_sync_core
