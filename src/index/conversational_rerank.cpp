#include "index/conversational_rerank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "common/unicode.hpp"
#include "query/classification.hpp"

namespace kelvarin::index::conversational_rerank {

namespace {

namespace unicode = common::unicode;
using index::model::SearchResult;

constexpr size_t kMaxGroups = 10;
constexpr size_t kWindowRadius = 2;

using query::classification::for_each_simple_term;

// Strict weak order on scores, higher first; NaN (impossible from finite inputs) after every
// number, so equal scores and NaNs alike fall through to the caller's tie-break.
int compare_scores_descending(float a, float b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a > b) return -1;
  if (b > a) return 1;
  return 0;
}

struct Raw {
  std::string doc_id;
  std::string group_key;
  float base = 0.0f;
  float sess = 0.0f;
  float ctx = 0.0f;
  float speaker = 0.0f;
  float question = 0.0f;
};

struct Range {
  float lo = 0.0f;
  float hi = 0.0f;
  void add(float x, bool first) {
    if (first) {
      lo = hi = x;
      return;
    }
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  float norm(float x) const { return hi > lo ? (x - lo) / (hi - lo) : 0.0f; }
};

// The hits by id, each id's own score and each group's best score (a hit without a group is a
// group of its own); a later hit of an id replaces the earlier.
struct IndexedHits {
  std::unordered_map<std::string, float> own_score;
  std::map<std::string, float> group_best;
  std::unordered_map<std::string, SearchResult> hit_by_id;
};

IndexedHits index_hits(std::vector<SearchResult> hits) {
  IndexedHits indexed;
  for (SearchResult& hit : hits) {
    const std::string& key = hit.group_id ? *hit.group_id : hit.doc_id;
    auto [best, inserted] = indexed.group_best.emplace(key, hit.score);
    if (!inserted && hit.score > best->second) best->second = hit.score;
    indexed.own_score[hit.doc_id] = hit.score;
    std::string id = hit.doc_id;
    indexed.hit_by_id.insert_or_assign(std::move(id), std::move(hit));
  }
  return indexed;
}

// The best kMaxGroups groups with their best scores, equal scores in byte order of the key.
std::vector<std::pair<std::string, float>> best_groups(
    const std::map<std::string, float>& group_best) {
  std::vector<std::pair<std::string, float>> groups(group_best.begin(), group_best.end());
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    const int by_score = compare_scores_descending(a.second, b.second);
    return by_score != 0 ? by_score < 0 : a.first < b.first;
  });
  if (groups.size() > kMaxGroups) groups.resize(kMaxGroups);
  return groups;
}

// What the query asks about: its terms and those of the entities, each numbered; the entities
// lower-cased; whether it is a question. Built in place: the numbering points into the terms.
struct QueryFeatures {
  QueryFeatures(const query::classification::QueryClassification& asked,
                const std::vector<std::string>& entities)
      : terms(asked.simple_terms.begin(), asked.simple_terms.end()), question(asked.question()) {
    for (const auto& entity : entities)
      terms.merge(tokenize_simple(entity));
    for (const auto& entity : entities)
      entity_set.insert(unicode::to_lower(entity));
    for (const auto& term : terms)
      term_index.emplace(term, term_index.size());
  }
  QueryFeatures(const QueryFeatures&) = delete;
  QueryFeatures& operator=(const QueryFeatures&) = delete;

  std::unordered_set<std::string> terms;
  std::unordered_set<std::string> entity_set;
  bool question = false;
  std::unordered_map<std::string_view, size_t> term_index;
};

// Marks of the query terms already counted for the current window: seen[q] == stamp.
struct WindowMarks {
  std::vector<uint64_t> seen;
  uint64_t stamp = 0;
};

// The group's members in (timestamp, id) order, as places in `members`.
std::vector<size_t> turn_order(const std::vector<std::string>& members,
                               const std::vector<std::optional<RerankDocView>>& views) {
  const size_t n = members.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (n >= 2) {
    auto timestamp = [&](size_t i) -> std::string_view {
      return views[i] && views[i]->timestamp ? std::string_view(*views[i]->timestamp)
                                             : std::string_view();
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const std::string_view ta = timestamp(a);
      const std::string_view tb = timestamp(b);
      if (ta != tb) return ta < tb;
      return members[a] < members[b];
    });
  }
  return order;
}

