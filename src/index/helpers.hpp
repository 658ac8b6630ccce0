// Small pure operations shared by the memory index build and the query scorer: the text that
// represents a document for reranking and its tokens, similarity ratios between token lists,
// claim and entity keys, a number detector, document postings folded from chunk postings, and the
// term selectors and phrase tests of the routing passes. The routing seed, which reads a whole
// index, is in index/helpers/routing.hpp.
//
//   auto [text, tokens] = helpers::build_doc_rerank_cache(record);
//   helpers::token_overlap_ratio(query_tokens, tokens);                        // 0..1
//   helpers::derive_doc_postings(index.term_postings_chunk, index.chunks, 500);
//
// Nothing here fails or keeps state; everything is safe from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/model/types.hpp"
#include "query/query_semantics/records.hpp"
#include "records/document.hpp"
#include "records/tier1.hpp"
#include "text/lang.hpp"

namespace kelvarin::index::helpers {

// ---- keys of claims and entities --------------------------------------------------------------

// The unstemmed tokens of the key forms of the claim's subject, predicate and object, sorted by
// bytes with repeats removed. Nothing else of the claim is read.
std::vector<std::string> claim_tokens(const records::Claim& claim);

// The key form of each entity's text, in entity order; empty keys and repeats are dropped (the
// first occurrence stays).
std::vector<std::string> normalized_entity_keys(std::span<const records::Tier1Entity> entities);

// ---- rerank text ------------------------------------------------------------------------------

// The record's headings, topic, type guess, important terms, key entities and temporal terms,
// then the first 4096 characters of its content, joined with single spaces; each part only when
// present (lists when not empty, content when not empty).
std::string candidate_rerank_text(const records::DocRecord& record);

// The key form of candidate_rerank_text and its unstemmed tokens.
std::pair<std::string, std::vector<std::string>> build_doc_rerank_cache(
    const records::DocRecord& record);

// The text the routing phrase tests read (evidence predicates, participation language,
// distractors): candidate_rerank_text lower-cased and otherwise as written. Those tests look for
// surface phrases such as "i attended" or "took part in", which the key form has stemmed or
// dropped.
std::string build_doc_routing_text(const records::DocRecord& record);

// True when the text holds, as a whole word, a decimal number or one of the English number words
// one..twelve or the Spanish ones (uno..doce, trece, catorce, quince, the tens, cien, ciento, mil,
// millón, millon). Case-sensitive: callers pass lower-case text.
bool contains_number_like(std::string_view text);

// ---- document postings ------------------------------------------------------------------------

// Folds each list of chunk postings to its documents through the chunk rows: each document once,
// with the largest weight among its chunks (a NaN weight loses to any number), heaviest first,
// equal weights by ascending document number, cut to `limit` entries. One output list per input
// list. Postings whose chunk number has no row are ignored.
std::vector<std::vector<model::DocPosting>> derive_doc_postings(
    std::span<const std::vector<model::ChunkPosting>> chunk_postings,
    std::span<const model::ChunkMeta> chunks, uint64_t limit);

// ---- similarity of token lists ----------------------------------------------------------------

// The share of query tokens (counted with repetition) that occur among the candidate tokens;
// 0 when either list is empty.
float token_overlap_ratio(std::span<const std::string> query,
                          std::span<const std::string> candidate);

// Every run of n consecutive tokens, in order; none when there are fewer than n tokens or n is 0.
std::vector<std::vector<std::string>> build_ngrams(std::span<const std::string> tokens, size_t n);

// The share of the query's n-grams (counted with repetition) that occur among the candidate's;
// 0 when n is 0 or either list has fewer than n tokens.
float ngram_overlap_ratio(std::span<const std::string> query,
                          std::span<const std::string> candidate, size_t n);

// Length of the longest common subsequence of the two lists over the query length; 0 when either
// list is empty.
float lcs_ratio(std::span<const std::string> query, std::span<const std::string> candidate);

// ---- routing ----------------------------------------------------------------------------------

// The query tokens of at least 3 bytes that are not stopwords for the language (unstemmed), each
// once, in order; at most 16.
std::vector<std::string> routing_content_terms(std::span<const std::string> query_tokens,
                                               text::lang::Lang lang);

// The query tokens (in order, with repetition) that are unit words such as "miles" or "euro".
std::vector<std::string> routing_unit_terms(std::span<const std::string> query_tokens);

// True when the lower-cased text contains a first-person participation phrase such as
// "we attended" or "i took part in".
bool has_participation_language(std::string_view text);

// How much a text looks like a distractor for a routed question rather than evidence: 0.35 for
// each distractor phrase it contains ("fiction", "census", "here are some", ...; each counted
// once); for Count also 0.25 when it contains both "how many" and "here are", and 0.35 when it
// contains "formula" or "approximately". Case-sensitive, on the text as given; at most 1.4.
float routing_distractor_penalty(std::string_view text,
                                 query::query_semantics::QueryRoutingIntent intent);

// A query text reduced to safe words for the full-text query parser, joined by single spaces:
// Han runs become their single characters and pairs, Hangul runs their word and particle-free
// form, and everything else is transliterated to ASCII, lower-cased and cut into runs of letters,
// digits, "_" and "-" that start with a letter or digit ("Café-au-lait (2024)!" gives
// "cafe-au-lait 2024").
std::string sanitize_bm25_query(std::string_view text);

}  // namespace kelvarin::index::helpers
