// The supervisor of one sync run: it prepares the local copy, dials the hub, assembles the
// sync client around the connection, checks every tick that the runner runs and the link is
// up, tears everything down when the link is lost, waits with a growing back-off and starts
// over, until the service tells the run to end. Only "connecting" and "offline" are
// reported here; "syncing" and "idle" come from the engine's state changes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/vemo/shutdown_watch.hpp"
#include "src/vemo/sync_reset.hpp"
#include "src/vemo/sync_service.hpp"
#include "src/vemo/sync_status.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/engine/sync_config.hpp"
#include "vemo-sync-core/src/runner/sync_runner.hpp"
#include "vemo-sync-core/src/wire/transport.hpp"
#include "vemo-sync-core/src/link/ws_connection.hpp"

namespace app_lib {
class Runtime;
}

namespace vemo {

// The supervisor's waits. Tests shorten them or record them instead of waiting.
struct SupervisorTiming {
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
  // The back-off wait of the given length; empty: a steady timer. It must end when the
  // awaiting task is cancelled (a request or the shutdown ends the back-off early).
  Sleep backoff_sleep;
  // Period of the liveness check and the data watch; the first tick is immediate.
  std::chrono::milliseconds tick{2000};
  // While tearing a connection down: how often and how many times to look whether a cycle
  // is still running (100 ms × 100: at most 10 s).
  std::chrono::milliseconds cycle_poll{100};
  int cycle_polls = 100;
};

// Opens the WebSocket link to `url` with `token` as its "token" query. The application
// dials with the WebSocket client; tests may wrap it to see what is dialled.
using HubDialer =
    std::function<boost::asio::awaitable<vemo_sync_core::Result<std::shared_ptr<vemo_sync_core::SyncTransport>>>(
        std::string url, std::string token)>;

// The WebSocket client's dial with the given settings.
[[nodiscard]] HubDialer websocket_dialer(vemo_sync_core::ConnectionConfig config = {});

// What every supervisor of the application needs besides its start record.
struct SupervisorEnv {
  std::shared_ptr<vemo_sync_core::SyncDb> db;
  // Receives the "sync-data" events.
  EventEmitter emit_data;
  // Wakes the search indexer; must not block.
  std::function<void()> schedule_indexer;
  // Runs the hub-tag notes on the blocking pool; empty: in place.
  BlockingPost post;
  // The database steps (preparation, the client's initialisation, the data watch) run on
  // this runtime's blocking pool, so the supervisor's executor never blocks on the store;
  // null: in place.
  app_lib::Runtime* runtime = nullptr;
  SupervisorTiming timing;
  // Empty: websocket_dialer().
  HubDialer dial;
  // The runner's own sleeps (its reconnection delays) and receive limits.
  vemo_sync_core::RunnerTiming runner_timing;
};

// Tuning of the supervisors that start_sync spawns, registered with the application handle
// as managed state (tests shorten the waits or watch the dial); without one the
// application's defaults apply.
struct SyncTuning {
  SupervisorTiming timing;
  HubDialer dial;
  vemo_sync_core::RunnerTiming runner_timing;
};

// The join handle of one supervisor task. It reports finished once the task body has
// returned or its frame was destroyed.
class SupervisorHandle final : public SupervisorTask {
 public:
  SupervisorHandle();
  // Marks the task ended and wakes every waiter. Idempotent.
  void finish();
  bool finished() const;
  // Blocks the calling thread until the task ended; false after `limit`.
  bool wait_finished(std::chrono::milliseconds limit) const;
  // Completes once the task ended (at once when it has). Runs on a strand.
  [[nodiscard]] boost::asio::awaitable<void> join();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool finished_ = false;  // guarded by mu_
  ShutdownSender done_;    // sends true once finished
};

// The settings every client of the application is built with: batches of 50 and 1 MiB,
// pages of 1000, a cycle every 60 s, no minimum gap, 5 reconnection attempts, 30 s per reply.
[[nodiscard]] vemo_sync_core::SyncConfig supervisor_sync_config();

// The back-off before the next attempt after `attempts` failed ones: 2^min(n,16) s, at most
// 300 s (1, 2, 4, …, 256, then 300).
[[nodiscard]] std::chrono::seconds backoff_delay(std::uint32_t attempts);

// The class of a WebSocket connection failure, from its display text: "http" (the hub
// answered the upgrade with an HTTP status), "tls_certificate", "tls", "connection_refused",
// "timed_out", "dns", "connection_reset" or "other".
[[nodiscard]] std::string socket_error_code(std::string_view text);

// The HTTP status a refused upgrade carried ("… (HTTP 401 Unauthorized)"), when it is one
// from 100 to 599.
[[nodiscard]] std::optional<std::uint64_t> http_status(std::string_view text);

// Logs "sync.connect_failed" for a failed build or init step and answers the error's
// display text.
[[nodiscard]] std::string step_failed(std::string_view step, const vemo_sync_core::SyncError& error);

// The status text of a refusal by the hub ("device revoked", "authentication failed").
inline constexpr std::string_view kDeviceRevokedText = "device revoked";
inline constexpr std::string_view kAuthFailedText = "authentication failed";

// The supervisor's task body; runs until the run's shutdown. `self` is finished when it ends.
[[nodiscard]] boost::asio::awaitable<void> supervise(SupervisorStart start, SupervisorEnv env,
                                                     std::shared_ptr<SupervisorHandle> self);

// A spawner for SyncService::start: each supervisor runs on a strand of its own on
// `executor`, with `env`.
[[nodiscard]] SpawnSupervisor supervisor_spawner(boost::asio::any_io_executor executor,
                                                 SupervisorEnv env);

}  // namespace vemo
