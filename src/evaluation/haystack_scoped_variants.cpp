// The retrieval paths of the scoped haystack benchmark: the plain search, the two fusions of the
// question with its time-phrase-free form, and the three pseudo-relevance-feedback expansions.
// Every search goes through the question's own memory service as the benchmark user.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/unicode.hpp"
#include "evaluation/haystack_scoped_benchmark.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::evaluation::haystack_scoped_benchmark {

using records::memory_api::SearchRequest;

namespace {

// Deleted in this order, so that a longer phrase that holds an earlier one loses that part first.
constexpr std::array<std::string_view, 16> kTemporalPhrases = {
    "two weeks ago",     "three weeks ago",      "four weeks ago", "a week ago",
    "two months ago",    "three months ago",     "last week",      "last month",
    "last Tuesday",      "last Friday",          "last Saturday",  "past month",
    "past three months", "a couple of days ago", "10 days ago",    "5 days ago"};

// The PRF list; RM3 and Bo1 use its first 19 words ("the" to "should").
constexpr std::array<std::string_view, 30> kPrfStopwords = {
    "the",   "a",   "an",   "is",   "was",  "were",  "are",   "be",    "been",   "have",
    "has",   "had", "do",   "does", "did",  "will",  "would", "could", "should", "what",
    "which", "who", "whom", "how",  "when", "where", "why",   "i",     "my",     "you"};
// A prefix length into the table above, so inserting or moving a word among the first 19 entries
// changes what RM3 and Bo1 filter. Words past the prefix, such as "what" or "when", can still
// become expansion terms for those two.
constexpr std::size_t kShortStopwordCount = 19;

constexpr std::uint64_t kFirstPassTopK = 10;
// Counted in UTF-8 bytes after punctuation is removed: "tv" is dropped, while a two-letter
// Cyrillic word takes four bytes and passes.
constexpr std::size_t kMinimumTermBytes = 3;
constexpr float kRrfRankOffset = 61.0f;  // 60, plus 1 for ranks counted from 0
constexpr float kRm3MinimumWeight = 0.01f;
// The floor takes effect only beyond 1000 hits: a collected term occurs in at least one hit, so
// with ten hits its ratio is at least 0.1.
constexpr float kBo1MinimumLambda = 0.001f;

// A search as the benchmark user: no session, scope or filters.
Result<std::vector<SearchMemory>> user_search(services::MemoryService& service, std::string query,
                                              std::uint64_t top_k,
                                              std::optional<std::string> reference_date) {
  SearchRequest request;
  request.query = std::move(query);
  request.user_id = std::string(kBenchmarkUser);
  request.top_k = top_k;
  request.reference_date = std::move(reference_date);
  return service.search(request);
}

// Runs the question as asked first and its stripped form second, then merges the two lists. A
// failure in either search ends the whole call, so a fused result never rests on one list alone.
// Both searches run even when no phrase was deleted.
Result<std::vector<SearchMemory>> fusion_search(std::string_view question,
                                                std::string_view question_id,
                                                services::MemoryService& service,
                                                std::uint64_t fetch, FusionKind kind) {
  const std::string_view name = kind == FusionKind::CombSum ? "combsum" : "rrf";
  std::array<std::vector<SearchMemory>, 2> lists;
  const std::array<std::string, 2> variants = {std::string(question),
                                               strip_temporal_phrases(question)};
  for (std::size_t v = 0; v < variants.size(); ++v) {
    Result<std::vector<SearchMemory>> hits = user_search(service, variants[v], fetch, {});
    if (!hits.ok()) {
      return std::move(hits).error().context(
          fmt::format("{} search failed for {}", name, question_id));
    }
    // The slot order matters: list 0 belongs to the unmodified question, and fusion resolves equal
    // scores in favour of the hit seen first.
    lists[v] = std::move(*hits);
  }
  return fuse_hits(lists, kind, fetch);
}

// Searches twice: the first pass only supplies text to mine for terms, and its hits are not merged
// into the result. What the caller gets, scores included, comes from the second search alone.
Result<std::vector<SearchMemory>> expansion_search(std::string_view question,
                                                   std::string_view question_id,
                                                   services::MemoryService& service,
                                                   std::uint64_t fetch, ExpansionKind kind) {
  const std::string_view name = kind == ExpansionKind::Prf   ? "prf"
                                : kind == ExpansionKind::Rm3 ? "rm3"
                                                             : "bo1";
  // The depth here is fixed at ten and independent of fetch, so asking for more results does not
  // change which terms are chosen.
  Result<std::vector<SearchMemory>> first =
      user_search(service, std::string(question), kFirstPassTopK, {});
  if (!first.ok()) {
    return std::move(first).error().context(
        fmt::format("{} initial search failed for {}", name, question_id));
  }
  const std::vector<std::string> terms = expansion_terms(question, *first, kind);
  // With no terms found, for example after an empty first pass, this still runs, with the question
  // followed by one space.
  Result<std::vector<SearchMemory>> final_hits =
      user_search(service, expanded_query(question, terms), fetch, {});
  if (!final_hits.ok()) {
    return std::move(final_hits)
        .error()
        .context(fmt::format("{} expanded search failed for {}", name, question_id));
  }
  return final_hits;
}

// A piece of text reduced to its letters and digits (Alphabetic, or general category Nd, Nl, No).
std::string letters_and_digits(std::string_view piece) {
  std::string out;
  // Dropped characters join their neighbours instead of splitting the piece: "follow-up" gives
  // "followup" and "don't" gives "dont". A piece made only of punctuation gives an empty string,
  // which the minimum length then rejects.
  for (const common::unicode::CodePoint& cp : common::unicode::code_points(piece)) {
    if (common::unicode::is_alphanumeric(cp.code_point))
      common::unicode::append_utf8(out, cp.code_point);
  }
  return out;
}

// A candidate term's tables, in order of first occurrence.
struct TermStats {
  std::string term;
  float weight = 0.0f;       // PRF: the count; RM3: the summed weight; Bo1: the final weight
  std::uint64_t tf = 0;      // Bo1
  std::uint64_t df = 0;      // Bo1: hits that hold the term
  // Zero means that no hit has been counted yet, which is why hit indexes are stored plus one.
  std::size_t last_hit = 0;  // Bo1: 1 + the hit that last counted toward df
};

}  // namespace

