// The tables of a memory index whose types need heavy headers (the records, the filter bitmaps,
// the tries, the interval trees and the rerank cache), held by MemoryIndexTables::heavy
// (index/model/memory_index.hpp), and the helpers the build and the loads share. Included by the
// code that fills an index's tables; code that only reads an index includes
// index/model/memory_index.hpp and the headers of the tables it reads.
#pragma once

#include <roaring/roaring.hh>

#include <vector>

#include "index/model/doc_rerank_cache.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/interval_tree.hpp"
#include "index/model/trie.hpp"
#include "index/model/types.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::index::model {

struct MemoryIndexHeavyTables {
  // The records by doc id; a record without chunks carries the one chunk the build gave it.
  DocTable docs;
  // Filter key to value to the documents with that pair (`filters`, and "group_id").
  TextMap<TextMap<query::DocBitmap>> filter_bitmaps;
  LexiconTrie term_trie;
  LexiconTrie entity_trie;
  std::vector<IntervalTree> chunk_interval_trees;  // per document
  // Per document: its rerank tokens, whether the rerank text has a number, and the routing text
  // (read through MemoryIndex::doc_rerank; a loaded index computes them on first use).
  DocRerankCache rerank_cache;
};

// The prefix tries and interval trees of an index.
struct RuntimeHelpers {
  LexiconTrie term_trie;
  LexiconTrie entity_trie;
  std::vector<IntervalTree> chunk_interval_trees;
};

}  // namespace kelvarin::index::model
