// The six retrieval arms of a pair: searches mapped to turn keys, the session-prior rerank and the
// local conversational rerank with its candidates.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <utility>

#include "common/unicode.hpp"
#include "evaluation/session_ab_benchmark.hpp"
#include "records/memory_api/search.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::evaluation::session_ab_benchmark {

namespace unicode = common::unicode;

namespace {

constexpr std::uint64_t kArmTopK = 20;
// The two local rerank arms ask for this many hits, because reranking can only lift a turn into
// the kept twenty if the search returned it or its session.
constexpr std::uint64_t kArmWideTopK = 200;
constexpr size_t kArmKeep = 20;
constexpr size_t kArmCandidateSessions = 10;
// Turn numbers on each side of a turn, so a context window spans at most five.
constexpr size_t kArmWindow = 2;

// Best score per session of the hits whose keys read back; a NaN never wins over a number.
std::map<std::uint64_t, float> arm_session_best(const HitList& hits) {
  std::map<std::uint64_t, float> best;
  for (const TurnHit& hit : hits) {
    const auto parsed = parse_turn_key(hit.key);
    if (!parsed) continue;
    auto [it, inserted] = best.try_emplace(parsed->first, hit.score);
    if (inserted) continue;
    // A comparison with NaN is false, so the second test alone would leave a stored NaN in place
    // for good. The first test lets any number replace it.
    if ((std::isnan(it->second) && !std::isnan(hit.score)) || hit.score > it->second) {
      it->second = hit.score;
    }
  }
  return best;
}

// Higher score first; equal scores (a NaN equals everything) by key bytes.
bool arm_ranks_before(float score_a, std::string_view key_a, float score_b,
                      std::string_view key_b) {
  // Without NaN, distinct keys make this a total order, so the ranking does not depend on the
  // order of the input.
  if (!std::isnan(score_a) && !std::isnan(score_b) && score_a != score_b) {
    return score_a > score_b;
  }
  return key_a < key_b;
}

// The first `keep` indexes of `keys` by score, highest first. A NaN makes the order no strict weak
// order, so a set holding one is sorted by insertion, which is defined for any comparison.
std::vector<std::string> arm_top_keys(std::span<const float> scores,
                                      std::span<const std::string* const> keys, size_t keep) {
  std::vector<std::uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    return arm_ranks_before(scores[a], *keys[a], scores[b], *keys[b]);
  };
  // An example of the broken order: score 1 with key "a", NaN with key "b" and score 2 with key
  // "c". By key the first precedes the second and the second the third, yet by score the third
  // precedes the first. Standard sorts have undefined behaviour on such a cycle.
  const bool has_nan =
      std::any_of(scores.begin(), scores.end(), [](float s) { return std::isnan(s); });
  if (has_nan) {
    // Compares neighbours only and stops at the front, so it ends whatever the comparison answers.
    // With a NaN the result can depend on the input order.
    for (size_t i = 1; i < order.size(); ++i) {
      for (size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
        std::swap(order[j], order[j - 1]);
    }
  } else {
    // Only the first places are put in order. The rest stays unsorted, which is fine because the
    // copy loop stops at keep.
    const size_t mid = std::min(keep, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(mid), order.end(),
                      before);
  }
  std::vector<std::string> out;
  out.reserve(std::min(keep, order.size()));
  for (size_t i = 0; i < order.size() && i < keep; ++i)
    out.push_back(*keys[order[i]]);
  return out;
}

bool arm_in(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// arm_in compares bytes, so the entries must be lowercase and callers lowercase the word before
// the lookup.
constexpr std::string_view kWhWords[] = {"who",  "why",   "how",   "what", "when",
                                         "whom", "where", "whose", "which"};
constexpr std::string_view kQuestionOpeners[] = {
    "do",   "is",   "who",  "why",  "how",  "did",  "are",   "was",   "can",   "has",   "what",
    "when", "whom", "does", "were", "have", "will", "where", "whose", "which", "could", "would"};

// Min-max normalisation of one field over the candidates.
void arm_normalise(std::vector<ConvCand>& candidates, float ConvCand::*field) {
  // Values 2, 3 and 6 become 0, 0.25 and 1. If all are equal, each becomes 0 and the field no
  // longer affects the ranking, which also avoids 0 / 0. A NaN in the first candidate makes lo <
  // hi false and zeroes the whole field, while a later NaN is passed over by min and max.
  if (candidates.empty()) return;
  float lo = candidates.front().*field;
  float hi = lo;
  for (const ConvCand& c : candidates) {
    lo = std::min(lo, c.*field);
    hi = std::max(hi, c.*field);
  }
  for (ConvCand& c : candidates)
    c.*field = lo < hi ? (c.*field - lo) / (hi - lo) : 0.0f;
}

}  // namespace

Result<TimedHits> search_turn_hits(services::MemoryService& service, const DocTurns& doc_turns,
                                   std::string_view query,
                                   std::optional<std::string_view> session_id,
                                   std::uint64_t top_k) {
  records::memory_api::SearchRequest request;
  request.query = std::string(query);
  request.user_id = std::string(kUserId);
  request.top_k = top_k;
  if (session_id) request.session_id = std::string(*session_id);
  const auto started = std::chrono::steady_clock::now();
  Result<std::vector<records::memory_api::SearchMemory>> found = service.search(request);
  // Taken right after the search returns, so the mapping to turn keys below is not part of the
  // latency.
  const double latency_ms = bench_support::elapsed_ms(started);
  if (!found.ok()) return std::move(found).error();
  TimedHits out;
  out.latency_ms = latency_ms;
  std::set<std::string_view> taken;
  for (const records::memory_api::SearchMemory& hit : *found) {
    auto turn = doc_turns.find(hit.id);
    // Several documents can map to one turn. Only the first hit of a turn is kept, and ids without
    // a turn are dropped, so fewer than top_k hits may come back. The insert stands behind the end
    // check because it dereferences the iterator.
    if (turn == doc_turns.end() || !taken.insert(turn->second).second) continue;
    out.hits.push_back(TurnHit{turn->second, hit.score});
  }
  return out;
}

Result<TimedKeys> search_turn_keys(services::MemoryService& service, const DocTurns& doc_turns,
                                   std::string_view query,
                                   std::optional<std::string_view> session_id) {
  // Keeps the order and latency of the search and drops the scores.
  KELVARIN_ASSIGN_OR_RETURN(TimedHits found,
                            search_turn_hits(service, doc_turns, query, session_id, kArmTopK));
  TimedKeys out;
  out.latency_ms = found.latency_ms;
  for (TurnHit& hit : found.hits)
    out.keys.push_back(std::move(hit.key));
  return out;
}

std::vector<std::string> rerank_session_prior(const HitList& hits) {
  const std::map<std::uint64_t, float> best = arm_session_best(hits);
  std::vector<float> scores;
  std::vector<const std::string*> keys;
  scores.reserve(hits.size());
  keys.reserve(hits.size());
  for (const TurnHit& hit : hits) {
    float score = hit.score;
    // at cannot miss, since arm_session_best made an entry for every key that parses. A hit with
    // an unreadable key keeps its bare score.
    if (const auto parsed = parse_turn_key(hit.key)) score = score + best.at(parsed->first);
    scores.push_back(score);
    keys.push_back(&hit.key);
  }
  return arm_top_keys(scores, keys, kArmKeep);
}

std::set<std::string, std::less<>> tokenize_simple(std::string_view text) {
  std::set<std::string, std::less<>> tokens;
  size_t start = 0;
  bool in_piece = false;
  auto close = [&](size_t end) {
    // The length is in bytes before lowercasing: "for" has 3 and is dropped, while "für" has 4 and
    // stays.
    if (in_piece && end - start > 3)
      tokens.insert(unicode::to_lower(text.substr(start, end - start)));
    in_piece = false;
  };
  for (const unicode::CodePoint& cp : unicode::code_points(text)) {
    if (unicode::is_alphanumeric(cp.code_point)) {
      if (!in_piece) {
        start = cp.offset;
        in_piece = true;
      }
    } else {
      close(cp.offset);
    }
  }
  // A piece that runs to the end of the text has no separator after it to close it.
  close(text.size());
  return tokens;
}

bool is_wh_question(std::string_view text) {
  const std::vector<std::string_view> words =
      unicode::split_white_space(unicode::trim_white_space(text));
  if (words.empty()) return false;
  std::string_view word = words.front();
  // The range starts out crossed, so a word without alphanumeric characters, such as "--", leaves
  // begin >= end and is no question. Otherwise it spans the first to the last such character:
  // "(When," is looked up as "when", but "what's" keeps its apostrophe and does not match.
  size_t begin = word.size();
  size_t end = 0;
  for (const unicode::CodePoint& cp : unicode::code_points(word)) {
    if (!unicode::is_alphanumeric(cp.code_point)) continue;
    begin = std::min(begin, cp.offset);
    end = cp.offset + cp.length;
  }
  if (begin >= end) return false;
  return arm_in(unicode::to_lower(word.substr(begin, end - begin)), kWhWords);
}

bool reads_as_question(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.ends_with('?')) return true;
  const std::vector<std::string_view> words = unicode::split_white_space(trimmed);
  // Unlike in is_wh_question, the first word is compared with its punctuation, so "(Who" is not
  // found here.
  return !words.empty() && arm_in(unicode::to_lower(words.front()), kQuestionOpeners);
}

