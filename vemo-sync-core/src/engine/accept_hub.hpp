// Settling a push conflict by taking the hub's version of the record: its winning values
// are written into the local row, or the local row is deleted when the hub's version has
// no data, in one transaction with change capture off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

inline constexpr std::string_view kAcceptHubLogTarget = "vemo_sync_core::accept_hub";

enum class AcceptOutcome {
  Applied,     // the hub's values were written (row updated, or inserted when missing)
  Deleted,     // the hub's version had no data; the local row was deleted
  Superseded,  // nothing written: a newer local change of the record is still queued
};

// "Applied", "Deleted", "Superseded".
std::string_view outcome_name(AcceptOutcome outcome);

// Takes the hub's winning version of one pushed record. `pushed_columns` are the batch's
// keys (the four reserved names are dropped before values are paired with them) and
// `pushed_gen` the gen of the record's pushed pending change. Any failure rolls the whole
// acceptance back: the pending row and the capture switch stay as they were.
[[nodiscard]] Result<AcceptOutcome> accept_hub_version(
    SyncDb& store, std::string_view table, std::string_view pk_column,
    const std::vector<std::string>& pushed_columns, const ConflictInfo& conflict,
    std::int64_t pushed_gen);

}  // namespace vemo_sync_core
