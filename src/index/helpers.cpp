/*
 * Prepares texts, tokens and scores for ranking and routing. A document record is flattened into
 * one text, from which both the rerank cache (normalised, with its tokens) and the routing text
 * (lower-cased only) are made; other functions score a candidate's tokens as a share of the
 * query's, from 0 to 1. Chunk postings are folded into document postings, and queries are reduced
 * to routing terms or to a plain list of words. Nothing is kept between calls but the regexes,
 * built on first use, and several functions rely on input that is already tokenised or
 * lower-cased.
 */
#include "index/helpers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/ascii.hpp"
#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "text/lang.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::helpers {
namespace {

constexpr size_t kRerankContentChars = 4096;
constexpr size_t kMaxRoutingContentTerms = 16;
constexpr size_t kMinRoutingTermBytes = 3;

// Compared with whole tokens byte for byte, so a token has to arrive lower-cased and spelled
// exactly as here.
constexpr std::array<std::string_view, 42> kUnitWords = {
    "mile",   "miles", "km",       "kilometer", "kilometers", "meter",  "meters",
    "hour",   "hours", "minute",   "minutes",   "day",        "days",   "week",
    "weeks",  "month", "months",   "dollar",    "dollars",    "usd",    "pound",
    "pounds", "kg",    "kilogram", "kilograms", "screen",     "time",   "kilometro",
    "metro",  "hora",  "minuto",   "segundo",   "dia",        "semana", "mese",
    "ano",    "dolar", "euro",     "peso",      "libra",      "gramo",  "kilo"};

// Searched as substrings of lower-cased text, so a new phrase must be lower case or it can never
// match.
constexpr std::array<std::string_view, 12> kParticipationPhrases = {
    "i participated in", "we participated in", "i took part in", "we took part in",
    "i attended",        "we attended",        "i competed in",  "we competed in",
    "i joined",          "we joined",          "i played in",    "we played in"};

constexpr std::array<std::string_view, 13> kDistractorPhrases = {
    "write a story",    "fiction",       "character", "captain america", "area of",
    "formula",          "table showing", "census",    "survey",          "article",
    "research studies", "here are some", "resources"};

constexpr float kDistractorPhrasePenalty = 0.35f;
// Equal to four phrases at 0.35 each; a fifth would make 1.75 and changes nothing.
constexpr float kMaxDistractorPenalty = 1.4f;

const common::regex::Regex& number_re() {
  // The word boundaries keep number words from matching inside longer words: "one" counts,
  // "someone" does not. Likewise "12" matches but "12th" does not, as no boundary lies between the
  // digits and the letters.
  static const common::regex::Regex re(
      R"(\b(?:\d+(?:\.\d+)?|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|uno|dos|tres|cuatro|cinco|seis|siete|ocho|nueve|diez|once|doce|trece|catorce|quince|veinte|treinta|cuarenta|cincuenta|sesenta|setenta|ochenta|noventa|cien|ciento|mil|millón|millon)\b)");
  return re;
}

// The first `max_chars` characters of the text (a whole ill-formed sequence counts as one).
std::string_view first_chars(std::string_view text, size_t max_chars) {
  // Steps over whole sequences, so the cut never falls inside a multi-byte character. The result
  // is a view into `text` and lives only as long as it.
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    pos += byte < 0x80 ? 1 : common::unicode::decode_next(text, pos).length;
  }
  return text.substr(0, pos);
}

void append_part(std::string& out, std::string_view part) {
  if (!out.empty()) out += ' ';
  out += part;
}

template <typename Range, typename Project>
void append_joined(std::string& out, const Range& items, Project project) {
  // Without this an empty list would still go through append_part and leave a stray separator.
  if (items.empty()) return;
  std::string joined;
  bool first = true;
  for (const auto& item : items) {
    if (!first) joined += ' ';
    joined += project(item);
    first = false;
  }
  append_part(out, joined);
}

// An n-gram as one text: each token's length, a colon, the token; distinct n-grams stay distinct.
std::string ngram_key(std::span<const std::string> tokens) {
  // The length prefix is what prevents collisions: "ab", "c" gives 2:ab1:c and "a", "bc" gives
  // 1:a2:bc, where plain joining would make both "abc".
  std::string key;
  for (const std::string& t : tokens) {
    key += std::to_string(t.size());
    key += ':';
    key += t;
  }
  return key;
}

// NaN below every number, so it never wins a maximum and sorts last.
bool weight_less(float a, float b) {
  // Two NaNs count as equal, which keeps this a strict weak ordering. A bare < would not be one
  // with NaN present, and std::sort and std::nth_element require it.
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}

}  // namespace

