// A list of texts in one buffer.
//
// A page's column names arrive as a JSON array of strings; holding each as its own
// std::string costs at least 32 bytes a name, several times the JSON text of a short one.
// StringList keeps the texts back to back in one buffer with one offset each, and hands
// them out as views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vemo-sync-core/src/wire/position_iterator.hpp"

namespace vemo_sync_core {

class StringList {
 public:
  StringList() = default;
  StringList(std::initializer_list<std::string_view> items);
  // From texts built in code.
  StringList(const std::vector<std::string>& items);  // NOLINT: implicit on purpose

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_).substr(begin, ends_[i] - begin);
  }

  std::string_view at(std::size_t i) const { return (*this)[i]; }

  using const_iterator = PositionIterator<StringList, std::string_view>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, ends_.size()}; }

  void push_back(std::string_view item);
  // Room for `items` texts of `bytes` bytes in all.
  void reserve(std::size_t items, std::size_t bytes);
  std::vector<std::string> to_vector() const;

  bool operator==(const StringList& other) const {
    return ends_ == other.ends_ && chars_ == other.chars_;
  }
  bool operator==(const std::vector<std::string>& other) const;

 private:
  std::string chars_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace vemo_sync_core
