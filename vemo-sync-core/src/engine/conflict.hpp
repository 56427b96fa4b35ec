// Parked conflicts: a record the hub refused because it holds another version of it is
// written into vemosync_conflicts, and its table stays blocked while any unresolved row
// for it exists.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

inline constexpr std::string_view kConflictLogTarget = "vemo_sync_core::conflict";

// Writes one conflict row and returns its id ("conflict_" + a random UUID v4). The log
// record names the table, the record id and how many values each side carries, never the
// values themselves.
[[nodiscard]] Result<std::string> store_conflict(SyncDb& store, std::string_view table,
                                                 std::string_view record_id,
                                                 const ConflictInfo& conflict);

// The names of the tables that have at least one unresolved conflict row.
[[nodiscard]] Result<std::set<std::string>> stored_blocked_tables(SyncDb& store);

// True for a SyncError::Database whose text, lower-cased, mentions "database is locked" or
// "database table is locked": a failure worth retrying in a later cycle.
bool is_transient(const SyncError& error);

// A random UUID version 4 in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

}  // namespace vemo_sync_core