// Returns the claim's tokens as a sorted list without duplicates, so which of the three parts a
// token came from, and how often it occurred, is lost.
std::vector<std::string> claim_tokens(const records::Claim& claim) {
  std::vector<std::string> tokens;
  for (const std::string* part : {&claim.subject, &claim.predicate, &claim.object}) {
    for (std::string& t :
         text::tokenizer::tokenize(text::query_expansion::normalize_for_index(*part), false))
      tokens.push_back(std::move(t));
  }
  // std::unique only removes neighbours, so the sort has to come first.
  std::stable_sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// Keeps the order in which the keys first appear. Entities whose texts normalise to the same key
// collapse into the first, and those that normalise to nothing are dropped.
std::vector<std::string> normalized_entity_keys(std::span<const records::Tier1Entity> entities) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const records::Tier1Entity& entity : entities) {
    std::string key = text::query_expansion::normalize_for_index(entity.text);
    // insert stores a copy, so the key can still be moved into the result afterwards.
    if (key.empty() || !seen.insert(key).second) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Joins the record's fields with single spaces, the descriptive fields before the content. Only
// the content is cut, so a long document never pushes its headings, terms or entities out. Both
// the rerank cache and the routing text are built on this, so a change of fields or order reaches
// both.
std::string candidate_rerank_text(const records::DocRecord& record) {
  std::string text;
  const auto same = [](const std::string& s) -> const std::string& { return s; };
  append_joined(text, record.headings, same);
  if (record.probable_topic) append_part(text, *record.probable_topic);
  if (record.doc_type_guess) append_part(text, *record.doc_type_guess);
  append_joined(text, record.important_terms,
                [](const records::RankedTerm& t) -> const std::string& { return t.term; });
  append_joined(text, record.key_entities,
                [](const records::Tier1Entity& e) -> const std::string& { return e.text; });
  append_joined(text, record.temporal_terms, same);
  if (!record.content.empty()) append_part(text, first_chars(record.content, kRerankContentChars));
  return text;
}

std::pair<std::string, std::vector<std::string>> build_doc_rerank_cache(
    const records::DocRecord& record) {
  std::string text = text::query_expansion::normalize_for_index(candidate_rerank_text(record));
  // The tokens come from the normalised text and must be made before it is moved into the pair.
  std::vector<std::string> tokens = text::tokenizer::tokenize(text, false);
  return {std::move(text), std::move(tokens)};
}

// Lower-casing is the whole preparation here, without the index normalisation of the rerank cache.
// The phrase checks below search for lower-case phrases, which this text fits.
std::string build_doc_routing_text(const records::DocRecord& record) {
  return common::unicode::to_lower(candidate_rerank_text(record));
}

bool contains_number_like(std::string_view text) {
  return number_re().is_match(text);
}

// Turns each chunk posting list into a document posting list at the same position, holding at most
// `limit` documents with their best chunk weight. Say chunks 0 and 1 belong to document 5 and
// chunk 2 to document 3: the weights 0.2, 0.9 and 0.4 become 5 with 0.9, then 3 with 0.4, and a
// limit of 1 keeps only document 5. An empty list or a limit of 0 still yields an empty entry, so
// positions stay aligned.
std::vector<std::vector<model::DocPosting>> derive_doc_postings(
    std::span<const std::vector<model::ChunkPosting>> chunk_postings,
    std::span<const model::ChunkMeta> chunks, uint64_t limit) {
  std::vector<std::vector<model::DocPosting>> out;
  out.reserve(chunk_postings.size());
  // Working buffer reused for each list; the results are copied out of it at their final size.
  std::vector<model::DocPosting> docs;
  for (const std::vector<model::ChunkPosting>& postings : chunk_postings) {
    docs.clear();
    for (const auto& [chunk, weight] : postings) {
      // A posting that points past the chunk table has no document to credit and is skipped.
      if (chunk >= chunks.size()) continue;
      docs.push_back(model::DocPosting{chunks[chunk].doc_index, weight});
    }
    // One entry per document with its largest weight. Chunk postings mostly come in document
    // order already.
    const auto by_document = [](const model::DocPosting& a, const model::DocPosting& b) {
      return a.doc < b.doc;
    };
    if (!std::is_sorted(docs.begin(), docs.end(), by_document)) {
      std::sort(docs.begin(), docs.end(), by_document);
    }
    // Compacts in place: the first `kept` entries are finished, and because equal documents are
    // neighbours after the sort, comparing with the last finished entry is enough.
    size_t kept = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (kept > 0 && docs[kept - 1].doc == docs[i].doc) {
        // weight_less lets any number replace a NaN, so a document keeps NaN only if all its
        // chunks have it.
        if (weight_less(docs[kept - 1].weight, docs[i].weight))
          docs[kept - 1].weight = docs[i].weight;
      } else {
        docs[kept++] = docs[i];
      }
    }
    docs.resize(kept);
    // Heaviest first; equal weights by document number, so the cut never depends on input order.
    const auto heavier = [](const model::DocPosting& a, const model::DocPosting& b) {
      if (weight_less(b.weight, a.weight)) return true;
      if (weight_less(a.weight, b.weight)) return false;
      return a.doc < b.doc;
    };
    // Documents are unique by now, so `heavier` orders them totally and the selection below
    // keeps exactly the first `keep` of the full order.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, docs.size()));
    const auto cut = docs.begin() + static_cast<std::ptrdiff_t>(keep);
    // Moves the `keep` heaviest to the front in no particular order, so that only they need the
    // full sort. With nothing to cut, the step is skipped.
    if (keep < docs.size()) std::nth_element(docs.begin(), cut, docs.end(), heavier);
    std::sort(docs.begin(), cut, heavier);
    out.emplace_back(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  return out;
}

// Up to this many (query token, candidate token) pairs a scan is cheaper than a hash set.
constexpr size_t kScanPairs = 4096;

// The share of query tokens that occur in the candidate. It is not symmetric, and a repeated query
// token counts each time: a, b, a, c against a, d has 2 hits of 4, so 0.5. Both branches give the
// same count and differ only in cost.
float token_overlap_ratio(std::span<const std::string> query,
                          std::span<const std::string> candidate) {
  if (query.empty() || candidate.empty()) return 0.0f;
  size_t hits = 0;
  if (query.size() * candidate.size() <= kScanPairs) {
    // A short query against one document: comparing beats building a set.
    for (const std::string& t : query)
      hits += std::find(candidate.begin(), candidate.end(), t) != candidate.end() ? 1 : 0;
  } else {
    // The views borrow the candidate's strings, which outlive the set.
    const std::unordered_set<std::string_view> present(candidate.begin(), candidate.end());
    for (const std::string& t : query)
      hits += present.count(t);
  }
  return static_cast<float>(hits) / static_cast<float>(query.size());
}

std::vector<std::vector<std::string>> build_ngrams(std::span<const std::string> tokens, size_t n) {
  std::vector<std::vector<std::string>> ngrams;
  // The size check must precede the subtraction below, which would wrap around for fewer than n
  // tokens. Four tokens with n = 2 give three n-grams.
  if (n == 0 || tokens.size() < n) return ngrams;
  ngrams.reserve(tokens.size() - n + 1);
  for (size_t i = 0; i + n <= tokens.size(); ++i)
    ngrams.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                        tokens.begin() + static_cast<std::ptrdiff_t>(i + n));
  return ngrams;
}

// The share of the query's n-grams found anywhere in the candidate, repeats in the query counted
// each time. For n = 2, a b c against b c d shares only "b c" of the query's two, so 0.5. A side
// with fewer than n tokens scores 0.
float ngram_overlap_ratio(std::span<const std::string> query,
                          std::span<const std::string> candidate, size_t n) {
  if (n == 0 || query.size() < n || candidate.size() < n) return 0.0f;
  std::unordered_set<std::string> present;
  for (size_t i = 0; i + n <= candidate.size(); ++i)
    present.insert(ngram_key(candidate.subspan(i, n)));
  const size_t total = query.size() - n + 1;
  size_t hits = 0;
  for (size_t i = 0; i < total; ++i)
    hits += present.count(ngram_key(query.subspan(i, n)));
  return static_cast<float>(hits) / static_cast<float>(total);
}

// The length of the longest common subsequence over the query length, so order matters but gaps
// are allowed: a b c d against a x c shares a, c and gives 2 / 4 = 0.5. Time grows with the
// product of both lengths, memory only with the candidate's.
float lcs_ratio(std::span<const std::string> query, std::span<const std::string> candidate) {
  if (query.empty() || candidate.empty()) return 0.0f;
  std::vector<uint32_t> prev(candidate.size() + 1, 0);
  std::vector<uint32_t> curr(candidate.size() + 1, 0);
  for (const std::string& q : query) {
    // Column 0 stays 0 in both rows as the empty prefix. What the swap leaves in curr is
    // overwritten before it is read.
    for (size_t j = 1; j <= candidate.size(); ++j)
      curr[j] = q == candidate[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], curr[j - 1]);
    std::swap(prev, curr);
  }
  // After the last swap the finished row is prev, not curr.
  return static_cast<float>(prev[candidate.size()]) / static_cast<float>(query.size());
}

