// Telling the interface which synced tables changed. The watch polls the engine's pull
// cursors (each table's last synced hub version) and reports the tables whose cursor
// moved since its previous look; when threads or messages changed it also wakes the
// search indexer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/base/db.hpp"

namespace vemo {

// The event that names the tables whose data changed: {"tables": [names]}, the names in
// byte order, each once.
inline constexpr std::string_view kSyncDataEvent = "sync-data";

// Sends one event with its payload to every window of the interface. Delivery failures
// are the emitter's business.
using EventEmitter = std::function<void(std::string_view event, nlohmann::ordered_json payload)>;

// One watch per hub connection, used by that connection's supervisor alone (no lock).
class DataWatch {
 public:
  // `emit` receives the "sync-data" events; `schedule_indexer` is called when a change
  // touches threads or messages (it must not block: it only starts the indexer).
  DataWatch(EventEmitter emit, std::function<void()> schedule_indexer);

  // Reads every table's synced version. The first successful look only records them.
  // Each later one emits "sync-data" with the tables whose version differs from the
  // previous look or that are new since (tables that disappeared are not reported), and
  // then schedules the indexer once when "thread" or "message" is among them. Rows that
  // are not (text, integer) are ignored. A failed read changes nothing and reports
  // nothing. Never fails.
  void check(vemo_sync_core::SyncDb& db);

 private:
  const EventEmitter emit_;
  const std::function<void()> schedule_indexer_;
  // Table name to synced version, as of the last successful look; none before it.
  std::optional<std::map<std::string, std::int64_t>> baseline_;
};

}  // namespace vemo
