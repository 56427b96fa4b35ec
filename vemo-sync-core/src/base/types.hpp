// Column values, rows and per-table sync settings shared by all database code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"

namespace vemo_sync_core {

using Blob = std::vector<std::uint8_t>;

struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};

// One column value. It carries the storage class of the value itself, never the
// declared type of the column it came from. Copies are deep.
class SqlValue {
 public:
  enum class Type { Null, Integer, Real, Text, Blob };

  SqlValue() = default;
  SqlValue(SqlNull) {}
  SqlValue(std::int64_t v) : v_(v) {}
  SqlValue(int v) : v_(static_cast<std::int64_t>(v)) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(std::string v) : v_(std::move(v)) {}
  SqlValue(const char* v) : v_(std::string(v)) {}
  SqlValue(std::string_view v) : v_(std::string(v)) {}
  SqlValue(Blob v) : v_(std::move(v)) {}

  static SqlValue null() { return {}; }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }

  // Each accessor gives the payload when the value holds that variant, else nullptr.
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_real() const { return std::get_if<double>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const Blob* as_blob() const { return std::get_if<Blob>(&v_); }

  // Null, Integer(5), Real(1.5), Text("a\"b"), Blob([1, 2]).
  std::string debug_string() const;

  bool operator==(const SqlValue&) const = default;

 private:
  std::variant<SqlNull, std::int64_t, double, std::string, Blob> v_;
};

// A result row: one value per result column, in the statement's column order.
using Row = std::vector<SqlValue>;
// Positional parameters: the first binds to the first "?" and so on.
using Params = std::vector<SqlValue>;

// Turns a value into a column value. Strings give Text (a copy; empty stays Text).
inline SqlValue to_sql_value(std::string_view s) { return SqlValue(std::string(s)); }
inline SqlValue to_sql_value(const std::string& s) { return SqlValue(s); }
inline SqlValue to_sql_value(std::string&& s) { return SqlValue(std::move(s)); }

// Decoding a row into a value: a type T provides `static Result<T> from_row(const Row&)`.
template <typename T>
concept FromRow = requires(const Row& row) {
  { T::from_row(row) } -> std::same_as<Result<T>>;
};

// The sync settings of one synced table. Built with TableConfig::make(name) (every other field at its default) and
// the chaining setters, each of which takes the configuration by value and returns it.
struct TableConfig {
  std::string name;
  std::vector<std::string> depends_on;
  std::string primary_key = "id";
  std::optional<std::vector<std::string>> columns;
  std::uint32_t schema_version = 1;
  bool accept_hub_on_conflict = false;

  static TableConfig make(std::string name) {
    TableConfig c;
    c.name = std::move(name);
    return c;
  }
  // Replaces the primary-key column.
  TableConfig with_primary_key(std::string column) && {
    primary_key = std::move(column);
    return std::move(*this);
  }
  // Replaces (does not extend) the parent tables.
  TableConfig with_depends_on(std::vector<std::string> parents) && {
    depends_on = std::move(parents);
    return std::move(*this);
  }
  TableConfig with_columns(std::vector<std::string> cols) && {
    columns = std::move(cols);
    return std::move(*this);
  }
  TableConfig with_schema_version(std::uint32_t v) && {
    schema_version = v;
    return std::move(*this);
  }
  TableConfig with_accept_hub_on_conflict(bool on) && {
    accept_hub_on_conflict = on;
    return std::move(*this);
  }
};

}  // namespace vemo_sync_core
