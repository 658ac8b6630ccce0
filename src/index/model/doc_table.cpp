/*
 * Answers lookups by doc id over one of three backings picked by the constructor: an owned map,
 * shared records with a lookup map beside them, or a numbered source. Calls test which pointer is
 * set and take that path. Whole-table work goes through map(), which for shared records and
 * sources fills a full map once; copies of a table share that state, so they share the one fill
 * too.
 */
#include "index/model/doc_table.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace kelvarin::index::model {

// Kept behind a shared pointer because a once_flag can be neither copied nor moved, while a table
// can.
struct DocTable::ReadAll {
  std::once_flag once;
  records::DocMap records;
};

// Shared records by id: the lookup map is made as a build makes its map of records (room for
// every record, then each inserted in number order), so that it iterates in that map's order.
struct DocTable::Shared {
  SharedRecords records;
  // Keys view the records' own doc_id strings and values are bare pointers, so both hold only
  // while `records` keeps the owners.
  EntryIterator::ById by_id;
  // The records copied into a map, on the first call of map().
  mutable std::once_flag once;
  mutable records::DocMap copied;
};

DocTable::DocTable() : held_(std::make_shared<const records::DocMap>()) {}

DocTable::DocTable(SharedRecords records) {
  auto shared = std::make_shared<Shared>();
  shared->by_id.reserve(records.size());
  for (const std::shared_ptr<const records::DocRecord>& record : records)
    shared->by_id.emplace(record->doc_id, record.get());
  // Moves only the owning pointers; the records stay where they are, so the views and pointers in
  // by_id remain valid.
  shared->records = std::move(records);
  shared_ = std::move(shared);
}

DocTable::DocTable(records::DocMap records)
    : held_(std::make_shared<const records::DocMap>(std::move(records))) {}

DocTable::DocTable(std::shared_ptr<const Source> source)
    : source_(std::move(source)), read_all_(std::make_shared<ReadAll>()) {}

size_t DocTable::size() const {
  if (shared_) return shared_->records.size();
  return source_ ? source_->size() : held_->size();
}

const records::DocRecord* DocTable::find(std::string_view doc_id) const {
  if (source_) {
    const std::optional<uint32_t> n = source_->number(doc_id);
    return n ? source_->record(*n) : nullptr;
  }
  if (shared_) {
    auto it = shared_->by_id.find(doc_id);
    return it == shared_->by_id.end() ? nullptr : it->second;
  }
  // The two overloads hand over to each other on opposite conditions: only a held table comes this
  // way, and the string overload sends only the other two back, so they cannot loop.
  return find(std::string(doc_id));
}

std::optional<records::DocRecord> DocTable::copy_of(std::string_view doc_id) const {
  if (source_) {
    const std::optional<uint32_t> n = source_->number(doc_id);
    return n ? source_->copy_of(*n) : std::nullopt;
  }
  const records::DocRecord* record = find(doc_id);
  return record ? std::optional<records::DocRecord>(*record) : std::nullopt;
}

const records::DocRecord* DocTable::find(const std::string& doc_id) const {
  if (source_ || shared_) return find(std::string_view(doc_id));
  auto it = held_->find(doc_id);
  return it == held_->end() ? nullptr : &it->second;
}

DocTable::Entries DocTable::entries() const {
  if (shared_) {
    return {EntryIterator(shared_->by_id.begin()), EntryIterator(shared_->by_id.end())};
  }
  const records::DocMap& records = map();
  return {EntryIterator(records.begin()), EntryIterator(records.end())};
}

const records::DocMap& DocTable::map() const {
  if (shared_) {
    std::call_once(shared_->once, [this] {
      records::DocMap& records = shared_->copied;
      records.reserve(shared_->records.size());
      for (const std::shared_ptr<const records::DocRecord>& record : shared_->records)
        records.emplace(record->doc_id, *record);
    });
    return shared_->copied;
  }
  if (!source_) return *held_;
  std::call_once(read_all_->once, [this] {
    records::DocMap& records = read_all_->records;
    records.reserve(source_->size());
    for (uint32_t n = 0; n < source_->size(); ++n) {
      // An unreadable record is left out, so the map can be smaller than size(): 10 documents with
      // one unreadable give 9 entries.
      if (const records::DocRecord* record = source_->record(n))
        records.emplace(record->doc_id, *record);
    }
  });
  return read_all_->records;
}

}  // namespace kelvarin::index::model
