// Building blocks of the BM25 lexical channel: the full-text schema and analyzers, the query word
// normalizer, and the pieces the channel's composite query is made of.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "fulltext/analyzer.hpp"
#include "fulltext/index.hpp"
#include "fulltext/query.hpp"
#include "fulltext/schema.hpp"
#include "index/model/types.hpp"
#include "records/document.hpp"

namespace kelvarin::index::build {

// ---- schema and analyzers -----------------------------------------------------------------------

// The names of the ten fields of the full-text schema, in schema order.
inline constexpr std::string_view kLexicalFieldNames[] = {
    "doc_id",         "content",       "headings",        "important_terms", "entities",
    "temporal_terms", "semantic_tags", "subword_content", "is_synthetic",    "tag_links"};

// The full-text schema: `doc_id`, `is_synthetic` and `tag_links` raw, stored, document ids only;
// the seven text fields analysed with "default", with frequencies and positions, not stored.
fulltext::Schema lexical_schema();

// Registers the two analyzers on the index: "default" (index::cjk_tokenizer::CjkTokenizer) and
// "subword" (index::cjk_tokenizer::SubwordTokenizer). Registering again replaces them.
void register_lexical_analyzers(const fulltext::Index& index);

// ---- documents -------------------------------------------------------------------------------

// The `content` of every section chunk, in chunk order, joined with line feeds.
std::string lexical_content_text(const records::DocRecord& record);

// The texts of the record's key phrases whose kind is exactly "semantic_tag", in byte order,
// each once. (The record's own `semantic_tags` list is not used.)
std::vector<std::string> semantic_tag_phrases(const records::DocRecord& record);

// The full-text document of a record: its id, and from its section chunks the contents, headings,
// important terms and entities; its temporal terms; its semantic-tag phrases.
model::LexicalDocument lexical_document(const records::DocRecord& record);

// ---- query text ------------------------------------------------------------------------------
// -----------------------------------------------------------------------------------

// Splits the text at every character that is neither alphabetic nor numeric, drops English,
// Chinese and Korean stopwords, and lower-cases each word; a word whose English stem is one of a
// few topic words ("doctors", "herbs", ...) becomes that stem. The words are joined by single
// spaces: "Doctors' foods; SPORTS!" gives "doctor food sports".
std::string stem_query_porter(std::string_view text);

// The per-word fuzzy clauses of a stemmed query text: for every white-space-separated word of at
// least 3 bytes other than "its", a fuzzy match on `semantic_tags` boosted 5.0 and one on
// `content` boosted 0.5 (each adds that constant to a matching document).
std::vector<fulltext::Query::Clause> lexical_word_clauses(std::string_view stemmed,
                                                          fulltext::Field semantic_tags,
                                                          fulltext::Field content);

// The tag query: each tag analysed with the registry's "default" analyzer (one token per
// position): one token matches that `semantic_tags` term counted once, several tokens match as a
// phrase. Nothing when there are no tags, no "default" analyzer, or no tag gives a token.
std::optional<fulltext::Query> tovrin_tags_query(const std::vector<std::string>& tags,
                                                 fulltext::Field semantic_tags,
                                                 const fulltext::AnalyzerRegistry& analyzers);

// Test seam: replaces how the channel's query parser is asked to parse a text (null restores the
// parser itself) and returns the previous replacement. Real text never fails to parse, so tests
// use this to reach the channel's fallback to the sanitized text.
using LexicalParseFn =
    std::function<Result<fulltext::Query>(const fulltext::QueryParser&, std::string_view)>;
LexicalParseFn set_lexical_parse_for_testing(LexicalParseFn parse);

// Parses through the seam above (or the parser itself).
Result<fulltext::Query> parse_lexical_text(const fulltext::QueryParser& parser,
                                           std::string_view text);

}  // namespace kelvarin::index::build
