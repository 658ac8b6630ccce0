// The linguistic judge as seen by the rest of the system: the process-wide switch and the batch
// analyses that document tagging calls. The judge is an optional external program; with the
// switch off (the default) every analysis returns its empty result at once and nothing is
// contacted. Every failure of the judge yields the empty result, never an error.
//
// The analyses run behind a replaceable implementation (`JudgeAnalyses`), so that tests can put
// a fake judge in place of the real one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::quiset_query {

// The judge switch, off at start. Programs that enable the judge set it at start-up, before any
// worker thread runs; everyone else only reads it.
extern std::atomic<bool> TOVRIN_ENABLED;  // NOLINT: the system's own name for the switch

// The scope reading of one judged text.
struct ScopeVerdict {
  std::string id;  // as the judge returned it, normally "s:" and the text's index
  std::string activity_phrase;
  std::vector<std::string> temporal_words;
  std::string where_phrase;
  bool habitual = false;
};

// One entity of a kind reading.
struct KindHit {
  std::string text;
  std::string kind;  // the judge's label; "thing" when the judge gave none
  std::vector<std::string> closed_sets;
};

// The kind reading of one judged text.
struct KindVerdict {
  std::string id;             // as the judge returned it, normally "k:" and the text's index
  std::vector<KindHit> hits;  // in the judge's order
};

// The tags of one query text: location tags, then activity tags.
using QueryTags = std::pair<std::vector<std::string>, std::vector<std::string>>;

// One grounded relation the judge found in a text, passed on exactly as the judge gave it: nothing
// here checks that the offsets fit the text or what `kind` and `polarity` say.
struct GroundedEvidenceSignal {
  std::uint8_t schema_version = 0;
  std::string kind;       // "relation" for the relations the index takes
  std::string predicate;  // "participated_in", ...
  std::string subject;
  std::string object;
  std::optional<std::string> status;  // a claim status word, when the judge gave a string
  std::optional<std::string> event_time;
  std::string evidence_text;  // the judged text's bytes start_byte..end_byte, by the judge's word
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::string polarity;  // "positive" or "negative"
  float confidence = 0.0f;

  bool operator==(const GroundedEvidenceSignal&) const = default;
};

// The analyses behind the public functions below. They are only called with a non-empty batch
// and the switch on; implementations must be safe to call from several threads at once.
class JudgeAnalyses {
 public:
  virtual ~JudgeAnalyses() = default;
  // Text i carries the id "s:<i>"; one verdict per answered text that has a scope, reply order.
  virtual std::vector<ScopeVerdict> scope_verdicts(std::span<const std::string_view> texts) = 0;
  // Text i carries the id "k:<i>"; one verdict per answered text, reply order.
  virtual std::vector<KindVerdict> kind_verdicts(std::span<const std::string_view> texts) = 0;
  // One list per text (id "a:<i>"): lower-cased category words, sorted, without duplicates.
  virtual std::vector<std::vector<std::string>> activity_categories(
      std::span<const std::string_view> texts) = 0;
  // One list per text (id "l:<i>"): lower-cased location words with blanks and "-" removed.
  virtual std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) = 0;
  // One pair per text (id "q:<i>"): location tags and activity tags. A judge that cannot read
  // query tags gives every text two empty lists.
  virtual std::vector<QueryTags> query_tags(std::span<const std::string_view> texts) {
    return std::vector<QueryTags>(texts.size());
  }
  // One signal list per text, text i carrying the id "evidence:<i>" (numbered over the whole
  // batch, asked in requests of at most 32 texts); a failed request gives its texts empty lists.
  // A judge that cannot read evidence gives every text an empty list.
  virtual std::vector<std::vector<GroundedEvidenceSignal>> evidence_signals(
      std::span<const std::string_view> texts) {
    return std::vector<std::vector<GroundedEvidenceSignal>>(texts.size());
  }
};

// Puts `analyses` behind the public functions and returns the one it replaces; null restores the
// built-in implementation, which has no judge to ask and returns the empty results.
std::shared_ptr<JudgeAnalyses> set_judge_analyses(std::shared_ptr<JudgeAnalyses> analyses);

// Empty when the batch is empty, the switch is off or the judge gives nothing.
std::vector<ScopeVerdict> analyze_scope_verdicts(std::span<const std::string_view> texts);
std::vector<KindVerdict> analyze_kind_verdicts(std::span<const std::string_view> texts);

// Always one entry per text, in input order; every entry is empty when the switch is off or the
// judge gives nothing.
std::vector<std::vector<std::string>> analyze_activity_categories(
    std::span<const std::string_view> texts);
std::vector<std::vector<std::string>> analyze_location_categories(
    std::span<const std::string_view> texts);
std::vector<QueryTags> analyze_query_tags(std::span<const std::string_view> texts);
std::vector<std::vector<GroundedEvidenceSignal>> analyze_evidence_signals_bulk(
    std::span<const std::string_view> texts);

}  // namespace kelvarin::quiset_query
