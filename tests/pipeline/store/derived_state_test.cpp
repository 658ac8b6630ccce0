// A reopened store derives its semantic document states and aggregate only when an edit, a
// refresh or a build view needs them: whatever it then builds is what the store that wrote the
// files builds, which derived them as it went.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using query::query_plan::PreparedQuery;
using testing::doc;
using testing::ranked;

constexpr int64_t kDerivedT0 = 1740821400250;  // 2025-03-01T09:30:00.250Z

// The query in `outcome_of` has a word from doc:chess, doc:music and doc:trip but none from
// doc:garden, so edits hit both documents that answer and one that does not. The cases name these
// ids and take element 1 as doc:garden, so keep the order.
std::vector<records::source::SourceDocument> four_documents() {
  return {
      doc("doc:chess", "# Chess club\nThe chess club meets on Tuesdays in room 4.", "2025-01-10"),
      doc("doc:garden", "# Garden\nTomatoes need water every morning.", "2025-01-11"),
      doc("doc:music", "# Music\nThe choir rehearses on Fridays.\nAlice leads it.", "2025-01-12"),
      doc("doc:trip", "# Trip\nWe hiked the ridge on Saturday with Bob.", "2025-01-13"),
  };
}

// What a store would write at a checkpoint now (records, lifecycle, core), and what it answers.
struct Outcome {
  std::string records_json;
  std::string core;
  std::vector<std::pair<std::string, float>> hits;
  // The scores are compared as exact floats, with no tolerance: the two stores must come to the
  // same bits, not just to the same order.
  bool operator==(const Outcome&) const = default;
};

// Takes the store as const, so pending edits are not refreshed here: callers refresh or build
// first. A failed checkpoint is reported and gives an outcome with no records, core or hits.
Outcome outcome_of(const IndexStore& store) {
  Outcome out;
  auto payload = store.prepare_checkpoint();
  EXPECT_TRUE(payload.ok()) << payload.error().to_string();
  if (!payload.ok()) return out;
  out.records_json = payload->semantic_state.records_json;
  // The core is optional in a checkpoint. When it is absent `core` stays empty, and two outcomes
  // without one would still compare equal on it.
  if (payload->semantic_state.core_bin) {
    out.core.assign(payload->semantic_state.core_bin->begin(),
                    payload->semantic_state.core_bin->end());
  }
  // Five is more than the four documents a case can hold at its end, so the cut at the top cannot
  // hide a document that one of the stores ranks differently.
  auto hits = store.query_prepared_cached(PreparedQuery::new_("chess choir ridge"), 5, {});
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  if (hits.ok()) out.hits = ranked(*hits);
  return out;
}

void expect_ok(const Status& status) {
  EXPECT_TRUE(status.ok()) << status.error().to_string();
}

// A publication on `store`: its view built and accepted; what the view would write.
Outcome publish(IndexStore& store) {
  auto view = store.publication_build_view();
  EXPECT_TRUE(view.ok()) << view.error().to_string();
  if (!view.ok()) return {};
  // The changed ids are copied before the build gives the view a new snapshot, and are handed back
  // at the end so that the store knows which edits the accepted view covers.
  const std::set<std::string> covered = view->changed_since_snapshot();
  expect_ok(view->build_prepared_snapshot());
  Outcome out = outcome_of(*view);
  EXPECT_TRUE(store.accept_publication_view(*view, covered));
  return out;
}

