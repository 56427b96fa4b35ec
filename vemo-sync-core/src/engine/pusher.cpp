/*
 * Drives one table's queue to the hub in a loop: take a batch, send it, wait for the reply to its
 * request id, settle that reply, go round again. The bool from settling travels up through the
 * retry loop to the table loop, where true means another batch and false counts a stall and
 * yields. A conflict ends with the hub's version written locally, or with the conflict stored and
 * the table blocked, which the loop notices before it takes another batch. Stall counts outlive a
 * single push, so a separate check can judge them over several rounds.
 */
#include "vemo-sync-core/src/engine/pusher.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/engine/accept_hub.hpp"
#include "vemo-sync-core/src/engine/conflict.hpp"
#include "vemo-sync-core/src/engine/push_queue.hpp"

namespace vemo_sync_core {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Cuts the next batch while the hub works on this one: first the turn goes once round the
// executor, so the link writes the frame just sent before the work starts.
asio::awaitable<void> prepare_next(PushQueue& queue) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  queue.prepare();
}

}  // namespace

Pusher::Pusher(const EngineContext& context, EngineStatus& status, HubConversation& conversation,
               Puller& puller)
    : context_(context),
      status_(status),
      conversation_(conversation),
      puller_(puller),
      db_(context.db()),
      transport_(context.transport()),
      config_(context.config()),
      rid_generator_(context.rid_generator()) {}

asio::awaitable<Result<void>> Pusher::push_table(ExchangePermit permit, const TableConfig& config) {
  auto schema = load_local_schema_version_or_default(*db_, config.name, 1);
  if (!schema) co_return fail(std::move(schema.error()));
  // The queue lives in this coroutine's frame, so every co_return below runs its destructor, which
  // takes the collected acknowledgements off the queue. The callback holds `config` by reference
  // and can run during next() or prepare(), so the caller's TableConfig has to live until the
  // coroutine ends. The settings are filled by position, in the order of PushQueue::Settings.
  PushQueue queue(db_,
                  {config.name, *schema, config.primary_key, config_.push_batch_size,
                   config_.max_push_payload_bytes, conversation_.clock_offset(permit)},
                  [this, &config](const std::vector<pending::SetAsideChange>& rows) {
                    note_set_aside(config.name, rows);
                  });

  for (;;) {
    // Checked before each batch because a stored conflict blocks the table and still reports
    // progress; without this test the loop would go on pushing a blocked table. Stopping here is a
    // success and counts no stall.
    if (status_.is_table_blocked(config.name)) {
      logging::warn(kEngineLogTarget, "Stopping push for table '" + config.name +
                                          "' - blocked due to unresolved conflicts");
      co_return Result<void>{};
    }
    // Two layers to unwrap: a failed Result ends the push with its error, while a good Result
    // holding no batch means nothing pushable is left.
    auto batch = queue.next();
    if (!batch) co_return fail(std::move(batch.error()));
    if (!*batch) co_return Result<void>{};

    // Both sides run concurrently and the line resumes when both are done; prepare_next yields
    // nothing, so `progress` is the push's result alone. The batch is passed by reference and
    // stays valid because it lives in this loop pass until then. A failed Result is an ordinary
    // value here and does not cancel the other side.
    auto progress =
        co_await (push_batch_with_retry(permit, config.name, **batch) && prepare_next(queue));
    if (!progress) co_return fail(std::move(progress.error()));
    // Only stalls in a row add up: two stalls, one round with progress and another stall leave the
    // count at 1, not 3.
    if (*progress) {
      clear_push_stall(config.name);
      continue;
    }
    // The push yields after any stalled round, whatever the count; pushing on at once would only
    // offer the same changes again. With the bound at 3, the first two rounds leave just the debug
    // record and the warning comes from the third on.
    const std::uint32_t stalls = note_push_stall(config.name);
    if (stalls >= kPushStallBound) {
      logging::warn(kEngineLogTarget, "push_table made no progress for N consecutive cycles",
                    {{"table", config.name}, {"cycles", std::to_string(stalls)}});
    }
    logging::debug(kEngineLogTarget, "push_table yielding: no ack and no conflict this cycle",
                   {{"table", config.name}, {"stalls", std::to_string(stalls)}});
    co_return Result<void>{};
  }
}