// Makes a candidate of every stored turn in the best sessions, not just of the turns that were
// hit. A turn the search missed can therefore still rank through its session, context and speaker.
ConvCandidates conv_candidates(const HitList& hits, const TurnTexts& turn_texts,
                               std::string_view followup, std::string_view target_speaker) {
  ConvCandidates out;
  std::map<std::string_view, float> hit_scores;
  for (const TurnHit& hit : hits)
    hit_scores.try_emplace(hit.key, hit.score);
  const std::map<std::uint64_t, float> best = arm_session_best(hits);

  // The ten best sessions; equal best scores by ascending session number (a NaN last).
  std::vector<std::pair<std::uint64_t, float>> sessions(best.begin(), best.end());
  // Numbers precede NaN and two NaN count as equal, which keeps this a valid order for the sort.
  // The map supplies ascending session numbers, and the stable sort preserves them among ties.
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.second) || std::isnan(b.second)) {
      return !std::isnan(a.second) && std::isnan(b.second);
    }
    return a.second > b.second;
  });
  if (sessions.size() > kArmCandidateSessions) sessions.resize(kArmCandidateSessions);

  std::set<std::string, std::less<>> query_tokens = tokenize_simple(followup);
  for (const std::string_view word : unicode::split_white_space(target_speaker))
    query_tokens.insert(unicode::to_lower(word));
  out.wh_question = is_wh_question(followup);

  for (const auto& [session, session_best] : sessions) {
    // turn_texts is ordered by session and then turn, so the turns of a session form one run that
    // starts at this bound.
    auto first = turn_texts.lower_bound(std::pair{session, std::uint64_t{0}});
    auto last = first;
    std::vector<std::pair<std::uint64_t, const std::pair<std::string, std::string>*>> turns;
    for (; last != turn_texts.end() && last->first.first == session; ++last)
      turns.emplace_back(last->first.second, &last->second);
    // A session can have hits but no stored texts, and turns.back() below needs at least one turn.
    if (turns.empty()) continue;
    // A window's tokens are the union of its turns' tokens: the space between turns splits.
    std::vector<std::set<std::string, std::less<>>> turn_tokens;
    turn_tokens.reserve(turns.size());
    for (const auto& turn : turns)
      turn_tokens.push_back(tokenize_simple(turn.second->second));
    const std::uint64_t highest = turns.back().first;
    for (size_t i = 0; i < turns.size(); ++i) {
      const std::uint64_t t = turns[i].first;
      // Turn numbers are unsigned, so t - 2 would wrap around for turns 0 and 1. The window goes
      // by turn number, not by position: with turns 1, 2 and 7, the window of turn 2 is 0 to 4 and
      // leaves out 7.
      const std::uint64_t from = t >= kArmWindow ? t - kArmWindow : 0;
      const std::uint64_t to = std::min<std::uint64_t>(t + kArmWindow, highest);
      size_t shared = 0;
      for (const std::string& token : query_tokens) {
        for (size_t j = 0; j < turns.size(); ++j) {
          if (turns[j].first < from || turns[j].first > to) continue;
          if (turn_tokens[j].contains(token)) {
            ++shared;
            // Counts a query token once, however many turns of the window hold it. That keeps ctx
            // between 0 and 1: 3 of 4 tokens found give 0.75.
            break;
          }
        }
      }
      ConvCand candidate;
      candidate.key = turn_key(session, t);
      candidate.ctx = query_tokens.empty()
                          ? 0.0f
                          : static_cast<float>(shared) / static_cast<float>(query_tokens.size());
      auto hit = hit_scores.find(candidate.key);
      // A turn the search did not return starts at 0, before the scaling below.
      candidate.base = hit == hit_scores.end() ? 0.0f : hit->second;
      candidate.sess = session_best;
      const std::pair<std::string, std::string>& said = *turns[i].second;
      // The speaker must match exactly, case included. An empty target gives no turn the bonus.
      candidate.spk = !target_speaker.empty() && said.first == target_speaker ? 1.0f : 0.0f;
      candidate.q = reads_as_question(said.second) ? 1.0f : 0.0f;
      out.candidates.push_back(std::move(candidate));
    }
  }
  // Scaled over the candidates of all sessions together, so the weights apply to comparable
  // ranges. spk and q are 0 or 1 already.
  arm_normalise(out.candidates, &ConvCand::base);
  arm_normalise(out.candidates, &ConvCand::sess);
  arm_normalise(out.candidates, &ConvCand::ctx);
  return out;
}

