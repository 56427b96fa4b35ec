/*
 * Appends the bytes of each text to one shared buffer and records where it ends, so neighbouring
 * offsets delimit a text.
 */
#include "vemo-sync-core/src/wire/string_list.hpp"

namespace vemo_sync_core {

StringList::StringList(std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) push_back(item);
}

StringList::StringList(const std::vector<std::string>& items) {
  for (const std::string& item : items) push_back(item);
}

void StringList::push_back(std::string_view item) {
  chars_.append(item);
  // Taken after the append: "ab" then "c" gives ends 2 and 3, and an empty text repeats the
  // previous end.
  ends_.push_back(static_cast<std::uint32_t>(chars_.size()));
}

void StringList::reserve(std::size_t items, std::size_t bytes) {
  ends_.reserve(items);
  chars_.reserve(bytes);
}

std::vector<std::string> StringList::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view item : *this) out.emplace_back(item);
  return out;
}

bool StringList::operator==(const std::vector<std::string>& other) const {
  // Equal sizes keep the loop's index within both lists.
  if (other.size() != size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

}  // namespace vemo_sync_core
