// The records of a memory index by doc id: held in memory after a build or a load, held with
// their owners (a store's entries, shared rather than copied, after a rebuild), or, for an index
// opened from a query image, read one at a time on first use (a query reads only its candidates'
// records).
//
//   const DocRecord* record = index.docs.find("doc:0123456789abcdef");   // null when absent
//   for (const auto& [doc_id, record] : index.docs.entries()) ...        // every record
//
// Immutable once made: copies share the records. Reads are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/document.hpp"

namespace kelvarin::index::model {

class DocTable {
 public:
  // Where the records of a table come from when it does not hold them: numbered documents read
  // on demand. Implementations are thread-safe and keep what they read.
  class Source {
   public:
    virtual ~Source() = default;
    virtual size_t size() const = 0;
    // The number of a doc id, if the source has that document.
    virtual std::optional<uint32_t> number(std::string_view doc_id) const = 0;
    // The record of document `n`; null beyond the source or when the record cannot be read.
    virtual const records::DocRecord* record(uint32_t n) const = 0;
    // A copy of the record of document `n`, for a caller that takes every record once: a source
    // may read it without keeping it.
    virtual std::optional<records::DocRecord> copy_of(uint32_t n) const {
      const records::DocRecord* held = record(n);
      return held ? std::optional<records::DocRecord>(*held) : std::nullopt;
    }
  };

  // Records held with their owners, by number (ids unique).
  using SharedRecords = std::vector<std::shared_ptr<const records::DocRecord>>;

  // The (doc id, record) pairs of a table, in the order map() gives them.
  class EntryIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<const std::string&, const records::DocRecord&>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    EntryIterator() = default;
    reference operator*() const {
      if (shared_) return {at_shared_->second->doc_id, *at_shared_->second};
      return {at_held_->first, at_held_->second};
    }
    EntryIterator& operator++() {
      if (shared_) {
        ++at_shared_;
      } else {
        ++at_held_;
      }
      return *this;
    }
    friend bool operator==(const EntryIterator& a, const EntryIterator& b) {
      return a.shared_ ? a.at_shared_ == b.at_shared_ : a.at_held_ == b.at_held_;
    }

   private:
    friend class DocTable;
    using ById = std::unordered_map<std::string_view, const records::DocRecord*>;
    explicit EntryIterator(records::DocMap::const_iterator at) : at_held_(at) {}
    explicit EntryIterator(ById::const_iterator at) : shared_(true), at_shared_(at) {}

    bool shared_ = false;
    records::DocMap::const_iterator at_held_;
    ById::const_iterator at_shared_;
  };
  struct Entries {
    EntryIterator first, last;
    EntryIterator begin() const { return first; }
    EntryIterator end() const { return last; }
  };

  // The empty table.
  DocTable();
  // A table holding the records.
  explicit DocTable(records::DocMap records);
  // A table of records held with their owners, who must never change them (a store's map copies
  // an entry before changing it while it is shared): nothing is copied. `records` by number, ids
  // unique.
  explicit DocTable(SharedRecords records);
  // A table reading from `source`.
  explicit DocTable(std::shared_ptr<const Source> source);

  size_t size() const;
  bool empty() const { return size() == 0; }
  const records::DocRecord* find(std::string_view doc_id) const;
  const records::DocRecord* find(const std::string& doc_id) const;
  const records::DocRecord* find(const char* doc_id) const {
    return find(std::string_view(doc_id));
  }
  bool contains(std::string_view doc_id) const { return find(doc_id) != nullptr; }
  // A copy of the record, or none when absent; a table over a source does not keep what it reads
  // for this.
  std::optional<records::DocRecord> copy_of(std::string_view doc_id) const;

  // Every record by doc id. A table over a source reads all of them on the first call, and a table
  // of shared records copies them into the map on the first call: meant for whole-index work
  // (exports), never for a query.
  const records::DocMap& map() const;
  // Every record with its doc id, in the order map() gives them (the order of a map holding the
  // same records, made as a build makes it), without copying shared records; a table over a
  // source reads them all as map() does.
  Entries entries() const;
  // The source of a table that reads from one, else null.
  const Source* source() const { return source_.get(); }

  friend bool operator==(const DocTable& a, const DocTable& b) { return a.map() == b.map(); }

 private:
  struct ReadAll;
  struct Shared;

  std::shared_ptr<const records::DocMap> held_;
  // Only for a table of shared records.
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<const Source> source_;
  // Only with a source: the records once map() has read them all.
  std::shared_ptr<ReadAll> read_all_;
};

}  // namespace kelvarin::index::model