// The first set flag in this order wins, so settings with both combsum and bo1 run CombSum.
SearchPath search_path(const RunSettings& settings) {
  if (settings.combsum) return SearchPath::CombSum;
  if (settings.rrf) return SearchPath::Rrf;
  if (settings.prf) return SearchPath::Prf;
  if (settings.rm3) return SearchPath::Rm3;
  if (settings.bo1) return SearchPath::Bo1;
  return SearchPath::Plain;
}

std::string strip_temporal_phrases(std::string_view text) {
  std::string current(text);
  for (const std::string_view phrase : kTemporalPhrases) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = current.find(phrase); at != std::string::npos;
         at = current.find(phrase, from)) {
      // Copies the text between the previous match and this one. The search goes on in the
      // unmodified current, so pieces joined in next cannot form a new match for the same phrase.
      next.append(current, from, at - from);
      from = at + phrase.size();
    }
    // Adds the tail after the last match, or the whole text when the phrase did not occur and from
    // is still 0.
    next.append(current, from);
    current = std::move(next);
  }
  // A deleted phrase leaves the spaces from both of its sides next to each other, so they are
  // collapsed once at the end.
  return common::unicode::collapse_white_space(current);
}

// Merges by id: the first copy of a hit is kept, and each later occurrence only adds to its score.
// The returned hits carry the fused score in place of the service's own.
std::vector<SearchMemory> fuse_hits(std::span<const std::vector<SearchMemory>> lists,
                                    FusionKind kind, std::uint64_t fetch) {
  // Fused entries in first-seen order, which is also the order among equal scores.
  std::vector<std::pair<SearchMemory, float>> fused;
  // Maps an id to its index in fused. The indexes hold only while fused grows at the end; after
  // the sort they no longer match.
  std::unordered_map<std::string, std::size_t> position;
  for (const std::vector<SearchMemory>& hits : lists) {
    for (std::size_t r = 0; r < hits.size(); ++r) {
      // CombSum adds raw scores without normalising them: 0.7 and 0.5 give 1.2. RRF ignores scores
      // and uses ranks: a hit that is first in one list and third in the other gets 1/61 + 1/63,
      // about 0.0323, and so beats one that is first in a single list, with about 0.0164.
      const float add = kind == FusionKind::CombSum
                            ? hits[r].score
                            : 1.0f / (static_cast<float>(r) + kRrfRankOffset);
      // fused.size() is the index the new entry is about to get. For a known id try_emplace leaves
      // the stored index alone and returns it.
      const auto [at, inserted] = position.try_emplace(hits[r].id, fused.size());
      if (inserted) {
        fused.emplace_back(hits[r], add);
      } else {
        fused[at->second].second += add;
      }
    }
  }
  // The sort has to be stable to keep the first-seen order among equal scores, which RRF produces
  // readily: two hits at the same rank in different lists tie.
  std::stable_sort(fused.begin(), fused.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut only after sorting, since two lists of fetch hits can hold up to twice that many distinct
  // ids.
  if (fused.size() > fetch) fused.resize(fetch);
  std::vector<SearchMemory> out;
  out.reserve(fused.size());
  for (auto& [hit, score] : fused) {
    hit.score = score;
    out.push_back(std::move(hit));
  }
  return out;
}

// Collects candidate terms from the lowercased hit contents and gives each one weight by the
// chosen formula. Terms come back unsorted, in order of first occurrence, which expansion_terms
// relies on for ties.
std::vector<WeightedTerm> weigh_terms(std::string_view question,
                                      std::span<const SearchMemory> first_pass,
                                      ExpansionKind kind) {
  const std::size_t stopword_count =
      kind == ExpansionKind::Prf ? kPrfStopwords.size() : kShortStopwordCount;
  const auto is_stopword = [stopword_count](std::string_view term) {
    const auto end = kPrfStopwords.begin() + static_cast<std::ptrdiff_t>(stopword_count);
    return std::find(kPrfStopwords.begin(), end, term) != end;
  };
  // Must outlive query_tokens, whose views point into this string.
  const std::string lowered_question = common::unicode::to_lower(question);
  std::unordered_set<std::string_view> query_tokens;
  for (const std::string_view token : common::unicode::split_white_space(lowered_question))
    query_tokens.insert(token);

  std::vector<TermStats> terms;
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t h = 0; h < first_pass.size(); ++h) {
    const SearchMemory& hit = first_pass[h];
    const std::string content = common::unicode::to_lower(hit.content);
    for (const std::string_view piece : common::unicode::split_white_space(content)) {
      std::string term = letters_and_digits(piece);
      // The cheap length test comes first. Question tokens are compared as whole strings, so a
      // term is skipped only on an exact match.
      if (term.size() < kMinimumTermBytes || is_stopword(term) || query_tokens.contains(term)) {
        continue;
      }
      // The key is copied from term, so term is still intact for the move into the new entry.
      const auto [at, inserted] = position.try_emplace(term, terms.size());
      if (inserted) terms.push_back(TermStats{.term = std::move(term)});
      // Taken after the push_back, which may reallocate the vector and would leave an earlier
      // reference dangling.
      TermStats& stats = terms[at->second];
      switch (kind) {
        case ExpansionKind::Prf:
          stats.weight += 1.0f;
          break;
        case ExpansionKind::Rm3:
          // Added per occurrence: a term found twice in a hit scored 0.8 and once in a hit scored
          // 0 weighs 1.61. NaN needs its own test because std::max would return it as first
          // argument, and a NaN weight would break the ordering used for sorting.
          stats.weight +=
              std::isnan(hit.score) ? kRm3MinimumWeight : std::max(hit.score, kRm3MinimumWeight);
          break;
        case ExpansionKind::Bo1:
          ++stats.tf;
          // Lets a hit count once toward df however often it repeats the term, while tf grows each
          // time.
          if (stats.last_hit != h + 1) {
            ++stats.df;
            stats.last_hit = h + 1;
          }
          break;
      }
    }
  }
  if (kind == ExpansionKind::Bo1) {
    const float n = static_cast<float>(std::max<std::size_t>(first_pass.size(), 1));
    for (TermStats& stats : terms) {
      // Lambda is the share of first-pass hits holding the term. With tf 3 and df 2 in 10 hits it
      // is 0.2, and the weight is 3 * log2(6) + log2(1.2), about 8.02. With df 1 the weight rises
      // to about 10.52, so a term concentrated in fewer hits ranks higher.
      const float lambda = std::max(static_cast<float>(stats.df) / n, kBo1MinimumLambda);
      stats.weight = static_cast<float>(stats.tf) * std::log2((1.0f + lambda) / lambda) +
                     std::log2(1.0f + lambda);
    }
  }
  std::vector<WeightedTerm> weighed;
  weighed.reserve(terms.size());
  for (TermStats& stats : terms)
    weighed.push_back(WeightedTerm{std::move(stats.term), stats.weight});
  return weighed;
}

