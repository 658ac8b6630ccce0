/*
 * Checks a semantic relation store from the outside: documents are built into claims, relations
 * and per-document states, edited, and compared with expected values or with a fresh build of the
 * same documents. Small documents go through a map into try_from_documents, and later edits go to
 * update_documents as the edited map plus lists of changed and removed ids. Snapshots of the
 * store's tables carry most comparisons, so an incremental update has to match a full build in its
 * bookkeeping as well as in its answers. Order matters throughout: the map is edited first, then
 * the store is told which ids to look at. The last test repeats this over random edits and adds
 * saving, reopening and joining of stores.
 */
#include "facts/semantic_relations/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "facts/semantic_relations/documents.hpp"
#include "facts/semantic_relations/text.hpp"

namespace kelvarin::facts::semantic_relations {
namespace {

// Two entries with one id collapse to the later one, because the second assignment overwrites the
// first. The map holds the results of make(), so changing a Doc afterwards does not reach a map
// already made from it.
DocumentMap map_of(const std::vector<Doc>& docs) {
  DocumentMap map;
  for (const Doc& d : docs)
    map[d.id] = d.make();
  return map;
}

TEST(SemanticRelationStoreTest, NewerMemorySupersedesOlderOneAndFollowsEdits) {
  const Doc a{"a", "We use Postgres for storage.", "kelvarin://memory/a", "2024-01-01"};
  // Not const, because its content is replaced further down to turn a correction into an
  // agreement. The text names both the new and the old value, which is what the correction_cue
  // rule asserted below goes with.
  Doc b{"b", "We now use MySQL for storage, no longer Postgres.", "kelvarin://memory/b",
        "2024-03-01"};
  DocumentMap documents = map_of({a, b});
  auto built = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(built.ok()) << built.error().message();
  SemanticRelationStore store = std::move(built).value();

  const auto relations = store.relations();
  // Exactly one relation is required: the cue and the later date both point from b to a, yet the
  // pair must not be reported twice.
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0].rule, "correction_cue");
  EXPECT_EQ(relations[0].kind, SemanticRelationKind::Supersedes);
  EXPECT_FLOAT_EQ(relations[0].confidence, 0.95f);
  EXPECT_EQ(relations[0].source_doc_id, "b");
  EXPECT_EQ(relations[0].target_doc_id, "a");
  // A relation id is the source claim id, the kind and the target claim id joined by "::". A claim
  // id is the document id plus "::claim-" and a number from 0, so "b::claim-0" and "a::claim-0"
  // give this text, with the newer side first.
  EXPECT_EQ(relations[0].id, "b::claim-0::Supersedes::a::claim-0");

  const DocumentSemanticState state_a = store.document_state("a");
  EXPECT_EQ(state_a.status, SemanticStatus::Superseded);
  EXPECT_EQ(state_a.superseded_by, "b");
  // Exact equality, unlike the tolerant float comparison above: the state has to carry the very
  // value 0.95f.
  EXPECT_EQ(state_a.relation_confidence, 0.95f);
  EXPECT_EQ(state_a.relation_evidence,
            std::vector<std::string>{"storage changed from 'postgres' to 'mysql'"});
  EXPECT_EQ(store.document_state("b").status, SemanticStatus::Current);
  EXPECT_EQ(store.superseded_document_ids(), std::vector<std::string_view>{"a"});
  EXPECT_TRUE(store.holds_relation());
  EXPECT_TRUE(store.holds_document_state());

  // Removing the newer memory gives the older one back.
  SemanticRelationStore removed = store;
  // The map must already lack b and the removed list must name it as well. The store acts on the
  // id lists and does not find out by itself what left the map.
  const DocumentMap only_a = map_of({a});
  ASSERT_TRUE(removed.update_documents(only_a, {}, std::vector<std::string>{"b"}, {}).ok());
  EXPECT_EQ(removed.document_state("a").status, SemanticStatus::Current);
  // An empty status means the store has no state for the id, which differs from Current, the state
  // of a known document that nothing overrides.
  EXPECT_EQ(removed.document_state("b").status, std::nullopt);
  EXPECT_TRUE(removed.superseded_document_ids().empty());
  EXPECT_FALSE(removed.holds_relation());
  // The copy it was made from is untouched.
  EXPECT_EQ(store.document_state("a").status, SemanticStatus::Superseded);

