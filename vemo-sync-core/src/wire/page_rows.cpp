#include "vemo-sync-core/src/wire/page_rows.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vemo_sync_core {
namespace {

// The buffer is a run of tagged entries. Tags use bytes that never occur in valid UTF-8
// (0xF5..0xFF), so a decoded string and the JSON text of an array or object, both valid
// UTF-8, can end at a 0xFF byte; a number ends at the first byte that is not part of a
// JSON number. An array or object entry starts with its own '[' or '{'.
//
//   row           F5
//   null          F6
//   false, true   F7, F8
//   number        F9 <text as written>
//   string        FA <decoded bytes> FF
//   string        F4 <length, 7 bits a byte, low bits first> <bytes>  (built from JSON
//                 values, whose strings may hold any byte)
//   array/object  '[' or '{' <rest of the compact text> FF
//
// Each entry is at most as long as the value's JSON text and the one separator after it,
// and a row marker takes the place of the row's '[', so the buffer never outgrows the
// text it was read from.
constexpr char kRow = static_cast<char>(0xF5);
constexpr char kNull = static_cast<char>(0xF6);
constexpr char kFalse = static_cast<char>(0xF7);
constexpr char kTrue = static_cast<char>(0xF8);
constexpr char kNumber = static_cast<char>(0xF9);
constexpr char kString = static_cast<char>(0xFA);
constexpr char kSizedString = static_cast<char>(0xF4);
constexpr char kEnd = static_cast<char>(0xFF);

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

const char* find_end(const char* p, const char* end) {
  const void* hit =
      std::memchr(p, static_cast<unsigned char>(kEnd), static_cast<std::size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

// Reads one entry at p (before end) into out; returns the position after it.
const char* read_entry(const char* p, const char* end, RowValue& out) {
  const char tag = *p++;
  switch (tag) {
    case kNull:
      out = RowValue(RowValue::Kind::Null, {});
      return p;
    case kFalse:
      out = RowValue(RowValue::Kind::Boolean, {}, false);
      return p;
    case kTrue:
      out = RowValue(RowValue::Kind::Boolean, {}, true);
      return p;
    case kNumber: {
      const char* q = p;
      while (q < end && is_number_char(*q)) ++q;
      out = RowValue(RowValue::Kind::Number, std::string_view(p, static_cast<std::size_t>(q - p)));
      return q;
    }
    case kString: {
      const char* q = find_end(p, end);
      out = RowValue(RowValue::Kind::String, std::string_view(p, static_cast<std::size_t>(q - p)));
      return q < end ? q + 1 : q;
    }
    case kSizedString: {
      std::size_t len = 0;
      int shift = 0;
      while (p < end) {
        const auto b = static_cast<unsigned char>(*p++);
        len |= static_cast<std::size_t>(b & 0x7F) << shift;
        shift += 7;
        if ((b & 0x80) == 0 || shift > 56) break;
      }
      len = std::min(len, static_cast<std::size_t>(end - p));
      out = RowValue(RowValue::Kind::String, std::string_view(p, len));
      return p + len;
    }
    default: {
      // An array or object: the tag is its opening bracket.
      const char* start = p - 1;
      const char* q = find_end(p, end);
      out = RowValue(tag == '{' ? RowValue::Kind::Object : RowValue::Kind::Array,
                     std::string_view(start, static_cast<std::size_t>(q - start)));
      return q < end ? q + 1 : q;
    }
  }
}

void append_sized_string(std::string& out, std::string_view s) {
  out += kSizedString;
  std::size_t len = s.size();
  do {
    unsigned char b = len & 0x7F;
    len >>= 7;
    if (len) b |= 0x80;
    out += static_cast<char>(b);
  } while (len);
  out.append(s);
}

void append_json(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += kNull;
      return;
    case T::boolean:
      out += v.get<bool>() ? kTrue : kFalse;
      return;
    case T::number_integer:
      out += kNumber;
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += kNumber;
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += kNull;  // as the JSON writer writes it
        return;
      }
      out += kNumber;
      out += v.dump();
      return;
    }
    case T::string:
      append_sized_string(out, v.get_ref<const std::string&>());
      return;
    case T::array:
    case T::object:
    case T::binary:
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += kEnd;
      return;
  }
}

}  // namespace

// --- RowValue ---------------------------------------------------------------------------

RowValue::NumberKind RowValue::number_kind() const {
  if (text_.find_first_of(".eE") != std::string_view::npos) return NumberKind::Float;
  const char* b = text_.data();
  const char* e = b + text_.size();
  std::int64_t i;
  if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return NumberKind::Int;
  std::uint64_t u;
  if (!text_.starts_with('-')) {
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
      return NumberKind::Uint;
    }
  }
  return NumberKind::Float;
}

std::int64_t RowValue::as_int() const {
  std::int64_t i = 0;
  std::from_chars(text_.data(), text_.data() + text_.size(), i);
  return i;
}

std::uint64_t RowValue::as_uint() const {
  std::uint64_t u = 0;
  std::from_chars(text_.data(), text_.data() + text_.size(), u);
  return u;
}

double RowValue::as_double() const {
  switch (number_kind()) {
    case NumberKind::Int:
      return static_cast<double>(as_int());
    case NumberKind::Uint:
      return static_cast<double>(as_uint());
    case NumberKind::Float:
      break;
  }
  double d = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  // The reader refuses magnitudes too large for a double; what is left out of range is
  // too small for one and reads as zero.
  if (r.ec == std::errc::result_out_of_range) return text_.starts_with('-') ? -0.0 : 0.0;
  return d;
}

