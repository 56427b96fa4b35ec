// Local work the hub has not yet received is protected while a page is applied: a record
// with a pending change or an unresolved conflict is left alone, or only partly updated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo_sync_core::pull {

// The protected records of one table, built once per page.
class ProtectedSet {
 public:
  using Columns = std::unordered_set<std::string>;

  // The columns the record's pending update changed, when it has them and is not
  // protected whole.
  const Columns* pending_columns(std::string_view record_id) const;
  // True when the record is protected whole or has pending columns.
  bool contains(std::string_view record_id) const;

  void protect_whole(std::string record_id) { whole_.insert(std::move(record_id)); }
  // Replaces any columns noted earlier for the record.
  void set_pending_columns(std::string record_id, Columns columns) {
    pending_[std::move(record_id)] = std::move(columns);
  }

 private:
  std::unordered_set<std::string> whole_;
  std::unordered_map<std::string, Columns> pending_;
};

// The fixed reasons a page leaves something alone.
inline constexpr std::string_view kProtectedLocally = "protected locally";
inline constexpr std::string_view kRestrictBlockedDelete = "restrict-blocked delete";
inline constexpr std::string_view kDependentProtected = "dependent protected";
inline constexpr std::string_view kProtectedRowsInDirectDependent =
    "protected rows in direct dependent";

// An ordered list of (key, reason): a record id, or "<table>:dependent".
class DeferredRecords {
 public:
  struct Entry {
    std::string key;
    std::string_view reason;  // one of the fixed reasons above
  };
  void push(std::string key, std::string_view reason) {
    entries_.push_back({std::move(key), reason});
  }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// The list a page keeps of what it left alone (or, as its deferral list, of the dependent
// tables that hold the page back).
class SkipLog : public DeferredRecords {
 public:
  // "key (reason), key (reason)"; empty for an empty list.
  std::string summary() const;
};

// The table's protected records: whole for inserts, deletes, updates without a readable
// payload and conflicts; by column for updates whose payload names the changed columns.
[[nodiscard]] Result<ProtectedSet> protected_keys(SyncDb& store, std::string_view table);

}  // namespace vemo_sync_core::pull
