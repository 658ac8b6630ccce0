/*
 * Checks that an index of several segments, updated step by step, equals one built at once from
 * the same records. Edits go into the record map and their ids into a change set; the refresh
 * takes both with the previous index, rebuilds the touched segments and carries the others over.
 * The catalog is patched from the previous one or, if the patch fails, built whole. That fallback
 * hides a failed patch, so several tests also call the patch functions directly. The compose tests
 * join two indexes into one and compare patched and unpatched results in the same way.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index_fixture.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "segment_fixture.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::segments::segmented {
namespace {

using records::DocRecord;
using records::RecordMap;
using testing::corpus;
using testing::record;
using testing::values;

RecordMap by_id(const std::vector<DocRecord>& records) {
  RecordMap map;
  for (const DocRecord& r : records)
    map.insert_or_assign(r.doc_id, r);
  return map;
}

SegmentedMemoryIndex build(const RecordMap& records, uint64_t generation) {
  return testing::grouped_in_memory(values(records), generation);
}

// The pointer leads into index.segments and holds as long as that vector is neither changed nor
// destroyed. An id without a segment gives nullptr; the tests that use the result without a check
// rely on the corpus having that group.
const model::MemoryIndexSegment* find_segment(const SegmentedMemoryIndex& index,
                                              std::string_view id) {
  for (const auto& segment : index.segments) {
    if (segment.segment_id == id) return &segment;
  }
  return nullptr;
}

// The refreshed index against a fresh group build of the same records: the same segments with
// the same documents and tables, and a catalog equal to a full build over the refreshed segments
// and to the fresh index's. Segments that the change set did not touch share index and summary.
void expect_same_as_fresh(const SegmentedMemoryIndex& before, const SegmentedMemoryIndex& after,
                          const RecordMap& records, const std::set<std::string>& changed,
                          uint64_t generation) {
  const SegmentedMemoryIndex fresh = build(records, generation);
  // The loop below reads both lists by position, so their lengths must agree first. A segment that
  // should have gone but stayed is caught here too. A failure leaves only this helper, not the
  // test that called it.
  ASSERT_EQ(after.segments.size(), fresh.segments.size());
  for (size_t i = 0; i < fresh.segments.size(); ++i) {
    EXPECT_EQ(after.segments[i].segment_id, fresh.segments[i].segment_id);
    EXPECT_EQ(after.segments[i].doc_ids, fresh.segments[i].doc_ids);
    // Rebuilt from the previous segment or built afresh, the same tables.
    index::testing::expect_same_tables(*after.segments[i].index, *fresh.segments[i].index);
  }
  EXPECT_EQ(after.catalog, catalog::SegmentCatalog::from_segments(fresh.segments, generation));
  EXPECT_EQ(after.catalog, fresh.catalog);
  EXPECT_EQ(after.generation, generation);
  EXPECT_EQ(after.manifest().segments, fresh.manifest().segments);
  for (const auto& segment : after.segments) {
    const model::MemoryIndexSegment* old = find_segment(before, segment.segment_id);
    // A segment counts as touched if it is new, if a changed id was in it before or if one is in
    // it now. A record moved from g1 to g3 touches g1 through the old index and g3 through the new
    // one.
    bool touched = old == nullptr;
    for (const std::string& id : changed) {
      if (old != nullptr && old->index->docs().contains(id)) touched = true;
      if (segment.index->docs().contains(id)) touched = true;
    }
    if (touched) {
      EXPECT_TRUE(old == nullptr || old->index != segment.index) << segment.segment_id;
      continue;
    }
    // Here old is not null, since a segment without an old one counts as touched. The very same
    // index object must be carried over, not an equal one built again.
    EXPECT_EQ(old->index, segment.index) << segment.segment_id;
    EXPECT_EQ(after.catalog.summaries.at(segment.segment_id),
              before.catalog.summaries.at(segment.segment_id));
    EXPECT_EQ(after.catalog.connection_profiles.at(segment.segment_id),
              before.catalog.connection_profiles.at(segment.segment_id));
  }
}

TEST(SegmentedRefreshTest, RandomChangeSetsMatchAFreshGroupBuild) {
  // The seed is fixed and the generator's numbers are used directly with %, without a
  // distribution, so a failing round comes up again on the next run, whatever the standard
  // library.
  std::mt19937 random(29);
  RecordMap records = by_id(corpus());
  SegmentedMemoryIndex current = build(records, 1);
  int next_doc = 100;
  for (uint64_t round = 2; round < 14; ++round) {
    std::set<std::string> changed;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      std::vector<std::string> ids;
      for (const auto& [id, r] : records)
        ids.push_back(id);
      // Refers to the copy of the key in ids, not to the key in the map, so it can still be used
      // after the record is erased.
      const std::string& picked = ids[random() % ids.size()];
      switch (random() % 5) {
        case 0:  // moved to another group
          records.at(picked).group_id = fmt::format("g{}", random() % 6);
          records.at(picked).content_hash += "-moved";
          changed.insert(picked);
          break;
        case 1:  // removed
          // At least three records are kept, because with an empty map the next draw would take a
          // remainder by zero.
          if (records.size() > 3) {
            changed.insert(picked);
            records.erase(picked);
          }
          break;
        case 2: {  // a new group
          DocRecord r = record(fmt::format("doc-{}", next_doc++), "brand new topic about kites");
          r.group_id = fmt::format("new-{}", random() % 3);
          r.important_terms = {testing::term("kites", 0.8f)};
          changed.insert(r.doc_id);
          records.insert_or_assign(r.doc_id, r);
          break;
        }
        case 3:  // a blank group id goes with the ungrouped records
          // The content hash stays as it was, so comparing hashes would not show that the record
          // moved; the change set has to say it.
          records.at(picked).group_id =
              random() % 2 == 0 ? std::optional<std::string>("  ") : std::nullopt;
          changed.insert(picked);
          break;
        default:  // edited in place
          records.at(picked).content += " The glacier moved.";
          records.at(picked).important_terms.push_back(testing::term("glacier", 0.4f));
          records.at(picked).content_hash += "-edited";
          changed.insert(picked);
          break;
      }
    }
    auto refreshed = SegmentedMemoryIndex::refresh_changed_with_lexical_root(
        current, records, changed, round, std::nullopt);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
    SCOPED_TRACE(fmt::format("round {}", round));
    // The catalog came from the patch, not from the fallback.
    auto patched = catalog::SegmentCatalog::patch_incremental(current.catalog, current.segments,
                                                              refreshed->segments, round);
    ASSERT_TRUE(patched.ok()) << patched.error().to_string();
    EXPECT_EQ(*patched, refreshed->catalog);
    // The patches share posting lists with the catalog they came from, which stays as it was.
    EXPECT_EQ(current.catalog,
              catalog::SegmentCatalog::from_segments(current.segments, current.generation));
    // The check needs the index from before the refresh to tell which segments were untouched, so
    // it comes before the move. The next round then starts from the refreshed index, and an error
    // left by one refresh would carry into the rest.
    expect_same_as_fresh(current, *refreshed, records, changed, round);
    current = std::move(refreshed).value();
  }
}

TEST(SegmentedRefreshTest, WronglyKeyedPreviousCatalogFallsBackToAFullBuild) {
  RecordMap records = by_id(corpus());
  SegmentedMemoryIndex current = build(records, 1);
  // As a cache keyed differently from its segments would give: g0's summary under another id.
  auto node = current.catalog.summaries.extract("g0");
  // Changing the key of the extracted node keeps the summary itself and the number of entries, so
  // that just the lookup by g0 fails.
  node.key() = "g9";
  current.catalog.summaries.insert(std::move(node));

  records.at("doc-01").content += " More saxophone.";
  records.at("doc-01").content_hash += "-edited";
  const std::set<std::string> changed = {"doc-01"};
  // The same segments are passed as old and new, so all count as reused and the patch looks for a
  // summary of g0, which is now filed under g9. The edit of doc-01 plays no part in this call.
  auto patched = catalog::SegmentCatalog::patch_incremental(current.catalog, current.segments,
                                                            current.segments, 2);
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(patched.error().to_string(), "reused segment must have a catalog summary");

  auto refreshed = SegmentedMemoryIndex::refresh_changed_with_lexical_root(
      current, records, changed, 2, std::nullopt);
  ASSERT_TRUE(refreshed.ok());
  const SegmentedMemoryIndex fresh = build(records, 2);
  EXPECT_EQ(refreshed->catalog, fresh.catalog);
}

TEST(SegmentedRefreshTest, BrokenPostingsNameTheConditionAndFallBack) {
  struct Case {
    const char* name;
    std::function<void(catalog::SegmentCatalog&)> damage;
    const char* message;
  };
  // The first case damages g1, a group that stays, and is noticed when its segment is reused. The
  // other two take away entries of a term that g0 holds, and are noticed when g0 is removed from
  // the catalog.
  const std::vector<Case> cases = {
      {"no profile", [](catalog::SegmentCatalog& c) { c.connection_profiles.erase("g1"); },
       "reused segment must have a connection profile"},
      {"unlisted term", [](catalog::SegmentCatalog& c) { c.term_to_segments.erase("saxophon"); },
       "removed segment must be listed for its term"},
      {"uncounted term",
       [](catalog::SegmentCatalog& c) { c.term_segment_counts.erase("saxophon"); },
       "removed segment must have been counted for its term"},
  };
  RecordMap records = by_id(corpus());
  const SegmentedMemoryIndex base = build(records, 1);
  ASSERT_TRUE(base.catalog.term_to_segments.contains("saxophon"));
  // Every g0 document goes to a group of its own: g0 disappears with its terms.
  std::set<std::string> changed;
  // Giving each document a group named after its own id leaves g0 without records. The loop reads
  // base while it edits records, so the list it walks through does not change under it.
  for (const std::string& id : find_segment(base, "g0")->doc_ids) {
    records.at(id).group_id = "solo-" + id;
    changed.insert(id);
  }
  const SegmentedMemoryIndex fresh = build(records, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedMemoryIndex current = base;
    c.damage(current.catalog);
    auto refreshed = SegmentedMemoryIndex::refresh_changed_with_lexical_root(
        current, records, changed, 2, std::nullopt);
    ASSERT_TRUE(refreshed.ok());
    auto direct = catalog::SegmentCatalog::patch_incremental(current.catalog, current.segments,
                                                             refreshed->segments, 2);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().to_string(), c.message);
    EXPECT_EQ(refreshed->catalog, fresh.catalog);
  }
}

// A group large enough that its catalog parts keep each record's share: the refresh takes the
// unchanged records' shares from the previous parts on the change set's word, and its catalog
// still equals a fresh build's, whichever way a record changed.
TEST(SegmentedRefreshTest, ALargeGroupsCatalogTakesUnchangedSharesAndEqualsAFreshOne) {
  RecordMap records;
  for (int i = 0; i < 300; ++i) {
    DocRecord r =
        record(fmt::format("big-{:03}", i),
               fmt::format("Rehearsal note {} on the brass section and tour {}", i, i % 9));
    r.group_id = "big";
    // Eleven terms over 300 records, so each is shared by 27 or 28 of them. When big-017 loses
    // brass6 below, 26 other records still have it, and the term must not disappear with that one
    // edit.
    r.important_terms = {testing::term(fmt::format("brass{}", i % 11), 0.5f)};
    records.insert_or_assign(r.doc_id, r);
  }
  DocRecord other = record("small-1", "A note about kites");
  other.group_id = "small";
  records.insert_or_assign(other.doc_id, other);
  SegmentedMemoryIndex current = build(records, 1);

  struct Edit {
    const char* name;
    // An edit changes the records and enters the id of each record it changed. An id left out
    // would let the refresh keep that record's old share.
    std::function<void(RecordMap&, std::set<std::string>&)> apply;
  };
  const std::vector<Edit> edits = {
      {"content and term",
       [](RecordMap& r, std::set<std::string>& changed) {
         r.at("big-017").content = "Glacier walks replace the brass section";
         r.at("big-017").important_terms = {testing::term("glacier", 0.9f)};
         r.at("big-017").content_hash += "-edited";
         changed.insert("big-017");
       }},
      {"entity",
       [](RecordMap& r, std::set<std::string>& changed) {
         r.at("big-120").key_entities = {testing::entity("Marguerite", "PERSON", 0.7f)};
         r.at("big-120").content_hash += "-entity";
         changed.insert("big-120");
       }},
      {"removed and added",
       [](RecordMap& r, std::set<std::string>& changed) {
         // The removed id is entered as well as the added one: a record that is gone but not named
         // as changed makes the refresh fail, as EdgeCases shows with doc-00.
         r.erase("big-040");
         changed.insert("big-040");
         DocRecord added = record("big-900", "The tuba arrived with a new case");
         added.group_id = "big";
         r.insert_or_assign(added.doc_id, added);
         changed.insert(added.doc_id);
       }},
      {"moved out",
       [](RecordMap& r, std::set<std::string>& changed) {
         // One id touches two segments: big, which loses the record, and small, which gains it.
         // The content hash stays the same.
         r.at("big-250").group_id = "small";
         changed.insert("big-250");
       }},
  };
  uint64_t generation = 1;
  // The edits build on one another: each refresh starts from the index the last one gave, so
  // shares already carried over once are carried over again.
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    std::set<std::string> changed;
    edit.apply(records, changed);
    ++generation;
    auto refreshed = SegmentedMemoryIndex::refresh_changed_with_lexical_root(
        current, records, changed, generation, std::nullopt);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
    expect_same_as_fresh(current, *refreshed, records, changed, generation);
    current = std::move(refreshed).value();
  }
}

TEST(SegmentedRefreshTest, EdgeCases) {
  const RecordMap records = by_id(corpus());
  const SegmentedMemoryIndex current = build(records, 1);

  // An unknown id that is not among the records changes nothing.
  auto same = SegmentedMemoryIndex::refresh_changed_with_lexical_root(current, records, {"nobody"},
                                                                      2, std::nullopt);
  ASSERT_TRUE(same.ok());
  // The id is in no segment and in no record, so all six segments must keep their index objects
  // while the generation still moves on to 2.
  ASSERT_EQ(same->segments.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(same->segments[i].index, current.segments[i].index);
    EXPECT_FALSE(same->segments[i].record_dates_built());
  }
  EXPECT_EQ(same->catalog.generation, 2u);

  // An unchanged record that vanished fails instead of stopping the process.
  RecordMap missing = records;
  // The change set names doc-06 alone, so doc-00 is expected to be there still, and its absence is
  // an error, not a removal.
  missing.erase("doc-00");
  auto failed = SegmentedMemoryIndex::refresh_changed_with_lexical_root(
      current, missing, {"doc-06"}, 2, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "unchanged document missing from records: doc-00");

  // Removing every record of a segment removes it and every catalog entry naming it.
  RecordMap without_g5 = records;
  std::set<std::string> removed;
  for (const std::string& id : find_segment(current, "g5")->doc_ids) {
    without_g5.erase(id);
    removed.insert(id);
  }
  auto dropped = SegmentedMemoryIndex::refresh_changed_with_lexical_root(current, without_g5,
                                                                         removed, 2, std::nullopt);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(find_segment(*dropped, "g5"), nullptr);
  EXPECT_FALSE(dropped->catalog.summaries.contains("g5"));
  EXPECT_FALSE(dropped->catalog.segment_positions.contains("g5"));
  for (const auto& [term, ids] : dropped->catalog.term_to_segments)
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "g5"), 0) << term;
  // A term left without segments must have no entry at all; an empty list kept for it would fail
  // here and in the comparison below.
  EXPECT_FALSE(dropped->catalog.term_to_segments.contains("opening"));
  EXPECT_EQ(dropped->catalog, build(without_g5, 2).catalog);
}

TEST(SegmentedComposeTest, SegmentsInCompositionOrder) {
  // Only w1 gets a group, so both stores have a segment called ungrouped. The prefixes workspace:
  // and provider: keep the two apart once they are composed.
  std::vector<DocRecord> workspace_records = {record("w1"), record("w2"), record("w3")};
  workspace_records[0].group_id = "alpha";
  std::vector<DocRecord> provider_records = {record("p1")};
  const SegmentedMemoryIndex workspace = testing::grouped_in_memory(workspace_records, 4);
  const SegmentedMemoryIndex provider = testing::grouped_in_memory(provider_records, 9);
  workspace.segments[0].record_dates();  // built before: the copy keeps it

  auto both = SegmentedMemoryIndex::compose(workspace, &provider, 1);
  ASSERT_TRUE(both.ok());
  std::vector<std::string> ids;
  for (const auto& segment : both->segments)
    ids.push_back(segment.segment_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace:alpha", "workspace:ungrouped",
                                           "provider:ungrouped"}));
  EXPECT_EQ(both->segments[0].index, workspace.segments[0].index);
  // Dates were asked for on this segment alone before composing, and the copy takes them along.
  // The next line shows that composing makes none itself.
  EXPECT_TRUE(both->segments[0].record_dates_built());
  EXPECT_FALSE(both->segments[1].record_dates_built());
  EXPECT_EQ(both->catalog.summaries.at("provider:ungrouped"),
            provider.catalog.summaries.at("ungrouped"));
  EXPECT_EQ(both->generation, 1u);
  EXPECT_EQ(both->catalog.generation, 1u);
  EXPECT_EQ(both->catalog.segment_positions.at("provider:ungrouped"), 2u);

  auto alone = SegmentedMemoryIndex::compose(workspace, nullptr, 1);
  ASSERT_TRUE(alone.ok());
  ids.clear();
  for (const auto& segment : alone->segments)
    ids.push_back(segment.segment_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace:alpha", "workspace:ungrouped"}));

  const SegmentedMemoryIndex clash =
      testing::grouped_in_memory(std::vector<DocRecord>{record("w2")}, 1);
  auto failed = SegmentedMemoryIndex::compose(workspace, &clash, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "document is assigned to multiple segments: w2");
}

// A composition patched from the previous one equals one built without it, round after round
// of edits to the provider's records, and so does one patched from a composition of other
// stores.
TEST(SegmentedComposeTest, PatchedFromThePreviousCompositionAsIfBuiltAgain) {
  std::vector<DocRecord> workspace_records = {record("w1", "the harbour opening hours"),
                                              record("w2", "kites over the harbour")};
  workspace_records[0].group_id = "alpha";
  const SegmentedMemoryIndex workspace = testing::grouped_in_memory(workspace_records, 1);
  RecordMap records = by_id(corpus());
  SegmentedMemoryIndex provider = build(records, 1);
  auto previous = SegmentedMemoryIndex::compose(workspace, &provider, 1);
  ASSERT_TRUE(previous.ok());

  std::mt19937 random(7);
  int next_doc = 100;
  for (uint64_t round = 2; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::set<std::string> changed;
    std::vector<std::string> ids;
    for (const auto& [id, r] : records)
      ids.push_back(id);
    const std::string& picked = ids[random() % ids.size()];
    // Rounds 3, 6 and 9 remove a record, rounds 4, 7 and 10 add one and the others edit one. With
    // three records or fewer left, a removing round edits instead.
    if (round % 3 == 0 && records.size() > 3) {
      records.erase(picked);
    } else if (round % 3 == 1) {
      DocRecord r = record(fmt::format("doc-{}", next_doc++), "a glacier of new kites");
      r.group_id = fmt::format("g{}", random() % 8);
      r.important_terms = {testing::term("glacier", 0.7f)};
      changed.insert(r.doc_id);
      records.insert_or_assign(r.doc_id, r);
    } else {
      records.at(picked).content += " The glacier moved.";
      records.at(picked).important_terms.push_back(testing::term("glacier", 0.4f));
      records.at(picked).content_hash += "-edited";
    }
    // In an adding round the picked record is named too, though nothing in it changed. A change
    // set may name more than was changed, and the result must still be the same.
    changed.insert(picked);
    auto refreshed = SegmentedMemoryIndex::refresh_changed_with_lexical_root(
        provider, records, changed, round, std::nullopt);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
    provider = std::move(refreshed).value();

    // The two calls differ in the fourth argument: with it the catalog can be patched from the
    // previous composition, without it no earlier composition is used.
    auto patched = SegmentedMemoryIndex::compose(workspace, &provider, 1, &*previous);
    auto fresh = SegmentedMemoryIndex::compose(workspace, &provider, 1);
    ASSERT_TRUE(patched.ok());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(patched->catalog, fresh->catalog);
    // The catalog came from the patch, not from the fallback.
    catalog::SummaryMap summaries = fresh->catalog.summaries;
    catalog::ProfileMap profiles = fresh->catalog.connection_profiles;
    auto direct = catalog::SegmentCatalog::patch_from_parts(previous->catalog, fresh->segments,
                                                            summaries, profiles, 1);
    ASSERT_TRUE(direct.ok()) << direct.error().to_string();
    EXPECT_EQ(*direct, fresh->catalog);
    // Comes last because the direct patch above still reads the old composition. The next round
    // then patches a catalog that was itself patched.
    previous = std::move(patched);
  }

  // A previous composition of other stores only shares less: the new one is the same.
  auto other = SegmentedMemoryIndex::compose(provider, nullptr, 1);
  ASSERT_TRUE(other.ok());
  // The provider was composed in the workspace's place, so in other its segments have ids with the
  // workspace: prefix, which are not the ids they get here.
  auto patched = SegmentedMemoryIndex::compose(workspace, &provider, 1, &*other);
  auto fresh = SegmentedMemoryIndex::compose(workspace, &provider, 1);
  ASSERT_TRUE(patched.ok());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(patched->catalog, fresh->catalog);
}

}  // namespace
}  // namespace kelvarin::segments::segmented