// Per turn in order, the numbers of the query terms its text holds (repeats included). A window's
// texts are joined with spaces, which separate terms, so a window's terms are the union of its
// texts' terms: each text is tokenized once here.
std::vector<std::vector<size_t>> query_terms_per_turn(
    const std::vector<size_t>& order, const std::vector<std::optional<RerankDocView>>& views,
    const QueryFeatures& asked, std::string& term_buffer) {
  const size_t n = order.size();
  std::vector<std::vector<size_t>> text_query_terms(n);
  if (!asked.terms.empty()) {
    for (size_t i = 0; i < n; ++i) {
      const auto& view = views[order[i]];
      if (!view) continue;
      for_each_simple_term(view->content, term_buffer, [&](std::string_view term) {
        if (auto q = asked.term_index.find(term); q != asked.term_index.end()) {
          text_query_terms[i].push_back(q->second);  // repeats are counted once below
        }
      });
    }
  }
  return text_query_terms;
}

// The share of the query terms found in the turns within kWindowRadius of turn i.
float window_share(size_t i, const std::vector<std::vector<size_t>>& text_query_terms,
                   size_t query_term_count, WindowMarks& marks) {
  const size_t n = text_query_terms.size();
  ++marks.stamp;
  size_t found = 0;
  const size_t lo = i >= kWindowRadius ? i - kWindowRadius : 0;
  const size_t hi = std::min(i + kWindowRadius, n - 1);
  for (size_t j = lo; j <= hi; ++j) {
    for (size_t q : text_query_terms[j]) {
      if (marks.seen[q] == marks.stamp) continue;
      marks.seen[q] = marks.stamp;
      ++found;
    }
  }
  return static_cast<float>(found) / static_cast<float>(query_term_count);
}

// The raw features of one turn: the window share `ctx`, its own hit score, its group's best
// score, whether its speaker is an entity, and whether its text (the speaker's "name:" prefix
// taken off) is a question.
Raw turn_features(const std::string& member, const std::optional<RerankDocView>& view,
                  const std::string& group_key, float group_best_score, float ctx,
                  const IndexedHits& indexed, const QueryFeatures& asked) {
  std::string_view text = view ? std::string_view(view->content) : std::string_view();
  Raw raw;
  raw.doc_id = member;
  raw.group_key = group_key;
  raw.ctx = ctx;
  if (view && view->author_agent) {
    const std::string& speaker = *view->author_agent;
    if (text.starts_with(speaker) && text.substr(speaker.size()).starts_with(':')) {
      text = unicode::trim_start_white_space(text.substr(speaker.size() + 1));
    }
  }
  if (auto own = indexed.own_score.find(member); own != indexed.own_score.end()) {
    raw.base = own->second;
  }
  raw.sess = group_best_score;
  if (view && view->author_agent && !asked.entity_set.empty() &&
      asked.entity_set.contains(
          unicode::to_lower(unicode::trim_white_space(*view->author_agent)))) {
    raw.speaker = 1.0f;
  }
  if (view && query::classification::reads_as_question(text)) raw.question = 1.0f;
  return raw;
}

// What the candidates of every group are made from: the store with the search's filters and
// allow-list, the hits, and the query's features.
struct CandidateInputs {
  const RerankDocSource& source;
  const std::map<std::string, std::string>& filters;
  const query::DocIdSet* allowed_doc_ids;  // null: every document
  const IndexedHits& indexed;
  const QueryFeatures& asked;
};

// What the groups' candidate collection carries from one group to the next: the windows' marks and
// the buffer the turns' terms are lower-cased into.
struct CandidateScratch {
  WindowMarks marks;
  std::string term_buffer;
};

// One candidate per member of the group that the source lists for the filters (and the allow-list
// holds), the members in (timestamp, id) order.
void collect_group_candidates(const std::string& group_key, float group_best_score,
                              const CandidateInputs& in, CandidateScratch& scratch,
                              std::vector<Raw>& candidates) {
  std::vector<std::string> members = in.source.group_member_ids(group_key, in.filters);
  // The store lists every turn of the group; those the search may not show stay out.
  if (in.allowed_doc_ids) {
    std::erase_if(members,
                  [&](const std::string& id) { return !in.allowed_doc_ids->contains(id); });
  }
  std::vector<std::optional<RerankDocView>> views;
  views.reserve(members.size());
  for (const auto& id : members)
    views.push_back(in.source.rerank_doc(id));

  const QueryFeatures& asked = in.asked;
  const std::vector<size_t> order = turn_order(members, views);
  const std::vector<std::vector<size_t>> text_query_terms =
      query_terms_per_turn(order, views, asked, scratch.term_buffer);
  for (size_t i = 0; i < order.size(); ++i) {
    const float ctx = asked.terms.empty()
                          ? 0.0f
                          : window_share(i, text_query_terms, asked.terms.size(), scratch.marks);
    candidates.push_back(turn_features(members[order[i]], views[order[i]], group_key,
                                       group_best_score, ctx, in.indexed, asked));
  }
}

