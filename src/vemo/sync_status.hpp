// Where background sync stands, as the interface sees it: one small record shared by every
// reporter of the sync service and pushed to the interface as the event "sync-status".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/vemo/shutdown_watch.hpp"

namespace vemo {

enum class SyncPhase { Stopped, Connecting, Syncing, Idle, Offline };

// "stopped", "connecting", "syncing", "idle", "offline".
std::string_view phase_text(SyncPhase phase);

struct SyncStatus {
  SyncPhase phase = SyncPhase::Stopped;
  // Whole Unix seconds of the last completed cycle (a "syncing" followed by "idle").
  std::optional<std::uint64_t> last_synced_at;
  // Why the last "offline" report happened.
  std::optional<std::string> error;

  bool operator==(const SyncStatus&) const = default;
};

// {"phase": …, "last_synced_at": number or null, "error": string or null}: all three
// members always present, in that order.
nlohmann::ordered_json status_json(const SyncStatus& status);

// Sends a named event with its payload to every window of the interface. Supplied by the
// shell; a failure to deliver is the emitter's own business and never reaches the caller.
using EventEmitter = std::function<void(std::string_view event, nlohmann::ordered_json payload)>;

inline constexpr std::string_view kSyncStatusEvent = "sync-status";

// The service's one status record and the mutex that guards it. report_mu orders whole
// reports (the shutdown check, the update and the event), so that a run's report cannot slip
// in between a stop's shutdown signal and its "stopped" event.
struct SharedStatus {
  mutable std::mutex mu;
  SyncStatus status;  // guarded by mu
  std::mutex report_mu;
};

// Every change to the shared status goes through a reporter, which updates the record and
// pushes a copy to the interface. The reporter of a run carries that run's shutdown receiver:
// once the run has been told to end its reports are dropped, so a winding-down run can never
// overwrite the "stopped" of a stop or the state of the next run.
class Reporter {
 public:
  Reporter(EventEmitter emit, std::shared_ptr<SharedStatus> status,
           std::optional<ShutdownReceiver> shutdown);

  // Records the phase and error (replacing the previous error) and emits "sync-status" with
  // the new record. An "idle" right after "syncing" stamps last_synced_at with the current
  // time. Answers the phase before the report, or none when the report was dropped.
  std::optional<SyncPhase> phase(SyncPhase phase, std::optional<std::string> error);
  // The current error text.
  std::optional<std::string> error() const;

 private:
  EventEmitter emit_;
  std::shared_ptr<SharedStatus> status_;
  std::optional<ShutdownReceiver> shutdown_;
};

}  // namespace vemo
