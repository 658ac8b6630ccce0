// An immutable-looking list that copies share until one of them changes it: the copy being
// changed takes its own list first, so a structure derived from its predecessor by a small edit
// copies only the lists the edit touches, and the predecessor stays as it was for its readers.
//
//   common::SharedList<std::string> ids{"a", "b"};
//   common::SharedList<std::string> next = ids;  // shares the list
//   next.edit().push_back("c");                    // next copies it first; ids still holds a, b
//
// Reads behave like a const std::vector. Copies may be read and released on any thread; a list
// has one owner that edits it at a time.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace kelvarin::common {

template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;
  using size_type = typename std::vector<T>::size_type;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  explicit SharedList(std::vector<T> items) {
    if (!items.empty()) items_ = std::make_shared<std::vector<T>>(std::move(items));
  }

  const std::vector<T>& items() const { return items_ ? *items_ : empty_list(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  size_type size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_type i) const { return (*items_)[i]; }
  const T& front() const { return items_->front(); }
  const T& back() const { return items_->back(); }

  // The list to change in place, copied first while another list shares it.
  std::vector<T>& edit() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() != 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    } else {
      // The last other owner may have just let go on another thread; its reads must be over
      // before this one writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *items_;
  }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.items() == b; }

 private:
  static const std::vector<T>& empty_list() {
    static const std::vector<T> empty;
    return empty;
  }

  std::shared_ptr<std::vector<T>> items_;  // null while empty
};

}  // namespace kelvarin::common