asio::awaitable<Result<bool>> Pusher::push_batch_with_retry(ExchangePermit permit,
                                                            const std::string& table,
                                                            const PushBatch& batch) {
  // Starts from the records, not the changes, since a trimmed payload has fewer of them. The size
  // is local to this call, so the next batch starts at its full length again.
  std::size_t size = batch.recs.size();
  for (;;) {
    auto rid = co_await send_push_attempt(permit, batch, size);
    if (!rid) co_return fail(std::move(rid.error()));
    auto reply = co_await await_push_attempt_result(permit, *rid);
    if (!reply) co_return fail(std::move(reply.error()));

    if (const auto* code = std::get_if<ErrorCode>(&*reply)) {
      // Too large is the one hub error that a smaller attempt can cure; any other code ends the
      // push of this table.
      if (*code != ErrorCode::MessageTooLarge) {
        co_return fail(SyncError::protocol("Hub error: " + std::string(display_name(*code)) +
                                           " for table " + table));
      }
      // Halving 1 would give 0 and send an attempt without records, so a lone record that is too
      // large fails instead.
      if (size < 2) {
        co_return fail(SyncError::protocol("Single record exceeds server message size limit"));
      }
      // A batch of 50 shrinks to 25, 12, 6, 3 and then 1. Each attempt sends the front of the
      // batch under a new request id; the changes cut off are not sent by this call and stay
      // queued, because only the sent prefix can be acknowledged.
      size /= 2;
      logging::warn(kEngineLogTarget, "Message too large, halving batch and retrying",
                    {{"table", table}, {"new_batch_size", std::to_string(size)}});
      continue;
    }

    const PushResultPayload& result = std::get<PushResultPayload>(*reply);
    // One record per change, in order: the attempt carried the first `size` of them. A hub
    // that names a change it was never sent must not take it off the queue unpushed.
    const std::size_t sent = std::min({size, batch.recs.size(), batch.changes.size()});
    auto handled = handle_push_result(table, batch, std::span(batch.changes).first(sent), result);
    if (!handled) co_return fail(std::move(handled.error()));
    co_return *handled;
  }
}

asio::awaitable<Result<std::string>> Pusher::send_push_attempt(ExchangePermit,
                                                               const PushBatch& batch,
                                                               std::size_t size) {
  std::string rid = rid_generator_.next();
  // The span is a view into the batch's records, not a copy. The min keeps it in range, as first()
  // with more than the span holds is undefined behaviour.
  PushChangesPayloadRef payload{batch.table, batch.keys,
                                std::span(batch.recs).first(std::min(size, batch.recs.size())),
                                batch.schema};
  nlohmann::json message;
  // An exception while the message is built becomes an error Result, the form in which callers of
  // this coroutine expect failures.
  try {
    message = push_changes_message(rid, payload);
  } catch (const std::exception& e) {
    co_return fail(SyncError::serialization(e.what()));
  }
  if (auto sent = co_await transport_->send(std::move(message)); !sent) {
    co_return fail(std::move(sent.error()));
  }
  co_return rid;
}

asio::awaitable<Result<std::variant<PushResultPayload, ErrorCode>>>
Pusher::await_push_attempt_result(ExchangePermit permit, const std::string& rid) {
  auto reply = co_await conversation_.await_reply<HubMessage::PushResult>(permit, rid);
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto* result = reply->get_if<HubMessage::PushResult>()) co_return std::move(result->payload);
  co_return reply->get_if<HubMessage::Error>()->payload.code;
}

