// One table's pending queue as the push reads it: batches of changes that share one
// column set, cut from a window of the queue's ids that is read once for many batches,
// and the acknowledged changes taken off the queue together.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/queue/pending.hpp"

namespace vemo_sync_core {

class PushQueue;

// One batch of a table's pending changes together with the push payload built from them.
struct PushBatch {
  std::string table;
  // The column names sent, in payload order.
  std::vector<std::string> keys;
  // One list per record in keys order; fewer than `changes` when the payload was trimmed.
  std::vector<std::vector<nlohmann::json>> recs;
  // Every pending change the batch covers, in queue order.
  std::vector<PendingChange> changes;
  std::uint32_t schema = 0;
  // The queue the batch was cut from, which takes its acknowledgements (see
  // PushQueue::acknowledge); null for a batch made elsewhere, whose acknowledgements are
  // deleted at once. The queue outlives every batch it serves.
  PushQueue* queue = nullptr;
};

// Queue ids read at once for cutting batches, as a multiple of the batch size. Finding the
// oldest changes costs a pass over the queue (it has no index besides its primary key), so
// it is done once per window rather than once per batch; only the ids are held, each
// batch's rows are read by primary key when it is cut.
inline constexpr std::uint64_t kPushWindowBatches = 100;

// Serves the batches of one push of one table. Changes are taken in queue order: each batch
// is the changes among the first `batch_size` untaken ones that share the first pushable
// change's column set. A change that cannot be pushed as stored is passed over (reported
// through `on_set_aside`) and stays queued. Once the window is used up the queue is read
// again, so what the hub did not take off it is offered again, and so are changes made
// meanwhile.
//
// Acknowledged changes are collected and taken off the queue in one transaction before the
// queue is read again, when it runs dry, and at the latest when the PushQueue goes. Until
// then a crash leaves them queued, and they are pushed again, which the hub takes as the
// same write; no local change is ever dropped before the hub has it.
class PushQueue {
 public:
  struct Settings {
    std::string table;
    std::uint32_t schema = 1;
    std::string primary_key;
    std::uint64_t batch_size = 50;
    std::uint64_t max_payload_bytes = 1048576;
    std::int64_t clock_offset = 0;
  };
  using SetAsideSink = std::function<void(const std::vector<pending::SetAsideChange>&)>;

  PushQueue(std::shared_ptr<SyncDb> db, Settings settings, SetAsideSink on_set_aside);
  // Takes the collected acknowledgements off the queue; a failure is logged (those changes
  // then simply go again).
  ~PushQueue();
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // The next batch with its trimmed payload; none when nothing pushable is left. The
  // table's columns are read only when something is queued.
  [[nodiscard]] Result<std::optional<PushBatch>> next();

  // Cuts the batch that next() will answer now, while the previous batch is with the hub,
  // when the window still holds changes (it never reads the queue again: the changes in
  // flight are still queued). Its result, failures included, is what next() answers.
  void prepare();

  // Files the changes the hub applied for deletion by primary key (each only while its gen
  // has not risen above the pushed one), done before the queue is next read.
  [[nodiscard]] Result<void> acknowledge(const std::vector<pending::AckedChange>& acked);

  // Takes the collected acknowledgements off the queue now.
  [[nodiscard]] Result<void> flush();

 private:
  struct Entry {
    std::string id;
    std::optional<PendingChange> change;               // once read
    std::optional<pending::PayloadSnapshot> snapshot;  // its decoded payload, if any
    std::vector<std::string> columns;                  // the columns it sends, once read
  };

  // The next batch; none inside the optional when the window is used up and `may_read`
  // is false.
  std::optional<Result<std::optional<PushBatch>>> cut(bool may_read);
  // Reads the window at `offset_`; false when the queue has nothing from there on.
  [[nodiscard]] Result<bool> refill();
  // Reads and decodes the rows of the first `count` entries, dropping those gone from the
  // queue or not pushable as stored.
  [[nodiscard]] Result<void> load_front(std::size_t count);

  const std::shared_ptr<SyncDb> db_;
  const Settings settings_;
  const SetAsideSink on_set_aside_;
  std::optional<std::vector<std::string>> columns_;
  std::deque<Entry> window_;                 // untaken changes of the window, in queue order
  std::vector<pending::AckedChange> acked_;  // acknowledged, still queued
  std::optional<Result<std::optional<PushBatch>>> prepared_;
  // Where the next read starts: past windows that held nothing pushable, else the front.
  std::uint64_t offset_ = 0;
  bool window_full_ = false;  // the last read filled the window (more may follow)
  bool read_once_ = false;
  bool cut_since_read_ = false;  // a batch came from the window last read
};

}  // namespace vemo_sync_core
