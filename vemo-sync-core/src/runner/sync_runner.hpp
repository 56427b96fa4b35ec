// The sync runner: the client's one background task. Everything the client does with the
// hub happens on that task, one thing at a time: the first connection, a cycle on request
// and on a timer, the reaction to each message the hub pushes, reconnection with growing
// delays, and the pulls of tables whose announcements had to wait.
//
// The loop task holds shared references only (engine, running flag, notifiers), never the
// runner itself, so it can outlive a dropped runner.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/engine/exchange_lock.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"
#include "vemo-sync-core/src/engine/sync_config.hpp"
#include "vemo-sync-core/src/engine/sync_engine.hpp"

namespace vemo_sync_core {

inline constexpr std::string_view kRunnerLogTarget = "vemo_sync_core::sync_runner";
inline constexpr std::string_view kRunnerLoopLogTarget = "vemo_sync_core::runner_loop";

// A wake-up that is kept when nobody waits: notify wakes the one waiter, or stores a single
// wake-up that the next wait (or try_take) consumes at once; further notifications while
// one is stored add nothing. notify may be called from any thread. A wait must run on a
// strand or a single-threaded executor; a cancelled wait consumes nothing.
class Notifier {
 public:
  void notify();
  // Consumes a stored wake-up without waiting; false when none is stored.
  bool try_take();
  // Completes once a wake-up has been consumed; `taken` (when given) is set at that moment,
  // so a caller racing this wait can tell a consumed wake-up from an abandoned wait.
  [[nodiscard]] boost::asio::awaitable<void> wait(bool* taken = nullptr);

 private:
  std::mutex mu_;
  bool stored_ = false;                                // guarded by mu_
  std::shared_ptr<boost::asio::steady_timer> waiter_;  // guarded by mu_
};

// The sleeps of the reconnection policy (its delays and the long wait) and the run loop's
// two fixed durations. Tests replace `sleep` to record the delays instead of waiting.
struct RunnerTiming {
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  // Empty: a timer on the caller's executor.
  Sleep sleep;
  // How long one receive waits for a hub message before the loop looks again.
  std::chrono::milliseconds recv_timeout{10000};
  // The pause after a failed receive.
  std::chrono::milliseconds recv_error_pause{1000};
};

// The run loop's counters, passed to the cycle step and the reconnection policy.
struct RunnerPacing {
  std::uint32_t reconnect_attempts = 0;
  // When the last cycle of the cycle step succeeded.
  std::chrono::steady_clock::time_point last_sync;
};

class SyncRunner {
 public:
  SyncRunner(std::shared_ptr<SyncEngine> engine, SyncConfig config, RunnerTiming timing = {});
  // Tells a loop task that still runs to end, without waiting for it.
  ~SyncRunner();
  SyncRunner(const SyncRunner&) = delete;
  SyncRunner& operator=(const SyncRunner&) = delete;

  // Starts the loop task on the caller's executor unless the runner runs already; a task
  // that ended by itself is waited for first.
  [[nodiscard]] boost::asio::awaitable<void> start();
  // Stops the loop task wherever it waits and returns once it has ended. An exchange in
  // progress is abandoned and its link closed.
  [[nodiscard]] boost::asio::awaitable<void> stop();
  // Asks a running loop for a cycle; any thread. Requests while the loop is busy count as
  // one. Dropped when the runner does not run.
  void request_sync();
  // True from start until stop, a refusal by the hub, or reconnection given up.
  bool is_running() const { return running_->load(); }

  // Whether the loop task is in an exchange with the hub right now (a snapshot for tests
  // and diagnostics; not to be called while a start or stop runs).
  bool in_exchange() const;

  const std::shared_ptr<SyncEngine>& engine() const { return engine_; }

  // ---- The cycle step and the reconnection policy (runner_loop.cpp) -------------------
  // One cycle unless one runs already, the link is down (then one reconnection attempt)
  // or the last successful cycle is closer than the minimum gap.
  static boost::asio::awaitable<void> handle_sync(SyncEngine& engine, RunnerPacing& pacing,
                                                  const SyncConfig& config,
                                                  std::atomic<bool>& running,
                                                  const RunnerTiming& timing);
  // One reconnection attempt after the delay of 1, 2, 4, 8, then 16 seconds; once the
  // attempts are used up the long wait first, or giving up when the transport cannot
  // redial. A refusal by the hub clears `running`.
  static boost::asio::awaitable<void> handle_reconnection(SyncEngine& engine, RunnerPacing& pacing,
                                                          const SyncConfig& config,
                                                          std::atomic<bool>& running,
                                                          const RunnerTiming& timing);

  // Logs the hub's refusal of this device and clears `running`: the loop ends with the
  // refusal as its last word.
  static void stop_on_refusal(const SyncError& refusal, std::atomic<bool>& running);

  // What the loop task shares with the runner (runner_loop.cpp).
  struct Shared;

 private:
  struct LoopTask;

  const std::shared_ptr<SyncEngine> engine_;
  const std::shared_ptr<std::atomic<bool>> running_;
  const std::shared_ptr<Notifier> trigger_;
  const SyncConfig config_;
  const RunnerTiming timing_;
  // Serialises start and stop; held across the wait for a loop task to end.
  ExchangeLock loop_task_lock_;
  std::unique_ptr<LoopTask> loop_task_;  // guarded by loop_task_lock_ (the destructor excepted)
};

}  // namespace vemo_sync_core
