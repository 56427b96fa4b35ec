// How one pulled hub row becomes local column values, and the read-only context that
// every step of one page apply receives.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo_sync_core::pull {

using ColumnSet = std::unordered_set<std::string>;

// The read-only context of one page apply. All store access of the page goes through
// `store`, the transaction-scoped store of the page's transaction.
struct PullContext {
  SyncDb& store;
  const ChangesPayload& page;
  // Columns whose declared type contains "BLOB".
  const ColumnSet& blob_columns;
  // Every column of the local table.
  const ColumnSet& local_columns;
  // The column that identifies a record.
  const std::string& pk_column;
  // Names of all configured tables: the candidates when looking for dependent tables.
  const std::vector<std::string>& synced_tables;
};

// The names of `keys`, in their order, that are local columns and not reserved
// (pending::is_reserved_column): the only columns a page writes. A repeated name is kept
// once.
std::vector<std::string> app_columns(const std::vector<std::string>& keys,
                                     const ColumnSet& local_columns);
std::vector<std::string> app_columns(const StringList& keys, const ColumnSet& local_columns);

// The first position of `name` in `keys`, compared byte for byte.
std::optional<std::size_t> key_position(const std::vector<std::string>& keys,
                                        std::string_view name);
std::optional<std::size_t> key_position(const StringList& keys, std::string_view name);

// A record is a deletion when keys hold "deleted_at", the record has a value there and
// that value is not JSON null (false, 0 and "" are deletions too).
bool is_deletion(const std::vector<std::string>& keys, const std::vector<nlohmann::json>& record);

// The record id at `position`: a JSON string gives its text, a JSON number its JSON
// text; anything else, or a record too short, gives none.
std::optional<std::string> record_id_at(const std::vector<nlohmann::json>& record,
                                        std::size_t position);
std::optional<std::string> record_id_at(const RowView& record, std::size_t position);

// Converts one hub value for a column. Under a blob column a string, less an optional
// "data:application/octet-stream;base64," prefix, that is canonical standard base64
// becomes Blob; any other string stays Text as received.
SqlValue json_value_to_sql_value(const nlohmann::json& value, bool is_blob_column);
SqlValue json_value_to_sql_value(const RowValue& value, bool is_blob_column);

// One value per given column, in the order given: the record's value at the first
// position of the column in keys, converted; Null when absent.
std::vector<SqlValue> extract_app_values(const std::vector<std::string>& columns,
                                         const std::vector<std::string>& keys,
                                         const std::vector<nlohmann::json>& record,
                                         const ColumnSet& blob_columns);

// The table's columns whose upper-cased declared type contains "BLOB". Never fails: a
// store failure gives the empty set.
ColumnSet blob_columns_for_table(SyncDb& store, std::string_view table);

// Strict standard base64 (RFC 4648 alphabet with "+" and "/"): padding required, no
// whitespace, non-zero trailing bits refused. None when the text is not canonical.
std::optional<Blob> decode_base64_strict(std::string_view text);

}  // namespace vemo_sync_core::pull
