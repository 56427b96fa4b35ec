// The sync engine: keeps the configured tables in step with the hub over one transport.
// Its users (the runner, the library's facade) start conversations with the hub through it
// and read its state; the conversation itself, the pulls and the pushes are its internal
// collaborators (hub_conversation.hpp, puller.hpp, pusher.hpp), each owning its own state.
//
// Threads: the state, the blocked tables and the callbacks may be read and installed from
// any thread. Everything else the engine keeps is touched only by the conversation that
// holds the exchange lock, so one conversation with the hub runs at a time. No engine
// mutex is held while a callback runs; a callback may call any operation below that does
// not wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/secret_text.hpp"
#include "vemo-sync-core/src/base/types.hpp"
#include "vemo-sync-core/src/engine/exchange_lock.hpp"
#include "vemo-sync-core/src/engine/sync_config.hpp"
#include "vemo-sync-core/src/engine/sync_state.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"

namespace vemo_sync_core {

class EngineContext;
class EngineStatus;
class HubConversation;
class Puller;
class Pusher;

class SyncEngine {
 public:
  // Builds an engine over a store and a transport (neither may be null); never fails.
  // Tables with unresolved conflicts stored in the database start blocked (only configured
  // ones; a missing conflicts table blocks nothing).
  SyncEngine(std::shared_ptr<SyncDb> db, std::shared_ptr<SyncTransport> transport,
             SyncConfig config, std::string device_id, SecretText token,
             std::vector<TableConfig> tables);
  static std::shared_ptr<SyncEngine> make(std::shared_ptr<SyncDb> db,
                                          std::shared_ptr<SyncTransport> transport,
                                          SyncConfig config, std::string device_id,
                                          SecretText token, std::vector<TableConfig> tables);
  ~SyncEngine();

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Install a callback in place of any earlier one. Safe at any time.
  SyncEngine& with_state_callback(StateCallback callback);
  SyncEngine& with_conflict_callback(ConflictCallback callback);

  // ---- State and blocked tables (any thread) -------------------------------------------
  SyncState get_state() const;
  // Blocked: by unresolved conflicts, or held back while a page the hub sent of the table
  // cannot be read (until the hub's version of it changes).
  bool is_table_blocked(std::string_view table) const;
  // The blocked names, sorted (a copy).
  std::vector<std::string> blocked_tables() const;

  // ---- What the engine was built with ----------------------------------------------------
  const std::vector<TableConfig>& tables() const;
  const std::string& device_id() const;
  const std::shared_ptr<SyncTransport>& transport() const;

  // ---- Conversations with the hub ----------------------------------------------------------
  // Each waits for the exchange lock first, so conversations never interleave.

  // One full cycle: connect, version check, per-table pull and push, stall check, then the
  // tables announced meanwhile.
  [[nodiscard]] boost::asio::awaitable<Result<void>> sync();
  // Makes sure an authenticated connection is held (the runner's first connection).
  [[nodiscard]] boost::asio::awaitable<Result<void>> connect();
  // Pulls one announced table when it is behind; a Held announcement is kept for later.
  // Without an announced version the table is pulled whenever it is not held.
  [[nodiscard]] boost::asio::awaitable<Result<NotifyPullOutcome>> pull_announced(
      std::string table, std::optional<std::int64_t> version);
  // Pulls the tables announced while a request was in flight.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pull_deferred_notifies();
  // Whether the hub announced a table during a request since the last such pull: its pull
  // is waiting. Any thread.
  bool has_fresh_notifies() const;

  // ---- The link ------------------------------------------------------------------------------
  // With no conversation running: notes a link the transport reports as down.
  void note_if_closed();
  // Closes the transport (result ignored), then note_if_closed.
  [[nodiscard]] boost::asio::awaitable<void> abandon_connection();
  // The hub said this link is no longer authenticated: the next exchange sends "auth".
  // Any thread.
  void forget_authentication();

 private:
  // Tests reach the collaborators through this (vemo-sync-core/tests/engine_internals.hpp).
  friend class SyncEngineInternals;

  // The cycle between connecting and the announced tables (sync_engine_cycle.cpp).
  boost::asio::awaitable<Result<void>> sync_inner(ExchangePermit permit);

  // Declared in the order they are built: each refers only to those above it.
  const std::unique_ptr<const EngineContext> context_;
  const std::unique_ptr<EngineStatus> status_;
  const std::unique_ptr<HubConversation> conversation_;
  const std::unique_ptr<Puller> puller_;
  const std::unique_ptr<Pusher> pusher_;
};

}  // namespace vemo_sync_core