// Each candidate's score: the features normalised over the candidates and weighted, in single
// precision and in this order.
std::vector<float> score_candidates(const std::vector<Raw>& candidates,
                                    const RerankWeights& weights, bool question_query) {
  Range base_range, sess_range, ctx_range;
  for (size_t i = 0; i < candidates.size(); ++i) {
    base_range.add(candidates[i].base, i == 0);
    sess_range.add(candidates[i].sess, i == 0);
    ctx_range.add(candidates[i].ctx, i == 0);
  }
  std::vector<float> scores(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Raw& c = candidates[i];
    float score =
        weights.w_base * base_range.norm(c.base) + weights.w_sess * sess_range.norm(c.sess);
    score = score + weights.w_ctx * ctx_range.norm(c.ctx);
    score = score + weights.w_spk * c.speaker;
    if (question_query) score = score - weights.w_q * c.question;
    scores[i] = score;
  }
  return scores;
}

// The candidates' places by score descending, then doc id.
std::vector<size_t> rank_candidates(const std::vector<Raw>& candidates,
                                    const std::vector<float>& scores) {
  std::vector<size_t> ranked(candidates.size());
  std::iota(ranked.begin(), ranked.end(), 0);
  std::stable_sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) {
    const int by_score = compare_scores_descending(scores[a], scores[b]);
    return by_score != 0 ? by_score < 0 : candidates[a].doc_id < candidates[b].doc_id;
  });
  return ranked;
}

// The ranked candidates as results: each hit once with its new score; members that were not hits
// (or whose hit an earlier candidate took) as bare results under the group of their first
// candidate.
std::vector<SearchResult> ranked_results(const std::vector<Raw>& candidates,
                                         const std::vector<float>& scores,
                                         const std::vector<size_t>& ranked,
                                         std::unordered_map<std::string, SearchResult>& hit_by_id) {
  std::unordered_map<std::string_view, std::string_view> first_group;
  for (const Raw& c : candidates)
    first_group.emplace(c.doc_id, c.group_key);
  std::vector<SearchResult> out;
  out.reserve(candidates.size());
  for (size_t i : ranked) {
    const Raw& c = candidates[i];
    if (auto hit = hit_by_id.find(c.doc_id); hit != hit_by_id.end()) {
      SearchResult result = std::move(hit->second);
      hit_by_id.erase(hit);
      result.score = scores[i];
      out.push_back(std::move(result));
      continue;
    }
    SearchResult bare;
    bare.doc_id = c.doc_id;
    bare.group_id = std::string(first_group.at(c.doc_id));
    bare.score = scores[i];
    out.push_back(std::move(bare));
  }
  return out;
}

}  // namespace

std::unordered_set<std::string> tokenize_simple(std::string_view text) {
  return query::classification::simple_terms(text);
}

std::vector<SearchResult> conversational_rerank(
    std::vector<SearchResult> hits, const RerankDocSource& source,
    const query::classification::QueryClassification& query,
    const std::vector<std::string>& entities, const std::map<std::string, std::string>& filters,
    const query::DocIdSet* allowed_doc_ids, const RerankWeights& weights) {
  IndexedHits indexed = index_hits(std::move(hits));
  const std::vector<std::pair<std::string, float>> groups = best_groups(indexed.group_best);
  const QueryFeatures asked(query, entities);

  const CandidateInputs in{source, filters, allowed_doc_ids, indexed, asked};
  CandidateScratch scratch;
  scratch.marks.seen.assign(asked.terms.size(), 0);
  std::vector<Raw> candidates;
  for (const auto& [group_key, best] : groups)
    collect_group_candidates(group_key, best, in, scratch, candidates);
  // No hits, or no picked group has members.
  if (candidates.empty()) return {};

  const std::vector<float> scores = score_candidates(candidates, weights, asked.question);
  const std::vector<size_t> ranked = rank_candidates(candidates, scores);
  return ranked_results(candidates, scores, ranked, indexed.hit_by_id);
}

}  // namespace kelvarin::index::conversational_rerank
