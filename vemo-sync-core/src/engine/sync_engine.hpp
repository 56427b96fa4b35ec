// The sync engine object: everything the sync library needs to keep the configured tables
// in step with the hub over one transport, and the small shared state that the sync cycle,
// the pulls of announced tables and the connect step read and change.
//
// The conversation with the hub (connecting, waiting for replies, pulling, pushing and the
// cycle itself) is implemented in the sync_engine_*.cpp files beside sync_engine.cpp; this
// header is the one contract for all of them.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/secret_text.hpp"
#include "vemo-sync-core/src/engine/exchange_lock.hpp"
#include "vemo-sync-core/src/engine/push_queue.hpp"
#include "vemo-sync-core/src/queue/pending.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"
#include "vemo-sync-core/src/wire/rid_generator.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"
#include "vemo-sync-core/src/engine/sync_config.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core {

inline constexpr std::string_view kEngineLogTarget = "vemo_sync_core::sync_engine";

enum class SyncState { Disconnected, Connecting, Syncing, Idle, Error };

// "Disconnected", "Connecting", "Syncing", "Idle", "Error".
std::string_view state_name(SyncState state);

// Called with every state the engine is set to; from any thread, should return quickly.
using StateCallback = std::function<void(SyncState)>;
// Called with the table name and the record id of every parked conflict; from any thread.
using ConflictCallback =
    std::function<void(const std::string& table, const std::string& record_id)>;

// What pulling one announced table came to.
enum class NotifyPullOutcome {
  Pulled,         // pulled to completion
  UpToDate,       // the local copy already has the announced version
  Held,           // blocked by conflicts, or held by a deferred pull of an earlier table
  Deferred,       // the pull stopped with SyncError::PullDeferred (not an error here)
  NotConfigured,  // not one of the engine's tables
};

// Consecutive no-progress push rounds after which a table's push counts as stalled.
inline constexpr std::uint32_t kPushStallBound = 3;

class SyncEngine {
 public:
  // Builds an engine; never fails. Tables with unresolved conflicts stored in the database
  // start blocked (only configured ones; a missing conflicts table blocks nothing).
  SyncEngine(std::shared_ptr<SyncDb> db, std::shared_ptr<SyncTransport> transport,
             SyncConfig config, std::string device_id, SecretText token,
             std::vector<TableConfig> tables);
  static std::shared_ptr<SyncEngine> make(std::shared_ptr<SyncDb> db,
                                          std::shared_ptr<SyncTransport> transport,
                                          SyncConfig config, std::string device_id,
                                          SecretText token, std::vector<TableConfig> tables);

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Install a callback in place of any earlier one. Safe at any time.
  SyncEngine& with_state_callback(StateCallback callback);
  SyncEngine& with_conflict_callback(ConflictCallback callback);

  // ---- State -----------------------------------------------------------------------
  SyncState get_state() const;
  // Stores the state, then calls the state callback (also when the state is unchanged),
  // after the state mutex is released, on the caller's thread.
  void set_state(SyncState state);

  // ---- Blocked tables --------------------------------------------------------------
  void block_table(std::string_view table);
  bool is_table_blocked(std::string_view table) const;
  // The blocked names, sorted (a copy).
  std::vector<std::string> blocked_tables() const;

  // ---- Tables ----------------------------------------------------------------------
  // Every configured name once, each after all the tables it depends on; ties keep the
  // configuration order. A cycle or an unconfigured dependency is SyncError::Protocol.
  [[nodiscard]] const Result<std::vector<std::string>>& tables_in_dependency_order() const;
  const std::vector<TableConfig>& tables() const { return tables_; }
  // The configuration named exactly `table`, or nullptr.
  const TableConfig* table_config(std::string_view table) const;

  // ---- Operations used by the cycle ------------------------------------------------
  // The first value of the query's first row when it is an Integer, else the default.
  [[nodiscard]] Result<std::int64_t> query_first_i64_or_default(const sql::Statement& query,
                                                                std::int64_t fallback);
  // The table's stored schema version when it lies in the unsigned 32-bit range, else the
  // default.
  [[nodiscard]] Result<std::uint32_t> load_local_schema_version_or_default(std::string_view table,
                                                                           std::uint32_t fallback);
  std::int64_t get_clock_offset() const;
  void set_clock_offset(std::int64_t seconds);


