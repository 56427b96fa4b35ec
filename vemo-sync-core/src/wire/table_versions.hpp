// The hub's versions of each table, in a few flat buffers.
//
// A "versions" reply names every table the hub holds. Keeping each as a node of a hash map
// with its own strings costs about a hundred bytes a table, several times the JSON text of a
// short entry. TableVersions keeps the names back to back in a StringList, every parent
// list in one byte buffer (each parent as its length and its bytes, never longer than the
// parent's JSON text), the numbers in one array, and a sorted index for lookups by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo-sync-core/src/wire/position_iterator.hpp"
#include "vemo-sync-core/src/wire/string_list.hpp"

namespace vemo_sync_core {

// One table's versions as a value (built in code; TableVersions::get hands one out).
struct TableVersion {
  std::int64_t data = 0;
  std::int64_t schema = 0;
  std::optional<std::vector<std::string>> depends_on;
  bool operator==(const TableVersion&) const = default;
};

class TableVersions {
 public:
  // The numbers of one table.
  struct Numbers {
    std::int64_t data = 0;
    std::int64_t schema = 0;
  };

  TableVersions() = default;
  TableVersions(std::initializer_list<std::pair<std::string, TableVersion>> tables);

  // --- building: add tables, then finish() once -------------------------------------------
  // Room for `tables` entries with `name_bytes` of names and `parent_bytes` of parents
  // in all (sizes the caller really has, never counts a frame states). Each parent takes
  // at most the bytes of its JSON text.
  void reserve(std::size_t tables, std::size_t name_bytes = 0, std::size_t parent_bytes = 0);
  // Starts a table; its parents, if any, are then added with add_parent.
  void begin(std::string_view name, Numbers numbers);
  void add_parent(std::string_view parent);
  // Marks the table begun last as carrying a parent list (possibly empty), ending at the
  // parents added so far.
  void end_parents();
  // Sets the numbers of the table begun last.
  void set_last(Numbers numbers);
  // Builds the lookup index. A name given twice keeps the later value.
  void finish();

  // --- reading --------------------------------------------------------------------------
  // Distinct tables.
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // The table's numbers, or null when the hub did not name it.
  const Numbers* find(std::string_view name) const;
  // The i-th distinct table (in name order) as a value.
  TableVersion get(std::size_t i) const;

  struct Item {
    std::string_view first;  // the table's name
    Numbers second;
  };
  // The i-th distinct table (in name order).
  Item at(std::size_t i) const { return item(index_[i]); }

  using const_iterator = PositionIterator<TableVersions, Item>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, index_.size()}; }

  // Same distinct tables with the same versions and parents.
  bool operator==(const TableVersions& other) const;

 private:
  // kNoParents in parents_end: the table carries no parent list.
  static constexpr std::uint32_t kNoParents = 0xFFFFFFFFu;
  struct Entry {
    Numbers numbers;
    std::uint32_t parents_begin = 0;
    std::uint32_t parents_end = kNoParents;
  };
  Item item(std::uint32_t entry) const { return {names_[entry], entries_[entry].numbers}; }

  StringList names_;           // one per entry, repeats included
  std::string parents_;        // every entry's parents: length (7 bits a byte), then bytes
  std::vector<Entry> entries_;  // aligned with names_
  std::vector<std::uint32_t> index_;  // distinct entries, sorted by name
};

}  // namespace vemo_sync_core