  // Saying the same again confirms it.
  b.content = "We use Postgres for storage.";
  // The map is made again because the old one still holds b with its former text.
  documents = map_of({a, b});
  // The id lists are changed first, then removed, then the settings. Only b is named, yet the
  // state of a must also go back to Current.
  ASSERT_TRUE(store.update_documents(documents, std::vector<std::string>{"b"}, {}, {}).ok());
  ASSERT_EQ(store.relations().size(), 1u);
  // b is still the later document, but an equal value for the same subject confirms instead of
  // superseding, so both documents stay Current. The old Supersedes relation must be gone, hence
  // the count of one above.
  EXPECT_EQ(store.relations()[0].kind, SemanticRelationKind::Confirms);
  EXPECT_EQ(store.relations()[0].rule, "canonical_claim");
  EXPECT_EQ(store.document_state("a").status, SemanticStatus::Current);
  EXPECT_EQ(store.document_state("b").status, SemanticStatus::Current);
  EXPECT_TRUE(store.superseded_document_ids().empty());

  // The pair shows that a question about what changed counts as historical, while "before" next to
  // "changing" is not enough.
  EXPECT_TRUE(is_historical_query("What changed for storage?"));
  EXPECT_FALSE(is_historical_query("before changing"));

  // A default-constructed store answers queries as empty and reports that it was not built. A
  // store built from documents without relations would differ in that last flag.
  const SemanticRelationStore empty;
  EXPECT_FALSE(empty.holds_relation());
  EXPECT_FALSE(empty.holds_document_state());
  EXPECT_FALSE(empty.built());
}

}  // namespace
}  // namespace kelvarin::facts::semantic_relations

