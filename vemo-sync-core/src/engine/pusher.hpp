// Pushing to the hub: one table's pending queue batch by batch, each batch sent (and
// halved while the hub finds it too large), its acknowledgements deleted from the queue and
// a reported conflict settled. The pusher counts, per table, the rounds that made no
// progress, so that a cycle in which every push stalls ends in SyncState::Error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/engine/engine_context.hpp"
#include "vemo-sync-core/src/engine/engine_status.hpp"
#include "vemo-sync-core/src/engine/exchange_lock.hpp"
#include "vemo-sync-core/src/engine/hub_conversation.hpp"
#include "vemo-sync-core/src/engine/puller.hpp"
#include "vemo-sync-core/src/engine/push_queue.hpp"
#include "vemo-sync-core/src/queue/pending.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

// Consecutive no-progress push rounds after which a table's push counts as stalled.
inline constexpr std::uint32_t kPushStallBound = 3;

class Pusher {
 public:
  Pusher(const EngineContext& context, EngineStatus& status, HubConversation& conversation,
         Puller& puller);
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // Pushes the table's queue until it is empty, the table is blocked, or a round makes no
  // progress (which counts as one stall of the table).
  [[nodiscard]] boost::asio::awaitable<Result<void>> push_table(ExchangePermit permit,
                                                                const TableConfig& config);
  // When stall counters exist and every one has reached the bound: logs an error record
  // and sets SyncState::Error. Always succeeds.
  Result<void> fail_if_all_pushes_stalled(ExchangePermit permit);

 private:
  // Sends one push batch (halved while the hub finds it too large) and settles the
  // reply; true when the batch made progress (the queue got shorter or the table was
  // settled by a conflict).
  [[nodiscard]] boost::asio::awaitable<Result<bool>> push_batch_with_retry(ExchangePermit permit,
                                                                           const std::string& table,
                                                                           const PushBatch& batch);
  // Sends the first `size` records of the batch; the attempt's request id.
  boost::asio::awaitable<Result<std::string>> send_push_attempt(ExchangePermit permit,
                                                                const PushBatch& batch,
                                                                std::size_t size);
  // The reply to one attempt: its push result, or the code of the hub's "error".
  boost::asio::awaitable<Result<std::variant<PushResultPayload, ErrorCode>>>
  await_push_attempt_result(ExchangePermit permit, const std::string& rid);
  // Deletes what was acknowledged and settles a reported conflict; whether the batch
  // made progress.
  // `sent`: the changes whose records the attempt carried (a prefix of the batch); only
  // they can be acknowledged or in conflict.
  [[nodiscard]] Result<bool> handle_push_result(const std::string& table, const PushBatch& batch,
                                                std::span<const PendingChange> sent,
                                                const PushResultPayload& result);
  // Push stalls: adds one no-progress round for the table and returns the new count.
  std::uint32_t note_push_stall(std::string_view table);
  // Forgets the table's stalls after a round that made progress.
  void clear_push_stall(std::string_view table);
  // Logs each set-aside change once per engine, by table and record id only.
  void note_set_aside(std::string_view table, const std::vector<pending::SetAsideChange>& rows);

  const EngineContext& context_;
  EngineStatus& status_;
  HubConversation& conversation_;
  Puller& puller_;
  const std::shared_ptr<SyncDb> db_;
  const std::shared_ptr<SyncTransport> transport_;
  const SyncConfig& config_;
  const RidGenerator& rid_generator_;

  // Confined to the holder of the exchange lock: only push_table and the stall check,
  // which take its permit, read or change them.
  // Consecutive no-progress push rounds per table.
  std::map<std::string, std::uint32_t, std::less<>> push_stalls_;
  // Pending ids already reported as set aside, so each is logged once per engine.
  std::set<std::string, std::less<>> set_aside_logged_;
};

}  // namespace vemo_sync_core
