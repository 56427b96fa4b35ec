// This device's kept mail key grants: each mail key wrapped for this device, so the keys can
// be loaded again after an unlock without asking the server. The table holds the grants of
// one device at a time; keeping a device's grants removes every other row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::mail_grants {

using vemo_sync_core::SyncDb;

inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS mail_key_grant_local (\n"
    "  device_id TEXT NOT NULL,\n"
    "  version INTEGER NOT NULL,\n"
    "  wrapped_key TEXT NOT NULL,\n"
    "  PRIMARY KEY (device_id, version)\n"
    ")";

// One mail key version and that key wrapped for a recipient (opaque text here).
struct VersionGrant {
  std::uint32_t version = 0;
  std::string wrapped_key;

  bool operator==(const VersionGrant&) const = default;
};

// Creates the table if missing.
[[nodiscard]] AppResult<void> init_schema(SyncDb& db);

// The device's kept grants in ascending version. A row of the wrong shape fails with
// "invalid stored mail key grant", a version outside 0..2^32-1 with "invalid mail key version".
[[nodiscard]] AppResult<std::vector<VersionGrant>> stored(SyncDb& db, std::string_view device_id);

// In one transaction: deletes every row (of every device), then inserts the given grants.
// On failure nothing changes.
[[nodiscard]] AppResult<void> replace(SyncDb& db, std::string_view device_id,
                                      const std::vector<VersionGrant>& grants);

// Keeps the device's grants, sorted by version (stable). Writes nothing when the table
// already holds exactly these grants and nothing else. Never fails: a failed write is logged
// as "mail_grants.keep_failed" and the caller goes on.
void store(SyncDb& db, std::string_view device_id, std::vector<VersionGrant> grants);

}  // namespace vemo::mail_grants
