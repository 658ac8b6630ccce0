// The tables of a memory index, writable, for tests that make indexes no build or load makes:
// damaged, partial or rehashed tables, or records without any other table.
//
//   model::MemoryIndex index;
//   model::MemoryIndexTestAccess::tables(index).heavy->docs = model::DocTable(std::move(records));
#pragma once

#include "index/model/memory_index.hpp"
#include "index/model/memory_index_tables.hpp"

namespace kelvarin::index::model {

struct MemoryIndexTestAccess {
  static MemoryIndexTables& tables(MemoryIndex& index) { return index.tables_; }
};

}  // namespace kelvarin::index::model