namespace kelvarin::facts::semantic_relations {
namespace {

// Everything a store holds, for comparing two stores.
struct Contents {
  // Compared like the tables, so a store that merely answers queries alike does not pass for a
  // built one.
  bool built = false;
  // Compared as a list, so an update must also leave the claims in the order a full build gives.
  std::vector<SemanticClaim> claims;
  std::vector<SemanticRelation> relations;
  std::vector<SemanticRelation> explicit_relations;
  std::map<std::string, DocumentSemanticState> states;
  // Owned strings, since the store hands these ids out as string views and a snapshot has to stay
  // usable after the store changes.
  std::vector<std::string> superseded;
  std::map<std::string, SemanticClaim> claims_by_id;
  std::map<std::string, std::vector<std::string>> document_claims;
  std::map<ClaimKey, std::vector<std::string>> claims_by_key;
  std::map<ClaimKey, std::vector<SemanticRelation>> chain_relations_by_key;
  std::map<std::string, std::string> explicit_supersedes;
};

// The two lists that may be empty in one store and missing in the other are compared without
// their empty entries.
template <typename K, typename V>
std::map<K, std::vector<V>> without_empty(std::map<K, std::vector<V>> map) {
  // The map came in by value, so the store's own table is not touched. For example, {"a": [x],
  // "b": []} becomes {"a": [x]}, which equals a table that has no "b" at all.
  std::erase_if(map, [](const auto& entry) { return entry.second.empty(); });
  return map;
}

// Everything is copied into the result, so a snapshot taken before an update can still be compared
// after it. The tests on refused settings and on untouched copies depend on that.
Contents contents(const SemanticRelationStore& store) {
  Contents c;
  c.built = store.built();
  c.claims = store.claims();
  c.relations = store.relations();
  c.explicit_relations = store.explicit_relations();
  c.states = store.document_states();
  for (auto id : store.superseded_document_ids())
    c.superseded.emplace_back(id);
  c.claims_by_id = store.claims_by_id();
  c.document_claims = without_empty(store.document_claims());
  // Not passed through without_empty: a claim key left behind with an empty list counts as a
  // difference here.
  c.claims_by_key = store.claims_by_key();
  c.chain_relations_by_key = without_empty(store.chain_relations_by_key());
  c.explicit_supersedes = store.explicit_supersedes();
  return c;
}

// Uses EXPECT throughout, so one run reports every table that differs and not just the first. The
// text in `where` tells which step of a loop failed.
void expect_same(const Contents& got, const Contents& want, const std::string& where) {
  EXPECT_EQ(got.built, want.built) << where;
  EXPECT_EQ(got.claims, want.claims) << where;
  EXPECT_EQ(got.relations, want.relations) << where;
  EXPECT_EQ(got.explicit_relations, want.explicit_relations) << where;
  EXPECT_EQ(got.states, want.states) << where;
  EXPECT_EQ(got.superseded, want.superseded) << where;
  EXPECT_EQ(got.claims_by_id, want.claims_by_id) << where;
  EXPECT_EQ(got.document_claims, want.document_claims) << where;
  EXPECT_EQ(got.claims_by_key, want.claims_by_key) << where;
  EXPECT_EQ(got.chain_relations_by_key, want.chain_relations_by_key) << where;
  EXPECT_EQ(got.explicit_supersedes, want.explicit_supersedes) << where;
}

// Gives the reference result: a build from nothing, which has no memory of earlier edits. It must
// be called with the same settings as the update it is compared with, since the states depend on
// the thresholds.
Contents rebuilt(const DocumentMap& documents, const SemanticRelationSettings& settings = {}) {
  auto store = SemanticRelationStore::try_from_documents(documents, settings);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(store.ok());
  return contents(*store);
}

using Ids = std::vector<std::string>;

TEST(SemanticRelationStoreTest, UpdateWithoutIdsChangesNothing) {
  DocumentMap documents = map_of({{"a", "We use Postgres for storage.", "", "2024-01-01"},
                                  {"b", "We use MySQL for storage.", "", "2024-03-01"}});
  SemanticRelationStore never_built;
  // The map holds two documents, but with both id lists empty there is nothing to do, so the store
  // stays unbuilt.
  ASSERT_TRUE(never_built.update_documents(documents, {}, {}, {}).ok());
  EXPECT_FALSE(never_built.built());
  EXPECT_FALSE(never_built.holds_document_state());

  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  const Contents before = contents(*store);
  // The document leaves the map without being named in the call below. The store must keep its
  // claims and states, because it goes by the ids and does not compare the map with what it holds.
  documents.erase("b");
  ASSERT_TRUE(store->update_documents(documents, {}, {}, {}).ok());
  expect_same(contents(*store), before, "no ids");
}

TEST(SemanticRelationStoreTest, FirstUpdateWithChangesBuildsWhole) {
  const DocumentMap documents = map_of({{"a", "We use Postgres for storage.", "", "2024-01-01"},
                                        {"b", "We use MySQL for storage.", "", "2024-03-01"}});
  SemanticRelationStore store;
  // Only b is named, but an unbuilt store has nothing to add it to. It has to read the whole map,
  // which is why a also gets a state.
  ASSERT_TRUE(store.update_documents(documents, Ids{"b"}, {}, {}).ok());
  EXPECT_TRUE(store.built());
  expect_same(contents(store), rebuilt(documents), "first update");
  EXPECT_EQ(store.document_state("a").status, SemanticStatus::Superseded);
}

TEST(SemanticRelationStoreTest, AStoreFromItsQueryViewAnswersQueriesAlike) {
  // The five documents cover the ways a state arises: a and b are related through their text, e2
  // names e1 through a filter, and c has no relation.
  const DocumentMap documents =
      map_of({{"a", "We use Postgres for storage.", "", "2024-01-01"},
              {"b", "We now use MySQL for storage, no longer Postgres.", "", "2024-03-01"},
              {"e1", "Just a note."},
              {"e2", "Another note.", "", std::nullopt, {{"supersedes_id", "e1"}}},
              {"c", "Nothing to relate here."}});
  auto built = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(built.ok());
  const SemanticRelationStore::QueryView view = built->query_view();
  EXPECT_TRUE(view.holds_relation);
  // One state per document, five here, so c is listed although nothing relates to it. Without its
  // entry a restored store could not tell c from an unknown id.
  EXPECT_EQ(view.states.size(), documents.size());

  // The view in another order, as a reader may hand it back, restores the same store.
  SemanticRelationStore::QueryView shuffled = view;
  // Reversing the states shows that restoring does not lean on their order.
  std::reverse(shuffled.states.begin(), shuffled.states.end());
  const SemanticRelationStore restored = SemanticRelationStore::from_query_view(shuffled);
  EXPECT_EQ(restored.holds_relation(), built->holds_relation());
  EXPECT_EQ(restored.holds_document_state(), built->holds_document_state());
  EXPECT_EQ(restored.superseded_document_ids(), built->superseded_document_ids());
  for (const char* id : {"a", "b", "c", "e1", "e2", "unknown"})
    EXPECT_EQ(restored.document_state(id), built->document_state(id)) << id;
  // Compared with the original view and not the reversed one, so the restored store must put the
  // states back in their usual order.
  EXPECT_EQ(restored.query_view(), view);
  EXPECT_FALSE(restored.built());

  // It holds no claim or relation, so its first update builds it whole.
  SemanticRelationStore updated = restored;
  // Naming the unrelated c is enough to start the full build. Had the store treated this as a
  // small edit, the claims of the other four documents would be absent.
  ASSERT_TRUE(updated.update_documents(documents, Ids{"c"}, {}, {}).ok());
  expect_same(contents(updated), rebuilt(documents), "first update of a restored store");

  const SemanticRelationStore empty = SemanticRelationStore::from_query_view({});
  EXPECT_FALSE(empty.holds_relation());
  EXPECT_FALSE(empty.holds_document_state());
}

TEST(SemanticRelationStoreTest, UpdatesRecomputeTheDocumentsOnTheOtherSide) {
  // One edit together with the states it must lead to. A step may change documents, remove them,
  // or both.
  struct Step {
    const char* name;
    std::vector<Doc> put;  // stored (changed) in this step
    Ids removed;           // removed in this step
    // Lists only the ids a step is about, with nullopt for a document that must have no state. The
    // comparison with a full build covers the rest.
    std::map<std::string, std::optional<SemanticStatus>> expected;
  };
  const std::vector<Doc> start = {
      {"a", "We use Postgres for storage.", "", "2024-01-01"},
      {"b", "We use Postgres for storage.", "", "2024-03-01"},
      {"c", "We use SQLite for storage.", "", "2024-05-01"},
      {"e1", "Just a note."},
      {"e2", "Another note.", "", std::nullopt, {{"supersedes_id", "e1"}}},
  };
  // The steps build on each other: each starts from the documents and the store the step before it
  // left. Taking one out or moving it changes what the later ones test. In the last step only e1
  // is stored, so its relation has to be found again through the unchanged filter of e2.
  const Step steps[] = {
      {"a changed value makes the older memory superseded without naming it",
       {{"b", "We use MySQL for storage.", "", "2024-03-01"}},
       {},
       {{"a", SemanticStatus::Superseded},
        {"b", SemanticStatus::Superseded},
        {"c", SemanticStatus::Current}}},
      {"removing the middle relates its neighbours",
       {},
       {"b"},
       {{"a", SemanticStatus::Superseded}, {"b", std::nullopt}, {"c", SemanticStatus::Current}}},
      {"removing the newest restores the oldest",
       {},
       {"c"},
       {{"a", SemanticStatus::Current}, {"c", std::nullopt}}},
      {"removing the document a filter names drops the explicit relation",
       {},
       {"e1"},
       {{"e1", std::nullopt}, {"e2", SemanticStatus::Current}}},
      {"storing it again brings the relation back",
       {{"e1", "Just a note, again."}},
       {},
       {{"e1", SemanticStatus::Superseded}, {"e2", SemanticStatus::Current}}},
  };
  DocumentMap documents = map_of(start);
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  // c is newer and has another value, yet a is Current. Claims are related to their neighbour in
  // time, and the neighbour of a is b, which agrees with it. Once b changes to MySQL, a is
  // superseded, and once b is gone, c becomes the neighbour and supersedes a.
  EXPECT_EQ(store->document_state("a").status, SemanticStatus::Current);
  EXPECT_EQ(store->document_state("e1").status, SemanticStatus::Superseded);
  for (const Step& step : steps) {
    Ids changed;
    for (const Doc& d : step.put) {
      // The map is changed before the store hears of it, since the update reads the new text from
      // the map.
      documents[d.id] = d.make();
      changed.push_back(d.id);
    }
    for (const std::string& id : step.removed)
      documents.erase(id);
    ASSERT_TRUE(store->update_documents(documents, changed, step.removed, {}).ok()) << step.name;
    for (const auto& [id, status] : step.expected)
      EXPECT_EQ(store->document_state(id).status, status) << step.name << ": " << id;
    // Checked after each step, so a leftover entry is caught where it arises and not some steps
    // later.
    expect_same(contents(*store), rebuilt(documents), step.name);
  }
}

TEST(SemanticRelationStoreTest, AnIdBothChangedAndRemovedEndsWithoutState) {
  DocumentMap documents = map_of({{"a", "We use Postgres for storage.", "", "2024-01-01"},
                                  {"b", "We use MySQL for storage.", "", "2024-03-01"}});
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  documents.erase("b");
  // b is named twice as changed and once as removed, while the map no longer holds it. Neither the
  // repetition nor the mixed signal may leave a state or a claim behind.
  ASSERT_TRUE(store->update_documents(documents, Ids{"b", "b"}, Ids{"b"}, {}).ok());
  EXPECT_EQ(store->document_state("b").status, std::nullopt);
  EXPECT_EQ(store->document_state("a").status, SemanticStatus::Current);
  expect_same(contents(*store), rebuilt(documents), "changed and removed");
}

TEST(SemanticRelationStoreTest, RefusedSettingsLeaveTheStoreAsItWas) {
  DocumentMap documents = map_of({{"a", "We use Postgres for storage.", "", "2024-01-01"},
                                  {"b", "We use MySQL for storage.", "", "2024-03-01"}});
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  const Contents before = contents(*store);
  // The edit is a real one that would make b the only document. If the store applied it before
  // checking the settings, the comparison at the end would fail.
  documents.erase("a");
  // The conflict threshold 0.95 lies above the suppress threshold 0.9, and the two must not be in
  // that order.
  const Status status = store->update_documents(
      documents, {}, Ids{"a"}, {.suppress_confidence = 0.9f, .conflict_confidence = 0.95f});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "conflict confidence must not exceed suppress confidence");
  expect_same(contents(*store), before, "refused settings");
}

// A document given twice counts once, as the later copy, so claim ids stay unique.
TEST(SemanticRelationStoreTest, ALaterDocumentWithTheSameIdReplacesTheEarlier) {
  // A plain list, because a map could not hold the id "a" twice.
  const std::vector<records::source::SourceDocument> documents = {
      Doc{"a", "We use Postgres for storage.", "", "2024-01-01"}.make(),
      Doc{"b", "We use SQLite for storage.", "", "2024-02-01"}.make(),
      Doc{"a", "We use MySQL for storage.", "", "2024-03-01"}.make()};
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  const std::vector<SemanticClaim> claims = store->claims();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].id, "b::claim-0");
  EXPECT_EQ(claims[1].id, "a::claim-0");
  // The value is stored in lower case. "mysql" comes from the third document, so the claim of the
  // first copy, "postgres", is really gone.
  EXPECT_EQ(claims[1].value, "mysql");
  ASSERT_EQ(store->relations().size(), 1u);
  // The surviving copy of a is dated March and so supersedes b from February. With the January
  // copy the direction would have been the reverse.
  EXPECT_EQ(store->relations()[0].id, "a::claim-0::Supersedes::b::claim-0");
  EXPECT_EQ(store->document_states().size(), 2u);
}

