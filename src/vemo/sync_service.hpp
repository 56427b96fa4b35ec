// The application's handle on background sync: one per application state. It keeps the
// current run (its target, shutdown signal and request notifier), the join handle of the
// latest supervisor task and the shared status that the interface is shown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vemo-sync-core/src/base/secret_text.hpp"
#include "src/vemo/shutdown_watch.hpp"
#include "src/vemo/sync_status.hpp"

namespace vemo_sync_core {
class Notifier;
}

namespace vemo {

// What one run syncs: taken from the current server row when sync starts.
struct SyncTarget {
  std::string server_id;
  std::string hub_url;
  std::string device_id;
  vemo_sync_core::SecretText device_token;

  bool operator==(const SyncTarget&) const = default;
};

// The join handle of a spawned supervisor task, as the task's spawner defines it. The next
// supervisor receives the previous one's handle and waits for it before doing anything.
class SupervisorTask {
 public:
  virtual ~SupervisorTask() = default;
};

// What a start hands to the supervisor it spawns.
struct SupervisorStart {
  Reporter reporter;  // carries a receiver of the run's shutdown signal
  SyncTarget target;
  ShutdownReceiver shutdown;
  std::shared_ptr<vemo_sync_core::Notifier> requests;
  std::shared_ptr<SupervisorTask> previous;  // null for the first run
};

// Spawns the supervisor task of a new run and answers its join handle. Called with the
// service's run and task mutexes held: it must only spawn, never wait or call back into the
// service.
using SpawnSupervisor = std::function<std::shared_ptr<SupervisorTask>(SupervisorStart)>;

class SyncService {
 public:
  // No run, no task, phase "stopped".
  SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Starts a run for the target unless one runs for an equal target already. A run for
  // another target is told to end first, and last_synced_at and error are cleared (without
  // an event). The new supervisor gets the previous supervisor's handle.
  void start(const EventEmitter& emit, SyncTarget target, const SpawnSupervisor& spawn);
  // Tells the current run (if any) to end without waiting for it, then reports "stopped"
  // with no error: every stop emits exactly one "sync-status".
  void stop(const EventEmitter& emit);
  // A copy of the current status.
  SyncStatus status() const;
  // Wakes the current run's supervisor; false when there is no run. Several requests before
  // the supervisor looks count as one.
  bool request();

  // The join handle of the most recently spawned supervisor (null before the first start).
  std::shared_ptr<SupervisorTask> supervisor_task() const;

  // The status record shared with every reporter.
  const std::shared_ptr<SharedStatus>& shared_status() const { return shared_status_; }

 private:
  struct Running {
    SyncTarget target;
    ShutdownSender shutdown_sender;
    std::shared_ptr<vemo_sync_core::Notifier> request_notifier;
  };

  // Lock order: run_mu_ before task_mu_, run_mu_ before shared_status_->mu. stop releases
  // run_mu_ before it reports; status() and reporters take the status mutex alone.
  std::mutex run_mu_;
  std::optional<Running> current_run_;  // guarded by run_mu_
  mutable std::mutex task_mu_;
  std::shared_ptr<SupervisorTask> supervisor_task_;  // guarded by task_mu_
  const std::shared_ptr<SharedStatus> shared_status_;
};

}  // namespace vemo
