/*
 * Turns the keys and values of a pulled page into local column names, record ids and SQL values.
 * app_columns picks the columns to write, key_position finds where a name sits in a record, and
 * json_value_to_sql_value converts the value found there, trying strict base64 first under a blob
 * column. Several helpers come in two forms, one over nlohmann::json and one over RowValue,
 * RowView or StringList, so a rule changed in one form usually needs the same change in the other.
 * No state is kept between calls; only blob_columns_for_table reads the store.
 */
#include "vemo-sync-core/src/pull/context.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "vemo-sync-core/src/queue/pending.hpp"

namespace vemo_sync_core::pull {
namespace {

constexpr std::string_view kDataUrlPrefix = "data:application/octet-stream;base64,";

// The 6-bit value of a standard-alphabet character, or -1.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

namespace {

// Shared body for both key containers. A name the local table lacks is dropped instead of failing
// the page: keys id, extra, name, name with local columns id and name give id, name.
template <typename Keys>
std::vector<std::string> app_columns_of(const Keys& keys, const ColumnSet& local_columns) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view k : keys) {
    if (pending::is_reserved_column(k) || !local_columns.contains(std::string(k))) continue;
    // A name the hub repeats is written once, from its first position.
    if (std::find(out.begin(), out.end(), k) == out.end()) out.emplace_back(k);
  }
  return out;
}

// The first match wins, which agrees with app_columns_of keeping a repeated name at its first
// position; changing one alone would pair a column with another occurrence's value.
template <typename Keys>
std::optional<std::size_t> key_position_of(const Keys& keys, std::string_view name) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> app_columns(const std::vector<std::string>& keys,
                                     const ColumnSet& local_columns) {
  return app_columns_of(keys, local_columns);
}

std::vector<std::string> app_columns(const StringList& keys, const ColumnSet& local_columns) {
  return app_columns_of(keys, local_columns);
}

std::optional<std::size_t> key_position(const std::vector<std::string>& keys,
                                        std::string_view name) {
  return key_position_of(keys, name);
}

std::optional<std::size_t> key_position(const StringList& keys, std::string_view name) {
  return key_position_of(keys, name);
}

bool is_deletion(const std::vector<std::string>& keys, const std::vector<nlohmann::json>& record) {
  auto pos = key_position(keys, "deleted_at");
  // The order of these tests matters: the position must exist and lie inside the record before
  // indexing, since operator[] on the vector does no bounds check.
  return pos && *pos < record.size() && !record[*pos].is_null();
}

std::optional<std::string> record_id_at(const std::vector<nlohmann::json>& record,
                                        std::size_t position) {
  if (position >= record.size()) return std::nullopt;
  const nlohmann::json& v = record[position];
  if (v.is_string()) return v.get<std::string>();
  // A number gives its JSON text, so 42 and "42" yield the same id, while 42.0 yields "42.0".
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

std::optional<std::string> record_id_at(const RowView& record, std::size_t position) {
  if (position >= record.size()) return std::nullopt;
  const RowValue& v = record[position];
  if (v.is_string()) return std::string(v.str());
  if (v.is_number()) return v.json_text();
  return std::nullopt;
}

std::optional<Blob> decode_base64_strict(std::string_view text) {
  // Whole groups of four keep text[i + j] in range below. Empty text passes and gives an empty
  // Blob, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  Blob out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two characters.
        if (!last || j < 2) return std::nullopt;
        d[j] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun only more padding may follow, so a group such as "QQ=A" is refused.
      if (pad > 0) return std::nullopt;
      d[j] = base64_digit(c);
      if (d[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make one 24-bit number, with padding counted as 0. "TWE=" gives 19, 22, 4,
    // 0, so n is 0x4D6100: bytes 4D and 61 are written and the low byte is 0. "TWF=" gives
    // 0x4D6140, whose low byte is not 0, and is refused.
    const std::uint32_t n =
        (static_cast<std::uint32_t>(d[0]) << 18) | (static_cast<std::uint32_t>(d[1]) << 12) |
        (static_cast<std::uint32_t>(d[2]) << 6) | static_cast<std::uint32_t>(d[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad == 2) {
      if ((n & 0xFFFF) != 0) return std::nullopt;  // bits that a canonical encoder leaves 0
      break;
    }
    // The cast keeps only the low 8 bits, dropping the byte already written.
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad == 1) {
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

SqlValue json_value_to_sql_value(const nlohmann::json& value, bool is_blob_column) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return SqlValue::null();
    case nlohmann::json::value_t::boolean:
      return SqlValue(static_cast<std::int64_t>(value.get<bool>() ? 1 : 0));
    case nlohmann::json::value_t::number_integer:
      return SqlValue(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // SQL integers here are signed 64-bit. A larger value becomes a double and may be rounded:
      // 9223372036854775809 is stored as 9223372036854775808.0, where a plain cast would turn it
      // negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return SqlValue(static_cast<double>(u));
      }
      return SqlValue(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
      return SqlValue(value.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (is_blob_column) {
        std::string_view body = s;
        if (body.starts_with(kDataUrlPrefix)) body.remove_prefix(kDataUrlPrefix.size());
        // Only the view lost its prefix, so when decoding fails the full original string, prefix
        // included, is stored as text below. Under a blob column "hello" stays text because its
        // length is 5, but "hell" is canonical base64 and becomes three bytes.
        if (auto bytes = decode_base64_strict(body)) return SqlValue(std::move(*bytes));
      }
      return SqlValue(s);
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      break;
  }
  // Arrays and objects are kept as their compact JSON text; invalid UTF-8 inside them is
  // replaced rather than failing the page.
  return SqlValue(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// A hub string under a blob column becomes Blob when it is canonical base64.
SqlValue text_value(std::string_view s, bool is_blob_column) {
  if (is_blob_column) {
    std::string_view body = s;
    if (body.starts_with(kDataUrlPrefix)) body.remove_prefix(kDataUrlPrefix.size());
    if (auto bytes = decode_base64_strict(body)) return SqlValue(std::move(*bytes));
  }
  return SqlValue(std::string(s));
}

}  // namespace

// Follows the same mapping as the nlohmann::json overload; a change to how a kind is stored
// belongs in both.
SqlValue json_value_to_sql_value(const RowValue& value, bool is_blob_column) {
  switch (value.kind()) {
    case RowValue::Kind::Null:
      return SqlValue::null();
    case RowValue::Kind::Boolean:
      return SqlValue(static_cast<std::int64_t>(value.boolean() ? 1 : 0));
    case RowValue::Kind::Number:
      switch (value.number_kind()) {
        case RowValue::NumberKind::Int:
          return SqlValue(value.as_int());
        case RowValue::NumberKind::Uint:  // always above the signed range
        case RowValue::NumberKind::Float:
          return SqlValue(value.as_double());
      }
      // Reached only if number_kind() holds none of the listed enumerators; it keeps control from
      // falling into the string case.
      return SqlValue::null();
    case RowValue::Kind::String:
      return text_value(value.str(), is_blob_column);
    case RowValue::Kind::Array:
    case RowValue::Kind::Object:
      break;
  }
  // Arrays and objects are kept as their compact JSON text, members in the hub's order.
  return SqlValue(value.json_text());
}

std::vector<SqlValue> extract_app_values(const std::vector<std::string>& columns,
                                         const std::vector<std::string>& keys,
                                         const std::vector<nlohmann::json>& record,
                                         const ColumnSet& blob_columns) {
  std::vector<SqlValue> out;
  out.reserve(columns.size());
  // Pushes exactly one value per column, so the result lines up with columns by index even when
  // the record is short or lacks a key.
  for (const std::string& c : columns) {
    auto pos = key_position(keys, c);
    if (pos && *pos < record.size()) {
      out.push_back(json_value_to_sql_value(record[*pos], blob_columns.contains(c)));
    } else {
      out.push_back(SqlValue::null());
    }
  }
  return out;
}

ColumnSet blob_columns_for_table(SyncDb& store, std::string_view table) {
  ColumnSet out;
  auto types = store.table_column_types(table);
  // With an empty set no column counts as a blob column, so base64 strings are then stored as
  // text.
  if (!types) return out;
  for (const auto& [name, type] : *types) {
    // A substring match, so a type such as LONGBLOB counts too. It is case-sensitive and relies on
    // the store returning types in upper case.
    if (type.find("BLOB") != std::string::npos) out.insert(name);
  }
  return out;
}

}  // namespace vemo_sync_core::pull
