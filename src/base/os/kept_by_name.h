// What a process keeps of files that it names again and again, open descriptors mostly, by each
// file's name as it is spelt, up to a number of them: the one given back longest ago makes room.
// A file named in two spellings is kept twice, which costs only a descriptor. Not locked: its owner
// holds a lock of its own around it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kiv::os {

template <typename T>
class KeptByName {
 public:
  explicit KeptByName(std::size_t most) : most_(most) {}

  // Out of the store: none where nothing of that name is kept.
  std::optional<T> take(std::string_view name) {
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) return std::nullopt;
    const auto entry = found->second;
    by_name_.erase(found);
    T taken = std::move(entry->value);
    entries_.erase(entry);
    return taken;
  }

  bool contains(std::string_view name) const { return by_name_.contains(name); }

  // Kept, unless something of that name is kept already.
  void give_back(std::string name, T value) {
    if (contains(name)) return;
    if (entries_.size() >= most_) {
      by_name_.erase(entries_.front().name);
      entries_.pop_front();
    }
    entries_.push_back({std::move(name), std::move(value)});
    const auto entry = std::prev(entries_.end());
    by_name_.emplace(entry->name, entry);
  }

  void clear() {
    by_name_.clear();
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    T value;
  };

  std::size_t most_;
  std::list<Entry> entries_;  // The oldest first.
  // Each name's view is of its entry's own text, which stays where it is while the entry does.
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> by_name_;
};

}  // namespace kiv::os
