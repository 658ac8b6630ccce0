// The relation index: the relations the extractor found in a user's conversation turns, keyed by
// (normalised subject, predicate), with the lookups that structured fact questions need.
//
//   RelationIndex index = RelationIndex::build(turns, relations);
//   index.resolve_subjects({"Nadi"});             // {"nadia"}: near-exact names resolve
//   index.docs_for_activity("Nadia", "go");       // documents of "go_to" relations
//   index.query_shared({"Nadia", "Tom"}, PredicateFamily::PlacePresence, true);
//
// Names and objects are compared in their normalised form (lower case, single blanks). The entries
// keep the order in which their first relation arrived, and every lookup visits them in that
// order, so equal-score answers come out the same on every run. An index is immutable once built
// and may be queried from any number of threads.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/fact_question.hpp"
#include "segments/relations/exchange.hpp"

namespace kelvarin::segments::relations {

// The dates and predicate families of fact questions, which the relations share.
using kelvarin::query::fact_question::predicate_family_name;
using kelvarin::query::fact_question::PredicateFamily;
using kelvarin::query::fact_question::Ymd;

// One stored relation; its subject and predicate are the key of its entry.
struct RelationHit {
  std::string object;             // as received
  std::string normalized_object;  // never empty
  std::string object_kind;
  std::string session_id;
  std::string doc_id;
  std::string evidence;
  std::string speaker;  // of the turn (session_id, turn_idx); empty when no turn has that pair
  std::optional<Ymd> session_date;
  std::uint64_t turn_idx = 0;
  float confidence = 0.0f;
  bool is_place = false;
  bool is_activity = false;
};

// The relations of one (normalised subject, predicate) pair, in the order received. The predicate
// is kept exactly as received.
struct RelationEntry {
  std::string subject;  // normalised
  std::string predicate;
  std::vector<RelationHit> hits;
};

// One relation that supports an answer object.
struct SharedEvidence {
  std::string subject;  // the normalised subject the person resolved to
  std::string session_id;
  std::string doc_id;
  std::string evidence;
  std::uint64_t turn_idx = 0;

  bool operator==(const SharedEvidence&) const = default;
};

// One candidate answer: the object as first met, its grouping key, its evidence in the order met.
struct SharedObject {
  std::string object;
  std::string normalized_object;
  std::vector<SharedEvidence> evidence;
  float score = 0.0f;
};

// One answer line for a supporting document.
struct StructuredHit {
  std::string doc_id;
  std::string text;
  float score = 0.0f;
  float confidence = 0.0f;

  bool operator==(const StructuredHit&) const = default;
};

// Orders answer objects: score descending (a NaN score last), then object ascending in byte order;
// stable.
void sort_shared_objects(std::vector<SharedObject>& objects);

class RelationIndex {
 public:
  // The speakers of the turns (in turn order) and the subjects of the relations become the
  // index's subjects; relations with an empty normalised subject or object are skipped.
  static RelationIndex build(std::span<const RelationTurn> turns,
                             std::span<const RawRelation> relations);

  // Every person or subject known, spelled as first seen, and their normalised forms (parallel,
  // no two equal).
  const std::vector<std::string>& subjects() const { return subjects_; }
  const std::vector<std::string>& normalized_subjects() const { return normalized_subjects_; }
  // The entries in the order their first relation arrived.
  const std::vector<RelationEntry>& relations() const { return entries_; }

  // For each name, the normalised subject it resolves to: the equal one, else the nearest within
  // an edit distance (in characters) of 1 when either is shorter than 5 bytes, else 2, the earlier
  // subject on equal distances. Nothing when any name does not resolve.
  std::optional<std::vector<std::string>> resolve_subjects(
      std::span<const std::string> names) const;

  // Documents, each once in first-seen order, of the person's (matched exactly) relations whose
  // predicate contains the verb or has the verb's predicate family.
  std::vector<std::string> docs_for_activity(std::string_view person, std::string_view verb) const;
  // Documents, each once in first-seen order, of the person's activity relations.
  std::vector<std::string> docs_for_person_activities(std::string_view person) const;
  // The places and events (objects, each normalised object once) the person mentioned in the
  // documents that docs_for_activity selects; empty when it selects none.
  std::vector<std::string> keywords_for_question(std::string_view person,
                                                 std::string_view verb) const;

  // Objects of the person's relations of exactly `family`, dated within [first, last] and passing
  // the place filter when `place` is set, each scored by the sum of its confidences.
  std::optional<std::vector<SharedObject>> query_temporal_span(std::string_view person,
                                                               PredicateFamily family, Ymd first,
                                                               Ymd last, bool place) const;
  // Objects of the person's relations dated within [first, last] whose object and evidence share
  // tokens with the question's concept focus terms (its classification's focus_terms), scored by
  // confidence times the shared count; none without focus terms.
  std::optional<std::vector<SharedObject>> query_temporal_span_general(
      std::string_view person, Ymd first, Ymd last, std::span<const std::string> focus_terms) const;
  // As query_temporal_span_general, over activity relations only.
  std::optional<std::vector<SharedObject>> query_temporal_span_activity(
      std::string_view person, Ymd first, Ymd last, std::span<const std::string> focus_terms) const;
  // Objects that every person has a relation of exactly `family` to.
  std::optional<std::vector<SharedObject>> query_shared(std::span<const std::string> persons,
                                                        PredicateFamily family, bool place) const;
  // What `speaker` told `recipient`: the recipient's relations from turns the speaker spoke, whose
  // object holds one of the topic keywords (any, without keywords); one hit per document.
  std::optional<std::vector<StructuredHit>> query_directed(
      std::string_view speaker, std::string_view recipient,
      std::span<const std::string> topic_keywords) const;

 private:
  // The entry positions of each normalised subject (parallel to normalized_subjects_), ascending.
  const std::vector<size_t>* entries_of(std::string_view normalized_subject) const;
  std::optional<std::vector<SharedObject>> query_temporal_span_scored(
      std::string_view person, Ymd first, Ymd last, std::span<const std::string> focus_terms,
      bool activities_only) const;

  std::vector<std::string> subjects_;
  std::vector<std::string> normalized_subjects_;
  std::vector<RelationEntry> entries_;
  std::vector<std::vector<size_t>> subject_entries_;
};

// Lower case (full Unicode), split at white space, joined with single blanks.
std::string normalize_relation_token(std::string_view text);
// The family of a predicate (exact comparison); nothing for predicates outside both lists.
std::optional<PredicateFamily> predicate_family(std::string_view predicate);
// The edit distance of two texts in characters (insertion, deletion, substitution each 1).
size_t edit_distance(std::string_view a, std::string_view b);

using kelvarin::query::fact_question::all_ascii_digits;
using kelvarin::query::fact_question::alphanumeric_runs;
using kelvarin::query::fact_question::month_number;
using kelvarin::query::fact_question::parse_session_date;

}  // namespace kelvarin::segments::relations