// Each case makes the same edit on the store that wrote the files and on one opened from them. The
// edits do not persist through `refresh_internal`, so neither store's refresh changes the files
// under the other.
TEST(DerivedStateTest, ReopenedStoreBuildsWhatTheWritingStoreBuilds) {
  struct Case {
    std::string name;
    std::function<Outcome(IndexStore&)> edit;
  };
  const std::vector<Case> cases = {
      {"refresh after an upsert",
       [](IndexStore& s) {
         s.upsert(doc("doc:chess", "# Chess club\nThe chess club moved to room 9.", "2025-01-10"));
         expect_ok(s.refresh_internal(false));
         return outcome_of(s);
       }},
      {"refresh after a removal",
       [](IndexStore& s) {
         s.remove("doc:garden");
         expect_ok(s.refresh_internal(false));
         return outcome_of(s);
       }},
      {"removal, then an upsert of a new document",
       [](IndexStore& s) {
         s.remove("doc:music");
         s.upsert(doc("doc:new", "# Choir\nThe choir sings on Sundays now.", "2025-01-14"));
         expect_ok(s.refresh_internal(false));
         return outcome_of(s);
       }},
      {"unchanged upsert, then a rebuild of the snapshot",
       [](IndexStore& s) {
         // This is doc:garden exactly as it is stored, so no record changes. Dropping the snapshot
         // is what leaves the refresh an index to build, out of records that were read and not
         // rebuilt.
         s.upsert(four_documents()[1]);
         s.invalidate_snapshot();
         expect_ok(s.refresh_internal(false));
         return outcome_of(s);
       }},
      {"publication of an upsert",
       [](IndexStore& s) {
         s.upsert(doc("doc:trip", "# Trip\nWe hiked the ridge on Sunday with Bob.", "2025-01-13"));
         // `publish` returns what the view would write. The store that accepted the view must then
         // give the same outcome itself, without a refresh of its own.
         Outcome view = publish(s);
         EXPECT_EQ(outcome_of(s), view);
         return view;
       }},
      {"publication without an edit, from no snapshot",
       [](IndexStore& s) {
         s.invalidate_snapshot();
         return publish(s);
       }},
      {"two publications",
       [](IndexStore& s) {
         s.invalidate_snapshot();
         // The result is dropped on purpose: this call is here to give the store a snapshot taken
         // over from a view, and the removal is then published on top of that one.
         publish(s);
         s.remove("doc:chess");
         return publish(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores take their stamps from this clock, which stands still for the whole case, so
    // their records cannot differ by the moment of an edit.
    common::clock::FixedClock clock(common::clock::from_unix_millis(kDerivedT0));
    common::clock::ScopedClockOverride use(clock);
    kelvarin::testing::TempDir dir("derived-state");
    IndexStore writer =
        testing::persisted_store(dir.path(), config::PipelineOptions{}, four_documents());
    auto reopened = IndexStore::at_path(dir.path(), config::PipelineOptions{});
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    // Compared before the edit too, so that a difference made by the open is not taken for one
    // made by the edit.
    EXPECT_EQ(outcome_of(*reopened), outcome_of(writer));
    const Outcome written = c.edit(writer);
    const Outcome read = c.edit(*reopened);
    // Without this check a case in which neither store prepared a core would pass while comparing
    // nothing of the index.
    EXPECT_FALSE(written.core.empty());
    EXPECT_EQ(read, written);
  }
}

// A store whose core cannot serve its records derives the aggregate at the open to rebuild the
// index, and then holds what a store with a usable core holds.
TEST(DerivedStateTest, UnusableCoreRebuildsFromTheDerivedAggregate) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(kDerivedT0));
  common::clock::ScopedClockOverride use(clock);
  kelvarin::testing::TempDir dir("derived-state");
  IndexStore writer =
      testing::persisted_store(dir.path(), config::PipelineOptions{}, four_documents());
  // The text replaces the core after the writer has persisted, so the writer's state in memory
  // stays good and serves as the reference below.
  testing::write_file(dir.path() / "semantic" / "core.bin", "not a core");
  ::testing::internal::CaptureStderr();
  auto reopened = IndexStore::at_path(dir.path(), config::PipelineOptions{});
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("rebuilding from records"), std::string::npos) << warning;
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  // The rebuilt index is in memory and the bad core is still on disk, so the store has something
  // to persist although no document was edited.
  EXPECT_TRUE(reopened->persist_dirty());
  EXPECT_EQ(outcome_of(*reopened), outcome_of(writer));
  // The same removal on both stores shows that the aggregate derived at the open can also carry
  // later edits, not just the first build.
  writer.remove("doc:chess");
  reopened->remove("doc:chess");
  expect_ok(writer.refresh_internal(false));
  expect_ok(reopened->refresh_internal(false));
  EXPECT_EQ(outcome_of(*reopened), outcome_of(writer));
}

}  // namespace
}  // namespace kelvarin::pipeline::store
