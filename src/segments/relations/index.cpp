/*
 * Turns raw relations into an in-memory index and answers questions from it about who did what,
 * where and when. Building numbers the subjects, speakers first, and groups hits into entries by
 * subject and predicate; parallel per-subject lists lead from a normalised name to its entries.
 * Lookups normalise the name and walk these lists: the document and keyword lookups need an exact
 * name, while the answer queries go through resolve_subjects, which tolerates small misspellings.
 * The answer queries then filter the hits, sum or rank by confidence, and sort with NaN scores
 * last. Queries are const and read what build filled in.
 */
#include "segments/relations/index.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/unicode.hpp"
#include "segments/catalog/terms.hpp"

namespace kelvarin::segments::relations {

namespace unicode = common::unicode;

namespace {

// Score descending with a NaN score below every number; a strict weak order.
bool score_before(float a, float b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  // Two NaN scores compare as equal, so the caller's tie-break or the stable sort decides their
  // order.
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a > b;
}

// With `place` false every hit passes; with it true the flag alone is enough, and so is an object
// kind of "place" or "event".
bool passes_place_filter(const RelationHit& hit, bool place) {
  return !place || hit.is_place || hit.object_kind == "place" || hit.object_kind == "event";
}

// Both ends of the range count. A hit without a date never passes, so undated relations do not
// show up in the temporal queries.
bool passes_date_filter(const RelationHit& hit, const Ymd& first, const Ymd& last) {
  return hit.session_date && *hit.session_date >= first && *hit.session_date <= last;
}

// Answer objects keyed by normalised object, in the order their keys were first met.
class ObjectGroups {
 public:
  // The group for the hit's object, created on first sight with that hit's spelling and a zero
  // score. The reference points into a vector, so it holds only until the next call that adds a
  // group.
  SharedObject& at(const RelationHit& hit) {
    // The position is taken before the push, so it is the index the new object is about to get.
    auto [it, inserted] = positions_.try_emplace(hit.normalized_object, objects_.size());
    if (inserted) objects_.push_back({hit.object, hit.normalized_object, {}, 0.0f});
    return objects_[it->second];
  }
  // Callable only on an expiring object, because it moves the groups out and leaves the positions
  // pointing at nothing.
  std::vector<SharedObject> sorted() && {
    sort_shared_objects(objects_);
    return std::move(objects_);
  }

