// A sorted sequence that copies in constant time: the elements sit in chunks of a few dozen
// behind shared pointers, and a change copies only what it touches (the chunk list and the one
// chunk it changes) when another copy still shares them. Read views of the relation store are
// copies of it, so publishing one costs a few reference counts, and the writer's next update
// copies a few chunks instead of whole lists and maps.
//
// `Less` orders elements, and is also called with an element and a lookup key (either way round)
// by find, erase and take. Elements are unique under `Less`.
//
// Not synchronised: one thread changes a given object while nobody reads that object; copies may
// be read on other threads meanwhile, since a change never writes storage that a copy shares.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvarin::common {

// Whether `p` is the one owner of what it points to, so that its holder may write there. The
// fence pairs with the release of the last other owner's reference drop, so that owner's reads
// come before our writes.
template <typename P>
bool sole_owner(const std::shared_ptr<P>& p) {
  if (p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

template <typename T, typename Less>
class SharedSortedVector {
  using Chunk = std::vector<T>;
  using Chunks = std::vector<std::shared_ptr<Chunk>>;

 public:
  // Chunks are cut to this size when built whole, and split when they grow to twice it.
  static constexpr size_t kChunkSize = 64;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*(*chunks_)[chunk_])[index_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++index_ == (*chunks_)[chunk_]->size()) {
        ++chunk_;
        index_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const {
      return chunk_ == other.chunk_ && index_ == other.index_;
    }

   private:
    friend class SharedSortedVector;
    const_iterator(const Chunks* chunks, size_t chunk, size_t index = 0)
        : chunks_(chunks), chunk_(chunk), index_(index) {}
    const Chunks* chunks_ = nullptr;
    size_t chunk_ = 0;
    size_t index_ = 0;
  };

  SharedSortedVector() = default;

  // From elements already sorted and unique under Less.
  static SharedSortedVector from_sorted(std::vector<T> items) {
    SharedSortedVector out;
    if (items.empty()) return out;
    out.size_ = items.size();
    out.chunks_ = std::make_shared<Chunks>();
    for (size_t begin = 0; begin < items.size(); begin += kChunkSize) {
      const size_t end = std::min(items.size(), begin + kChunkSize);
      out.chunks_->push_back(std::make_shared<Chunk>(std::make_move_iterator(items.begin() + begin),
                                                     std::make_move_iterator(items.begin() + end)));
    }
    return out;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(chunks_.get(), 0); }
  const_iterator end() const {
    return const_iterator(chunks_.get(), chunks_ ? chunks_->size() : 0);
  }

  template <typename K>
  const T* find(const K& key) const {
    const size_t c = chunk_for(key);
    if (c == chunk_count()) return nullptr;
    const Chunk& chunk = *(*chunks_)[c];
    const auto it = lower_bound_in(chunk, key);
    if (it == chunk.end() || less_(key, *it)) return nullptr;
    return &*it;
  }

  // The first element not below `key`.
  template <typename K>
  const_iterator lower_bound(const K& key) const {
    const size_t c = chunk_for(key);
    if (c == chunk_count()) return end();
    const Chunk& chunk = *(*chunks_)[c];
    return const_iterator(chunks_.get(), c,
                          static_cast<size_t>(lower_bound_in(chunk, key) - chunk.begin()));
  }

  template <typename K>
  bool contains(const K& key) const {
    return find(key) != nullptr;
  }

  // The element equal to `key`, this object's own to change in ways that keep its order; null
  // when there is none (then nothing is copied).
  template <typename K>
  T* find_for_edit(const K& key) {
    if (find(key) == nullptr) return nullptr;
    Chunk& chunk = own_chunk(chunk_for(key));
    return &*lower_bound_in(chunk, key);
  }

  // Inserts `item`, or replaces the element equal to it. True when it was inserted.
  bool insert_or_assign(T item) {
    if (empty()) {
      Chunks& chunks = own_chunks();
      chunks.clear();
      chunks.push_back(std::make_shared<Chunk>());
      chunks.back()->push_back(std::move(item));
      size_ = 1;
      return true;
    }
    const size_t c = std::min(chunk_for(item), chunk_count() - 1);
    Chunk& chunk = own_chunk(c);
    auto it = std::lower_bound(chunk.begin(), chunk.end(), item,
                               [this](const T& a, const T& b) { return less_(a, b); });
    if (it != chunk.end() && !less_(item, *it)) {
      *it = std::move(item);
      return false;
    }
    chunk.insert(it, std::move(item));
    ++size_;
    if (chunk.size() >= 2 * kChunkSize) {
      auto upper = std::make_shared<Chunk>(std::make_move_iterator(chunk.begin() + kChunkSize),
                                           std::make_move_iterator(chunk.end()));
      chunk.resize(kChunkSize);
      Chunks& chunks = *chunks_;
      chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
    }
    return true;
  }

  // Removes the element equal to `key` and returns it; nothing when there is none.
  template <typename K>
  std::optional<T> take(const K& key) {
    const size_t c = chunk_for(key);
    if (c == chunk_count()) return std::nullopt;
    {
      const Chunk& shared = *(*chunks_)[c];
      const auto it = lower_bound_in(shared, key);
      if (it == shared.end() || less_(key, *it)) return std::nullopt;
    }
    Chunk& chunk = own_chunk(c);
    const auto it = lower_bound_in(chunk, key);
    std::optional<T> out(std::move(*it));
    chunk.erase(it);
    --size_;
    Chunks& chunks = *chunks_;
    if (chunk.empty()) {
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
      if (chunks.empty()) chunks_.reset();
    } else if (c + 1 < chunks.size() && chunk.size() + chunks[c + 1]->size() <= kChunkSize) {
      // Keep chunks from dwindling, so the chunk list stays short.
      const Chunk& next = *chunks[c + 1];
      chunk.insert(chunk.end(), next.begin(), next.end());
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c) + 1);
    }
    return out;
  }

  template <typename K>
  bool erase(const K& key) {
    return take(key).has_value();
  }

 private:
  size_t chunk_count() const { return chunks_ ? chunks_->size() : 0; }

  // The first chunk whose last element is not below `key`; chunk_count() when there is none.
  template <typename K>
  size_t chunk_for(const K& key) const {
    if (!chunks_) return 0;
    const auto it = std::partition_point(
        chunks_->begin(), chunks_->end(),
        [&](const std::shared_ptr<Chunk>& c) { return less_(c->back(), key); });
    return static_cast<size_t>(it - chunks_->begin());
  }

  template <typename K>
  typename Chunk::const_iterator lower_bound_in(const Chunk& chunk, const K& key) const {
    return std::partition_point(chunk.begin(), chunk.end(),
                                [&](const T& element) { return less_(element, key); });
  }
  template <typename K>
  typename Chunk::iterator lower_bound_in(Chunk& chunk, const K& key) const {
    return std::partition_point(chunk.begin(), chunk.end(),
                                [&](const T& element) { return less_(element, key); });
  }

  Chunks& own_chunks() {
    if (!chunks_) {
      chunks_ = std::make_shared<Chunks>();
    } else if (!sole_owner(chunks_)) {
      chunks_ = std::make_shared<Chunks>(*chunks_);
    }
    return *chunks_;
  }

  Chunk& own_chunk(size_t c) {
    std::shared_ptr<Chunk>& chunk = own_chunks()[c];
    if (!sole_owner(chunk)) chunk = std::make_shared<Chunk>(*chunk);
    return *chunk;
  }

  std::shared_ptr<Chunks> chunks_;  // null when empty; every chunk non-empty
  size_t size_ = 0;
  [[no_unique_address]] Less less_;
};

}  // namespace kelvarin::common
