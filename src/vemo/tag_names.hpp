// The cache of opened tag names: filled by the tag commands after they create or update a
// tag, read by the listings and the search, emptied when the application locks.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace vemo {

// One cached name: the sealed text stored for the tag and what it opened to. The entry
// stands only while the row still stores exactly `sealed`.
struct TagName {
  std::string name;    // the opened (plain) name
  std::string sealed;  // the sealed-field text `name` was opened from

  bool operator==(const TagName&) const = default;
};

// Tag id to its opened name and the sealed text it came from. Not thread-safe by itself:
// the application state holds it behind SharedTagNames' mutex.
//
// The cache is closed from a lock of the vault until the next unlock: while closed it
// keeps nothing, so a listing that opened names with keys copied before the lock (and
// stores them after it) leaves no name behind in the locked vault.
class TagNames {
 public:
  // Keeps the name, unless the cache is closed.
  void insert(std::string tag_id, TagName name) {
    if (closed_) return;
    names_[std::move(tag_id)] = std::move(name);
  }
  void erase(const std::string& tag_id) { names_.erase(tag_id); }
  const TagName* find(const std::string& tag_id) const {
    auto it = names_.find(tag_id);
    return it == names_.end() ? nullptr : &it->second;
  }
  void clear() { names_.clear(); }
  // Forgets every name and keeps none until reopen (the vault was locked).
  void close() {
    names_.clear();
    closed_ = true;
  }
  // Keeps names again (the vault was unlocked).
  void reopen() { closed_ = false; }
  bool empty() const { return names_.empty(); }
  std::size_t size() const { return names_.size(); }

 private:
  std::map<std::string, TagName> names_;
  bool closed_ = false;
};

struct SharedTagNames {
  std::mutex mu;
  TagNames names;  // guarded by mu
};

}  // namespace vemo
