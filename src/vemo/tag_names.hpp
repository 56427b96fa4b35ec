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
class TagNames {
 public:
  void insert(std::string tag_id, TagName name) { names_[std::move(tag_id)] = std::move(name); }
  void erase(const std::string& tag_id) { names_.erase(tag_id); }
  const TagName* find(const std::string& tag_id) const {
    auto it = names_.find(tag_id);
    return it == names_.end() ? nullptr : &it->second;
  }
  void clear() { names_.clear(); }
  bool empty() const { return names_.empty(); }
  std::size_t size() const { return names_.size(); }

 private:
  std::map<std::string, TagName> names_;
};

struct SharedTagNames {
  std::mutex mu;
  TagNames names;  // guarded by mu
};

}  // namespace vemo
