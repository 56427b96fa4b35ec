/*
 * Decides which names may be put into SQL text, where they cannot be bound as parameters. A format
 * test over plain ASCII comes first, then a case-blind keyword lookup. Table names that are
 * keywords are refused, while column names that are keywords are put in double quotes. The last
 * two functions turn a refusal into the matching SyncError.
 */
#include "vemo-sync-core/src/base/validation.hpp"

#include <algorithm>
#include <array>

namespace vemo_sync_core::validation {
namespace {

// Sorted, so lookup is a binary search over constant data (nothing to build at run time).
constexpr std::array<std::string_view, 51> kKeywords = [] {
  std::array<std::string_view, 51> k = {
      "select", "insert",  "update", "delete", "drop",     "create",     "alter",  "table",
      "index",  "trigger", "view",   "from",   "where",    "and",        "or",     "not",
      "in",     "is",      "null",   "values", "set",      "into",       "order",  "by",
      "group",  "having",  "limit",  "offset", "join",     "left",       "right",  "inner",
      "outer",  "on",      "as",     "distinct", "union",  "all",        "exists", "between",
      "like",   "case",    "when",   "then",   "else",     "end",        "primary", "foreign",
      "key",    "references", "pragma"};
  // is_sql_keyword uses a binary search, so new keywords may be added in any place, but the sort
  // must stay.
  std::sort(k.begin(), k.end());
  return k;
}();

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_format(std::string_view name) {
  if (name.empty()) return false;
  if (!is_ascii_alpha(name[0]) && name[0] != '_') return false;
  // Skipping the first character relies on the empty test above.
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_sql_keyword(std::string_view name) {
  // "references" has 10 letters; a longer keyword added to the list would never match until this
  // bound is raised.
  if (name.size() > 10) return false;  // longer than the longest keyword
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::binary_search(kKeywords.begin(), kKeywords.end(), std::string_view(lower));
}

bool is_valid_identifier(std::string_view name) {
  return !name.empty() && is_valid_format(name) && !is_sql_keyword(name);
}

std::expected<std::string, std::string> quote_identifier(std::string_view name) {
  if (name.empty() || !is_valid_format(name)) return std::unexpected(std::string(name));
  if (is_sql_keyword(name)) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    // The format test has ruled out quote characters, so nothing needs escaping: Order gives
    // "Order" in quotes with its case kept, user_id stays bare and 2nd is refused.
    quoted.append(name);
    quoted.push_back('"');
    return quoted;
  }
  return std::string(name);
}

Result<void> check_table_name(std::string_view name) {
  if (!is_valid_identifier(name)) return fail(SyncError::invalid_table_name(std::string(name)));
  return {};
}

Result<std::string> quote_column(std::string_view name) {
  auto q = quote_identifier(name);
  if (!q) return fail(SyncError::invalid_column_name(std::move(q.error())));
  return std::move(*q);
}

}  // namespace vemo_sync_core::validation
