// Statement builders for application records of any synced table and for the sync
// bookkeeping rows. Each checks and quotes the names it is given and returns the text
// with its bound values; none runs anything. Table names are written bare (a keyword
// or malformed name is refused with InvalidTableName); column names are quoted when
// they are keywords (malformed ones are refused with InvalidColumnName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/sql/statement.hpp"

namespace vemo_sync_core::sql::queries {

// ---- Capture switch (run inside the transaction that writes hub data) ----

std::string enable_triggers();
std::string disable_triggers();

// ---- Application records ----

// INSERT OR REPLACE of the columns. Parameters: the caller's values in column order.
[[nodiscard]] Result<Statement> insert_app_record(std::string_view table,
                                                  const std::vector<std::string>& columns);
// UPDATE of the columns by key. Parameters: the values in column order, then the id.
[[nodiscard]] Result<Statement> update_app_record(std::string_view table,
                                                  const std::vector<std::string>& columns,
                                                  std::string_view primary_key);
// DELETE by key. Parameter: the record id.
[[nodiscard]] Result<Statement> delete_app_record(std::string_view table,
                                                  std::string_view primary_key);
// SELECT * of the record (the id is bound as text).
[[nodiscard]] Result<Statement> select_app_record(std::string_view table,
                                                  std::string_view record_id,
                                                  std::string_view primary_key);
// A row exactly when some child row's `column` equals the parent id.
[[nodiscard]] Result<Statement> child_references_parent(std::string_view child_table,
                                                        std::string_view column,
                                                        std::string_view parent_id);

// ---- Bookkeeping ----

// The table's queued changes, oldest created_at first, in the column order that
// PendingChange decodes: id, table_name, record_id, operation, device_id, updated_at,
// created_at, gen, payload. `offset` rows from the start are passed over (with a limit).
[[nodiscard]] Result<Statement> get_pending_changes(std::string_view table,
                                                    std::optional<std::uint64_t> limit,
                                                    std::uint64_t offset = 0);
// Rows (record_id, operation, payload) of queued changes, then (record_id, NULL, NULL)
// of unresolved conflicts; duplicates kept.
[[nodiscard]] Result<Statement> select_protected_ids(std::string_view table);
// One integer: queued changes plus unresolved conflicts of the table.
[[nodiscard]] Result<Statement> count_protected(std::string_view table);
[[nodiscard]] Result<Statement> get_last_synced_version(std::string_view table);
[[nodiscard]] Result<Statement> get_local_schema_version(std::string_view table);
[[nodiscard]] Result<Statement> reset_last_synced_version(std::string_view table);
[[nodiscard]] Result<Statement> update_last_synced_version(std::string_view table,
                                                           std::int64_t version);
// Deletes the table's queued rows matching any of `count` (id, gen-at-most) pairs, each
// found through the primary key. Parameters: the table name; the caller appends the
// queue row's id and gen for each pair.
[[nodiscard]] Result<Statement> delete_pending_by_ids_and_gen(std::string_view table,
                                                              std::size_t count);
// Deletes the table's queued rows matching any of `count` (record_id, gen-at-most)
// pairs. Parameters: the table name; the caller appends id and gen for each pair.
[[nodiscard]] Result<Statement> delete_pending_by_record_ids_and_gen(std::string_view table,
                                                                     std::size_t count);

}  // namespace vemo_sync_core::sql::queries
