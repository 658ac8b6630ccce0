#include "segments/catalog/profile.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ascii.hpp"
#include "common/date.hpp"
#include "common/hash.hpp"
#include "common/unicode.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "query/temporal_context.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::catalog {

namespace {

using common::date::Date;

constexpr size_t kPeopleCap = 24;
constexpr size_t kSubjectsCap = 48;
constexpr size_t kTimesCap = 24;
constexpr size_t kActionsCap = 48;
constexpr size_t kObjectsCap = 48;

// Stemmed forms: profile words are stemmed tokens ("decid" is decide).
constexpr std::array<std::string_view, 25> kActionWords = {
    "ask",     "buy",      "call",      "find",     "need",   "plan",    "sent",
    "tell",    "told",     "want",      "went",     "asked",  "decid",   "found",
    "share",   "visit",    "bought",    "called",   "shared", "discuss", "planned",
    "visited", "schedule", "discussed", "scheduled"};

constexpr std::array<std::string_view, 14> kTimeWords = {
    "day",   "date",  "near",   "past",   "week",    "year",     "after",
    "month", "today", "before", "recent", "present", "tomorrow", "yesterday"};

// A record timestamp or window end as a date: its first 10 bytes when they end at a character
// boundary (so a time part after the date is ignored), else the whole text, read "%Y-%m-%d".
std::optional<Date> prefix_date(std::string_view text) {
  const bool cut =
      text.size() == 10 || (text.size() > 10 && !common::unicode::is_continuation_byte(text[10]));
  return Date::parse(cut ? text.substr(0, 10) : text);
}

uint64_t window_width(uint64_t window_days) {
  return std::max<uint64_t>(window_days, 1);
}

bool within_window(Date record, Date query, uint64_t window_days) {
  const int64_t distance = std::llabs(record - query);
  return static_cast<uint64_t>(distance) <= window_width(window_days);
}

bool label_is_person(std::string_view label) {
  const std::string lower = common::ascii::lower(label);
  return lower.find("person") != std::string::npos || lower == "per";
}

void insert_all(TermSet& target, TermSet tokens) {
  target.merge(tokens);
}

// Segments of at least this many records keep their records' parts: a rebuild of a small one
// costs little anyway.
constexpr size_t kKeptPartsFrom = 256;

// Keeps the first values of each set, up to its cap.
void retain_caps(SegmentConnectionProfile& profile) {
  retain_hashset(profile.people, kPeopleCap);
  retain_hashset(profile.subjects, kSubjectsCap);
  retain_hashset(profile.times, kTimesCap);
  retain_hashset(profile.actions, kActionsCap);
  retain_hashset(profile.objects, kObjectsCap);
}

void join(SegmentConnectionProfile& into, SegmentConnectionProfile& part) {
  into.people.merge(part.people);
  into.subjects.merge(part.subjects);
  into.times.merge(part.times);
  into.actions.merge(part.actions);
  into.objects.merge(part.objects);
}

// A fingerprint of everything add_record reads of a record.
uint64_t profile_inputs(const records::DocRecord& record) {
  common::hash::SipHasher13 hash;
  hash.write_str(record.content);
  hash.write_u64(record.key_entities.size());
  for (const records::Tier1Entity& entity : record.key_entities) {
    hash.write_str(entity.text);
    hash.write_str(entity.label);
  }
  hash.write_optional_str(record.probable_topic);
  hash.write_strs(record.headings);
  hash.write_u64(record.important_terms.size());
  for (const records::RankedTerm& term : record.important_terms)
    hash.write_str(term.term);
  hash.write_optional_str(record.timestamp);
  hash.write_strs(record.temporal_terms);
  return hash.finish();
}

// What one record adds to the five sets.
void add_record(SegmentConnectionProfile& part, const records::DocRecord& record,
                const std::optional<Date>& window_end, uint64_t window_days) {
  for (const records::Tier1Entity& entity : record.key_entities) {
    TermSet tokens = query_tokens(entity.text);
    if (label_is_person(entity.label)) part.people.insert(tokens.begin(), tokens.end());
    insert_all(part.subjects, std::move(tokens));
  }
  if (record.probable_topic) insert_all(part.subjects, query_tokens(*record.probable_topic));
  for (const std::string& heading : record.headings)
    insert_all(part.subjects, query_tokens(heading));
  for (const records::RankedTerm& term : record.important_terms) {
    for (const std::string& token : query_tokens(term.term)) {
      if (looks_like_action(token)) {
        part.actions.insert(token);
      } else if (is_segment_enrichment_candidate(token)) {
        part.objects.insert(token);
      }
    }
  }
  for (std::string& word : ordered_tokens(record.content)) {
    if (looks_like_action(word)) part.actions.insert(std::move(word));
  }
  if (record.timestamp) {
    if (std::optional<Date> date = prefix_date(*record.timestamp)) {
      part.times.insert(date->to_string());
      if (window_end && within_window(*date, *window_end, window_days)) {
        part.times.emplace(kNearQueryDate);
      }
    }
  }
  for (const std::string& temporal_term : record.temporal_terms)
    insert_all(part.times, query_tokens(temporal_term));
}

}  // namespace

