// Helpers of the store dispatch tests: a test memory as the store holds it, as a source document
// beside its index record.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "index/index_fixture.hpp"
#include "records/document.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::testing {

// The source document and the index record (timestamp, filters, the important term "storage") of
// the memory `id`.
inline std::pair<records::source::SourceDocument, records::DocRecord> memory_parts(
    const std::string& id, const std::string& content, const std::string& timestamp,
    const std::map<std::string, std::string>& filters) {
  records::source::SourceDocument d;
  d.doc_id = id;
  d.source = "kelvarin://memory/" + id;
  d.content = content;
  d.timestamp = timestamp;
  d.filters = filters;
  d.doc_length = content.size();

  records::DocRecord r = index::testing::record(id, content);
  r.timestamp = timestamp;
  r.filters = filters;
  r.important_terms = {index::testing::term("storage")};
  return {std::move(d), std::move(r)};
}

}  // namespace kelvarin::pipeline::testing