// Every state follows one pair of thresholds: an update under new ones gives what a full build
// under them gives, also for documents the edit does not touch.
TEST(SemanticRelationStoreTest, NewThresholdsRecomputeEveryState) {
  DocumentMap documents = map_of({{"a", "We use Postgres for storage.", "", "2024-01-01"},
                                  {"b", "We use MySQL for storage.", "", "2024-03-01"}});
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->document_state("a").status, SemanticStatus::Superseded);

  // Raises the bar to 0.95. The relation between a and b rests on their dates alone and passes the
  // default threshold but not this one, so a is no longer superseded.
  const SemanticRelationSettings stricter{.suppress_confidence = 0.95f};
  documents["c"] = Doc{"c", "An unrelated note."}.make();
  // Only the new note c is named. The states of a and b must still be worked out again, or the
  // store would mix results of two threshold pairs.
  ASSERT_TRUE(store->update_documents(documents, Ids{"c"}, {}, stricter).ok());
  EXPECT_EQ(store->document_state("a").status, SemanticStatus::Current);
  EXPECT_TRUE(store->superseded_document_ids().empty());
  expect_same(contents(*store), rebuilt(documents, stricter), "stricter thresholds");
}

// A document the map does not hold is unknown to the rules even while its claims are still
// stored (the caller named it neither changed nor removed): a rule that needs its document does
// not apply, and the state of the unknown document goes once its relations change.
TEST(SemanticRelationStoreTest, ADocumentMissingFromTheMapIsUnknownToTheRules) {
  struct Case {
    const char* name;
    Doc a;  // built, then missing from the map
    Doc b;  // built, then changed to `b_new`
    Doc b_new;
    // The relation id and the rule name with one space between them, so a single comparison checks
    // the direction, the kind and the reason.
    std::string relation;  // id and rule of the one relation after the update
  };
  // In both cases the two values differ and one document is missing from the map. Neither its date
  // nor its cue may then decide which side is newer, so what is left is a conflict, with the known
  // document b as the source.
  const Case cases[] = {
      {"time alone needs both documents",
       {"a", "We use Postgres for storage.", "", "2024-01-01"},
       {"b", "We use MySQL for storage.", "", "2024-03-01"},
       {"b", "We use SQLite for storage.", "", "2024-03-01"},
       "b::claim-0::ConflictsWith::a::claim-0 canonical_claim_conflict"},
      {"an unknown document's cue does not make it the newer one",
       {"a", "We now use MySQL for storage, no longer Postgres.", "", "2024-01-01"},
       {"b", "We use Postgres for storage.", "", "2024-01-01T08:00:00Z"},
       {"b", "We use SQLite for storage.", "", "2024-01-01T08:00:00Z"},
       "b::claim-0::ConflictsWith::a::claim-0 canonical_claim_conflict"},
  };
  for (const Case& c : cases) {
    DocumentMap documents = map_of({c.a, c.b});
    auto store = SemanticRelationStore::try_from_documents(documents, {});
    ASSERT_TRUE(store.ok());
    // One relation before the update and one after it: the old relation is replaced, not joined by
    // a second.
    ASSERT_EQ(store->relations().size(), 1u) << c.name;

    documents.erase(c.a.id);
    documents[c.b.id] = c.b_new.make();
    // a is in neither list, so its claim stays. Naming b makes the store work out the relations of
    // their shared claim key again, now without a document for a.
    ASSERT_TRUE(store->update_documents(documents, Ids{c.b.id}, {}, {}).ok());
    ASSERT_EQ(store->relations().size(), 1u) << c.name;
    EXPECT_EQ(store->relations()[0].id + " " + store->relations()[0].rule, c.relation) << c.name;
    EXPECT_TRUE(store->claims_by_id().contains("a::claim-0")) << c.name;
    EXPECT_EQ(store->document_state("a").status, std::nullopt) << c.name;
    EXPECT_EQ(store->document_state("b").status, SemanticStatus::Conflicted) << c.name;
  }
}