// A record's part, cut to the caps, with a fingerprint of what it was made from. The caps keep a
// set's first values, and a value among the first of all records' values together is among the
// first of its own record's, so the cut parts join into the same profile.
struct RecordProfile {
  uint64_t inputs = 0;
  SegmentConnectionProfile part;
};

struct RecordProfiles {
  std::unordered_map<std::string, std::shared_ptr<const RecordProfile>> by_doc_id;
};

bool SegmentConnectionProfile::operator==(const SegmentConnectionProfile& other) const {
  return people == other.people && subjects == other.subjects && times == other.times &&
         actions == other.actions && objects == other.objects;
}

SegmentConnectionProfile segment_connection_profile(
    const model::MemoryIndexSegment& segment, const kelvarin::query::TemporalQueryContext& context,
    const SegmentConnectionProfile* previous, const std::set<std::string>* changed) {
  SegmentConnectionProfile profile;
  if (!segment.index) return profile;
  std::optional<Date> window_end;
  if (context.window_end) window_end = prefix_date(*context.window_end);
  std::vector<const records::DocRecord*> records;
  records.reserve(segment.index->docs().size());
  for (const auto& [doc_id, record] : segment.index->docs().entries())
    records.push_back(&record);

  if (context.window_end || records.size() < kKeptPartsFrom) {
    // The profile is made of sets, so the records are taken on several threads, each into a
    // profile of its own, and the profiles are joined: the same sets in any order.
    tbb::enumerable_thread_specific<SegmentConnectionProfile> parts;
    tbb::parallel_for(size_t{0}, records.size(), [&](size_t i) {
      add_record(parts.local(), *records[i], window_end, context.window_days);
    });
    for (SegmentConnectionProfile& part : parts)
      join(profile, part);
    retain_caps(profile);
    return profile;
  }

  const RecordProfiles* earlier = previous != nullptr ? previous->record_parts.get() : nullptr;
  std::vector<std::shared_ptr<const RecordProfile>> kept(records.size());
  tbb::parallel_for(size_t{0}, records.size(), [&](size_t i) {
    const records::DocRecord& record = *records[i];
    const std::shared_ptr<const RecordProfile>* before = nullptr;
    if (earlier != nullptr) {
      auto found = earlier->by_doc_id.find(record.doc_id);
      if (found != earlier->by_doc_id.end()) before = &found->second;
    }
    // The very record the earlier build held: its part (and inputs) are what they were.
    if (before != nullptr && changed != nullptr && !changed->contains(record.doc_id)) {
      kept[i] = *before;
      return;
    }
    const uint64_t inputs = profile_inputs(record);
    if (before != nullptr && (*before)->inputs == inputs) {
      kept[i] = *before;
      return;
    }
    auto made = std::make_shared<RecordProfile>();
    made->inputs = inputs;
    add_record(made->part, record, std::nullopt, context.window_days);
    retain_caps(made->part);
    kept[i] = std::move(made);
  });
  // Each set takes the records' parts in record order on a task of its own, beside the parts kept
  // for the next build: the insertions of one pass over the records.
  auto by_doc = std::make_shared<RecordProfiles>();
  const auto join_set = [&](TermSet SegmentConnectionProfile::*set) {
    TermSet& into = profile.*set;
    for (const auto& record : kept) {
      const TermSet& part = record->part.*set;
      into.insert(part.begin(), part.end());
    }
  };
  tbb::parallel_invoke(
      [&] {
        by_doc->by_doc_id.reserve(records.size());
        for (size_t i = 0; i < records.size(); ++i)
          by_doc->by_doc_id.emplace(records[i]->doc_id, kept[i]);
      },
      [&] { join_set(&SegmentConnectionProfile::people); },
      [&] { join_set(&SegmentConnectionProfile::subjects); },
      [&] { join_set(&SegmentConnectionProfile::times); },
      [&] { join_set(&SegmentConnectionProfile::actions); },
      [&] { join_set(&SegmentConnectionProfile::objects); });
  retain_caps(profile);
  profile.record_parts = std::move(by_doc);
  return profile;
}

