// The heuristic key-entity ranker: capitalised phrases, acronyms and the concept of a document,
// scored by heading mentions, section depth, frequency and first position.
#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/unicode.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::tier1 {

namespace {

namespace unicode = common::unicode;

// Both limits count regex matches from the start of the content, not distinct candidates, so in a
// long document mentions past the limit neither add a candidate nor raise a count.
constexpr size_t kTitleCaseMatches = 80;
constexpr size_t kAcronymMatches = 50;

struct Cand {
  const char* label;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t count = 0;
  uint64_t heading_hits = 0;
  uint64_t section_depth = 0;
  uint64_t first_offset = 0;
};

// Candidates by exact text, in order of first insertion (which fixes the order of equal scores).
class CandidateTable {
 public:
  // The candidate with this text, and whether it was just created.
  std::pair<Cand*, bool> find_or_insert(std::string_view text, const Cand& fresh) {
    // For a known text `fresh` is ignored, so label, start and end stay those of the first
    // insertion and the caller updates only the counters.
    auto it = index_.find(text);
    if (it != index_.end()) return {&cands_[it->second], false};
    // The text is stored first because the index key must view this copy, not the caller's buffer,
    // which the table does not own.
    texts_.emplace_back(text);
    cands_.push_back(fresh);
    index_.emplace(texts_.back(), cands_.size() - 1);
    return {&cands_.back(), true};
  }
  size_t size() const { return cands_.size(); }
  const std::string& text(size_t i) const { return texts_[i]; }
  Cand& at(size_t i) { return cands_[i]; }

