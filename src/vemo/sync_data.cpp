#include "src/vemo/sync_data.hpp"

#include <utility>
#include <vector>

namespace vemo {

DataWatch::DataWatch(EventEmitter emit, std::function<void()> schedule_indexer)
    : emit_(std::move(emit)), schedule_indexer_(std::move(schedule_indexer)) {}

void DataWatch::check(vemo_sync_core::SyncDb& db) {
  auto rows =
      db.query_all_values("SELECT table_name, last_synced_version FROM vemosync_local_state", {});
  if (!rows) return;

  std::map<std::string, std::int64_t> versions;
  for (const auto& row : *rows) {
    if (row.size() != 2) continue;
    const std::string* name = row[0].as_text();
    const std::int64_t* version = row[1].as_integer();
    if (name == nullptr || version == nullptr) continue;
    versions.emplace(*name, *version);
  }

  if (!baseline_) {
    baseline_ = std::move(versions);
    return;
  }

  // Both maps are in byte order of name, so the changed names come out in that order.
  std::vector<std::string> changed;
  bool mail_changed = false;
  for (const auto& [name, version] : versions) {
    auto before = baseline_->find(name);
    if (before != baseline_->end() && before->second == version) continue;
    mail_changed = mail_changed || name == "thread" || name == "message";
    changed.push_back(name);
  }
  *baseline_ = std::move(versions);
  if (changed.empty()) return;

  if (emit_) {
    try {
      emit_(kSyncDataEvent, nlohmann::ordered_json{{"tables", std::move(changed)}});
    } catch (...) {
      // A window that cannot take the event misses it; the next change is reported anew.
    }
  }
  if (mail_changed && schedule_indexer_) schedule_indexer_();
}

}  // namespace vemo
