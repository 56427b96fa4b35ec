/*
 * Keeps at most one current sync run and steers its supervisor through a shutdown signal and a
 * notifier, without waiting for it. The last supervisor's handle outlives its run: stop leaves it
 * in place and the next start passes it on, so that successive supervisors can take turns.
 */
#include "src/vemo/sync_service.hpp"

#include <utility>

#include "vemo-sync-core/src/runner/sync_runner.hpp"

namespace vemo {

SyncService::SyncService() : shared_status_(std::make_shared<SharedStatus>()) {}

void SyncService::start(const EventEmitter& emit, SyncTarget target, const SpawnSupervisor& spawn) {
  std::lock_guard run_lock(run_mu_);
  // Equality covers the device token too, so a changed token for the same server and device ends
  // the old run and starts another.
  if (current_run_ && current_run_->target == target) return;
  if (current_run_) {
    if (current_run_->shutdown_sender.has_receivers()) current_run_->shutdown_sender.send(true);
    current_run_.reset();
  }
  {
    std::lock_guard status_lock(shared_status_->mu);
    shared_status_->status.last_synced_at.reset();
    shared_status_->status.error.reset();
  }
  ShutdownSender sender;
  auto notifier = std::make_shared<vemo_sync_core::Notifier>();
  Reporter reporter(emit, shared_status_, sender.subscribe());

  std::lock_guard task_lock(task_mu_);
  // The target is copied here because the run keeps its own for the comparison at the next start.
  // Both receivers are subscribed before the sender moves into the run.
  SupervisorStart parts{std::move(reporter), target, sender.subscribe(), notifier,
                        std::move(supervisor_task_)};
  supervisor_task_ = spawn ? spawn(std::move(parts)) : nullptr;
  current_run_.emplace(Running{std::move(target), std::move(sender), std::move(notifier)});
}

void SyncService::stop(const EventEmitter& emit) {
  {
    std::lock_guard run_lock(run_mu_);
    if (current_run_) {
      if (current_run_->shutdown_sender.has_receivers()) {
        current_run_->shutdown_sender.send(true);
      }
      current_run_.reset();
    }
  }
  // By now run_mu_ is released, so a slow emitter does not hold up start or request.
  Reporter(emit, shared_status_, std::nullopt).phase(SyncPhase::Stopped, std::nullopt);
}

std::shared_ptr<SupervisorTask> SyncService::supervisor_task() const {
  std::lock_guard lock(task_mu_);
  return supervisor_task_;
}

SyncStatus SyncService::status() const {
  std::lock_guard lock(shared_status_->mu);
  return shared_status_->status;
}

bool SyncService::request() {
  std::lock_guard lock(run_mu_);
  if (!current_run_) return false;
  current_run_->request_notifier->notify();
  return true;
}

}  // namespace vemo