 private:
  std::deque<std::string> texts_;  // stable addresses for the index's keys
  // Parallel to texts_: position i in both is the same candidate. Appending to a deque leaves
  // existing elements in place, so returned pointers outlive later insertions.
  std::deque<Cand> cands_;
  std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace

// Greedy and capped at four words: "New York City Council Meeting" gives "New York City Council",
// then "Meeting". The separator may be a line break.
const common::regex::Regex& title_case_regex() {
  static const common::regex::Regex re(R"(\b([A-Z][a-z]+(?:\s+[A-Z][a-z]+){0,3})\b)");
  return re;
}

// The word boundaries make it all or nothing: "GPUs" and a run of nine capitals give no match, not
// a shortened one.
const common::regex::Regex& acronym_regex() {
  static const common::regex::Regex re(R"(\b([A-Z]{2,8})\b)");
  return re;
}

// Candidates enter in a fixed order, concept, title-case phrases, acronyms, which also decides
// ties in the final stable sort. Heading hits are counted once the table is complete, then each
// candidate is filtered and scored.
std::vector<records::Tier1Entity> HeuristicKeyEntityRanker::rank_one(
    const records::Tier1DocInput& input) {
  const std::string_view content = input.content;
  CandidateTable table;

  // Heading sections: from where one heading is first found to where the next one is.
  std::vector<std::pair<size_t, size_t>> sections;
  size_t prev = 0;
  for (const std::string& heading : input.headings) {
    const size_t p = content.find(heading);
    if (p == std::string_view::npos) continue;
    // Headings found at 10 and 40 in 100 bytes give [0,10), [10,40) and, after the loop, [40,100).
    // Found at 40 and then 10 they give [0,40) and [10,100), so offset 20 has depth 2.
    if (p > prev) sections.emplace_back(prev, p);
    prev = p;  // a heading found earlier than the previous one moves back: sections may overlap
  }
  sections.emplace_back(prev, content.size());

  const std::string_view concept_text = unicode::trim_white_space(input.concept_);
  if (!concept_text.empty()) {
    // Inserted first, so a later match of the same text raises this entry's count but keeps the
    // CONCEPT label and first offset 0.
    table.find_or_insert(concept_text, Cand{"CONCEPT", 0, concept_text.size(), 1, 0, 1, 0});
  }

  // Title-case phrases; every match counts towards the limit, kept or not.
  size_t pos = 0;
  for (size_t seen = 0; seen < kTitleCaseMatches; ++seen) {
    const auto match = title_case_regex().captures(content, pos);
    if (!match) break;
    // A match holds at least two letters, so the position always advances and matches never
    // overlap.
    pos = match->end();
    const auto group = match->span(1);
    if (!group) continue;
    const std::string_view text = unicode::trim_white_space(group->in(content));
    if (text.size() < 3) continue;
    const uint64_t start = group->start;
    uint64_t depth = 0;
    for (const auto& [begin, end] : sections) {
      if (begin <= start && end > start) ++depth;
    }
    // The count starts at 0 because the increment below serves new and known candidates alike.
    // Depth is the largest over all mentions, and at least 1.
    auto [cand, fresh] =
        table.find_or_insert(text, Cand{"PROPN", start, group->end, 0, 0, 0, start});
    ++cand->count;
    cand->section_depth = std::max({cand->section_depth, depth, uint64_t{1}});
    cand->first_offset = std::min(cand->first_offset, start);
  }

  pos = 0;
  for (size_t seen = 0; seen < kAcronymMatches; ++seen) {
    const auto span = acronym_regex().find(content, pos);
    if (!span) break;
    pos = span->end;
    // Title-case phrases contain lower-case letters, so the concept is the only earlier entry an
    // acronym can equal. Acronyms get a flat depth of 1 without a section lookup.
    auto [cand, fresh] = table.find_or_insert(
        span->in(content), Cand{"ACRONYM", span->start, span->end, 0, 0, 1, span->start});
    ++cand->count;
    cand->first_offset = std::min<uint64_t>(cand->first_offset, span->start);
  }

  if (!input.headings.empty() && table.size() > 0) {
    std::vector<std::string> lowered(table.size());
    for (size_t i = 0; i < table.size(); ++i)
      lowered[i] = unicode::to_lower(table.text(i));
    for (const std::string& heading : input.headings) {
      const std::string heading_lower = unicode::to_lower(heading);
      for (size_t i = 0; i < table.size(); ++i) {
        // A substring test, at most one hit per heading: "Art" also counts in "Getting Started".
        if (heading_lower.find(lowered[i]) != std::string::npos) ++table.at(i).heading_hits;
      }
    }
  }

  // At least 1, so that a document with a concept but no content does not divide by zero.
  const float length = static_cast<float>(std::max<size_t>(content.size(), 1));
  const text::tokenizer::StopwordSet& stopwords = shared_stopwords();
  std::vector<records::Tier1Entity> entities;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string& text = table.text(i);
    // The size is in bytes: "AI" is dropped, while a single three-byte Han character passes.
    if (text.size() <= 2) continue;
    if (stopwords.contains(unicode::to_lower(text))) continue;
    const Cand& c = table.at(i);
    const float heading_term = static_cast<float>(c.heading_hits) * 1.5f * 1.2f;
    const float middle_term = static_cast<float>(c.section_depth) * 0.7f +
                              std::log(1.0f + static_cast<float>(c.count)) * 0.8f;
    // Falls from 1.2 for a first mention at offset 0 towards 0.6 at the end. With one heading hit,
    // depth 1 and count 3, the score there is 1.8 + 0.7 + 1.109 + 1.2, about 4.81.
    const float position_term =
        ((1.0f - static_cast<float>(c.first_offset) / length) + 1.0f) * 0.6f;
    // Float addition is not associative: regrouping the terms can change the last bits, and with
    // them ties and order.
    const float score = (heading_term + middle_term) + position_term;
    entities.push_back({text, c.label, c.start, c.end, score, "heuristic-scored"});
  }
  std::stable_sort(entities.begin(), entities.end(),
                   [](const records::Tier1Entity& a, const records::Tier1Entity& b) {
                     return a.score.value_or(0.0f) > b.score.value_or(0.0f);
                   });
  if (entities.size() > kMaxEntities) entities.resize(kMaxEntities);
  // Reached when nothing was found or the filters dropped everything. The 0.3 lies below every
  // scored candidate, since depth alone gives at least 0.7.
  if (entities.empty()) {
    entities.push_back({input.source, "DOC", 0, input.source.size(), 0.3f, "heuristic-scored"});
  }
  return entities;
}

// Documents are ranked one after another, independently. No path here returns an error; the Result
// type is what the KeyEntityRanker concept asks for.
Result<EntityMap> HeuristicKeyEntityRanker::rank_docs(
    std::span<const records::Tier1DocInput> inputs) const {
  EntityMap map;
  for (const records::Tier1DocInput& input : inputs)
    map[input.id] = rank_one(input);
  return map;
}

}  // namespace kelvarin::tier1
