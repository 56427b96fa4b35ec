// The cache of opened tag names: filled by the tag commands after they create or update a
// tag, read by the listings and the search, emptied when the application locks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vemo {

struct TagName {
  std::string name;  // the opened (plain) name
  std::optional<std::string> color;

  bool operator==(const TagName&) const = default;
};

// Tag id to its opened name and colour. Not thread-safe by itself: the application state
// holds it behind SharedTagNames' mutex.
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
