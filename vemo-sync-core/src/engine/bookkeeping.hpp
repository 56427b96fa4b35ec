// The start sequence of the sync bookkeeping: tables, meta rows, migrations and the
// change-capture triggers of every configured table. Run at every start of sync; a
// second run changes nothing but the meta values and the schema versions.
#pragma once

#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core {

inline constexpr std::string_view kBookkeepingLogTarget = "vemo_sync_core::bookkeeping";

// Creates the bookkeeping tables when missing, switches capture on, records the
// device id, and migrates tables made by earlier versions. Each statement runs on its
// own, outside any transaction; the first failure stops the sequence.
[[nodiscard]] Result<void> create_bookkeeping(SyncDb& db, std::string_view device_id);

// For each table in order: registers its local-state row, then drops and re-creates
// its capture triggers over the table's current columns. The drop and re-create of one
// table (and the move of its queued rows to the current id form) happen in one
// transaction, so no local write can land while a trigger is missing.
[[nodiscard]] Result<void> install_capture(SyncDb& db, const std::vector<TableConfig>& tables);

// The whole start sequence: create_bookkeeping, then install_capture. Callers with
// work of their own between the two (a one-time repair) call them separately.
[[nodiscard]] Result<void> install_bookkeeping(SyncDb& db, std::string_view device_id,
                                               const std::vector<TableConfig>& tables);

}  // namespace vemo_sync_core
