// The loop task of the sync runner: the state it shares with the runner and its body.
// Internal to the runner's two source files.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "vemo-sync-core/src/runner/sync_runner.hpp"

namespace vemo_sync_core {

// Everything the loop task refers to; the runner keeps one reference, the task another.
struct SyncRunner::Shared {
  explicit Shared(boost::asio::strand<boost::asio::any_io_executor> task_strand)
      : strand(std::move(task_strand)) {}

  std::shared_ptr<SyncEngine> engine;
  SyncConfig config;
  RunnerTiming timing;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<Notifier> trigger;
  // Set while the loop connects or handles an event (and the deferred pulls after it);
  // read when a stop arrives, to decide whether the link must be closed.
  std::atomic<bool> in_exchange{false};
  // Created afresh by every start: tells this task to end.
  Notifier stop;
  // Set, then notified, when the task has ended (however it ended). Waited for on `strand`.
  std::atomic<bool> finished{false};
  Notifier finished_signal;
  // The task's strand: every wait on the notifiers above runs on it.
  boost::asio::strand<boost::asio::any_io_executor> strand;
};

// The loop task's body: the run loop raced against the stop notifier, stop winning.
boost::asio::awaitable<void> run_loop_task(std::shared_ptr<SyncRunner::Shared> shared);

}  // namespace vemo_sync_core