// An explicit relation with a chain twin of the same id stays in the relation list when its claim
// key is rebuilt for a third document's sake.
TEST(SemanticRelationStoreTest, RebuildingAKeyKeepsTheExplicitTwin) {
  DocumentMap documents =
      map_of({{"e", "We use Postgres for storage.", "", "2024-01-01"},
              {"d", "We use MySQL for storage.", "", "2024-03-01", {{"supersedes_id", "e"}}},
              {"f", "We use Redis for storage.", "", "2024-05-01"}});
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  // d supersedes e twice over: through its supersedes_id filter and through its later date. Both
  // relations get this same id and differ only in their rule.
  const std::string twin = "d::claim-0::Supersedes::e::claim-0";
  // The rule is added to the id because the id alone cannot tell the explicit relation from its
  // twin.
  auto ids = [](const std::vector<SemanticRelation>& relations) {
    std::vector<std::string> out;
    for (const auto& r : relations)
      out.push_back(r.id + " " + r.rule);
    return out;
  };
  // The shared id appears once, with the explicit rule, and before the relation between f and d.
  const std::vector<std::string> expected = {twin + " explicit",
                                             "f::claim-0::Supersedes::d::claim-0 "
                                             "canonical_claim_and_time"};
  EXPECT_EQ(ids(store->relations()), expected);

  // The new value differs from that of d just as the old one did, so the expected list is the same
  // as before. What is tested is that working out the key again does not drop or double the
  // explicit entry.
  documents["f"] = Doc{"f", "We use SQLite for storage.", "", "2024-05-01"}.make();
  ASSERT_TRUE(store->update_documents(documents, Ids{"f"}, {}, {}).ok());
  const std::vector<std::string> after = {twin + " explicit",
                                          "f::claim-0::Supersedes::d::claim-0 "
                                          "canonical_claim_and_time"};
  EXPECT_EQ(ids(store->relations()), after);
  EXPECT_EQ(store->document_state("e").superseded_by, "d");
  expect_same(contents(*store), rebuilt(documents), "third document changed");
}