// Picks up to 16 distinct terms in query order, so later terms are the ones lost in a long query.
std::vector<std::string> routing_content_terms(std::span<const std::string> query_tokens,
                                               text::lang::Lang lang) {
  std::vector<std::string> terms;
  for (const std::string& t : query_tokens) {
    if (terms.size() >= kMaxRoutingContentTerms) break;
    // The minimum is in bytes, not characters: a two-letter ASCII word is dropped, while a single
    // Han character takes three bytes in UTF-8 and passes this part of the test.
    if (t.size() < kMinRoutingTermBytes || text::tokenizer::is_stopword_for_lang(t, false, lang))
      continue;
    // With at most 16 terms kept, a linear search is enough to find duplicates.
    if (std::find(terms.begin(), terms.end(), t) != terms.end()) continue;
    terms.push_back(t);
  }
  return terms;
}

// Unlike the content terms, repeated units are kept and there is no limit on their number.
std::vector<std::string> routing_unit_terms(std::span<const std::string> query_tokens) {
  std::vector<std::string> units;
  for (const std::string& t : query_tokens) {
    if (std::find(kUnitWords.begin(), kUnitWords.end(), t) != kUnitWords.end()) units.push_back(t);
  }
  return units;
}

bool has_participation_language(std::string_view text) {
  const auto contains_phrase = [](std::string_view haystack) {
    return std::any_of(
        kParticipationPhrases.begin(), kParticipationPhrases.end(),
        [&](std::string_view phrase) { return haystack.find(phrase) != std::string_view::npos; });
  };
  // The routing text comes lower-cased already: ASCII without capitals is its own lower case.
  const bool lower_ascii = std::none_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  });
  // Skips the lower-cased copy for text that needs none. A non-ASCII byte forces the full
  // conversion, since a capital may hide in it.
  if (lower_ascii) return contains_phrase(text);
  return contains_phrase(common::unicode::to_lower(text));
}

