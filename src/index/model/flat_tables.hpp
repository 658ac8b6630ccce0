// Flat tables of the memory index: every row of a table laid out in one or two arrays instead of a
// vector per row. The same layout serves an index built in memory, which owns its arrays, and an
// index opened from a query image (index/model/query_image.hpp), whose arrays are the image's bytes
// read in place; a table never knows which of the two it is.
//
//   auto postings = FlatLists<DocPosting>::from_lists(lists);   // owns copies of the lists
//   for (const DocPosting& p : postings[term]) ...
//   auto tokens = TextLists::from_lists(per_document_tokens);
//   for (std::string_view token : tokens[doc]) ...
//
// Tables are immutable once made; copies share the arrays. Reads are safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvarin::index::model {

static_assert(std::endian::native == std::endian::little,
              "flat tables and query images are little-endian");

// Whether `offsets` can delimit rows of `values` values: at least one entry, starting at 0,
// never decreasing, ending at `values`.
inline bool well_formed_offsets(std::span<const uint32_t> offsets, size_t values) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != values) return false;
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return false;
  }
  return true;
}

// Lists of trivially copyable values, one per row: row i holds values[offsets[i], offsets[i+1]).
template <typename T>
class FlatLists {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  FlatLists() = default;

  // Over arrays that `keep` keeps alive; the offsets must be well formed (well_formed_offsets).
  FlatLists(std::span<const uint32_t> offsets, std::span<const T> values,
            std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), offsets_(offsets), values_(values) {}

  // A table owning copies of the lists.
  template <typename Lists>
  static FlatLists from_lists(const Lists& lists) {
    auto owned = std::make_shared<Owned>();
    owned->offsets.reserve(std::size(lists) + 1);
    size_t total = 0;
    for (const auto& list : lists)
      total += std::size(list);
    owned->values.reserve(total);
    owned->offsets.push_back(0);
    for (const auto& list : lists) {
      owned->values.insert(owned->values.end(), std::begin(list), std::end(list));
      owned->offsets.push_back(static_cast<uint32_t>(owned->values.size()));
    }
    std::span<const uint32_t> offsets = owned->offsets;
    std::span<const T> values = owned->values;
    return FlatLists(offsets, values, std::move(owned));
  }

  size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const T> operator[](size_t row) const {
    return values_.subspan(offsets_[row], offsets_[row + 1] - offsets_[row]);
  }
  // The row, or nothing beyond the table.
  std::span<const T> row_or_empty(size_t row) const {
    return row < size() ? (*this)[row] : std::span<const T>();
  }

  // The two arrays, as a query image stores them (offsets empty for an empty table).
  std::span<const uint32_t> offsets() const { return offsets_; }
  std::span<const T> values() const { return values_; }

  friend bool operator==(const FlatLists& a, const FlatLists& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const std::span<const T> x = a[i];
      const std::span<const T> y = b[i];
      if (x.size() != y.size()) return false;
      for (size_t j = 0; j < x.size(); ++j) {
        if (!(x[j] == y[j])) return false;
      }
    }
    return true;
  }

 private:
  struct Owned {
    std::vector<uint32_t> offsets;
    std::vector<T> values;
  };

  std::shared_ptr<const void> keep_;
  std::span<const uint32_t> offsets_;
  std::span<const T> values_;
};

// Texts: text i is bytes[offsets[i], offsets[i+1]).
class TextTable {
 public:
  TextTable() = default;
  TextTable(std::span<const uint32_t> offsets, std::string_view bytes,
            std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), offsets_(offsets), bytes_(bytes) {}

  template <typename Texts>
  static TextTable from_texts(const Texts& texts) {
    auto owned = std::make_shared<Owned>();
    owned->offsets.reserve(std::size(texts) + 1);
    owned->offsets.push_back(0);
    size_t length = 0;
    for (const auto& text : texts)
      length += std::string_view(text).size();
    owned->bytes.reserve(length);
    for (const auto& text : texts) {
      owned->bytes.append(std::string_view(text));
      owned->offsets.push_back(static_cast<uint32_t>(owned->bytes.size()));
    }
    std::span<const uint32_t> offsets = owned->offsets;
    std::string_view bytes = owned->bytes;
    return TextTable(offsets, bytes, std::move(owned));
  }

  size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const {
    return bytes_.substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  std::span<const uint32_t> offsets() const { return offsets_; }
  std::string_view bytes() const { return bytes_; }

  friend bool operator==(const TextTable& a, const TextTable& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  struct Owned {
    std::vector<uint32_t> offsets;
    std::string bytes;
  };

  std::shared_ptr<const void> keep_;
  std::span<const uint32_t> offsets_;
  std::string_view bytes_;
};

// A run of consecutive texts of a TextTable, read as string views.
class TextRange {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    iterator(const TextTable* table, size_t i) : table_(table), i_(i) {}
    std::string_view operator*() const { return (*table_)[i_]; }
    std::string_view operator[](difference_type n) const {
      return (*table_)[static_cast<size_t>(static_cast<difference_type>(i_) + n)];
    }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    iterator& operator--() {
      --i_;
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      --i_;
      return old;
    }
    iterator& operator+=(difference_type n) {
      i_ = static_cast<size_t>(static_cast<difference_type>(i_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.i_ <=> b.i_; }

   private:
    const TextTable* table_ = nullptr;
    size_t i_ = 0;
  };

  TextRange() = default;
  TextRange(const TextTable* table, size_t begin, size_t end)
      : table_(table), begin_(begin), end_(end) {}

  iterator begin() const { return iterator(table_, begin_); }
  iterator end() const { return iterator(table_, end_); }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::string_view operator[](size_t i) const { return (*table_)[begin_ + i]; }

  std::vector<std::string> to_strings() const { return {begin(), end()}; }

 private:
  const TextTable* table_ = nullptr;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Lists of texts, one per row: row i holds texts[rows[i], rows[i+1]).
class TextLists {
 public:
  TextLists() = default;
  TextLists(std::span<const uint32_t> rows, TextTable texts, std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), rows_(rows), texts_(std::move(texts)) {}

  template <typename Lists>
  static TextLists from_lists(const Lists& lists) {
    auto rows = std::make_shared<std::vector<uint32_t>>();
    rows->reserve(std::size(lists) + 1);
    rows->push_back(0);
    std::vector<std::string_view> all;
    for (const auto& list : lists) {
      for (const auto& text : list)
        all.emplace_back(text);
      rows->push_back(static_cast<uint32_t>(all.size()));
    }
    std::span<const uint32_t> row_span = *rows;
    return TextLists(row_span, TextTable::from_texts(all), std::move(rows));
  }

  size_t size() const { return rows_.empty() ? 0 : rows_.size() - 1; }
  bool empty() const { return size() == 0; }
  TextRange operator[](size_t row) const { return TextRange(&texts_, rows_[row], rows_[row + 1]); }
  TextRange row_or_empty(size_t row) const { return row < size() ? (*this)[row] : TextRange(); }
  std::span<const uint32_t> rows() const { return rows_; }
  const TextTable& texts() const { return texts_; }

  friend bool operator==(const TextLists& a, const TextLists& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const TextRange x = a[i];
      const TextRange y = b[i];
      if (x.size() != y.size()) return false;
      for (size_t j = 0; j < x.size(); ++j) {
        if (x[j] != y[j]) return false;
      }
    }
    return true;
  }

 private:
  std::shared_ptr<const void> keep_;
  std::span<const uint32_t> rows_;
  TextTable texts_;
};

}  // namespace kelvarin::index::model
