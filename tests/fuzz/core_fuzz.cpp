// Decodes arbitrary bytes as a binary core and, when they decode, loads an index from them with
// records named after the core's own documents, so the load's checks meet every damaged number.
// A load that succeeds must give an index whose core encodes, decodes and loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "index/model/memory_index.hpp"
#include "records/document.hpp"

namespace {

using kelvarin::index::model::LexicalBuild;
using kelvarin::index::model::MemoryIndex;
using kelvarin::index::model::PersistedMemoryCore;
using kelvarin::records::DocRecord;

std::vector<DocRecord> records_for(const PersistedMemoryCore& core, size_t size) {
  std::vector<DocRecord> records;
  // Some of the core's documents, and one it does not know, to reach the degraded paths.
  for (size_t i = 0; i < core.doc_u32_to_id.size() && i < 8; ++i) {
    DocRecord r;
    r.doc_id = core.doc_u32_to_id[i];
    r.content = "three notes\nabout jazz";
    r.filters = {{"k", r.doc_id}};
    if (i % 2 == 0) r.group_id = "g";
    r.top_claims.push_back({"a", "participated_in", "b", 0.5f, {}, {}, {}});
    records.push_back(std::move(r));
  }
  if (size % 3 == 0) {
    DocRecord extra;
    extra.doc_id = "doc:extra";
    records.push_back(std::move(extra));
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = PersistedMemoryCore::decode_core(std::span<const uint8_t>(data, size));
  if (!decoded.ok()) return 0;
  if (decoded->second > size) std::abort();
  const bool claim_tokens = size % 2 == 0;
  auto records = records_for(decoded->first, size);
  auto loaded = MemoryIndex::load_from_core_with_options(
      std::move(decoded->first), records,
      {.index_claim_tokens = claim_tokens, .lexical_build = LexicalBuild::kSkip});
  if (!loaded.ok()) return 0;
  auto bytes = loaded->to_bytes();
  if (!bytes.ok()) std::abort();
  auto again = PersistedMemoryCore::decode_core(*bytes);
  if (!again.ok() || again->second != bytes->size()) std::abort();
  if (!(again->first == loaded->core())) {
    // NaN weights compare unequal to themselves; compare the bytes instead.
    if (again->first.encode() != *bytes) std::abort();
  }
  auto reloaded = MemoryIndex::load_from_core_with_options(
      std::move(again->first), records,
      {.index_claim_tokens = claim_tokens, .lexical_build = LexicalBuild::kSkip});
  if (!reloaded.ok()) std::abort();
  return 0;
}
