#include "index/build.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "common/unicode.hpp"
#include "index/cjk_tokenizer.hpp"
#include "text/porter_stemmer.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::build {

namespace unicode = common::unicode;

namespace {

// Feeds the program's tokenizers to the engine, token for token.
template <typename Tokenizer>
class TokenizerAnalyzer final : public fulltext::Analyzer {
 public:
  std::unique_ptr<fulltext::TokenStream> token_stream(std::string_view text) const override {
    std::vector<fulltext::Token> tokens;
    analyze(text, tokens);
    return std::make_unique<fulltext::VectorTokenStream>(std::move(tokens));
  }

  void analyze(std::string_view text, std::vector<fulltext::Token>& out) const override {
    auto stream = Tokenizer{}.token_stream(text);
    while (stream.advance()) {
      cjk_tokenizer::Token& t = stream.token_mut();
      out.push_back(fulltext::Token{t.offset_from, t.offset_to, t.position, std::move(t.text),
                                    t.position_length});
    }
  }
};

fulltext::TextOptions raw_stored() {
  fulltext::TextOptions o;
  o.analyzer = "raw";
  o.record = fulltext::IndexRecordOption::kBasic;
  o.fieldnorms = true;
  o.stored = true;
  return o;
}

fulltext::TextOptions analysed_text() {
  fulltext::TextOptions o;
  o.analyzer = std::string(cjk_tokenizer::CjkTokenizer::kName);
  o.record = fulltext::IndexRecordOption::kWithFreqsAndPositions;
  o.fieldnorms = true;
  o.stored = false;
  return o;
}

// Topic words whose inflected forms should meet their singular form in the query.
bool is_topic_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 11> kTopicStems = {
      "art",     "herb",    "food",     "music",    "doctor",   "sports",
      "weekend", "weekday", "habitual", "culinary", "gardening"};
  for (std::string_view s : kTopicStems) {
    if (s == stem) return true;
  }
  return false;
}

bool is_query_stopword(const std::string& lower) {
  return text::tokenizer::english_stopwords().count(lower) != 0 ||
         text::tokenizer::chinese_stopwords().count(lower) != 0 ||
         text::tokenizer::korean_stopwords().count(lower) != 0;
}

struct ParseSeam {
  std::mutex mu;
  LexicalParseFn parse;  // guarded by mu; null: the parser itself
};

ParseSeam& parse_seam() {
  static ParseSeam* seam = new ParseSeam;  // lives for the process
  return *seam;
}

constexpr float kSemanticTagsBoost = 5.0f;
constexpr float kContentFuzzyBoost = 0.5f;
constexpr size_t kMinFuzzyWordBytes = 3;

}  // namespace

fulltext::Schema lexical_schema() {
  fulltext::SchemaBuilder b;
  b.add_text_field("doc_id", raw_stored());
  for (std::string_view name : {"content", "headings", "important_terms", "entities",
                                "temporal_terms", "semantic_tags", "subword_content"}) {
    b.add_text_field(std::string(name), analysed_text());
  }
  b.add_text_field("is_synthetic", raw_stored());
  b.add_text_field("tag_links", raw_stored());
  auto schema = b.build();
  // The names above are fixed and distinct, so the builder cannot refuse them.
  return std::move(schema).value();
}

void register_lexical_analyzers(const fulltext::Index& index) {
  index.analyzers().register_analyzer(
      std::string(cjk_tokenizer::CjkTokenizer::kName),
      std::make_shared<TokenizerAnalyzer<cjk_tokenizer::CjkTokenizer>>());
  index.analyzers().register_analyzer(
      std::string(cjk_tokenizer::SubwordTokenizer::kName),
      std::make_shared<TokenizerAnalyzer<cjk_tokenizer::SubwordTokenizer>>());
}

std::string lexical_content_text(const records::DocRecord& record) {
  std::string out;
  for (size_t i = 0; i < record.section_chunks.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(record.section_chunks[i].content);
  }
  return out;
}

std::vector<std::string> semantic_tag_phrases(const records::DocRecord& record) {
  std::vector<std::string> phrases;
  for (const records::source::KeyPhrase& phrase : record.key_phrases) {
    if (phrase.kind == "semantic_tag") phrases.push_back(phrase.text);
  }
  std::sort(phrases.begin(), phrases.end());
  phrases.erase(std::unique(phrases.begin(), phrases.end()), phrases.end());
  return phrases;
}