std::string RowValue::json_text() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return boolean_ ? "true" : "false";
    case Kind::Number:
      switch (number_kind()) {
        case NumberKind::Int:
          return std::to_string(as_int());
        case NumberKind::Uint:
          return std::to_string(as_uint());
        case NumberKind::Float:
          return nlohmann::json(as_double()).dump();
      }
      break;
    case Kind::String:
    case Kind::Array:
    case Kind::Object:
      break;
  }
  try {
    if (kind_ == Kind::String) {
      return nlohmann::json(std::string(text_))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // ordered_json keeps the members in the order written; a repeated member keeps its
    // first place and takes the later value.
    return nlohmann::ordered_json::parse(text_).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // The buffer holds only text the reader checked, so this is not reached; the raw text
    // is the best answer if it were.
    return std::string(text_);
  }
}

nlohmann::json RowValue::to_json() const {
  switch (kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return boolean_;
    case Kind::Number:
      switch (number_kind()) {
        case NumberKind::Int:
          return as_int();
        case NumberKind::Uint:
          return as_uint();
        case NumberKind::Float:
          return as_double();
      }
      return nullptr;
    case Kind::String:
      return std::string(text_);
    case Kind::Array:
    case Kind::Object:
      break;
  }
  try {
    return nlohmann::json::parse(text_);
  } catch (...) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

bool RowValue::operator==(const RowValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Boolean:
      return boolean_ == other.boolean_;
    case Kind::String:
      return text_ == other.text_;
    case Kind::Number:
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return to_json() == other.to_json();
}

void to_json(nlohmann::json& out, const RowValue& value) { out = value.to_json(); }

void to_json(nlohmann::json& out, const RowView& row) {
  out = nlohmann::json::array();
  for (const RowValue& v : row) out.push_back(v.to_json());
}

// --- PageRows ---------------------------------------------------------------------------

PageRows::PageRows(std::initializer_list<std::vector<nlohmann::json>> rows) {
  for (const auto& row : rows) push_back(row);
}

void PageRows::push_back(std::span<const nlohmann::json> row) {
  bytes_ += kRow;
  for (const auto& v : row) append_json(bytes_, v);
  ++rows_;
}

PageRows::const_iterator::const_iterator(const char* at, const char* end) : at_(at), end_(end) {
  load();
}

void PageRows::const_iterator::load() {
  row_.values_.clear();
  if (at_ == end_) {
    next_ = end_;
    return;
  }
  const char* p = at_ + 1;  // the row marker
  while (p < end_ && *p != kRow) {
    RowValue v;
    p = read_entry(p, end_, v);
    row_.values_.push_back(v);
  }
  next_ = p;
}

PageRows::const_iterator& PageRows::const_iterator::operator++() {
  at_ = next_;
  load();
  return *this;
}

PageRows::const_iterator PageRows::begin() const {
  return const_iterator(bytes_.data(), bytes_.data() + bytes_.size());
}

PageRows::const_iterator PageRows::end() const {
  const char* e = bytes_.data() + bytes_.size();
  return const_iterator(e, e);
}

RowView PageRows::operator[](std::size_t index) const {
  auto it = begin();
  for (std::size_t i = 0; i < index && it != end(); ++i) ++it;
  return it == end() ? RowView() : *it;
}

bool PageRows::operator==(const PageRows& other) const {
  if (rows_ != other.rows_) return false;
  if (bytes_ == other.bytes_) return true;
  for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
    if (!(*a == *b)) return false;
  }
  return true;
}

// --- RowValues --------------------------------------------------------------------------

RowValues::RowValues() { row_.push_back(std::span<const nlohmann::json>()); }

RowValues::RowValues(const std::vector<nlohmann::json>& values) { row_.push_back(values); }

RowValues RowValues::adopt(PageRows row) { return RowValues(std::move(row)); }

namespace {

// Calls f with each value, read one at a time (no view of the whole row is built).
template <typename F>
void for_each_value(const std::string& bytes, F&& f) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  if (p == end) return;
  ++p;  // the row marker
  RowValue v;
  while (p < end && *p != kRow) {
    p = read_entry(p, end, v);
    f(v);
  }
}

}  // namespace

std::size_t RowValues::size() const {
  std::size_t n = 0;
  for_each_value(row_.bytes_, [&](const RowValue&) { ++n; });
  return n;
}

std::string RowValues::json_text() const {
  std::string out = "[";
  for_each_value(row_.bytes_, [&](const RowValue& v) {
    if (out.size() > 1) out += ',';
    if (v.is_array() || v.is_object()) {
      // Nested values as a JSON value writes them: members in byte order, numbers in their
      // shortest form.
      out += v.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      out += v.json_text();
    }
  });
  out += ']';
  return out;
}

// --- PageRowsWriter ---------------------------------------------------------------------

void PageRowsWriter::shrink() {
  std::string& b = rows_.bytes_;
  if (b.capacity() > 2 * b.size() + 4096) b.shrink_to_fit();
}

void PageRowsWriter::begin_row() {
  rows_.bytes_ += kRow;
  ++rows_.rows_;
}

void PageRowsWriter::null() { rows_.bytes_ += kNull; }

void PageRowsWriter::boolean(bool value) { rows_.bytes_ += value ? kTrue : kFalse; }

std::string& PageRowsWriter::number() {
  rows_.bytes_ += kNumber;
  return rows_.bytes_;
}

std::string& PageRowsWriter::string() {
  rows_.bytes_ += kString;
  return rows_.bytes_;
}

void PageRowsWriter::end_text() { rows_.bytes_ += kEnd; }

}  // namespace vemo_sync_core
