// The indexed records of a document, shared by text analysis, the memory index and the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::index::model {

// One passage of an indexed document: the unit the index numbers and answers with line ranges.
struct SectionChunk {
  std::string chunk_id;  // "chunk:" and 16 hexadecimal digits
  std::string heading;   // section title, "(document)", or the label of a line window or piece
  std::string content;
  uint64_t start_line = 0;  // first line of the chunk in the document, from 1
  uint64_t end_line = 0;    // last line of the chunk
  std::optional<std::string> timestamp;
  std::vector<std::string> key_entities;     // document entities found in the content, sorted
  std::vector<std::string> important_terms;  // document terms found in the content, sorted
};

}  // namespace kelvarin::index::model
