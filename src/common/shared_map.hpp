// An ordered map that copies share until one of them changes it: its entries sit in chunks of a
// SharedSortedVector (common/shared_sorted.hpp), each entry behind a shared pointer of its own,
// so a copy costs a few reference counts and an edit of the copy takes its own copy of the one
// chunk and the one entry it touches. A store that hands a read view its maps and then edits one
// entry copies a few pointers, not every entry.
//
//   common::SharedMap<std::string, Record> records;
//   records.insert_or_assign("a", record);
//   common::SharedMap<std::string, Record> view = records;  // shares every chunk and entry
//   records.at("a").text = "new";                           // copies one chunk and one entry
//   view.at("a");                                            // still the old record
//
// Reads behave like a const std::map (ascending key order, the same find, count, at and
// iteration). Changes go through insert_or_assign, try_emplace, emplace, operator[], the
// non-const at, find_for_edit, erase and take. An iterator is invalidated by any change to the
// map, as a std::vector's is; a reference to a value stays valid while its entry is in the map,
// and one from a non-const access is the map's own until the map is next copied. Copies may be
// read and released on any thread; a map has one owner that changes it at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "common/shared_sorted.hpp"

namespace kelvarin::common {

template <typename K, typename V, typename Compare = std::less<>>
class SharedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;

 private:
  using Entry = std::shared_ptr<value_type>;
  // Orders entries by key, and an entry against a lookup key either way round.
  struct ByKey {
    static const K& key(const Entry& entry) { return entry->first; }
    template <typename Key>
    static const Key& key(const Key& key) {
      return key;
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Compare()(key(a), key(b));
    }
  };
  using Entries = SharedSortedVector<Entry, ByKey>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SharedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class SharedMap;
    explicit const_iterator(typename Entries::const_iterator at) : at_(at) {}
    typename Entries::const_iterator at_;
  };
  using iterator = const_iterator;

  SharedMap() = default;
  SharedMap(std::initializer_list<value_type> values) {
    for (const value_type& value : values)
      insert_or_assign(value.first, value.second);
  }

  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

  // The first entry whose key is not less than `key`.
  template <typename Key>
  const_iterator lower_bound(const Key& key) const {
    return const_iterator(entries_.lower_bound(key));
  }
  // The first entry whose key is greater than `key`.
  template <typename Key>
  const_iterator upper_bound(const Key& key) const {
    const_iterator it = lower_bound(key);
    if (it != end() && !Compare()(key, it->first)) ++it;
    return it;
  }
  template <typename Key>
  const_iterator find(const Key& key) const {
    const_iterator it = lower_bound(key);
    return it == end() || Compare()(key, it->first) ? end() : it;
  }
  template <typename Key>
  bool contains(const Key& key) const {
    return entries_.contains(key);
  }
  template <typename Key>
  size_type count(const Key& key) const {
    return contains(key) ? 1 : 0;
  }
  template <typename Key>
  const V& at(const Key& key) const {
    const Entry* entry = entries_.find(key);
    if (entry == nullptr) throw std::out_of_range("SharedMap::at");
    return (*entry)->second;
  }

  // The key's value, held with its entry, or null when the key is not there. The held value stays
  // as it is: the map copies an entry before changing it while anything else holds it.
  template <typename Key>
  std::shared_ptr<const V> shared_value(const Key& key) const {
    const Entry* entry = entries_.find(key);
    if (entry == nullptr) return nullptr;
    return std::shared_ptr<const V>(*entry, &(*entry)->second);
  }

  // The key's value, this map's own to change, or null when the key is not there.
  template <typename Key>
  V* find_for_edit(const Key& key) {
    Entry* entry = entries_.find_for_edit(key);
    return entry == nullptr ? nullptr : &own(*entry).second;
  }
  // The entry's value, this map's own to change.
  template <typename Key>
  V& at(const Key& key) {
    V* value = find_for_edit(key);
    if (value == nullptr) throw std::out_of_range("SharedMap::at");
    return *value;
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  // Inserts the key with a value made from `args` unless it is there; the entry, this map's own
  // to change, and whether it was inserted.
  template <typename... Args>
  std::pair<value_type*, bool> try_emplace(const K& key, Args&&... args) {
    if (Entry* entry = entries_.find_for_edit(key)) return {&own(*entry), false};
    Entry made = std::make_shared<value_type>(std::piecewise_construct, std::forward_as_tuple(key),
                                              std::forward_as_tuple(std::forward<Args>(args)...));
    value_type* inserted = made.get();
    entries_.insert_or_assign(std::move(made));
    return {inserted, true};
  }
  template <typename M>
  std::pair<value_type*, bool> emplace(const K& key, M&& value) {
    return try_emplace(key, std::forward<M>(value));
  }
  template <typename M>
  std::pair<value_type*, bool> insert_or_assign(const K& key, M&& value) {
    Entry made = std::make_shared<value_type>(key, std::forward<M>(value));
    value_type* placed = made.get();
    const bool inserted = entries_.insert_or_assign(std::move(made));
    return {placed, inserted};
  }

  // Removes the key's entry and hands its value over (a copy when another map shares it).
  template <typename Key>
  std::optional<V> take(const Key& key) {
    std::optional<Entry> removed = entries_.take(key);
    if (!removed) return std::nullopt;
    if (sole_owner(*removed)) return std::optional<V>(std::move((*removed)->second));
    return std::optional<V>((*removed)->second);
  }
  template <typename Key>
  size_type erase(const Key& key) {
    return entries_.erase(key) ? 1 : 0;
  }
  void erase(const_iterator position) {
    const K key = position->first;
    entries_.erase(key);
  }
  void clear() { entries_ = Entries(); }

  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (Compare()(x->first, y->first) || Compare()(y->first, x->first) ||
          !(x->second == y->second)) {
        return false;
      }
    }
    return true;
  }

 private:
  // The entry, copied first when another map shares it.
  static value_type& own(Entry& entry) {
    if (!sole_owner(entry)) entry = std::make_shared<value_type>(*entry);
    return *entry;
  }

  Entries entries_;
};

}  // namespace kelvarin::common