  // ---- Shared pieces -----------------------------------------------------------------
  const std::shared_ptr<SyncDb>& db() const { return db_; }
  const std::shared_ptr<SyncTransport>& transport() const { return transport_; }
  const SyncConfig& config() const { return config_; }
  const std::string& device_id() const { return device_id_; }
  const RidGenerator& rid_generator() const { return rid_generator_; }
  bool is_authenticated() const { return authenticated_.load(); }
  // The hub said this link is no longer authenticated: the next exchange sends "auth".
  void forget_authentication() { authenticated_.store(false); }

  // Calls the conflict callback, when one is installed.
  void notify_conflict(const std::string& table, const std::string& record_id) const;

  // ---- Conversation with the hub (sync_engine_*.cpp) -----------------------------------
  // One full cycle: exchange lock, connect, version check, per-table pull and push, stall
  // check, then the tables announced meanwhile.
  [[nodiscard]] boost::asio::awaitable<Result<void>> sync();
  // connect_held under the exchange lock (the runner's first connection).
  [[nodiscard]] boost::asio::awaitable<Result<void>> connect();
  // Keeps an announcement for a later pull: the table's entry becomes the larger of its
  // version and `version`. Any thread.
  void defer_notify(std::string_view table, std::int64_t version);
  // The announcements kept for a later pull (a copy).
  std::map<std::string, std::int64_t, std::less<>> deferred_notifies() const;
  // pull_deferred_notifies_held under the exchange lock.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pull_deferred_notifies();
  // pull_if_behind under the exchange lock; a Held announcement is kept for later. Without
  // an announced version the table is pulled whenever it is not held.
  [[nodiscard]] boost::asio::awaitable<Result<NotifyPullOutcome>> pull_announced(
      std::string table, std::optional<std::int64_t> version);
  // Brings one table up to the hub's version, page by page.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pull_table_complete(std::string table,
                                                                         std::int64_t schema,
                                                                         std::int64_t since);
  // Sets the table's synced version back to just before `winning_version` (to 0 without
  // one) when it is above that, so the next pull brings the hub's rows from there.
  [[nodiscard]] Result<void> lower_synced_version(std::string_view table,
                                                  std::optional<std::int64_t> winning_version);
  // With the exchange lock free at once: notes a link the transport reports as down.
  void note_if_closed();
  // Closes the transport (result ignored), then note_if_closed.
  boost::asio::awaitable<void> abandon_connection();

 private:
  static Result<std::vector<std::string>> dependency_order(const std::vector<TableConfig>& tables);

  // Pieces of the conversation, used by the engine's own files only.
  std::vector<std::string> table_names() const;
  // Push stalls: adds one no-progress round for the table and returns the new count.
  std::uint32_t note_push_stall(std::string_view table);
  // When stall counters exist and every one has reached the bound: logs an error record
  // and sets SyncState::Error. Always succeeds.
  Result<void> fail_if_all_pushes_stalled();
  // Logs each set-aside change once per engine, by table and record id only.
  void note_set_aside(std::string_view table, const std::vector<pending::SetAsideChange>& rows);
  // Forgets the table's stalls after a round that made progress.
  void clear_push_stall(std::string_view table);
  // The "auth" request for `rid`, the token written straight into the message's one copy
  // of it (which the link wipes once the frame is written).
  nlohmann::json auth_request(const std::string& rid) const;
  // The configured reply time-out in seconds, 0 counting as 1.
  std::uint32_t request_timeout_seconds() const;
  // Now plus the configured reply time-out.
  std::chrono::steady_clock::time_point response_deadline() const;
  // The next message that is not a "notify" (those are kept for later), none when the
  // link ended, or an error (Timeout after closing the link at the deadline).
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<HubMessage>>> recv_response(
      std::chrono::steady_clock::time_point deadline);
  // Sends one push batch (halved while the hub finds it too large) and settles the
  // reply; true when the batch made progress (the queue got shorter or the table was
  // settled by a conflict).
  [[nodiscard]] boost::asio::awaitable<Result<bool>> push_batch_with_retry(const std::string& table,
                                                                           const PushBatch& batch);
  // Whether a deferred pull of a table earlier in the dependency order holds this one.
  bool held_by_deferred_pull(std::string_view table) const;
  // Clears the authenticated flag and sets Disconnected unless already so.
  void mark_disconnected();

  // The operations below run inside one conversation with the hub: the permit of the
  // exchange lock that the caller holds is their first parameter.
  using ExchangePermit = const ExchangeLock::Permit&;
  // Makes sure the engine holds an authenticated connection.
  boost::asio::awaitable<Result<void>> connect_held(ExchangePermit permit);
  // Pulls the tables announced while a request was in flight.
  boost::asio::awaitable<Result<void>> pull_deferred_notifies_held(ExchangePermit permit);
  // The pull of one announced table when it is behind the announced version (always
  // without one, or while a snapshot is unfinished).
  boost::asio::awaitable<Result<NotifyPullOutcome>> pull_if_behind(
      ExchangePermit permit, std::string table, std::optional<std::int64_t> announced);

  // The cycle's pieces (sync_engine_cycle.cpp, sync_engine_push.cpp).
  boost::asio::awaitable<Result<VersionsPayload>> version_check();
  boost::asio::awaitable<Result<void>> sync_inner();
  boost::asio::awaitable<Result<void>> push_table(const TableConfig& config);
  // Sends the first `size` records of the batch; the attempt's request id.
  boost::asio::awaitable<Result<std::string>> send_push_attempt(const PushBatch& batch,
                                                                std::size_t size);
  // Waits, to a deadline from now, for the reply to request `rid`: the first message of
  // kind `Reply`, or an "error", that carries the id; other messages are dropped. The link
  // ending is SyncError::ConnectionClosed.
  template <typename Reply>
  boost::asio::awaitable<Result<HubMessage>> await_reply(const std::string& rid);
  // The reply to one attempt: its push result, or the code of the hub's "error".
  boost::asio::awaitable<Result<std::variant<PushResultPayload, ErrorCode>>>
  await_push_attempt_result(const std::string& rid);
  // Deletes what was acknowledged and settles a reported conflict; whether the batch
  // made progress.
  // `sent`: the changes whose records the attempt carried (a prefix of the batch); only
  // they can be acknowledged or in conflict.
  [[nodiscard]] Result<bool> handle_push_result(const std::string& table, const PushBatch& batch,
                                                std::span<const PendingChange> sent,
                                                const PushResultPayload& result);

  const std::shared_ptr<SyncDb> db_;
  const std::shared_ptr<SyncTransport> transport_;
  const std::string device_id_;
  const std::vector<TableConfig> tables_;
  // The tables never change, so neither does their order (or the error that there is none).
  const Result<std::vector<std::string>> dependency_order_;
  const SyncConfig config_;
  const RidGenerator rid_generator_;

  // The state other threads read and change (the runner, the transport's notifies, the
  // application through the public calls). Every critical section is short, takes no other
  // lock and runs no user callback.
  mutable std::mutex mu_;
  SecretText token_;                                    // guarded by mu_
  std::set<std::string, std::less<>> blocked_tables_;  // guarded by mu_
  SyncState state_ = SyncState::Disconnected;           // guarded by mu_
  std::int64_t clock_offset_ = 0;                       // guarded by mu_
  std::shared_ptr<const StateCallback> state_callback_;        // guarded by mu_
  std::shared_ptr<const ConflictCallback> conflict_callback_;  // guarded by mu_
  // Consecutive no-progress push rounds per table.
  std::map<std::string, std::uint32_t, std::less<>> push_stalls_;  // guarded by mu_
  // Table -> the highest version announced while a request was in flight.
  std::map<std::string, std::int64_t, std::less<>> deferred_notifies_;  // guarded by mu_
  // Tables whose last pull ended deferred.
  std::set<std::string, std::less<>> deferred_pulls_;  // guarded by mu_
  // Pending ids already reported as set aside, so each is logged once per engine.
  std::set<std::string, std::less<>> set_aside_logged_;  // guarded by mu_

  // Held for a whole conversation with the hub; may be held across co_await.
  ExchangeLock exchange_lock_;
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> handshake_interrupted_{false};
};

template <typename Reply>
boost::asio::awaitable<Result<HubMessage>> SyncEngine::await_reply(const std::string& rid) {
  const auto deadline = response_deadline();
  for (;;) {
    auto received = co_await recv_response(deadline);
    if (!received) co_return fail(std::move(received.error()));
    if (!*received) co_return fail(SyncError::connection_closed());
    const auto* reply = (*received)->template get_if<Reply>();
    const auto* error = (*received)->template get_if<HubMessage::Error>();
    if ((reply != nullptr && reply->rid == rid) || (error != nullptr && error->rid == rid)) {
      co_return std::move(**received);
    }
  }
}

}  // namespace vemo_sync_core
