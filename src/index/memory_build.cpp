#include "index/memory_build.hpp"

#include <algorithm>

#include "index/helpers.hpp"
#include "records/ids.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::memory_build {

bool is_participation_predicate(std::string_view predicate) {
  return predicate == "participated_in" || predicate == "tovrin:participated_in";
}

// There is no upper bound: 0.05 and negative values become 0.1, while 1.5 stays 1.5.
float claim_weight(float confidence) {
  // Written so that NaN fails the comparison and takes the floor.
  return confidence > 0.1f ? confidence : 0.1f;
}

uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  // Both "a\nb" and "a\nb\n" have 2 lines: the first has one feed plus an unfinished line, the
  // second two feeds.
  const auto feeds = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

records::SectionChunk synthetic_chunk(const records::DocRecord& record) {
  records::SectionChunk chunk;
  chunk.heading = record.headings.empty() ? std::string("(document)") : record.headings.front();
  chunk.content = record.content;
  chunk.start_line = 1;
  // Empty content counts 0 lines, so the floor keeps the range at 1 to 1 instead of ending before
  // it starts.
  chunk.end_line = std::max<uint64_t>(count_lines(record.content), 1);
  // The id is computed from the heading, content and lines set above, so those must be filled
  // first.
  chunk.chunk_id = records::ids::stable_chunk_id(record.doc_id, chunk.heading, chunk.content,
                                                 chunk.start_line, chunk.end_line);
  chunk.timestamp = record.timestamp;
  for (const auto& entity : record.key_entities) {
    std::string key = text::query_expansion::normalize_for_index(entity.text);
    if (!key.empty()) chunk.key_entities.push_back(std::move(key));
  }
  for (const auto& term : record.important_terms) {
    std::string key = text::query_expansion::normalize_for_index(term.term);
    if (!key.empty()) chunk.important_terms.push_back(std::move(key));
  }
  return chunk;
}

DocScoringTokens build_doc_scoring_tokens(const model::DocTable& docs,
                                          const model::TextMap<uint32_t>& doc_numbers,
                                          size_t doc_count, bool index_claim_tokens) {
  DocScoringTokens out;
  out.topic_tokens.resize(doc_count);
  out.type_tokens.resize(doc_count);
  out.claim_tokens.resize(doc_count);
  for (const auto& [id, record] : docs.entries()) {
    auto it = doc_numbers.find(id);
    // The bound check keeps a number at or past doc_count from writing beyond the resized lists.
    if (it == doc_numbers.end() || it->second >= doc_count) continue;
    const uint32_t n = it->second;
    if (record.probable_topic)
      out.topic_tokens[n] = text::tokenizer::tokenize(*record.probable_topic, false);
    if (record.doc_type_guess)
      out.type_tokens[n] = text::tokenizer::tokenize(*record.doc_type_guess, false);
    if (index_claim_tokens) {
      auto& lists = out.claim_tokens[n];
      lists.clear();
      lists.reserve(record.top_claims.size());
      // Every claim gets a list, even an empty one, so list k belongs to top_claims[k].
      for (const auto& claim : record.top_claims)
        lists.push_back(helpers::claim_tokens(claim));
    }
  }
  return out;
}

}  // namespace kelvarin::index::memory_build
