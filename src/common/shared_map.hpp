// An ordered map that copies share until one of them changes it, chunk by chunk: a copy costs a
// pointer per chunk of entries, and an edit of the copy takes its own copy of the one chunk it
// touches (and of the one entry, which chunks share too), so a store that hands a read view its
// maps and then edits one entry copies a few pointers, not every entry.
//
//   common::SharedMap<std::string, Record> records;
//   records.insert_or_assign("a", record);
//   common::SharedMap<std::string, Record> view = records;  // shares every chunk and entry
//   records.at("a").text = "new";                           // copies one chunk and one entry
//   view.at("a");                                            // still the old record
//
// Reads behave like a const std::map (ascending key order, the same find, count, at and
// iteration). Changes go through insert_or_assign, try_emplace, emplace, operator[], the
// non-const at, erase and take. A reference or iterator is invalidated by any change to the map,
// as a std::vector's is; a reference from the non-const at or operator[] stays the map's own
// until the map is next copied or changed. Copies may be read and released on any thread; a map
// has one owner that changes it at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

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
  using Chunk = std::vector<Entry>;
  using ChunkPtr = std::shared_ptr<Chunk>;

  // A chunk past this many entries is split in two; one under a quarter of it takes in its
  // neighbour when both fit in one.
  static constexpr size_type kChunkEntries = 64;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SharedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *(*(*chunks_)[chunk_])[entry_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++entry_ == (*chunks_)[chunk_]->size()) {
        ++chunk_;
        entry_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.chunk_ == b.chunk_ && a.entry_ == b.entry_;
    }

   private:
    friend class SharedMap;
    const_iterator(const std::vector<ChunkPtr>* chunks, size_type chunk, size_type entry)
        : chunks_(chunks), chunk_(chunk), entry_(entry) {}
    const std::vector<ChunkPtr>* chunks_ = nullptr;
    size_type chunk_ = 0;
    size_type entry_ = 0;
  };
  using iterator = const_iterator;

  SharedMap() = default;
  SharedMap(std::initializer_list<value_type> values) {
    for (const value_type& value : values)
      insert_or_assign(value.first, value.second);
  }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const { return const_iterator(&chunks_, 0, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size(), 0); }

  template <typename Key>
  const_iterator find(const Key& key) const {
    const auto [chunk, entry, found] = locate(key);
    return found ? const_iterator(&chunks_, chunk, entry) : end();
  }
  template <typename Key>
  bool contains(const Key& key) const {
    return locate(key).found;
  }
  template <typename Key>
  size_type count(const Key& key) const {
    return contains(key) ? 1 : 0;
  }
  template <typename Key>
  const V& at(const Key& key) const {
    const auto [chunk, entry, found] = locate(key);
    if (!found) throw std::out_of_range("SharedMap::at");
    return (*chunks_[chunk])[entry]->second;
  }
  // The first entry whose key is not less than `key`.
  template <typename Key>
  const_iterator lower_bound(const Key& key) const {
    const auto [chunk, entry, found] = locate(key);
    (void)found;
    if (chunk < chunks_.size() && entry == chunks_[chunk]->size()) {
      return const_iterator(&chunks_, chunk + 1, 0);
    }
    return const_iterator(&chunks_, chunk, entry);
  }

  // The first entry whose key is greater than `key`.
  template <typename Key>
  const_iterator upper_bound(const Key& key) const {
    const_iterator it = lower_bound(key);
    if (it != end() && !Compare()(key, it->first)) ++it;
    return it;
  }

  // The entry's value, this map's own to change.
  template <typename Key>
  V& at(const Key& key) {
    const auto [chunk, entry, found] = locate(key);
    if (!found) throw std::out_of_range("SharedMap::at");
    return own_entry(chunk, entry).second;
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }
  // The key's value, this map's own to change, or null when the key is not there.
  template <typename Key>
  V* find_for_edit(const Key& key) {
    const auto [chunk, entry, found] = locate(key);
    return found ? &own_entry(chunk, entry).second : nullptr;
  }

  // Inserts the key with a value made from `args` unless it is there; the entry, this map's own
  // to change, and whether it was inserted.
  template <typename... Args>
  std::pair<value_type*, bool> try_emplace(const K& key, Args&&... args) {
    const auto [chunk, entry, found] = locate(key);
    if (found) return {&own_entry(chunk, entry), false};
    return {&insert_at(
                chunk, entry,
                std::make_shared<value_type>(std::piecewise_construct, std::forward_as_tuple(key),
                                             std::forward_as_tuple(std::forward<Args>(args)...))),
            true};
  }
  template <typename M>
  std::pair<value_type*, bool> emplace(const K& key, M&& value) {
    return try_emplace(key, std::forward<M>(value));
  }
  template <typename M>
  std::pair<value_type*, bool> insert_or_assign(const K& key, M&& value) {
    const auto [chunk, entry, found] = locate(key);
    Entry made = std::make_shared<value_type>(key, std::forward<M>(value));
    if (!found) return {&insert_at(chunk, entry, std::move(made)), true};
    Chunk& owned = own_chunk(chunk);
    owned[entry] = std::move(made);
    return {owned[entry].get(), false};
  }

  // Removes the key's entry and hands its value over (a copy when another map shares it).
  template <typename Key>
  std::optional<V> take(const Key& key) {
    const auto [chunk, entry, found] = locate(key);
    if (!found) return std::nullopt;
    Entry removed = remove_at(chunk, entry);
    if (sole(removed)) return std::optional<V>(std::move(removed->second));
    return std::optional<V>(removed->second);
  }
  template <typename Key>
  size_type erase(const Key& key) {
    const auto [chunk, entry, found] = locate(key);
    if (!found) return 0;
    remove_at(chunk, entry);
    return 1;
  }
  void erase(const_iterator position) { remove_at(position.chunk_, position.entry_); }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    if (a.size_ != b.size_) return false;
    return std::equal(a.begin(), a.end(), b.begin(), [](const value_type& x, const value_type& y) {
      return !Compare()(x.first, y.first) && !Compare()(y.first, x.first) && x.second == y.second;
    });
  }

 private:
  struct Place {
    size_type chunk;
    size_type entry;
    bool found;
  };

  // The chunk that holds or would hold `key` and the entry's place in it: the last chunk whose
  // first key is not greater than `key` (the first chunk when none is).
  template <typename Key>
  Place locate(const Key& key) const {
    if (chunks_.empty()) return {0, 0, false};
    const Compare less;
    auto after = std::upper_bound(
        chunks_.begin() + 1, chunks_.end(), key,
        [&](const Key& k, const ChunkPtr& chunk) { return less(k, chunk->front()->first); });
    const size_type chunk = static_cast<size_type>(after - chunks_.begin()) - 1;
    const Chunk& entries = *chunks_[chunk];
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [&](const Entry& e, const Key& k) { return less(e->first, k); });
    const bool found = it != entries.end() && !less(key, (*it)->first);
    return {chunk, static_cast<size_type>(it - entries.begin()), found};
  }

  // Whether this map is the only holder of `pointer`. A holder on another thread may have read
  // what it points to just before letting go: the fence orders those reads before our writes.
  template <typename T>
  static bool sole(const std::shared_ptr<T>& pointer) {
    if (pointer.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  Chunk& own_chunk(size_type chunk) {
    ChunkPtr& pointer = chunks_[chunk];
    if (!sole(pointer)) pointer = std::make_shared<Chunk>(*pointer);
    return *pointer;
  }
  value_type& own_entry(size_type chunk, size_type entry) {
    Entry& pointer = own_chunk(chunk)[entry];
    if (!sole(pointer)) pointer = std::make_shared<value_type>(*pointer);
    return *pointer;
  }

  value_type& insert_at(size_type chunk, size_type entry, Entry made) {
    ++size_;
    if (chunks_.empty()) {
      chunks_.push_back(std::make_shared<Chunk>(Chunk{std::move(made)}));
      return *chunks_.front()->front();
    }
    Chunk& owned = own_chunk(chunk);
    value_type& inserted =
        **owned.insert(owned.begin() + static_cast<std::ptrdiff_t>(entry), std::move(made));
    if (owned.size() > kChunkEntries) {
      const auto half = owned.begin() + static_cast<std::ptrdiff_t>(owned.size() / 2);
      auto upper = std::make_shared<Chunk>(std::make_move_iterator(half),
                                           std::make_move_iterator(owned.end()));
      owned.erase(half, owned.end());
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk) + 1, std::move(upper));
    }
    return inserted;
  }

  Entry remove_at(size_type chunk, size_type entry) {
    Chunk& owned = own_chunk(chunk);
    Entry removed = std::move(owned[entry]);
    owned.erase(owned.begin() + static_cast<std::ptrdiff_t>(entry));
    --size_;
    if (owned.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk));
    } else if (owned.size() < kChunkEntries / 4 && chunk + 1 < chunks_.size() &&
               owned.size() + chunks_[chunk + 1]->size() <= kChunkEntries) {
      const Chunk& next = *chunks_[chunk + 1];
      owned.insert(owned.end(), next.begin(), next.end());
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk) + 1);
    }
    return removed;
  }

  std::vector<ChunkPtr> chunks_;
  size_type size_ = 0;
};

}  // namespace kelvarin::common
