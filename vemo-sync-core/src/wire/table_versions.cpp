/*
 * Builds the flat store of table versions and reads it back. Building is strictly sequential:
 * begin opens an entry, add_parent appends to a byte buffer shared by the entries, and end_parents
 * closes the range, so a table's parents must be in before the next begin. finish then sorts the
 * positions by name and drops repeats. Lookups, get and comparison go through that index, so a
 * table added later stays out of sight until finish runs again.
 */
#include "vemo-sync-core/src/wire/table_versions.hpp"

#include <algorithm>

namespace vemo_sync_core {

TableVersions::TableVersions(std::initializer_list<std::pair<std::string, TableVersion>> tables) {
  reserve(tables.size());
  for (const auto& [name, version] : tables) {
    begin(name, {version.data, version.schema});
    // An empty list still reaches end_parents, which keeps "no parents" distinct from "no list
    // given".
    if (version.depends_on) {
      for (const std::string& parent : *version.depends_on) add_parent(parent);
      end_parents();
    }
  }
  finish();
}

void TableVersions::reserve(std::size_t tables, std::size_t name_bytes,
                            std::size_t parent_bytes) {
  names_.reserve(tables, name_bytes);
  parents_.reserve(parent_bytes);
  entries_.reserve(tables);
  index_.reserve(tables);
}

void TableVersions::begin(std::string_view name, Numbers numbers) {
  names_.push_back(name);
  const auto at = static_cast<std::uint32_t>(parents_.size());
  entries_.push_back({numbers, at, kNoParents});
}

// A parent of n bytes takes n + 2 bytes of JSON text at least (its quotes), and its length
// here takes one byte below 128, two below 16,384 and at most five: never more than its text.
void TableVersions::add_parent(std::string_view parent) {
  // Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02, which
  // get reads back as 44 + (2 << 7).
  std::size_t n = parent.size();
  while (n >= 0x80) {
    parents_.push_back(static_cast<char>(0x80 | (n & 0x7F)));
    n >>= 7;
  }
  parents_.push_back(static_cast<char>(n));
  parents_.append(parent);
}

void TableVersions::end_parents() {
  if (!entries_.empty()) entries_.back().parents_end = static_cast<std::uint32_t>(parents_.size());
}

void TableVersions::set_last(Numbers numbers) {
  if (!entries_.empty()) entries_.back().numbers = numbers;
}

void TableVersions::finish() {
  index_.clear();
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.push_back(static_cast<std::uint32_t>(i));
  // By name, and among equal names by position, so the last of each run is the later value.
  std::sort(index_.begin(), index_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view na = names_[a];
    const std::string_view nb = names_[b];
    return na != nb ? na < nb : a < b;
  });
  // Compacts in place; kept never passes i, so no unread position is overwritten. Names b, a, b
  // sort to positions 1, 0, 2 and leave 1, 2.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    const bool last_of_run = i + 1 == index_.size() || names_[index_[i]] != names_[index_[i + 1]];
    if (last_of_run) index_[kept++] = index_[i];
  }
  index_.resize(kept);
}

const TableVersions::Numbers* TableVersions::find(std::string_view name) const {
  const auto it = std::lower_bound(index_.begin(), index_.end(), name,
                                   [&](std::uint32_t e, std::string_view n) { return names_[e] < n; });
  if (it == index_.end() || names_[*it] != name) return nullptr;
  // The pointer reaches into entries_, so a later begin may invalidate it.
  return &entries_[*it].numbers;
}

TableVersion TableVersions::get(std::size_t i) const {
  const Entry& e = entries_[index_[i]];
  TableVersion out{e.numbers.data, e.numbers.schema, std::nullopt};
  if (e.parents_end != kNoParents) {
    auto& parents = out.depends_on.emplace();
    std::size_t p = e.parents_begin;
    while (p < e.parents_end) {
      std::size_t n = 0;
      for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(parents_[p++]);
        n |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
      }
      parents.emplace_back(parents_.substr(p, n));
      p += n;
    }
  }
  return out;
}

bool TableVersions::operator==(const TableVersions& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    // Comparing through get ignores where the bytes lie, so insertion order and overridden repeats
    // do not matter.
    if (names_[index_[i]] != other.names_[other.index_[i]] || get(i) != other.get(i)) return false;
  }
  return true;
}

}  // namespace vemo_sync_core
