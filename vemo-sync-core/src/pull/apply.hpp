// Applying one pulled page: the page's rows, the table's synced version and its snapshot
// bookkeeping are written in one store transaction with change capture off, so a page is
// applied whole or not at all and capture is never left off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core::pull {

inline constexpr std::string_view kLogTarget = "vemo_sync_core::pull";

// Writes the page into its table. Records with pending local changes or unresolved
// conflicts are left alone or only partly updated; a page that would change a parent
// table while a direct dependent table holds protected rows fails with
// SyncError::PullDeferred. A snapshot page (snapshot with a snapshot version) records the
// ids it delivers; its complete page deletes the rows never delivered. Any failure rolls
// the whole page back: no row, no bookkeeping and no version change survives.
[[nodiscard]] Result<void> apply_pull_changes_with_tables(
    SyncDb& store, const ChangesPayload& page, std::string_view pk_column,
    const std::vector<std::string>& synced_tables);

}  // namespace vemo_sync_core::pull
