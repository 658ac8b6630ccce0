// The records of a memory index by doc id: held in memory after a build or a load, or, for an
// index opened from a query image, read one at a time on first use (a query reads only its
// candidates' records).
//
//   const DocRecord* record = index.docs.find("doc:0123456789abcdef");   // null when absent
//   for (const auto& [doc_id, record] : index.docs.map()) ...            // every record
//
// Immutable once made: copies share the records. Reads are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // The empty table.
  DocTable();
  // A table holding the records.
  explicit DocTable(records::DocMap records);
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

  // Every record by doc id. A table over a source reads all of them on the first call: meant for
  // whole-index work (exports, a rebuild), never for a query.
  const records::DocMap& map() const;
  // The source of a table that reads from one, else null.
  const Source* source() const { return source_.get(); }

  friend bool operator==(const DocTable& a, const DocTable& b) { return a.map() == b.map(); }

 private:
  struct ReadAll;

  std::shared_ptr<const records::DocMap> held_;
  std::shared_ptr<const Source> source_;
  // Only with a source: the records once map() has read them all.
  std::shared_ptr<ReadAll> read_all_;
};

}  // namespace kelvarin::index::model
