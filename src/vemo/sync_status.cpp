#include "src/vemo/sync_status.hpp"

#include <chrono>
#include <utility>

namespace vemo {
namespace {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string_view phase_text(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::Stopped:
      return "stopped";
    case SyncPhase::Connecting:
      return "connecting";
    case SyncPhase::Syncing:
      return "syncing";
    case SyncPhase::Idle:
      return "idle";
    case SyncPhase::Offline:
      return "offline";
  }
  return "stopped";
}

nlohmann::ordered_json status_json(const SyncStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = phase_text(status.phase);
  out["last_synced_at"] =
      status.last_synced_at ? nlohmann::ordered_json(*status.last_synced_at) : nullptr;
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  return out;
}

Reporter::Reporter(EventEmitter emit, std::shared_ptr<SharedStatus> status,
                   std::optional<ShutdownReceiver> shutdown)
    : emit_(std::move(emit)), status_(std::move(status)), shutdown_(std::move(shutdown)) {}

std::optional<SyncPhase> Reporter::phase(SyncPhase phase, std::optional<std::string> error) {
  // Held across the event too: the emitter only queues it for the interface, and events must
  // reach the interface in the order the record changed.
  std::lock_guard report_lock(status_->report_mu);
  if (shutdown_ && shutdown_->value()) return std::nullopt;
  SyncPhase previous;
  SyncStatus copy;
  {
    std::lock_guard lock(status_->mu);
    previous = status_->status.phase;
    if (previous == SyncPhase::Syncing && phase == SyncPhase::Idle) {
      status_->status.last_synced_at = unix_seconds_now();
    }
    status_->status.phase = phase;
    status_->status.error = std::move(error);
    copy = status_->status;
  }
  // Emitted after the record's lock is released, so status() never waits on the shell.
  if (emit_) {
    try {
      emit_(kSyncStatusEvent, status_json(copy));
    } catch (...) {
      // An event that cannot be delivered is dropped; the record is updated all the same.
    }
  }
  return previous;
}

std::optional<std::string> Reporter::error() const {
  std::lock_guard lock(status_->mu);
  return status_->status.error;
}

}  // namespace vemo
