// A hash table of text views, each with a value, in one flat array of places (open addressing,
// linear probing).
//
// The manifest rules index every path of a platform, up to 20 000, on each check: a node-based
// map allocates once per entry, this table once per growth, and `reserve` up front makes that
// once. It holds views, not texts: what they view must outlive the table and stay unchanged.
// Entries are never removed; their values may be changed through the pointers given, which stay
// valid until the next entry is added.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace proto {

template <class Value>
class ViewTable {
 public:
  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    std::size_t places = kFewestPlaces;
    while (!roomy(places, count)) places *= 2;
    if (places > places_.size()) rehash(places);
  }

  // The value under `key`, or `value` put under it; whether it was put.
  std::pair<Value*, bool> try_emplace(std::string_view key, const Value& value) {
    if (places_.empty() || !roomy(places_.size(), entries_.size() + 1)) {
      rehash(std::max(kFewestPlaces, places_.size() * 2));
    }
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = places_.size() - 1;
    std::size_t at = hash & mask;
    for (; places_[at] != kFree; at = (at + 1) & mask) {
      Entry& entry = entries_[places_[at] - 1];
      if (entry.hash == hash && entry.key == key) return {&entry.value, false};
    }
    entries_.push_back(Entry{key, hash, value});
    places_[at] = entries_.size();
    return {&entries_.back().value, true};
  }

  // The value under `key`, or null.
  [[nodiscard]] const Value* find(std::string_view key) const {
    if (places_.empty()) return nullptr;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = places_.size() - 1;
    for (std::size_t at = hash & mask; places_[at] != kFree; at = (at + 1) & mask) {
      const Entry& entry = entries_[places_[at] - 1];
      if (entry.hash == hash && entry.key == key) return &entry.value;
    }
    return nullptr;
  }

  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Calls `visit(key, value)` for every entry, in the order they were put.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Entry& entry : entries_) visit(entry.key, entry.value);
  }

 private:
  struct Entry {
    std::string_view key;
    std::size_t hash;
    Value value;
  };
  static constexpr std::size_t kFree = 0;  // a taken place holds its entry's number plus one
  static constexpr std::size_t kFewestPlaces = 16;

  // At most two thirds of the places taken keeps the runs of taken places short.
  static bool roomy(std::size_t places, std::size_t entries) { return entries <= places / 3 * 2; }

  void rehash(std::size_t places) {
    places_.assign(places, kFree);
    const std::size_t mask = places - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      std::size_t at = entries_[n].hash & mask;
      while (places_[at] != kFree) at = (at + 1) & mask;
      places_[at] = n + 1;
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::size_t> places_;  // a power of two of them
};

}  // namespace proto
