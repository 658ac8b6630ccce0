// Program body "session_ab_benchmark": does session-aware retrieval help a user who asks a
// follow-up? Each LoCoMo question that names a speaker becomes a pair: the question as asked
// ("What did Ava's mom say?") and the follow-up a user would ask right after talking about that
// speaker ("What did their mom say?"). Every conversation is written into two in-memory memory
// services (the local one without the service's conversational rerank, the production one with
// it), and every pair is retrieved in six ways ("arms"), scored turn by turn and compared arm
// against arm. With --tune the arms are skipped: the candidates of the local conversational rerank
// are collected once per pair and its five weights are grid-searched with 5-fold
// cross-validation.
//
//   session_ab_benchmark --locomo locomo10.json --ner-provider heuristic --out ab.json
//   session_ab_benchmark --locomo locomo10.json --ner-provider heuristic --tune
//
// Turns are named by their turn key "s{session}t{index}" (index from 0 within the session); keys
// are the unit of retrieval and of relevance.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "evaluation/bench_support.hpp"
#include "evaluation/locomo_dataset.hpp"
#include "executables/program_result.hpp"
#include "pipeline/config.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::services {
class MemoryService;
}  // namespace kelvarin::services

namespace kelvarin::evaluation::session_ab_benchmark {

using bench_support::RelevantSet;
using locomo_dataset::LocomoConversation;
using locomo_dataset::LocomoQa;
using locomo_dataset::LocomoTurn;

// ---- command line (session_ab_benchmark.cpp) --------------------------------------------------

// The command line (command name "session-ab-benchmark").
struct Args {
  std::string locomo;
  std::optional<std::uint64_t> limit_conversations;
  std::optional<std::string> out;  // the A/B report's file; the tune mode ignores it
  bool tune = false;
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
};

using bench_command_line::ParseExit;

// Parses the argument vector (element 0 the program path).
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// ---- conversations and pairs (session_ab_pairs.cpp) -------------------------------------------

// The user of every write and search.
inline constexpr std::string_view kUserId = "ab-user";

// "s{session}t{turn}".
std::string turn_key(std::uint64_t session, std::uint64_t turn);
// The (session, turn) of a key: the text between the first character and the first "t" after it,
// and the text after that "t", both unsigned decimals (an optional "+" allowed); none otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_turn_key(std::string_view key);

// Memory document id -> turn key.
using DocTurns = std::map<std::string, std::string, std::less<>>;
// (session, turn) -> (speaker, text).
using TurnTexts =
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::string, std::string>>;

// What one conversation writes and how its hits map back to turns.
struct ConversationIndex {
  std::string speaker_a;  // possibly empty
  std::string speaker_b;
  std::size_t session_count = 0;  // session numbers found, empty sessions included
  DocTurns doc_turns;
  TurnTexts turn_texts;
  // One request per session with turns, in session order: request "ab-{sample}-s{n}", session
  // "{sample}::session_{n}", one message "{speaker}: {text}" per turn.
  std::vector<records::memory_api::AddRequest> requests;
};

// Fails with "failed to parse turns for {key}" for a session that is not a list of turns.
Result<ConversationIndex> index_conversation(const LocomoConversation& conversation);

// The two services of a conversation, holding the same memories: `local` without the service's
// conversational rerank, `production` with it.
struct ConversationServices {
  std::unique_ptr<services::MemoryService> local;
  std::unique_ptr<services::MemoryService> production;
  ConversationServices();
  ConversationServices(ConversationServices&&) noexcept;
  ~ConversationServices();
};

// Fresh services over in-memory stores with `options` (its rerank switch set per service), each
// given the conversation's requests with one add_batch; the first error is returned unchanged
// ("requests must not be empty" for a conversation without turns).
Result<ConversationServices> open_services(const ConversationIndex& index,
                                           const pipeline::config::PipelineOptions& options);

// Whether a word of `question` (split at white space, stripped at both ends of what is neither
// alphanumeric nor an apostrophe, lower-cased) is the lower-cased name or its possessive.
bool mentions_name(std::string_view question, std::string_view name);

// The question with every word that is `lowered_name` (or its possessive), before a trailing run
// of punctuation, replaced by "they" (or "their"), words joined by single spaces; none when no
// word was replaced.
std::optional<std::string> pronominalize(std::string_view question, std::string_view lowered_name);

// The turn keys that evidence strings name ("D1:3" is s1t2; "D1:0", "D1" and "d1:3" name none).
RelevantSet parse_evidence_turns(std::span<const std::string> evidence);

struct Pair {
  std::string conversation;
  std::uint64_t qi = 0;  // position in "qa", skipped items included
  std::uint8_t category = 0;
  std::string question_full;
  std::string question_followup;
  std::string target_speaker;               // as read
  RelevantSet relevant;                     // never empty
  std::vector<std::string> relevant_turns;  // the same, byte order
};

// The pair of question item `qi`, or none when the item does not qualify.
std::optional<Pair> build_pair(std::string_view sample_id, std::uint64_t qi, const LocomoQa& qa,
                               std::string_view speaker_a, std::string_view speaker_b);

// "{sample}_q{qi}", and the session ids of a pair's session arms and its tune searches.
std::string pair_id(std::string_view sample_id, std::uint64_t qi);
std::string pair_session_id(std::string_view prefix, std::string_view sample_id, std::uint64_t qi);

// ---- retrieval arms (session_ab_arms.cpp) -----------------------------------------------------

struct TurnHit {
  std::string key;
  float score = 0.0f;
};
// Unique keys, the service's rank order.
using HitList = std::vector<TurnHit>;

struct TimedHits {
  HitList hits;
  double latency_ms = 0.0;  // the service call only
};
struct TimedKeys {
  std::vector<std::string> keys;
  double latency_ms = 0.0;
};

// Searches `service` as "ab-user" and maps the hits to turn keys; hits of unknown documents and
// repeated turns are dropped. A search error is returned unchanged.
Result<TimedHits> search_turn_hits(services::MemoryService& service, const DocTurns& doc_turns,
                                   std::string_view query,
                                   std::optional<std::string_view> session_id, std::uint64_t top_k);
// The same at top_k 20, keys only.
Result<TimedKeys> search_turn_keys(services::MemoryService& service, const DocTurns& doc_turns,
                                   std::string_view query,
                                   std::optional<std::string_view> session_id);

// Each hit's score plus the best score of its session, highest first (equal scores by key
// bytes); the first 20 keys.
std::vector<std::string> rerank_session_prior(const HitList& hits);

// One candidate of the local conversational rerank; base, sess and ctx min-max normalised over
// the candidate set.
struct ConvCand {
  std::string key;
  float base = 0.0f;  // the turn's own score, 0 when not a hit
  float sess = 0.0f;  // the best hit score of its session
  float ctx = 0.0f;   // share of the query tokens in the turn's window of +-2 turns
  float spk = 0.0f;   // 1 when the target speaker spoke it
  float q = 0.0f;     // 1 when the turn reads as a question
};

struct ConvCandidates {
  std::vector<ConvCand> candidates;
  bool wh_question = false;
};

// Every turn of the ten best sessions of the hits becomes a candidate.
ConvCandidates conv_candidates(const HitList& hits, const TurnTexts& turn_texts,
                               std::string_view followup, std::string_view target_speaker);

struct TuneWeights {
  float w_base = 0.0f;
  float w_sess = 0.0f;
  float w_ctx = 0.0f;
  float w_spk = 0.0f;
  float w_q = 0.0f;  // subtracted for question turns, only for a wh-question
};

// The weights of the conv_rerank arm.
inline constexpr TuneWeights kConvRerankWeights{0.5f, 0.5f, 1.5f, 0.8f, 0.5f};

// The candidates by weighted score, highest first (equal scores by key bytes); the first 20 keys.
std::vector<std::string> rank_conv_cands(std::span<const ConvCand> candidates,
                                         const TuneWeights& weights, bool wh_question);

// The lower-cased pieces longer than three bytes between characters that are not alphanumeric.
std::set<std::string, std::less<>> tokenize_simple(std::string_view text);

// Whether the text's first word, stripped of what is not alphanumeric, is a wh-word.
bool is_wh_question(std::string_view text);

// Whether a turn reads as a question: it ends with "?" or opens with a question word.
bool reads_as_question(std::string_view text);

// The arms, in run and report order.
inline constexpr std::size_t kArmCount = 6;
inline constexpr std::array<std::string_view, kArmCount> kArmNames = {
    "full_stateless", "followup_stateless", "followup_session",
    "session_prior",  "conv_rerank",        "conv_rerank_prod"};

using ArmRuns = std::array<TimedKeys, kArmCount>;

// Runs the six arms of a pair, each session arm in its own session.
Result<ArmRuns> run_arms(ConversationServices& services, const ConversationIndex& index,
                         const Pair& pair);

// ---- metrics and report (session_ab_report.cpp) -----------------------------------------------

struct ArmMetrics {
  double recall_at_5 = 0.0;
  double recall_at_10 = 0.0;
  double recall_any_at_10 = 0.0;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
  double latency_ms = 0.0;
};

ArmMetrics score_arms(std::span<const std::string> keys, const RelevantSet& relevant,
                      double latency_ms);

struct PairResult {
  std::string id;
  std::string conversation;
  std::uint8_t category = 0;
  std::string question_full;
  std::string question_followup;
  std::vector<std::string> relevant_turns;
  std::array<std::vector<std::string>, kArmCount> retrieved;  // arm order
  std::array<ArmMetrics, kArmCount> metrics;
};

PairResult make_pair_result(const Pair& pair, const ArmRuns& runs);

struct ArmAggregate {
  std::uint64_t pairs = 0;
  double recall_at_5 = 0.0;
  double recall_at_10 = 0.0;
  double recall_any_at_10 = 0.0;
  double mrr = 0.0;
  double ndcg_at_10 = 0.0;
  double mean_latency_ms = 0.0;
};

// Means of arm `arm` over the pairs; zeros for none.
ArmAggregate aggregate_arm(std::span<const PairResult> pairs, std::size_t arm);

struct DeltaSummary {
  double mean_delta = 0.0;
  double paired_t = 0.0;
  std::uint64_t improved = 0;
  std::uint64_t tied = 0;
  std::uint64_t degraded = 0;
};

// The paired comparison of the per-pair differences (Y - X), in pair order.
DeltaSummary delta_summary(std::span<const double> deltas);

// The compared metrics, and the comparisons as (report key, arm X, arm Y).
inline constexpr std::array<std::string_view, 5> kComparedMetrics = {
    "recall_at_5", "recall_at_10", "recall_any_at_10", "mrr", "ndcg_at_10"};
struct Comparison {
  std::string_view name;
  std::size_t x;
  std::size_t y;
};
inline constexpr std::array<Comparison, 5> kComparisons = {{{"session_vs_stateless", 1, 2},
                                                            {"session_vs_full", 0, 2},
                                                            {"sessionprior_vs_session", 2, 3},
                                                            {"conv_vs_session", 2, 4},
                                                            {"prod_vs_local", 4, 5}}};

struct Report {
  pipeline::config::Tier1NerProvider ner_provider = pipeline::config::Tier1NerProvider::Spacy;
  std::uint64_t conversations = 0;
  std::array<ArmAggregate, kArmCount> arms;
  // Per comparison, per compared metric.
  std::array<std::array<DeltaSummary, kComparedMetrics.size()>, kComparisons.size()> comparisons;
  // Category label -> per arm.
  std::map<std::string, std::array<ArmAggregate, kArmCount>> by_category;
  std::vector<PairResult> per_pair;  // by id bytes
};

Report build_report(std::vector<PairResult> results,
                    pipeline::config::Tier1NerProvider ner_provider, std::uint64_t conversations);

// Pretty JSON, without a final line end.
std::string report_json(const Report& report);

// ---- weight tuning (session_ab_tuning.cpp) ----------------------------------------------------

struct TunePair {
  std::vector<ConvCand> candidates;
  RelevantSet relevant;
  bool wh_question = false;
};

// Searches the pair's follow-up in its tune session after the full question and keeps the
// candidates.
Result<TunePair> collect_tune_pair(services::MemoryService& local, const ConversationIndex& index,
                                   const Pair& pair);

// The 324 weight combinations, w_base varying slowest and w_q fastest.
std::vector<TuneWeights> tune_grid();

inline constexpr TuneWeights kBaselineWeights{1.0f, 1.0f, 0.6f, 0.4f, 0.5f};

struct TuneScore {
  double recall_at_10 = 0.0;
  double mrr = 0.0;
};

// Mean recall@10 and MRR of the ranking under `weights` (divided by 1 for no pairs).
TuneScore eval_tune_weights(std::span<const TunePair* const> pairs, const TuneWeights& weights);

struct TuneChoice {
  TuneWeights weights;
  TuneScore score;
};

// The first grid entry with the highest recall@10, then the highest MRR.
TuneChoice best_tune_weights(std::span<const TunePair* const> pairs,
                             std::span<const TuneWeights> grid);

struct TuneFoldReport {
  std::uint64_t fold = 0;
  std::uint64_t test_pairs = 0;
  TuneWeights best_weights;
  double train_recall_at_10 = 0.0;
  double train_mrr = 0.0;
  double test_recall_at_10 = 0.0;
  double test_mrr = 0.0;
};

struct TuneReport {
  std::uint64_t pairs = 0;
  std::uint64_t grid_size = 0;
  TuneWeights baseline_weights = kBaselineWeights;
  double baseline_full_recall_at_10 = 0.0;
  double baseline_full_mrr = 0.0;
  std::vector<TuneFoldReport> folds;
  double cv_mean_test_recall_at_10 = 0.0;
  double cv_mean_test_mrr = 0.0;
  TuneWeights full_data_best_weights;
  double full_data_best_recall_at_10 = 0.0;
  double full_data_best_mrr = 0.0;
};

// The baseline, five folds by position mod 5 and the best weights on all pairs.
TuneReport run_tune(std::span<const TunePair> pairs);

// Pretty JSON, without a final line end.
Result<std::string> tune_report_json(const TuneReport& report);

// ---- the program (session_ab_benchmark.cpp) ---------------------------------------------------

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::session_ab_benchmark