Result<bool> Pusher::handle_push_result(const std::string& table, const PushBatch& batch,
                                        std::span<const PendingChange> sent,
                                        const PushResultPayload& result) {
  // Acknowledgements are handled before the conflict, because one reply may apply some records and
  // refuse another. Matching against `sent` alone keeps changes dropped by halving in the queue.
  // With a queue behind the batch they are only collected here, so progress is judged by what
  // matched and not by rows deleted.
  const auto acked = pending::acknowledged_changes(result.applied, sent);
  if (auto deleted = batch.queue != nullptr ? batch.queue->acknowledge(acked)
                                            : pending::delete_acknowledged(*db_, table, acked);
      !deleted) {
    return fail(std::move(deleted.error()));
  }
  // Progress means the queue got shorter or the table gets settled: acknowledgements that
  // name no record of the batch, and a conflict that comes with "ok", change nothing, and
  // counting them as progress would push the same batch again and again.
  const bool acked_any = !acked.empty();
  if (result.ok || !result.conflict) return acked_any;

  const ConflictInfo& conflict = *result.conflict;
  const PendingChange* change = nullptr;
  for (const PendingChange& c : sent) {
    if (c.record_id == conflict.record_id) {
      change = &c;
      break;
    }
  }
  // Without a matching sent change there is no gen and no operation to settle the conflict with,
  // so the reply is treated as a protocol error.
  if (change == nullptr) {
    logging::warn(kEngineLogTarget, "Hub reported conflict for a record not in the submitted batch",
                  {{"table", table},
                   {"conflict_record_id", debug_quoted_bounded(conflict.record_id)}});
    return fail(SyncError::protocol("Conflict record '" + conflict.record_id +
                                    "' not found in submitted batch for table '" + table + "'"));
  }
  const std::int64_t pushed_gen = change->gen;
  const TableConfig* config = context_.table_config(table);

  if (config != nullptr && config->accept_hub_on_conflict) {
    auto accepted =
        accept_hub_version(*db_, table, config->primary_key, batch.keys, conflict, pushed_gen);
    if (accepted && *accepted == AcceptOutcome::Applied &&
        change->operation == PendingOperation::Delete) {
      // A deletion carries only the key, so the hub's winning version does too: the row
      // just written holds nothing but its key. The table is pulled again from just before
      // the winning version, which brings the hub's whole row.
      if (auto lowered = puller_.lower_synced_version(table, conflict.winning_version.version);
          !lowered) {
        return fail(std::move(lowered.error()));
      }
    }
    // Any outcome without an error settles the conflict, not just Applied, and counts as progress.
    if (accepted) return true;
    // A transient failure goes to the caller with the conflict neither stored nor blocking, so a
    // later push can meet it again. A lasting one falls through to storing, so that the conflict
    // is kept rather than failing every push.
    if (is_transient(accepted.error())) return fail(std::move(accepted.error()));
    logging::warn(kEngineLogTarget, "Could not apply the hub's version; storing the conflict",
                  {{"table", table},
                   {"record_id", conflict.record_id},
                   {"error", accepted.error().to_string()}});
  }

  // Stored before the change leaves the queue: if the deletion then fails, the change is still
  // queued, whereas the other order could lose it with no conflict on record.
  if (auto stored = store_conflict(*db_, table, conflict.record_id, conflict); !stored) {
    return fail(std::move(stored.error()));
  }
  if (auto deleted = pending::delete_acknowledged(
          *db_, table, pending::acknowledged_changes({conflict.record_id}, sent));
      !deleted) {
    return fail(std::move(deleted.error()));
  }
  // Blocked before the notification, so whoever reacts to it already finds the table blocked. The
  // true returned afterwards clears the stalls, and push_table stops at its next blocked check.
  status_.block_table(table);
  status_.notify_conflict(table, conflict.record_id);
  return true;
}

void Pusher::note_set_aside(std::string_view table,
                            const std::vector<pending::SetAsideChange>& rows) {
  for (const auto& row : rows) {
    // Keyed by the pending entry's id, not the record's, so a later change of the same record
    // under a new id is logged again.
    if (!set_aside_logged_.insert(row.id).second) continue;
    logging::error(kEngineLogTarget,
                   "pending change set aside: it cannot be pushed as stored and stays queued",
                   {{"table", debug_quoted(table)},
                    {"record_id", debug_quoted(row.record_id)},
                    {"reason", row.reason}});
  }
}

Result<void> Pusher::fail_if_all_pushes_stalled(ExchangePermit) {
  if (push_stalls_.empty()) return {};
  std::vector<std::string> names;
  for (const auto& [table, count] : push_stalls_) {
    // One counter below the bound is enough to hold the error back: counts of 3 and 1 change
    // nothing, 3 and 4 set the error state. Tables without a counter take no part.
    if (count < kPushStallBound) return {};
    names.push_back(table);
  }
  logging::error(kEngineLogTarget, "all pushes stalled at the no-progress bound",
                 {{"tables", debug_list(names)}});
  status_.set_state(SyncState::Error);
  return {};
}

std::uint32_t Pusher::note_push_stall(std::string_view table) {
  auto it = push_stalls_.find(table);
  if (it == push_stalls_.end()) it = push_stalls_.emplace(std::string(table), 0).first;
  // Stops at the maximum instead of wrapping to 0, which would make a long stalled table look
  // fresh.
  if (it->second < std::numeric_limits<std::uint32_t>::max()) ++it->second;
  return it->second;
}

void Pusher::clear_push_stall(std::string_view table) {
  // The entry is erased, not set to 0: a remaining 0 would lie below the bound and keep
  // fail_if_all_pushes_stalled from ever reporting the other tables.
  if (auto it = push_stalls_.find(table); it != push_stalls_.end()) push_stalls_.erase(it);
}

}  // namespace vemo_sync_core
