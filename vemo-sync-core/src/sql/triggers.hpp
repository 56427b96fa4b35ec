// Change capture: the three AFTER triggers per synced table that file every local
// insert, update and delete as one row of vemosync_pending per record, while the meta
// row "triggers_on" is "1". Builders return statement text only.
//
// Trigger names: "vemosync_" + table + "_insert" / "_update" / "_delete". The
// "_update" trigger exists exactly when capture is installed for the table, which is
// what local writers check before they write (has_capture_trigger).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::sql::triggers {

// The queued row of a record has the id "pending_" + table + ":" + record id. Table
// names never hold ':', so no two (table, record) pairs share an id.
inline constexpr std::string_view kPendingIdSeparator = ":";

// The id the capture triggers give the queued row of (table, record_id).
std::string pending_id(std::string_view table, std::string_view record_id);

// The CREATE TRIGGER statements of one table, in the order they are run.
struct SatelliteTriggers {
  std::string insert_trigger;
  std::string update_trigger;
  std::string delete_trigger;

  std::array<const std::string*, 3> in_order() const {
    return {&insert_trigger, &update_trigger, &delete_trigger};
  }
};

// Triggers whose payloads carry `captured` (normally the table's columns in table
// order). `configured` is the table's configured column list: it narrows which
// column changes fire the update trigger, never what the payloads carry. With two or
// more captured columns the update trigger files only the changed columns and merges
// them into the queued payload (changed_columns::update_trigger).
// InvalidTableName / InvalidColumnName for a refused name.
[[nodiscard]] Result<SatelliteTriggers> create_satellite_triggers_with_columns(
    std::string_view table, const std::optional<std::vector<std::string>>& configured,
    std::string_view primary_key, const std::vector<std::string>& captured);

// The same with the primary key as the only captured column.
[[nodiscard]] Result<SatelliteTriggers> create_satellite_triggers(
    std::string_view table, const std::optional<std::vector<std::string>>& configured,
    std::string_view primary_key);

// DROP TRIGGER IF EXISTS for the insert, update and delete triggers, in that order.
[[nodiscard]] Result<std::array<std::string, 3>> drop_satellite_triggers(std::string_view table);

// SELECT 1 of the table's "_update" trigger in sqlite_master; a row means tracked.
[[nodiscard]] Result<Statement> capture_trigger_query(std::string_view table);
// The tracked-table guard: true when the table carries its capture triggers.
[[nodiscard]] Result<bool> has_capture_trigger(SyncDb& db, std::string_view table);

// Pieces shared by the trigger templates.
inline constexpr std::string_view kCaptureOnCondition =
    "(SELECT value FROM vemosync_meta WHERE key = 'triggers_on') = '1'";
// "  INSERT INTO vemosync_pending (...)\n  VALUES (...)\n" filing `row` (NEW or OLD)
// with `operation` and the payload expression; `quoted_pk` as quote_identifier gives it.
std::string pending_insert_sql(std::string_view table, std::string_view row,
                               std::string_view quoted_pk, std::string_view operation,
                               std::string_view payload);

}  // namespace vemo_sync_core::sql::triggers