// Expects lower-cased text, as it searches without converting. Each listed phrase counts once
// however often it occurs: "survey" and "census" together give 0.70.
float routing_distractor_penalty(std::string_view text,
                                 query::query_semantics::QueryRoutingIntent intent) {
  const auto contains = [&](std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
  };
  const auto phrases =
      std::count_if(kDistractorPhrases.begin(), kDistractorPhrases.end(), contains);
  float penalty = kDistractorPhrasePenalty * static_cast<float>(phrases);
  // These come on top of the phrase count, so for a Count intent "formula" weighs 0.35 as a listed
  // phrase and 0.35 again here, 0.70 in all.
  if (intent == query::query_semantics::QueryRoutingIntent::Count) {
    if (contains("how many") && contains("here are")) penalty += 0.25f;
    if (contains("formula") || contains("approximately")) penalty += 0.35f;
  }
  return std::min(penalty, kMaxDistractorPenalty);
}

namespace {

// The words kept from transliterated text: the placeholder of untransliterable characters and
// all punctuation other than "_" and "-" inside a word fall away.
const common::regex::Regex& fallback_re() {
  static const common::regex::Regex re("[A-Za-z0-9][A-Za-z0-9_-]*");
  return re;
}

}  // namespace

// Rewrites a query as words separated by single spaces, each run of characters handled by its
// script. Outside Han and Hangul runs, quotes, brackets and other punctuation are lost: "Foo-Bar"
// (baz_1) becomes foo-bar baz_1. The result is empty when no run yields a token.
std::string sanitize_bm25_query(std::string_view text) {
  std::vector<std::string> tokens;
  text::lang::for_each_run(text, [&](text::lang::CharClass cls, std::string_view run, size_t) {
    switch (cls) {
      case text::lang::CharClass::Han:
        for (std::string& t : text::tokenizer::han_tokens(run))
          tokens.push_back(std::move(t));
        break;
      case text::lang::CharClass::Hangul:
        for (std::string& t : text::tokenizer::hangul_eojeol_tokens(run))
          tokens.push_back(std::move(t));
        break;
      case text::lang::CharClass::Other: {
        std::string ascii = common::unicode::transliterate_to_ascii(run);
        // Lower-casing follows transliteration, so capitals that it produces are lowered too.
        common::ascii::lower_in_place(ascii);
        for (const common::regex::Span& span : fallback_re().find_all(ascii))
          tokens.emplace_back(span.in(ascii));
        break;
      }
    }
  });
  std::string out;
  for (const std::string& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

}  // namespace kelvarin::index::helpers