 private:
  std::unordered_map<std::string, size_t> positions_;
  std::vector<SharedObject> objects_;
};

SharedEvidence evidence_of(const std::string& subject, const RelationHit& hit) {
  return {subject, hit.session_id, hit.doc_id, hit.evidence, hit.turn_idx};
}

}  // namespace

// ---- module functions ---------------------------------------------------------------------------

std::string normalize_relation_token(std::string_view text) {
  // The one key form for names and objects. Index and lookups must both use it, or equal names
  // stop matching.
  return unicode::collapse_white_space(unicode::to_lower(text));
}

// Matches the whole predicate exactly, case included: "go_to" is PlacePresence, but "go" or
// "Go_to" has no family.
std::optional<PredicateFamily> predicate_family(std::string_view predicate) {
  static constexpr std::string_view kPlacePresence[] = {
      "be_to",   "go_to",    "visit",     "be_in",     "fly_to",    "get_to",    "come_to",
      "move_to", "walk_to",  "take_to",   "head_to",   "stay_in",   "live_in",   "stay_at",
      "work_at", "drive_to", "travel_to", "return_to", "arrive_in", "arrive_at", "volunteer_at"};
  static constexpr std::string_view kCreation[] = {"make",   "build",   "create",
                                                   "design", "develop", "work_on"};
  for (const std::string_view p : kPlacePresence) {
    if (p == predicate) return PredicateFamily::PlacePresence;
  }
  for (const std::string_view p : kCreation) {
    if (p == predicate) return PredicateFamily::Creation;
  }
  return std::nullopt;
}

// Levenshtein distance counted in code points, so an accented letter costs one edit and not one
// per byte. One row is kept: "jon" against "john" starts as 0 1 2 3 4 and ends as 3 2 1 1 1,
// giving 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = unicode::to_utf32(a);
  const std::u32string y = unicode::to_utf32(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // `diagonal` holds the previous row's value one column to the left, which the in-place update
    // would otherwise have overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// Highest score first, then the object's spelling in byte order. Objects equal in both keep the
// order in which they were met.
void sort_shared_objects(std::vector<SharedObject>& objects) {
  std::stable_sort(objects.begin(), objects.end(),
                   [](const SharedObject& a, const SharedObject& b) {
                     if (score_before(a.score, b.score)) return true;
                     if (score_before(b.score, a.score)) return false;
                     return a.object < b.object;
                   });
}

// ---- building -----------------------------------------------------------------------------------

RelationIndex RelationIndex::build(std::span<const RelationTurn> turns,
                                   std::span<const RawRelation> relations) {
  RelationIndex index;
  std::unordered_map<std::string, size_t> subject_positions;
  // Returns the subject's position, adding it if new. The three vectors grow together and must
  // stay the same length, since one position indexes them all. The map copies the key, so moving
  // `normalized` afterwards is fine.
  auto add_subject = [&](const std::string& written, std::string normalized) {
    auto [it, inserted] = subject_positions.try_emplace(normalized, index.subjects_.size());
    if (inserted) {
      index.subjects_.push_back(written);
      index.normalized_subjects_.push_back(std::move(normalized));
      index.subject_entries_.emplace_back();
    }
    return it->second;
  };

  struct TurnKeyHash {
    size_t operator()(const std::pair<std::string_view, std::uint64_t>& key) const {
      // Collisions cost only time, since the map still compares both parts of the key.
      return std::hash<std::string_view>()(key.first) ^
             (std::hash<std::uint64_t>()(key.second) * 0x9e3779b97f4a7c15ULL);
    }
  };
  // The views point into `turns`, which outlives this local map.
  std::unordered_map<std::pair<std::string_view, std::uint64_t>, std::string_view, TurnKeyHash>
      speakers;
  // Speakers are registered before relations, so someone with no relations still resolves, to an
  // empty entry list, and the speaker's spelling is the one kept when a relation writes the name
  // differently.
  for (const RelationTurn& turn : turns) {
    add_subject(turn.speaker, normalize_relation_token(turn.speaker));
    // When two turns share session and number, the later one's speaker wins.
    speakers[{turn.session_id, turn.turn_idx}] = turn.speaker;
  }

  struct EntryKeyHash {
    size_t operator()(const std::pair<size_t, std::string>& key) const {
      return std::hash<std::string>()(key.second) ^ (key.first * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::unordered_map<std::pair<size_t, std::string>, size_t, EntryKeyHash> entry_positions;
  for (const RawRelation& relation : relations) {
    std::string subject = normalize_relation_token(relation.subject);
    std::string object = normalize_relation_token(relation.object);
    // A relation whose subject or object normalises to nothing could not be looked up or grouped,
    // so it is dropped.
    if (subject.empty() || object.empty()) continue;
    // Passes a copy, because `subject` is still needed for a new entry below.
    const size_t subject_at = add_subject(relation.subject, subject);

    RelationHit hit;
    hit.object = relation.object;
    hit.normalized_object = std::move(object);
    hit.object_kind = relation.object_kind;
    hit.session_id = relation.session_id;
    hit.doc_id = relation.doc_id;
    hit.evidence = relation.evidence;
    // The speaker comes from the turn the relation was found in and may differ from its subject;
    // query_directed depends on that difference. It is left at its default when no turn matches.
    if (auto it = speakers.find({relation.session_id, relation.turn_idx}); it != speakers.end()) {
      hit.speaker = std::string(it->second);
    }
    if (relation.session_date) hit.session_date = parse_session_date(*relation.session_date);
    hit.turn_idx = relation.turn_idx;
    hit.confidence = relation.confidence;
    hit.is_place = relation.is_place;
    hit.is_activity = relation.is_activity;

    // One entry per subject and exact predicate. Keying on the subject's position makes "Ana" and
    // "ANA" share entries.
    auto [it, inserted] =
        entry_positions.try_emplace({subject_at, relation.predicate}, index.entries_.size());
    if (inserted) {
      index.entries_.push_back({std::move(subject), relation.predicate, {}});
      index.subject_entries_[subject_at].push_back(it->second);
    }
    index.entries_[it->second].hits.push_back(std::move(hit));
  }
  return index;
}

// ---- lookups ------------------------------------------------------------------------------------

const std::vector<size_t>* RelationIndex::entries_of(std::string_view normalized_subject) const {
  // Null means the subject is unknown; a known subject without relations gives a pointer to an
  // empty list. The argument must already be normalised.
  for (size_t i = 0; i < normalized_subjects_.size(); ++i) {
    if (normalized_subjects_[i] == normalized_subject) return &subject_entries_[i];
  }
  return nullptr;
}

// Maps each name to a normalised subject, in the order given, or gives nothing as soon as one name
// fails. An exact match is looked for among all subjects before any fuzzy one, so a near name
// listed earlier cannot displace it.
std::optional<std::vector<std::string>> RelationIndex::resolve_subjects(
    std::span<const std::string> names) const {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::string n = normalize_relation_token(name);
    const std::string* taken = nullptr;
    for (const std::string& e : normalized_subjects_) {
      if (e == n) {
        taken = &e;
        break;
      }
    }
    if (taken == nullptr) {
      size_t best = 0;
      for (const std::string& e : normalized_subjects_) {
        // One edit if either name is under five bytes, otherwise two. So "jon" finds "john"
        // (distance 1) and "melany" finds "melanie" (2), but "sara" does not find "maria" (2, with
        // only 1 allowed).
        const size_t allowed = (n.size() < 5 || e.size() < 5) ? 1 : 2;
        const size_t distance = edit_distance(n, e);
        // The strict comparison leaves ties with the subject indexed first.
        if (distance <= allowed && (taken == nullptr || distance < best)) {
          taken = &e;
          best = distance;
        }
      }
    }
    if (taken == nullptr) return std::nullopt;
    out.push_back(*taken);
  }
  return out;
}

// The person must match exactly after normalising. Documents come once each, in entry order and
// then hit order.
std::vector<std::string> RelationIndex::docs_for_activity(std::string_view person,
                                                          std::string_view verb) const {
  std::vector<std::string> out;
  const std::vector<size_t>* positions = entries_of(normalize_relation_token(person));
  if (positions == nullptr) return out;
  const std::optional<PredicateFamily> family = predicate_family(verb);
  std::unordered_set<std::string_view> seen;
  for (const size_t at : *positions) {
    const RelationEntry& entry = entries_[at];
    // The verb selects by substring or by shared family: "go" finds "go_to" by text, while "visit"
    // finds it because both are PlacePresence. An empty verb is a substring of everything and so
    // selects every entry.
    const bool selected = entry.predicate.find(verb) != std::string::npos ||
                          (family && predicate_family(entry.predicate) == family);
    if (!selected) continue;
    for (const RelationHit& hit : entry.hits) {
      if (seen.insert(hit.doc_id).second) out.push_back(hit.doc_id);
    }
  }
  return out;
}

std::vector<std::string> RelationIndex::docs_for_person_activities(std::string_view person) const {
  std::vector<std::string> out;
  const std::vector<size_t>* positions = entries_of(normalize_relation_token(person));
  if (positions == nullptr) return out;
  std::unordered_set<std::string_view> seen;
  for (const size_t at : *positions) {
    for (const RelationHit& hit : entries_[at].hits) {
      // The activity flag is tested first, so that a non-activity hit does not mark its document
      // as seen and hide a later activity hit in it.
      if (hit.is_activity && seen.insert(hit.doc_id).second) out.push_back(hit.doc_id);
    }
  }
  return out;
}

// The places and events the person is linked to in the documents that match the verb. The hits are
// taken from all of the person's entries, not just those the verb selected, so a place recorded
// under another predicate in the same document counts too.
std::vector<std::string> RelationIndex::keywords_for_question(std::string_view person,
                                                              std::string_view verb) const {
  std::vector<std::string> out;
  const std::vector<std::string> docs = docs_for_activity(person, verb);
  if (docs.empty()) return out;
  const std::unordered_set<std::string_view> doc_set(docs.begin(), docs.end());
  // Not null here: a non-empty document list means the same lookup has already succeeded.
  const std::vector<size_t>* positions = entries_of(normalize_relation_token(person));
  std::unordered_set<std::string_view> seen;
  for (const size_t at : *positions) {
    for (const RelationHit& hit : entries_[at].hits) {
      if (!doc_set.contains(hit.doc_id)) continue;
      if (!hit.is_place && hit.object_kind != "place" && hit.object_kind != "event") continue;
      // Deduplicated by the normalised form but returned in the spelling met first.
      if (seen.insert(hit.normalized_object).second) out.push_back(hit.object);
    }
  }
  return out;
}

// ---- answer queries -----------------------------------------------------------------------------

std::optional<std::vector<SharedObject>> RelationIndex::query_temporal_span(std::string_view person,
                                                                            PredicateFamily family,
                                                                            Ymd first, Ymd last,
                                                                            bool place) const {
  // Nothing means the person is unknown; an empty list means the person is known but no hit passed
  // the filters.
  const std::string name(person);
  auto resolved = resolve_subjects(std::span<const std::string>(&name, 1));
  if (!resolved) return std::nullopt;
  const std::string& subject = resolved->front();
  ObjectGroups groups;
  // The dereference relies on resolve_subjects returning only names held by the index.
  for (const size_t at : *entries_of(subject)) {
    const RelationEntry& entry = entries_[at];
    if (predicate_family(entry.predicate) != family) continue;
    for (const RelationHit& hit : entry.hits) {
      if (!passes_date_filter(hit, first, last) || !passes_place_filter(hit, place)) continue;
      SharedObject& object = groups.at(hit);
      // Repeated mentions add up: hits of 0.9 and 0.6 for one object score 1.5.
      object.score += hit.confidence;
      object.evidence.push_back(evidence_of(subject, hit));
    }
  }
  return std::move(groups).sorted();
}

// Ranks by overlap with the focus terms instead of filtering by predicate family. It gives nothing
// if the person is unknown or the terms yield no tokens, and an empty list if no hit shares a
// token.
std::optional<std::vector<SharedObject>> RelationIndex::query_temporal_span_scored(
    std::string_view person, Ymd first, Ymd last, std::span<const std::string> focus_terms,
    bool activities_only) const {
  const std::string name(person);
  auto resolved = resolve_subjects(std::span<const std::string>(&name, 1));
  if (!resolved) return std::nullopt;
  const std::string& subject = resolved->front();

  catalog::TermSet focus;
  for (const std::string& term : focus_terms) {
    catalog::TermSet tokens = catalog::query_tokens(term);
    focus.merge(tokens);
  }
  if (focus.empty()) return std::nullopt;

  ObjectGroups groups;
  for (const size_t at : *entries_of(subject)) {
    for (const RelationHit& hit : entries_[at].hits) {
      if (activities_only && !hit.is_activity) continue;
      if (!passes_date_filter(hit, first, last)) continue;
      // The blank keeps the object's last word from fusing with the evidence's first.
      const catalog::TermSet tokens = catalog::query_tokens(hit.object + " " + hit.evidence);
      size_t shared = 0;
      for (const std::string& token : tokens) {
        if (focus.contains(token)) ++shared;
      }
      if (shared == 0) continue;
      SharedObject& object = groups.at(hit);
      // The weight is the number of shared tokens: confidence 0.5 with three of them adds 1.5.
      object.score += hit.confidence * static_cast<float>(shared);
      object.evidence.push_back(evidence_of(subject, hit));
    }
  }
  return std::move(groups).sorted();
}

std::optional<std::vector<SharedObject>> RelationIndex::query_temporal_span_general(
    std::string_view person, Ymd first, Ymd last, std::span<const std::string> focus_terms) const {
  return query_temporal_span_scored(person, first, last, focus_terms, false);
}

std::optional<std::vector<SharedObject>> RelationIndex::query_temporal_span_activity(
    std::string_view person, Ymd first, Ymd last, std::span<const std::string> focus_terms) const {
  return query_temporal_span_scored(person, first, last, focus_terms, true);
}

// Objects that all the named persons have within one family. If one has "Paris" at 0.9 and the
// other "paris" at 0.6 and "Rome" at 0.8, the result is "Paris" alone, with score 1.5. One
// unresolved name makes the whole query give nothing.
std::optional<std::vector<SharedObject>> RelationIndex::query_shared(
    std::span<const std::string> persons, PredicateFamily family, bool place) const {
  auto resolved = resolve_subjects(persons);
  if (!resolved) return std::nullopt;

  // Per person: the hits of each normalised object in the order met, and the object of the first.
  struct Group {
    std::string object;
    std::vector<const RelationHit*> hits;
  };
  struct Grouping {
    // Keys and hit pointers refer to the index's own entries, which do not change during a const
    // query, so nothing is copied until an object proves shared.
    std::unordered_map<std::string_view, size_t> positions;
    std::vector<std::pair<std::string_view, Group>> groups;
  };
  std::vector<Grouping> groupings(resolved->size());
  for (size_t p = 0; p < resolved->size(); ++p) {
    Grouping& grouping = groupings[p];
    for (const size_t at : *entries_of((*resolved)[p])) {
      const RelationEntry& entry = entries_[at];
      if (predicate_family(entry.predicate) != family) continue;
      for (const RelationHit& hit : entry.hits) {
        if (!passes_place_filter(hit, place)) continue;
        auto [it, inserted] =
            grouping.positions.try_emplace(hit.normalized_object, grouping.groups.size());
        if (inserted) grouping.groups.push_back({hit.normalized_object, {hit.object, {}}});
        grouping.groups[it->second].second.hits.push_back(&hit);
      }
    }
  }

  std::vector<SharedObject> objects;
  // An empty list of persons resolves without failing and ends here; the code below needs a first
  // grouping.
  if (groupings.empty()) return objects;
  for (const auto& [key, first_group] : groupings.front().groups) {
    // A named reference: clang 14 cannot capture a structured binding in a lambda.
    const auto& object_key = key;
    // An object missing from the first person's groups cannot be shared, so walking those and
    // checking the rest is enough. With a single person, everything passes.
    const bool everyone =
        std::all_of(groupings.begin() + 1, groupings.end(),
                    [&](const Grouping& g) { return g.positions.contains(object_key); });
    if (!everyone) continue;
    SharedObject object{first_group.object, std::string(key), {}, 0.0f};
    for (size_t p = 0; p < groupings.size(); ++p) {
      // The lookup cannot fail, since `everyone` has just confirmed the key in each grouping.
      const Group& group = groupings[p].groups[groupings[p].positions.at(key)].second;
      for (const RelationHit* hit : group.hits) {
        // Evidence is ordered by person as asked, then by the order of the hits.
        object.evidence.push_back(evidence_of((*resolved)[p], *hit));
        object.score += hit->confidence;
      }
    }
    objects.push_back(std::move(object));
  }
  sort_shared_objects(objects);
  return objects;
}

// What `speaker` said about `recipient`: hits whose subject is the recipient, found in a turn by
// the speaker. The recipient may be slightly misspelt, but the speaker must match exactly after
// normalising.
std::optional<std::vector<StructuredHit>> RelationIndex::query_directed(
    std::string_view speaker, std::string_view recipient,
    std::span<const std::string> topic_keywords) const {
  const std::string speaker_key = normalize_relation_token(speaker);
  const std::string recipient_key = normalize_relation_token(recipient);
  if (speaker_key.empty() || recipient_key.empty()) return std::nullopt;
  const std::string name(recipient);
  auto resolved = resolve_subjects(std::span<const std::string>(&name, 1));
  if (!resolved) return std::nullopt;

  std::vector<std::string> keywords;
  keywords.reserve(topic_keywords.size());
  for (const std::string& keyword : topic_keywords)
    keywords.push_back(unicode::to_lower(keyword));

  std::vector<StructuredHit> hits;
  for (const size_t at : *entries_of(resolved->front())) {
    for (const RelationHit& hit : entries_[at].hits) {
      if (normalize_relation_token(hit.speaker) != speaker_key) continue;
      // Without keywords every hit by the speaker counts; otherwise the object must contain at
      // least one of them, ignoring case.
      if (!keywords.empty()) {
        const std::string object = unicode::to_lower(hit.object);
        const bool mentioned = std::any_of(keywords.begin(), keywords.end(), [&](const auto& k) {
          return object.find(k) != std::string::npos;
        });
        if (!mentioned) continue;
      }
      // The text shows the recipient as the caller wrote it, not as the index spells it. A
      // confidence of 0.75 goes in both as 1000.75 and unchanged.
      hits.push_back({hit.doc_id, "directed: " + hit.speaker + " -> " + name + " -> " + hit.object,
                      hit.confidence + 1000.0f, hit.confidence});
    }
  }
  // Sorting has to come before the deduplication below, so that each document keeps its
  // best-scored hit.
  std::stable_sort(hits.begin(), hits.end(), [](const StructuredHit& a, const StructuredHit& b) {
    return score_before(a.score, b.score);
  });
  // Owns its strings, because the hits are moved away while it is in use.
  std::unordered_set<std::string> seen;
  std::vector<StructuredHit> out;
  for (StructuredHit& hit : hits) {
    if (seen.insert(hit.doc_id).second) out.push_back(std::move(hit));
  }
  // Unlike the span and shared queries, no match gives nothing rather than an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kelvarin::segments::relations
