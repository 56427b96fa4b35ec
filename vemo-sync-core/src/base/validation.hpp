// Which table and column names may be written into generated SQL.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vemo-sync-core/src/base/error.hpp"

namespace vemo_sync_core::validation {

// The whole name is an ASCII letter or underscore followed by ASCII letters, digits
// or underscores: ^[a-zA-Z_][a-zA-Z0-9_]*$.
bool is_valid_format(std::string_view name);
// The name, lower-cased, is one of the 51 reserved SQL keywords.
bool is_sql_keyword(std::string_view name);
// Non-empty, valid format and not a keyword: the rule for table names.
bool is_valid_identifier(std::string_view name);
// The text to write for a column name: bare, or in double quotes when it is a keyword.
// The refusal carries the name.
std::expected<std::string, std::string> quote_identifier(std::string_view name);

// Table names: InvalidTableName unless is_valid_identifier holds.
Result<void> check_table_name(std::string_view name);
// Column names: the quoted form, or InvalidColumnName.
Result<std::string> quote_column(std::string_view name);

}  // namespace vemo_sync_core::validation
