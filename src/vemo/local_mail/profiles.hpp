// The owner's live sender profiles as the interface lists them.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::profiles {

// One object per live profile, oldest first (ties by id), keyed by the column names
// without "profile_", with "primary" as a boolean.
[[nodiscard]] AppResult<std::vector<nlohmann::json>> profiles(vemo_sync_core::SyncDb& db);

}  // namespace vemo::local_mail::profiles