// Random edits driven as the index store drives them: after every call the store must equal a
// fresh build of the same documents, and a copy taken before the call must not have changed.
TEST(SemanticRelationStoreTest, UpdatesMatchAFullBuildOverRandomEdits) {
  // The fixed seed lets a failing step be met again on the next run. The documents depend on the
  // order of the draws, so one more call to `below` changes everything after it.
  std::mt19937 random(20240501);
  auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Few values and only two subjects, so that documents often speak about the same thing and agree
  // or disagree. With a wide choice most stores would have no relations to compare.
  const char* kValues[] = {"Postgres", "MySQL", "Redis", "Alice", "Bob"};
  const char* kSubjects[] = {"storage", "cache"};
  auto make_doc = [&](const std::string& id) {
    const std::string v = kValues[below(5)];
    // Drawn apart from `v`, so a sentence may name the same value as both the new and the old one.
    const std::string w = kValues[below(5)];
    const std::string s = kSubjects[below(2)];
    std::string content;
    switch (below(6)) {
      case 0:
        content = "We use " + v + " for " + s + ".";
        break;
      case 1:
        content = "We now use " + v + " for " + s + ", no longer " + w + ".";
        break;
      case 2:
        content = v + " owns the " + s + ".";
        break;
      case 3:
        content = "We use " + v + " for " + s + " instead of " + w + ".";
        break;
      case 4:
        // below(2) is 0 or 1, so the value is 10ms or 20ms, and two such documents agree about
        // half the time.
        content = "- " + s + "_timeout: " + std::to_string(10 * (1 + below(2))) + "ms";
        break;
      default:
        content = "This replaces " + w + ". " + v + " is responsible for " + s + ".";
        break;
    }
    if (below(4) == 0) content = "# Notes\n" + content;
    if (below(5) == 0) content += " Alice owns deploys.";
    Doc d{id, content};
    // About a third of the documents get no filter here, and the others get one of two different
    // ones.
    switch (below(3)) {
      case 0:
        break;
      case 1:
        d.filters["memory_user_id"] = "u1";
        break;
      default:
        d.filters["semantic_scope"] = "team";
        break;
    }
    // Mixes missing, date-only, full and unreadable timestamps, so the time order has to cope with
    // pairs of different precision and with documents that have no usable time.
    switch (below(5)) {
      case 0:
        d.timestamp = std::nullopt;
        break;
      case 1:
        d.timestamp = "2024-01-0" + std::to_string(1 + below(3));
        break;
      case 2:
        d.timestamp = "2024-01-0" + std::to_string(1 + below(3)) + "T1" + std::to_string(below(3)) +
                      ":00:00Z";
        break;
      case 3:
        // The offset moves the moment across midnight: 00:30 at +02:00 is 22:30 UTC on 31
        // December, while 02:30 at +02:00 is 00:30 UTC on 1 January.
        d.timestamp = "2024-01-01T0" + std::to_string(below(3)) + ":30:00+02:00";
        break;
      default:
        d.timestamp = "not a date";
        break;
    }
    if (below(3) == 0) d.source = "docs/" + id + ".md";
    // Draws from d0 to d12, but documents are only stored as d0 to d11. The filter may thus name a
    // document that is absent, that never exists, or the document itself.
    if (below(5) == 0) d.filters["supersedes_id"] = "d" + std::to_string(below(13));
    records::source::SourceDocument made = d.make();
    made.concept_ = "Service";
    return made;
  };

  DocumentMap documents;
  // The ids that were removed and not stored again since. The whole set goes into each update, so
  // the store is told of the same removal many times and must take that without harm.
  std::set<std::string> tombstones;
  SemanticRelationStore store;
  SemanticRelationStore reopened;
  for (int step = 0; step < 400; ++step) {
    Ids changed;
    for (size_t edits = 1 + below(3); edits > 0; --edits) {
      const std::string id = "d" + std::to_string(below(12));
      if (below(4) == 0) {
        // An id that was not in the map gets no tombstone, as there was nothing to remove.
        if (documents.erase(id) > 0) tombstones.insert(id);
      } else {
        documents[id] = make_doc(id);
        // Storing an id again ends its removal. If a later edit of the same step removes it once
        // more, it is in both lists, which the store must also handle.
        tombstones.erase(id);
        changed.push_back(id);
      }
    }
    const Ids removed(tombstones.begin(), tombstones.end());
    // The copy is made before the update and read again after it, so a change that reached the
    // copy through shared data would show.
    const SemanticRelationStore before = store;
    const Contents before_contents = contents(before);
    ASSERT_TRUE(store.update_documents(documents, changed, removed, {}).ok());
    const std::string where = "step " + std::to_string(step);
    const Contents want = rebuilt(documents);
    expect_same(contents(store), want, where);
    expect_same(contents(before), before_contents, where + " (the copy)");

    // A store saved and opened again before every edit follows the edits alike.
    reopened = SemanticRelationStore::from_saved_state(reopened.saved_state());
    // This store goes through its saved state at every step, so anything lost in saving would
    // carry on into the following steps.
    ASSERT_TRUE(reopened.update_documents(documents, changed, removed, {}).ok());
    expect_same(contents(reopened), want, where + " (reopened before the edit)");

    // Two stores of two halves of the documents, opened from their saved states and joined, are
    // the store of all of them.
    if (step % 4 == 0) {
      DocumentMap halves[2];
      size_t n = 0;
      for (const auto& [doc_id, document] : documents)
        halves[n++ % 2].emplace(doc_id, document);
      SemanticRelationStore parts[2];
      for (int half = 0; half < 2; ++half) {
        auto part = SemanticRelationStore::try_from_documents(halves[half], {});
        ASSERT_TRUE(part.ok());
        parts[half] = SemanticRelationStore::from_saved_state(part->saved_state());
      }
      const SemanticRelationStore second = parts[1];
      Ids added;
      for (const auto& [doc_id, document] : halves[1])
        added.push_back(doc_id);
      // The first store takes over the second half: it gets the map of all documents, the ids to
      // add and the store that already holds their claims.
      ASSERT_TRUE(parts[0].add_documents_of(documents, added, parts[1], {}).ok());
      expect_same(contents(parts[0]), want, where + " (joined)");
      // The store that was read from must not change while its content is taken over.
      EXPECT_EQ(parts[1].saved_state(), second.saved_state()) << where;
    }

    // What one request's documents read of the store is the part of the whole that names them.
    std::vector<std::string> some;
    // One to eight ids, possibly repeated, and possibly d12, which no document has.
    for (size_t n = 1 + below(8); n > 0; --n)
      some.push_back("d" + std::to_string(below(13)));
    // Repeated ids count once. The expected lists follow the order of the store, so the lookup
    // must keep that order too.
    const std::set<std::string> wanted(some.begin(), some.end());
    std::vector<SemanticClaim> claims;
    for (const SemanticClaim& claim : store.claims()) {
      if (wanted.contains(claim.doc_id)) claims.push_back(claim);
    }
    std::vector<SemanticRelation> relations;
    for (const SemanticRelation& relation : store.relations()) {
      // A relation belongs to a request if either end is wanted, and it is listed once even if
      // both are.
      if (wanted.contains(relation.source_doc_id) || wanted.contains(relation.target_doc_id))
        relations.push_back(relation);
    }
    EXPECT_EQ(store.claims_of_documents(some), claims) << where;
    EXPECT_EQ(store.relations_of_documents(some), relations) << where;

    // The store opened from its saved state answers alike, saves the same state, holds the same
    // tables, and its updates are those of the store it was saved from.
    const SemanticRelationStore::SavedState saved = store.saved_state();
    const SemanticRelationStore restored = SemanticRelationStore::from_saved_state(saved);
    EXPECT_TRUE(restored.restored()) << where;
    EXPECT_EQ(restored.built(), store.built()) << where;
    // Saving the restored store again must give an equal state, so nothing is lost or reordered on
    // the way.
    EXPECT_EQ(restored.saved_state(), saved) << where;
    expect_same(contents(restored), contents(store), where + " (restored)");
    EXPECT_EQ(restored.query_view(), store.query_view()) << where;
    EXPECT_EQ(restored.holds_relation(), store.holds_relation()) << where;
    EXPECT_EQ(restored.superseded_document_ids(), store.superseded_document_ids()) << where;
    EXPECT_EQ(restored.claims(), store.claims()) << where;
    EXPECT_EQ(restored.relations(), store.relations()) << where;
    EXPECT_EQ(restored.explicit_relations(), store.explicit_relations()) << where;
    EXPECT_EQ(restored.claims_of_documents(some), claims) << where;
    EXPECT_EQ(restored.relations_of_documents(some), relations) << where;
    for (int id = 0; id < 13; ++id) {
      const std::string doc_id = "d" + std::to_string(id);
      EXPECT_EQ(restored.document_state(doc_id), store.document_state(doc_id)) << where;
    }
    // A full rebuild for a restored store at every fiftieth step. The first document is named as
    // changed although it is not, so the result must stay equal to a full build. The check for an
    // empty map guards the call to begin().
    if (step % 50 == 0 && !documents.empty()) {
      SemanticRelationStore updated = restored;
      ASSERT_TRUE(updated.update_documents(documents, Ids{documents.begin()->first}, {}, {}).ok());
      expect_same(contents(updated), rebuilt(documents), where + " (first update of a restored)");
    }
    // EXPECT failures do not end the loop. Stopping after the first bad step keeps its message
    // from being buried under those of later steps.
    if (::testing::Test::HasFailure()) break;
  }
  // Guards against an idle run: if the edits had led to no relations, the comparisons above would
  // have proved little.
  EXPECT_TRUE(store.holds_relation());
}

}  // namespace
}  // namespace kelvarin::facts::semantic_relations