std::vector<std::string> rank_conv_cands(std::span<const ConvCand> candidates,
                                         const TuneWeights& weights, bool wh_question) {
  std::vector<float> scores;
  std::vector<const std::string*> keys;
  scores.reserve(candidates.size());
  keys.reserve(candidates.size());
  for (const ConvCand& c : candidates) {
    // Floating-point sums depend on their order, so regrouping these terms can change the last
    // bits and with them near ties.
    float score = weights.w_base * c.base + weights.w_sess * c.sess;
    score = score + weights.w_ctx * c.ctx;
    score = score + weights.w_spk * c.spk;
    // Turns that read as questions lose w_q only when the follow-up opens with a wh-word.
    // Otherwise q has no effect.
    if (wh_question) score = score - weights.w_q * c.q;
    scores.push_back(score);
    keys.push_back(&c.key);
  }
  return arm_top_keys(scores, keys, kArmKeep);
}

// Arms 0 and 1 ask the full question and the follow-up without a session. Arms 2 to 4 ask the
// follow-up within a session and differ in the ranking: as searched, by session prior, by
// conversational rerank. Arm 5 repeats arm 2 on the production service. The first search that
// fails ends the run with its error.
Result<ArmRuns> run_arms(ConversationServices& opened, const ConversationIndex& index,
                         const Pair& pair) {
  services::MemoryService& local = *opened.local;
  services::MemoryService& production = *opened.production;
  const DocTurns& doc_turns = index.doc_turns;
  ArmRuns runs;
  KELVARIN_ASSIGN_OR_RETURN(runs[0],
                            search_turn_keys(local, doc_turns, pair.question_full, std::nullopt));
  KELVARIN_ASSIGN_OR_RETURN(
      runs[1], search_turn_keys(local, doc_turns, pair.question_followup, std::nullopt));

  // Each session arm first asks the full question in a session of its own, so that the
  // follow-up comes right after it.
  const std::string session = pair_session_id("abq", pair.conversation, pair.qi);
  KELVARIN_TRY_STATUS(search_turn_keys(local, doc_turns, pair.question_full, session));
  KELVARIN_ASSIGN_OR_RETURN(runs[2],
                            search_turn_keys(local, doc_turns, pair.question_followup, session));

  // A separate prefix per arm keeps the searches of one arm out of the session of another, so each
  // follow-up has just its own full question before it.
  const std::string prior_session = pair_session_id("abq-sp", pair.conversation, pair.qi);
  KELVARIN_TRY_STATUS(search_turn_keys(local, doc_turns, pair.question_full, prior_session));
  KELVARIN_ASSIGN_OR_RETURN(
      const TimedHits prior_hits,
      search_turn_hits(local, doc_turns, pair.question_followup, prior_session, kArmWideTopK));
  auto started = std::chrono::steady_clock::now();
  runs[3].keys = rerank_session_prior(prior_hits.hits);
  // The rerank runs outside the service, so its time is added to that of the search. The warm-up
  // search is not counted.
  runs[3].latency_ms = prior_hits.latency_ms + bench_support::elapsed_ms(started);

  const std::string conv_session = pair_session_id("abq-cv", pair.conversation, pair.qi);
  KELVARIN_TRY_STATUS(search_turn_keys(local, doc_turns, pair.question_full, conv_session));
  KELVARIN_ASSIGN_OR_RETURN(
      const TimedHits conv_hits,
      search_turn_hits(local, doc_turns, pair.question_followup, conv_session, kArmWideTopK));
  // Building the candidates is timed along with ranking them, as this arm needs both.
  started = std::chrono::steady_clock::now();
  const ConvCandidates candidates = conv_candidates(conv_hits.hits, index.turn_texts,
                                                    pair.question_followup, pair.target_speaker);
  runs[4].keys = rank_conv_cands(candidates.candidates, kConvRerankWeights, candidates.wh_question);
  runs[4].latency_ms = conv_hits.latency_ms + bench_support::elapsed_ms(started);

  const std::string prod_session = pair_session_id("abq-prod", pair.conversation, pair.qi);
  KELVARIN_TRY_STATUS(search_turn_keys(production, doc_turns, pair.question_full, prod_session));
  KELVARIN_ASSIGN_OR_RETURN(
      runs[5], search_turn_keys(production, doc_turns, pair.question_followup, prod_session));
  return runs;
}

}  // namespace kelvarin::evaluation::session_ab_benchmark
