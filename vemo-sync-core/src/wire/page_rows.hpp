// The rows of a pulled page in one compact buffer.
//
// A "changes" page can hold tens of thousands of rows of small values; holding each value
// as a JSON DOM node with its own string would cost several times the frame it came in.
// PageRows keeps every value of every row in one byte buffer instead, in a form never
// larger than the JSON text it was read from, and hands out views of a row's values.
// Strings are kept decoded; numbers as written; arrays and objects as their JSON text
// without whitespace, with the members of objects in the order the hub wrote them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo_sync_core {

// One value of a pulled row: a view into its page, valid while the page lives.
class RowValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
  // How a number reads: a signed 64-bit integer, an unsigned one above the signed range,
  // or anything else (a fraction, an exponent, or an integer past 64 bits) as a double.
  enum class NumberKind : std::uint8_t { Int, Uint, Float };

  RowValue() = default;
  RowValue(Kind kind, std::string_view text, bool boolean = false)
      : kind_(kind), boolean_(boolean), text_(text) {}

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_boolean() const { return kind_ == Kind::Boolean; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool boolean() const { return boolean_; }
  // A string's decoded text; empty for other kinds.
  std::string_view str() const { return kind_ == Kind::String ? text_ : std::string_view(); }
  // A number as written, or an array or object as compact JSON text as received.
  std::string_view raw() const { return text_; }

  NumberKind number_kind() const;
  std::int64_t as_int() const;    // NumberKind::Int
  std::uint64_t as_uint() const;  // NumberKind::Uint
  double as_double() const;       // any number

  // The value as compact JSON text, as the JSON writer writes it: strings escaped,
  // numbers in their shortest form, objects in the hub's member order (a member named
  // twice keeps its first place and its later value).
  std::string json_text() const;
  // The value as a JSON DOM value (object members then in byte order).
  nlohmann::json to_json() const;

  // Same kind and same value (numbers by value, arrays and objects as JSON values).
  bool operator==(const RowValue& other) const;

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::string_view text_;
};

// The values of one row, in the order of the page's keys.
class RowView {
 public:
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const RowValue& operator[](std::size_t i) const { return values_[i]; }
  std::vector<RowValue>::const_iterator begin() const { return values_.begin(); }
  std::vector<RowValue>::const_iterator end() const { return values_.end(); }
  bool operator==(const RowView& other) const { return values_ == other.values_; }

 private:
  friend class PageRows;
  std::vector<RowValue> values_;
};

class PageRows {
 public:
  PageRows() = default;
  // Rows given as JSON values (for building pages in code).
  PageRows(std::initializer_list<std::vector<nlohmann::json>> rows);

  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Bytes held by the buffer (its capacity), for memory accounting.
  std::size_t buffer_bytes() const { return bytes_.capacity(); }

  // Forward iteration. The iterator owns the view of the row it stands on: the view is
  // valid while the iterator stays on that row (a range-for keeps it).
  class const_iterator {
   public:
    using value_type = RowView;
    using difference_type = std::ptrdiff_t;
    using reference = const RowView&;
    using pointer = const RowView*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return row_; }
    pointer operator->() const { return &row_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class PageRows;
    const_iterator(const char* at, const char* end);
    void load();
    const char* at_ = nullptr;
    const char* next_ = nullptr;
    const char* end_ = nullptr;
    RowView row_;
  };
  const_iterator begin() const;
  const_iterator end() const;
  // The row at `index`, found by walking from the first row (linear: for tests and
  // diagnostics, not for loops).
  RowView operator[](std::size_t index) const;

  // Appends a row of JSON values.
  void push_back(std::span<const nlohmann::json> row);
  void push_back(const std::vector<nlohmann::json>& row) { push_back(std::span(row)); }

  bool operator==(const PageRows& other) const;

 private:
  friend class PageRowsWriter;
  friend class RowValues;
  std::string bytes_;
  std::size_t rows_ = 0;
};

// One row of values in the compact form of a page's rows: the data of one side of a
// conflict, which may be as long as its frame. Holds at most as many bytes as the JSON
// array it was read from.
class RowValues {
 public:
  // No values.
  RowValues();
  // Values given as JSON values (for building in code).
  RowValues(const std::vector<nlohmann::json>& values);  // NOLINT: implicit by design
  // Takes rows written by a PageRowsWriter that hold exactly one row.
  static RowValues adopt(PageRows row);

  // How many values there are, counted without building a view of them.
  std::size_t size() const;
  // A view of the values, valid while this object lives unchanged.
  RowView view() const { return *row_.begin(); }
  // The values as a compact JSON array, as the JSON writer writes the same values held as
  // JSON values (the members of objects in byte order).
  std::string json_text() const;
  // Bytes held by the buffer (its capacity), for memory accounting.
  std::size_t buffer_bytes() const { return row_.buffer_bytes(); }

  bool operator==(const RowValues& other) const { return row_ == other.row_; }

 private:
  explicit RowValues(PageRows row) : row_(std::move(row)) {}
  PageRows row_;  // exactly one row
};

// Appends rows to a PageRows while the hub reader reads them: the reader writes each
// value's bytes itself (decoded strings, numbers and compact JSON text) between the
// calls that mark them.
class PageRowsWriter {
 public:
  explicit PageRowsWriter(PageRows& rows) : rows_(rows) {}
  void reserve(std::size_t bytes) { rows_.bytes_.reserve(bytes); }
  // Gives back room reserved far beyond what the rows took.
  void shrink();
  void begin_row();
  void null();
  void boolean(bool value);
  // Each of these returns the buffer, into which the caller appends the value's text
  // (a number as written, a decoded string, or an array or object as compact JSON that
  // starts with its bracket), then calls end_text() after a string or an array/object.
  std::string& number();
  std::string& string();
  std::string& nested() { return rows_.bytes_; }
  void end_text();

 private:
  PageRows& rows_;
};

void to_json(nlohmann::json& out, const RowValue& value);
void to_json(nlohmann::json& out, const RowView& row);

}  // namespace vemo_sync_core
