// Settings of the sync library: how much the engine moves per exchange, how the runner paces
// its cycles and reconnections, and how long the engine waits for the hub.
//
// One record is copied whole into the engine and into the runner when a client is built, so
// both read equal values; nothing changes either copy afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vemo_sync_core {

struct SyncConfig {
  // Pending changes read per push batch.
  std::uint64_t push_batch_size = 50;
  // Size limit, in bytes of compact JSON, of one push payload (a single change goes whatever
  // its size).
  std::uint64_t max_push_payload_bytes = 1048576;
  // The "limit" sent with every pull request.
  std::uint64_t pull_page_limit = 1000;
  // Period of the runner's cycle timer, and its wait after the last reconnection attempt.
  std::uint32_t sync_interval_secs = 300;
  // Minimum time since the last successful cycle before a requested or periodic cycle runs.
  std::uint32_t min_sync_gap_secs = 30;
  // Reconnection attempts before the runner falls back to the long wait.
  std::uint32_t max_reconnect_attempts = 5;
  // Time allowed for one hub reply; 0 counts as 1 (see reply_timeout).
  std::uint32_t request_timeout_secs = 30;

  // The library's own settings, used by a client built without settings.
  static SyncConfig library_defaults() { return SyncConfig{}; }

  // The settings the application gives every client it builds: a cycle every 60 seconds and
  // no minimum gap, so a requested cycle is never held back.
  static SyncConfig application() {
    SyncConfig config;
    config.sync_interval_secs = 60;
    config.min_sync_gap_secs = 0;
    return config;
  }

  // The wait for one reply: request_timeout_secs, at least one second.
  std::chrono::seconds reply_timeout() const {
    return std::chrono::seconds(std::max<std::uint32_t>(request_timeout_secs, 1));
  }

  bool operator==(const SyncConfig&) const = default;
};

}  // namespace vemo_sync_core
