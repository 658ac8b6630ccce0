#include "index/model/doc_table.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace kelvarin::index::model {

struct DocTable::ReadAll {
  std::once_flag once;
  records::DocMap records;
};

DocTable::DocTable() : held_(std::make_shared<const records::DocMap>()) {}

DocTable::DocTable(records::DocMap records)
    : held_(std::make_shared<const records::DocMap>(std::move(records))) {}

DocTable::DocTable(std::shared_ptr<const Source> source)
    : source_(std::move(source)), read_all_(std::make_shared<ReadAll>()) {}

size_t DocTable::size() const {
  return source_ ? source_->size() : held_->size();
}

const records::DocRecord* DocTable::find(std::string_view doc_id) const {
  if (source_) {
    const std::optional<uint32_t> n = source_->number(doc_id);
    return n ? source_->record(*n) : nullptr;
  }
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
  if (source_) return find(std::string_view(doc_id));
  auto it = held_->find(doc_id);
  return it == held_->end() ? nullptr : &it->second;
}

const records::DocMap& DocTable::map() const {
  if (!source_) return *held_;
  std::call_once(read_all_->once, [this] {
    records::DocMap& records = read_all_->records;
    records.reserve(source_->size());
    for (uint32_t n = 0; n < source_->size(); ++n) {
      if (const records::DocRecord* record = source_->record(n))
        records.emplace(record->doc_id, *record);
    }
  });
  return read_all_->records;
}

}  // namespace kelvarin::index::model