std::vector<std::string> expansion_terms(std::string_view question,
                                         std::span<const SearchMemory> first_pass,
                                         ExpansionKind kind) {
  std::vector<WeightedTerm> terms = weigh_terms(question, first_pass, kind);
  // Stable, so equal weights keep the order of first occurrence; PRF counts are small whole
  // numbers and tie often.
  std::stable_sort(terms.begin(), terms.end(), [](const WeightedTerm& a, const WeightedTerm& b) {
    return a.weight > b.weight;
  });
  const std::size_t keep = kind == ExpansionKind::Rm3 ? 15 : 20;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < terms.size() && i < keep; ++i)
    kept.push_back(std::move(terms[i].term));
  return kept;
}

// The question stays first and unchanged, followed by the terms in descending weight: "where is my
// bike" with "garage" and "repair" gives "where is my bike garage repair".
std::string expanded_query(std::string_view question, std::span<const std::string> terms) {
  return fmt::format("{} {}", question, fmt::join(terms, " "));
}

Result<std::vector<SearchMemory>> combsum_search(std::string_view question,
                                                 std::string_view question_id,
                                                 services::MemoryService& service,
                                                 std::uint64_t fetch) {
  return fusion_search(question, question_id, service, fetch, FusionKind::CombSum);
}

Result<std::vector<SearchMemory>> rrf_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service,
                                             std::uint64_t fetch) {
  return fusion_search(question, question_id, service, fetch, FusionKind::Rrf);
}

