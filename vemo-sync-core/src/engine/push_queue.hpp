// One table's pending queue as the push reads it: batches of changes that share one
// column set, cut from a window of the queue that is read once for many batches.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/queue/pending.hpp"

namespace vemo_sync_core {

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
};

// Queue rows read at once for cutting batches, as a multiple of the batch size. Reading the
// queue costs a pass over it (it has no index besides its primary key), so it is read once
// per window rather than once per batch; the window bounds what is held in memory.
inline constexpr std::uint64_t kPushWindowBatches = 8;

// Serves the batches of one push of one table. Changes are taken in queue order: each batch
// is the changes among the first `batch_size` untaken ones that share the first pushable
// change's column set. A change that cannot be pushed as stored is passed over (reported
// through `on_set_aside`) and stays queued. Once the window is used up the queue is read
// again, so what the hub did not take off it is offered again, and so are changes made
// meanwhile.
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

  PushQueue(SyncDb& db, Settings settings, SetAsideSink on_set_aside);

  // The next batch with its trimmed payload; none when nothing pushable is left. The
  // table's columns are read only when something is queued.
  [[nodiscard]] Result<std::optional<PushBatch>> next();

 private:
  // Reads the window at `offset_`; false when the queue has nothing from there on.
  [[nodiscard]] Result<bool> refill();

  SyncDb& db_;
  const Settings settings_;
  const SetAsideSink on_set_aside_;
  std::optional<std::vector<std::string>> columns_;
  std::deque<PendingChange> window_;  // untaken changes of the window, in queue order
  // Where the next read starts: past windows that held nothing pushable, else the front.
  std::uint64_t offset_ = 0;
  bool window_full_ = false;  // the last read filled the window (more may follow)
  bool read_once_ = false;
  bool cut_since_read_ = false;  // a batch came from the window last read
};

}  // namespace vemo_sync_core