model::LexicalDocument lexical_document(const records::DocRecord& record) {
  model::LexicalDocument d;
  d.doc_id = record.doc_id;
  d.content = lexical_content_text(record);
  bool first_heading = true, first_term = true, first_entity = true;
  auto append = [](std::string& out, bool& first, const std::string& value) {
    if (!first) out.push_back(' ');
    out.append(value);
    first = false;
  };
  for (const records::SectionChunk& chunk : record.section_chunks) {
    append(d.headings, first_heading, chunk.heading);
    for (const std::string& term : chunk.important_terms)
      append(d.important_terms, first_term, term);
    for (const std::string& entity : chunk.key_entities)
      append(d.entities, first_entity, entity);
  }
  bool first_temporal = true;
  for (const std::string& term : record.temporal_terms) {
    append(d.temporal_terms, first_temporal, term);
  }
  bool first_tag = true;
  for (const std::string& tag : semantic_tag_phrases(record))
    append(d.semantic_tags, first_tag, tag);
  d.subword_content = d.content;
  return d;
}

std::string stem_query_porter(std::string_view text) {
  std::string out;
  auto flush = [&](size_t begin, size_t end) {
    if (begin >= end) return;
    std::string lower = unicode::to_lower(text.substr(begin, end - begin));
    if (is_query_stopword(lower)) return;
    std::string stem = text::porter_stemmer::stemmer().stem(lower);
    if (!out.empty()) out.push_back(' ');
    out.append(is_topic_stem(stem) ? stem : lower);
  };
  size_t start = 0;
  bool in_word = false;
  for (const unicode::CodePoint& c : unicode::code_points(text)) {
    const bool word_char = c.valid && unicode::is_alphanumeric(c.code_point);
    if (word_char && !in_word) {
      start = c.offset;
      in_word = true;
    } else if (!word_char && in_word) {
      flush(start, c.offset);
      in_word = false;
    }
  }
  if (in_word) flush(start, text.size());
  return out;
}

std::vector<fulltext::Query::Clause> lexical_word_clauses(std::string_view stemmed,
                                                          fulltext::Field semantic_tags,
                                                          fulltext::Field content) {
  std::vector<fulltext::Query::Clause> clauses;
  for (std::string_view word : unicode::split_white_space(stemmed)) {
    if (word.size() < kMinFuzzyWordBytes || word == "its") continue;
    clauses.push_back(
        {fulltext::Occur::kShould,
         fulltext::Query::boost(fulltext::Query::fuzzy(semantic_tags, std::string(word)),
                                kSemanticTagsBoost)});
    clauses.push_back({fulltext::Occur::kShould,
                       fulltext::Query::boost(fulltext::Query::fuzzy(content, std::string(word)),
                                              kContentFuzzyBoost)});
  }
  return clauses;
}

std::optional<fulltext::Query> tovrin_tags_query(const std::vector<std::string>& tags,
                                                 fulltext::Field semantic_tags,
                                                 const fulltext::AnalyzerRegistry& analyzers) {
  if (tags.empty()) return std::nullopt;
  auto analyzer = analyzers.get(cjk_tokenizer::CjkTokenizer::kName);
  if (!analyzer) return std::nullopt;
  std::vector<fulltext::Query::Clause> clauses;
  std::vector<fulltext::Token> tokens;
  for (const std::string& tag : tags) {
    tokens.clear();
    analyzer->analyze(tag, tokens);
    // One token per position: the first of each position's variants.
    std::vector<std::pair<uint64_t, std::string>> kept;
    for (fulltext::Token& t : tokens) {
      if (!kept.empty() && kept.back().first == t.position) continue;
      kept.emplace_back(t.position, std::move(t.text));
    }
    if (kept.empty()) continue;
    if (kept.size() == 1) {
      clauses.push_back({fulltext::Occur::kShould,
                         fulltext::Query::term_ignoring_freqs(semantic_tags, kept[0].second)});
      continue;
    }
    std::vector<fulltext::PhraseSlot> slots;
    const uint64_t first = kept.front().first;
    for (auto& [position, text] : kept) {
      slots.push_back(
          fulltext::PhraseSlot{static_cast<uint32_t>(position - first), {std::move(text)}});
    }
    clauses.push_back(
        {fulltext::Occur::kShould, fulltext::Query::phrase(semantic_tags, std::move(slots))});
  }
  if (clauses.empty()) return std::nullopt;
  return fulltext::Query::boolean(std::move(clauses));
}

LexicalParseFn set_lexical_parse_for_testing(LexicalParseFn parse) {
  ParseSeam& seam = parse_seam();
  std::lock_guard lock(seam.mu);
  std::swap(seam.parse, parse);
  return parse;
}

Result<fulltext::Query> parse_lexical_text(const fulltext::QueryParser& parser,
                                           std::string_view text) {
  LexicalParseFn parse;
  {
    ParseSeam& seam = parse_seam();
    std::lock_guard lock(seam.mu);
    parse = seam.parse;
  }
  return parse ? parse(parser, text) : parser.parse(text);
}

}  // namespace kelvarin::index::build
