// Output records of the command engine. For now the tier-0 index file that --tier0-index-out
// writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "adapters/markdown.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::engine::llm_context {

// The tier-0 index: the workspace's per-file metadata records keyed by record id.
struct Tier0IndexFile {
  std::string tier = "tier0";
  std::uint64_t generated_at_unix = 0;  // whole seconds; 0 for a clock before the epoch
  std::string path;                     // the corpus path as the caller gave it
  std::uint64_t document_count = 0;     // entries of documents_by_id
  std::map<std::string, adapters::markdown::Tier0Record> documents_by_id;
};

// JSON: the fields in declaration order; documents_by_id an object in byte order of its keys.
void write_json(common::json::Writer& w, const Tier0IndexFile& file);

}  // namespace kelvarin::engine::llm_context
