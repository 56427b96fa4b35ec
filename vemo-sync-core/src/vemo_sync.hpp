// The sync library's front door: a builder that assembles the store, the transport, the
// synced tables and the device's identity into a client, and the client that prepares the
// database for sync and runs the background runner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/engine/sync_config.hpp"
#include "vemo-sync-core/src/engine/sync_engine.hpp"
#include "vemo-sync-core/src/runner/sync_runner.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"
#include "vemo-sync-core/src/base/types.hpp"
#include "vemo-sync-core/src/link/ws_client.hpp"

namespace vemo_sync_core {

inline constexpr std::string_view kVemoSyncLogTarget = "vemo_sync_core::vemo_sync";

class VemoSync {
 public:
  VemoSync(std::shared_ptr<SyncEngine> engine, std::shared_ptr<SyncDb> db,
           std::unique_ptr<SyncRunner> runner);
  VemoSync(VemoSync&&) noexcept = default;
  VemoSync& operator=(VemoSync&&) noexcept = default;

  // Prepares the database: bookkeeping tables, meta rows and migrations, the one-time
  // repair of numeric time stamps, then each table's local-state row and capture
  // triggers. Blocks on the database; safe to repeat. The first failure is returned;
  // earlier steps stay applied.
  [[nodiscard]] Result<void> init();
  // Rewrites `updated_at` values stored as Unix milliseconds into the text form the
  // table's other values use, once (recorded by the "migration_lww_v1" marker). Runs in
  // one transaction with capture switched off, so no local write can slip in unqueued.
  [[nodiscard]] Result<void> migrate_corrupted_timestamps();

  [[nodiscard]] boost::asio::awaitable<void> start();
  [[nodiscard]] boost::asio::awaitable<void> stop();
  void request_sync();
  bool is_running() const;
  SyncState state() const;

  const std::shared_ptr<SyncEngine>& engine() const { return engine_; }
  const std::shared_ptr<SyncDb>& database() const { return db_; }

 private:
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<SyncDb> db_;
  std::unique_ptr<SyncRunner> runner_;
};

// Each setter consumes the builder and returns it, so calls chain.
class VemoSyncBuilder {
 public:
  VemoSyncBuilder() = default;

  VemoSyncBuilder config(SyncConfig config) &&;
  VemoSyncBuilder table(TableConfig table) &&;
  VemoSyncBuilder device_id(std::string device_id) &&;
  // The device token, held in a zeroing buffer until the engine sends it in "auth".
  VemoSyncBuilder token(SecretText token) &&;
  // Dialled by build when no transport is given.
  VemoSyncBuilder hub_url(std::string url) &&;
  // Settings of the WebSocket client dialled for hub_url (extra trusted CAs, intervals).
  VemoSyncBuilder ws_config(WsClientConfig config) &&;
  VemoSyncBuilder database(std::shared_ptr<SyncDb> db) &&;
  VemoSyncBuilder on_conflict(ConflictCallback callback) &&;
  VemoSyncBuilder on_state_change(StateCallback callback) &&;
  VemoSyncBuilder transport(std::shared_ptr<SyncTransport> transport) &&;
  // The runner's sleeps and fixed durations (tests shorten them).
  VemoSyncBuilder runner_timing(RunnerTiming timing) &&;

  // Fails with Protocol "Database is required", "Device ID is required", "Token is
  // required" or "Hub URL is required", or with the dial's error.
  [[nodiscard]] boost::asio::awaitable<Result<VemoSync>> build() &&;

 private:
  std::optional<SyncConfig> config_;
  std::vector<TableConfig> tables_;
  std::optional<std::string> device_id_;
  std::optional<SecretText> token_;
  std::optional<std::string> hub_url_;
  std::optional<WsClientConfig> ws_config_;
  std::shared_ptr<SyncDb> db_;
  ConflictCallback on_conflict_;
  StateCallback on_state_change_;
  std::shared_ptr<SyncTransport> transport_;
  RunnerTiming runner_timing_;
};

}  // namespace vemo_sync_core