Result<std::vector<SearchMemory>> prf_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service,
                                             std::uint64_t fetch) {
  return expansion_search(question, question_id, service, fetch, ExpansionKind::Prf);
}

Result<std::vector<SearchMemory>> rm3_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service,
                                             std::uint64_t fetch) {
  return expansion_search(question, question_id, service, fetch, ExpansionKind::Rm3);
}

Result<std::vector<SearchMemory>> bo1_search(std::string_view question,
                                             std::string_view question_id,
                                             services::MemoryService& service,
                                             std::uint64_t fetch) {
  return expansion_search(question, question_id, service, fetch, ExpansionKind::Bo1);
}

Result<std::vector<SearchMemory>> run_search_path(const LongMemEvalEntry& entry, SearchPath path,
                                                  services::MemoryService& service,
                                                  std::uint64_t fetch) {
  switch (path) {
    case SearchPath::CombSum:
      return combsum_search(entry.question, entry.question_id, service, fetch);
    case SearchPath::Rrf:
      return rrf_search(entry.question, entry.question_id, service, fetch);
    case SearchPath::Prf:
      return prf_search(entry.question, entry.question_id, service, fetch);
    case SearchPath::Rm3:
      return rm3_search(entry.question, entry.question_id, service, fetch);
    case SearchPath::Bo1:
      return bo1_search(entry.question, entry.question_id, service, fetch);
    // Leaves the switch for the plain search below; the other cases return directly with errors
    // that already name their method.
    case SearchPath::Plain:
      break;
  }
  // Only the plain search reads the question's date.
  Result<std::vector<SearchMemory>> hits =
      user_search(service, entry.question, fetch, entry.question_date);
  if (!hits.ok()) {
    return std::move(hits).error().context(fmt::format("search failed for {}", entry.question_id));
  }
  return hits;
}

}  // namespace kelvarin::evaluation::haystack_scoped_benchmark