std::optional<ConnectionMatch> connection_match(const SegmentConnectionProfile& a,
                                                const SegmentConnectionProfile& b) {
  ConnectionMatch match;
  match.people = sorted_set_intersection(a.people, b.people);
  match.subjects = sorted_set_intersection(a.subjects, b.subjects);
  match.times = sorted_set_intersection(a.times, b.times);
  match.actions = sorted_set_intersection(a.actions, b.actions);
  match.objects = sorted_set_intersection(a.objects, b.objects);
  const bool people = !match.people.empty();
  const bool subjects = !match.subjects.empty();
  const bool times = !match.times.empty();
  const bool actions = !match.actions.empty();
  const bool objects = !match.objects.empty();
  const int shared_kinds = people + subjects + times + actions + objects;
  const bool anchored = people || times || (subjects && objects) || (actions && objects);
  if (shared_kinds < 2 || !anchored) return std::nullopt;
  auto capped = [](const std::vector<std::string>& values, size_t cap) {
    return static_cast<float>(std::min(values.size(), cap));
  };
  float score = 1.4f * capped(match.people, 3);
  score += 0.9f * capped(match.subjects, 4);
  score += 1.1f * capped(match.times, 2);
  score += 0.6f * capped(match.actions, 3);
  score += 0.5f * capped(match.objects, 4);
  match.score = score;
  return match;
}

void add_query_temporal_connection_signal(SegmentConnectionProfile& profile,
                                          const model::MemoryIndexSegment& segment,
                                          const kelvarin::query::TemporalQueryContext& context) {
  if (!context.window_end || !segment.index) return;
  const std::optional<Date> window_end = prefix_date(*context.window_end);
  if (!window_end) return;
  for (const auto& [doc_id, record] : segment.index->docs().entries()) {
    if (!record.timestamp) continue;
    const std::optional<Date> date = prefix_date(*record.timestamp);
    if (date && within_window(*date, *window_end, context.window_days)) {
      profile.times.emplace(kNearQueryDate);
      return;
    }
  }
}

bool looks_like_action(std::string_view word) {
  if (word.size() >= 2 && word.ends_with("ed")) return true;
  if (word.size() == 2) return word == "go";
  if (word.size() >= 3 && word.ends_with("ing")) return true;
  return std::find(kActionWords.begin(), kActionWords.end(), word) != kActionWords.end();
}

bool looks_like_time_token(std::string_view word) {
  return std::find(kTimeWords.begin(), kTimeWords.end(), word) != kTimeWords.end();
}

}  // namespace kelvarin::segments::catalog
