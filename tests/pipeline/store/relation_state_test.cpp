// The relation store's saved state: a store reopened from it answers as one whose relation store
// is built from its documents, in both layouts; a damaged, older or missing state is rebuilt from
// the records (one warning naming the file, none when missing), and a reader writes nothing.
#include "pipeline/store/relation_state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "pipeline/store/files.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store::relation_state_test {
namespace {

namespace fs = std::filesystem;
namespace sr = facts::semantic_relations;
using testing::read_file;
using testing::write_file;

// The tests boil a store down to an Answers value and compare such values between stores reached
// in different ways: built in memory, reopened from disk, edited, or joined. Most of them persist
// fixture documents to a temporary directory, change files, documents or options there, and open
// the directory again with stderr captured, since printed warnings are part of the result. Because
// a rebuilt relation store should answer like a restored one, equal answers cannot show which of
// them was opened, so built(), restored() and persist_dirty() are checked beside them.
constexpr int64_t kT0 = 1740821400250;  // 2025-03-01T09:30:00.250Z

// After the segmented fixture come three small groups: a and b in g0 state and then correct the
// storage choice, c and d in g1 name different owners, and e1 and e2 in g2 are tied by a filter.
// The order matters, as the checkpoint test picks documents by position.
std::vector<records::source::SourceDocument> documents() {
  std::vector<records::source::SourceDocument> docs = testing::segmented_fixture_documents();
  docs.push_back(testing::doc("a", "We use Postgres for storage.", "2024-01-01", "g0"));
  docs.push_back(
      testing::doc("b", "We now use MySQL for storage, no longer Postgres.", "2024-03-01", "g0"));
  docs.push_back(testing::doc("c", "Alice owns the deploys.", "2024-01-02", "g1"));
  docs.push_back(testing::doc("d", "Bob owns the deploys.", "2024-02-02", "g1"));
  docs.push_back(testing::doc("e1", "Just a note about the storage.", std::nullopt, "g2"));
  records::source::SourceDocument e2 =
      testing::doc("e2", "Another note about the storage.", std::nullopt, "g2");
  // Neither note has a date and their texts do not mention each other, so this filter is what says
  // which one replaces the other.
  e2.filters["supersedes_id"] = "e1";
  docs.push_back(e2);
  return docs;
}

// Everything a reader asks of a store's relations, and the hits of a few queries.
struct Answers {
  sr::SemanticRelationStore::QueryView view;
  std::vector<sr::SemanticClaim> claims;
  std::vector<sr::SemanticRelation> relations;
  // One entry for each id list asked in relation_answers, in that order; relations_of runs
  // parallel to it.
  std::vector<std::vector<sr::SemanticClaim>> claims_of;
  std::vector<std::vector<sr::SemanticRelation>> relations_of;
  std::vector<std::string> superseded;
  // Filled by answers() but left empty by relation_answers(), so a value from one must not be
  // compared with a value from the other.
  std::vector<std::vector<std::pair<std::string, float>>> hits;

  // Memberwise equality compares the hit scores exactly, without tolerance, and takes the order of
  // every list into account.
  bool operator==(const Answers&) const = default;
};

Answers relation_answers(const sr::SemanticRelationStore& relations) {
  Answers out;
  out.view = relations.query_view();
  out.claims = relations.claims();
  out.relations = relations.relations();
  // The ids are copied into strings, so an Answers value stays usable after its store is edited,
  // reopened or destroyed.
  for (const std::string_view id : relations.superseded_document_ids())
    out.superseded.emplace_back(id);
  // The lists cover a single id, two ids of one group, an id given twice around one of another
  // group, and an id that no document has.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{"a"}, {"b"}, {"c", "d"}, {"e1"}, {"e2", "a", "e2"}, {"nobody"}}) {
    out.claims_of.push_back(relations.claims_of_documents(ids));
    out.relations_of.push_back(relations.relations_of_documents(ids));
  }
  return out;
}

Answers answers(const IndexStore& store) {
  Answers out = relation_answers(store.relation_store());
  for (const char* q : {"storage", "who owns the deploys", "note about the storage", "jazz"}) {
    auto hits = store.query_prepared_cached(query::query_plan::PreparedQuery::new_(q), 8, {});
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    // A failed query still adds an empty list, which keeps the position of each entry in step with
    // its query.
    out.hits.push_back(hits.ok() ? testing::ranked(*hits) : decltype(out.hits)::value_type{});
  }
  return out;
}

// The answers of the store's documents with a relation store built from them.
Answers built_answers(const IndexStore& store) {
  // The build takes the store's current documents and its own settings, so after an edit or a
  // changed threshold it is still the right reference for the relations that the store restored or
  // updated step by step.
  auto built = sr::SemanticRelationStore::try_from_documents(store.document_map(),
                                                             store.options().semantic_relations);
  EXPECT_TRUE(built.ok());
  return relation_answers(*built);
}

// True selects the default options and false the segmented ones; the suite's name generator at the
// end of the file relies on the same meaning.
config::PipelineOptions options_of(bool single) {
  return single ? config::PipelineOptions{} : segmented_store_options();
}

size_t warnings_in(const std::string& text) {
  size_t count = 0;
  // Each search starts one past the last match. In "warning: a\nwarning: b" the matches are at 0
  // and 11, which gives 2; text without the word gives 0.
  for (size_t at = text.find("warning:"); at != std::string::npos;
       at = text.find("warning:", at + 1))
    ++count;
  return count;
}

class RelationStateTest : public ::testing::TestWithParam<bool> {
 protected:
  common::clock::FixedClock clock_{common::clock::from_unix_millis(kT0)};
  // Must stay below clock_: members are built in declaration order and destroyed in reverse, so
  // the override ends while its clock still exists.
  common::clock::ScopedClockOverride use_{clock_};
};

// The expected answers come from a store that never touches the disk. The same documents are then
// persisted, opened, edited, persisted and opened once more, with the relation store's state
// checked at each stage.
TEST_P(RelationStateTest, AReopenedStoreAnswersAsOneThatBuildsItsRelations) {
  const config::PipelineOptions options = options_of(GetParam());
  IndexStore fresh = IndexStore::new_(options);
  for (const auto& d : documents())
    fresh.upsert(d);
  ASSERT_TRUE(fresh.refresh_internal(false).ok());
  const Answers expected = answers(fresh);
  // Without relations and superseded documents in the fixture, the comparisons below would hold
  // trivially.
  ASSERT_FALSE(expected.relations.empty());
  ASSERT_FALSE(expected.superseded.empty());

  kelvarin::testing::TempDir dir("relation-state");
  // The returned store is dropped at the end of this statement, so the directory is opened below
  // with no live store on it.
  testing::persisted_store(dir.path(), options, documents());
  const fs::path file = dir.path() / kRelationStateFile;
  ASSERT_TRUE(fs::exists(file));
  // Listed in metadata.json with its length and CRC, as every store file.
  StorePaths paths;
  paths.root = dir.path();
  paths.metadata_path = dir.path() / "metadata.json";
  auto metadata = read_store_metadata(paths);
  ASSERT_TRUE(metadata.ok() && metadata->has_value());
  const auto listed = (*metadata)->file_checksums.find(std::string(kRelationStateFile));
  ASSERT_NE(listed, (*metadata)->file_checksums.end());
  // Comparing with a list of exactly one checksum also fails when an entry for earlier content is
  // left beside the current one.
  EXPECT_EQ(listed->second, std::vector<FileChecksum>{FileChecksum::of(read_file(file))});

  ::testing::internal::CaptureStderr();
  auto reopened = IndexStore::at_path(dir.path(), options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  // Opened from the file, not built from the documents, yet updated as a built store.
  EXPECT_TRUE(reopened->relation_store().restored());
  // built() and restored() are not opposites: both are true right after an open from the file, and
  // the first update clears only restored().
  EXPECT_TRUE(reopened->relation_store().built());
  EXPECT_EQ(answers(*reopened), expected);
  EXPECT_EQ(relation_answers(reopened->relation_store()), built_answers(*reopened));
  EXPECT_FALSE(reopened->persist_dirty());

  // An edit after the open: the relations follow it as a build of all documents does, and the
  // next open reads what the checkpoint wrote.
  reopened->upsert(
      testing::doc("f", "We now use Redis for storage, no longer MySQL.", "2024-04-01", "g0"));
  // Passing true also writes the files, which the second open below depends on; the in-memory
  // stores of these tests pass false.
  ASSERT_TRUE(reopened->refresh_internal(true).ok());
  EXPECT_TRUE(reopened->relation_store().built());
  EXPECT_FALSE(reopened->relation_store().restored());
  const Answers edited = answers(*reopened);
  EXPECT_EQ(relation_answers(reopened->relation_store()), built_answers(*reopened));
  ::testing::internal::CaptureStderr();
  auto again = IndexStore::at_path(dir.path(), options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->relation_store().restored());
  EXPECT_EQ(answers(*again), edited);
}

// Every checkpoint after edits writes what a fresh encoding of the store writes, byte for byte:
// the records and the lifecycle list though most of their entries are copied from the files the
// checkpoint before wrote, and the relation state though it is read where the store holds it,
// whether the checkpoint is a publication's (prepared on its view) or the store's own, and after
// a reopen (relations restored from their state, nothing held to copy from).
TEST_P(RelationStateTest, CheckpointsAfterEditsWriteWhatAFreshEncodingWrites) {
  const config::PipelineOptions options = options_of(GetParam());
  const std::vector<records::source::SourceDocument> all = documents();
  const size_t half = all.size() / 2;
  kelvarin::testing::TempDir dir("relation-state");
  // Half of the documents are in the first checkpoint; the others are held back so that later
  // rounds have new ones to add.
  const std::vector<records::source::SourceDocument> first(all.begin(),
                                                           all.begin() + static_cast<long>(half));
  // Held in an optional so that the store can be destroyed before its directory is opened again
  // and then be replaced in place.
  std::optional<IndexStore> store = testing::persisted_store(dir.path(), options, first);
  StorePaths paths;
  paths.root = dir.path();
  const auto expect_fresh_files = [&](const std::string& where) {
    auto fresh = prepare_semantic_state(nullptr, store->record_map(), store->chunk_lifecycle());
    ASSERT_TRUE(fresh.ok()) << where;
    // The bytes are read once and used twice: compared with the fresh encoding, and hashed,
    // because the relation state embeds the checksum of the records file it belongs to.
    const std::string records = read_file(dir.path() / kRecordsFile);
    EXPECT_EQ(records, fresh->records_json) << where;
    EXPECT_EQ(read_file(dir.path() / kChunkLifecycleFile), fresh->chunk_lifecycle_json) << where;
    EXPECT_EQ(read_file(dir.path() / kRelationStateFile),
              encode_relation_state(store->relation_store(), options.semantic_relations,
                                    FileChecksum::of(records))
                  .bytes)
        << where;
  };
  // One round of edits: new documents, changed ones (new chunks, so new lifecycle entries beside
  // the old ones' successors), a removal, and documents sent again unchanged.
  const auto edit = [&](size_t round) {
    // Rounds 0, 1 and 2 start at half, half + 1 and half + 2 with a step of 3, so between them
    // this loop sends the whole second half once. Rounds 3 and 4 go over part of it again.
    for (size_t i = half + round; i < all.size(); i += 3)
      store->upsert(all[i]);
    for (size_t i = round; i < half; i += 4) {
      // Each change starts from the original text, so changes do not pile up. Document 4 ends in
      // "Redis 0" after round 0 and in "Redis 4" after round 4, with no trace of the former.
      records::source::SourceDocument changed = all[i];
      changed.content += fmt::format("\nWe now use Redis {} for storage.", round);
      // The length is a field of its own, which appending to the content does not update.
      changed.doc_length = changed.content.size();
      store->upsert(changed);
    }
    // The positions run from 1 in round 0 to 21 in round 4, and to 22 on the next line, so the
    // fixture must hold at least 23 documents. A removed document can return: number 1 goes in
    // round 0, and the loop above sends it again in round 1.
    store->remove(all[round * 5 + 1].doc_id);
    store->upsert(all[round * 5 + 2]);
  };
  // The order is fixed: take a view of the store, build its snapshot, prepare the checkpoint from
  // the view, let the store write it, and only then mark that revision persisted and accept the
  // view. Any failing step returns early, before the store is told that something was persisted.
  const auto publish = [&]() -> Status {
    KELVARIN_ASSIGN_OR_RETURN(IndexStore view, store->publication_build_view());
    // Copied from the view before its snapshot is built, since accept_publication_view needs this
    // set at the end.
    const std::set<std::string> covered = view.changed_since_snapshot();
    KELVARIN_TRY_STATUS(view.build_prepared_snapshot());
    // The same object goes to the preparing and the writing call, so it has to live across both.
    StagedCheckpoint staged;
    KELVARIN_ASSIGN_OR_RETURN(PreparedCheckpoint payload, view.prepare_checkpoint(paths, staged));
    KELVARIN_TRY_STATUS(store->checkpoint_publication_view(view, payload, &staged));
    store->mark_persisted(view.snapshot_revision());
    store->accept_publication_view(view, covered);
    return ok_status();
  };
  for (size_t round = 0; round < 3; ++round) {
    const std::string where = fmt::format("round {}", round);
    edit(round);
    // The store's own checkpoint falls between two publications, so each way of writing has to
    // continue from files that the other left.
    if (round == 1) {
      ASSERT_TRUE(store->refresh_internal(true).ok()) << where;
    } else {
      const Status published = publish();
      ASSERT_TRUE(published.ok()) << where << ": " << published.error().to_string();
    }
    expect_fresh_files(where);
  }
  store.reset();
  auto reopened = IndexStore::at_path(dir.path(), options);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  // The lambdas above captured the optional by reference, so from here on they work on the
  // reopened store.
  store.emplace(std::move(reopened).value());
  ASSERT_TRUE(store->relation_store().restored());
  // The round number carries on from 3 so that the edits and their text differ from the earlier
  // ones; the first of these checkpoints starts from restored relations.
  for (size_t round = 3; round < 5; ++round) {
    const std::string where = fmt::format("round {} after the reopen", round);
    edit(round);
    const Status published = publish();
    ASSERT_TRUE(published.ok()) << where << ": " << published.error().to_string();
    expect_fresh_files(where);
  }
}

// One pristine store is written once, and each case spoils a copy of it. Every case must then open
// with the expected warning or none, give the same answers from rebuilt relations, and leave a
// good file after the next persist.
TEST_P(RelationStateTest, AnUnusableStateIsRebuiltAfterOneWarning) {
  const config::PipelineOptions options = options_of(GetParam());
  kelvarin::testing::TempDir pristine("relation-state");
  IndexStore written = testing::persisted_store(pristine.path(), options, documents());
  const Answers expected = answers(written);

  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(const fs::path& root);
    std::string warning;  // empty: none (missing, or behind the records after a crash)
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& root) { fs::remove(root / kRelationStateFile); }, ""},
      {"flipped byte",
       [](const fs::path& root) {
         std::string bytes = read_file(root / kRelationStateFile);
         // Flipping one bit is sure to change the byte and keeps the length, so only a checksum
         // can notice it.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
         write_file(root / kRelationStateFile, bytes);
       },
       "its length or CRC-32 is not one that metadata.json records"},
      {"flipped byte, unlisted",
       [](const fs::path& root) {
         // With the checksums still listed in metadata.json this damage is reported from there, as
         // in the case before; dropping them leaves the file's own trailing CRC to find it.
         testing::drop_file_checksums(root);
         std::string bytes = read_file(root / kRelationStateFile);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
         write_file(root / kRelationStateFile, bytes);
       },
       "its CRC-32 does not match its content"},
      {"cut short",
       [](const fs::path& root) {
         testing::drop_file_checksums(root);
         // Nine bytes reach just past offset 8, where the version cases below change a byte, and
         // leave no room for the rest of the file.
         write_file(root / kRelationStateFile, read_file(root / kRelationStateFile).substr(0, 9));
       },
       "it is too short"},
      {"another version",
       [](const fs::path& root) {
         testing::drop_file_checksums(root);
         std::string bytes = read_file(root / kRelationStateFile);
         bytes[8] = static_cast<char>(kRelationStateVersion + 1);
         // The last four bytes are the CRC of everything before them. They are cut off, computed
         // again over the changed bytes and appended low byte first (0x11223344 as 44 33 22 11),
         // so that the version is the only thing wrong with the file.
         bytes.resize(bytes.size() - 4);
         const uint32_t crc = FileChecksum::of(bytes).crc32;
         for (int i = 0; i < 4; ++i)
           bytes.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
         write_file(root / kRelationStateFile, bytes);
       },
       "a relation state of another version"},
      {"an older version",
       [](const fs::path& root) {
         testing::drop_file_checksums(root);
         std::string bytes = read_file(root / kRelationStateFile);
         // The warning expected for this case spells out 1 and 2, so it fits a
         // kRelationStateVersion of 2 and has to change along with that constant.
         bytes[8] = static_cast<char>(kRelationStateVersion - 1);
         bytes.resize(bytes.size() - 4);
         const uint32_t crc = FileChecksum::of(bytes).crc32;
         for (int i = 0; i < 4; ++i)
           bytes.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
         write_file(root / kRelationStateFile, bytes);
       },
       "a relation state of another version (1, this build reads 2)"},
      {"other records",
       [](const fs::path& root) {
         testing::drop_file_checksums(root);
         IndexStore other = IndexStore::with_documents(config::PipelineOptions{}, documents());
         EXPECT_TRUE(other.refresh_internal(false).ok());
         // The state is well formed, but tied to a records checksum of {1, 2}, which is not that
         // of the store's records file. Such a mismatch can remain after a crash between two
         // writes, so the rebuild is expected to be silent.
         const RelationStateFile state = encode_relation_state(
             other.relation_store(), config::PipelineOptions{}.semantic_relations, {1, 2});
         write_file(root / kRelationStateFile, state.bytes);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("relation-state-spoilt");
    fs::copy(pristine.path(), dir.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    c.spoil(dir.path());

    ::testing::internal::CaptureStderr();
    auto opened = IndexStore::at_path(dir.path(), options);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, "");
    } else {
      // Exactly one warning is allowed, and it must give both the file's name and the reason
      // belonging to this case.
      EXPECT_EQ(warnings_in(warnings), 1u) << warnings;
      EXPECT_NE(warnings.find("relations.bin"), std::string::npos) << warnings;
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
    EXPECT_TRUE(opened->relation_store().built());
    EXPECT_FALSE(opened->relation_store().restored());
    EXPECT_EQ(answers(*opened), expected);

    // The owner writes the state anew at its next persist; the next open reads it.
    EXPECT_TRUE(opened->persist_dirty());
    ASSERT_TRUE(opened->refresh_internal(true).ok());
    ::testing::internal::CaptureStderr();
    auto reopened = IndexStore::at_path(dir.path(), options);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reopened.ok());
    EXPECT_TRUE(reopened->relation_store().restored());
    EXPECT_EQ(answers(*reopened), expected);
  }
}

// The file's checksums are joined from its sections' CRCs: they are those of its bytes, and the
// file reads back, for an empty store and a store of documents, tied to records of any length.
TEST(RelationStateFileTest, TheJoinedChecksumsAreThoseOfTheFilesBytes) {
  const config::PipelineOptions options = segmented_store_options();
  IndexStore empty = IndexStore::new_(options);
  IndexStore filled = IndexStore::new_(options);
  for (const auto& d : documents())
    filled.upsert(d);
  ASSERT_TRUE(empty.refresh_internal(false).ok());
  ASSERT_TRUE(filled.refresh_internal(false).ok());
  for (const IndexStore* store : {&empty, &filled}) {
    // The body does not depend on the records file, so it is encoded once and then tied to three
    // different checksums.
    const RelationStateBody body =
        encode_relation_state_body(store->relation_store(), options.semantic_relations);
    for (const FileChecksum& records :
         {FileChecksum{0, 0}, FileChecksum{12, 0xdeadbeefu}, FileChecksum::of("[1,2,3]")}) {
      const RelationStateFile file = tie_relation_state(body, records);
      EXPECT_EQ(file.checksum, FileChecksum::of(file.bytes));
      // The trailing CRC covers all but the last four bytes, while the checksum compared above
      // covers the whole file including them.
      const std::string_view covered =
          std::string_view(file.bytes).substr(0, file.bytes.size() - 4);
      const uint32_t trailer = FileChecksum::of(covered).crc32;
      // The trailer is stored low byte first: 0xdeadbeef would be ef be ad de. Building the string
      // from a list of characters keeps zero bytes, where a C string would end at the first one.
      EXPECT_EQ(
          file.bytes.substr(file.bytes.size() - 4),
          std::string({static_cast<char>(trailer & 0xff), static_cast<char>((trailer >> 8) & 0xff),
                       static_cast<char>((trailer >> 16) & 0xff),
                       static_cast<char>((trailer >> 24) & 0xff)}));
      // Decoding is given the same records checksum the file was tied to; with another one the
      // state would count as belonging to other records.
      const OpenedRelationState opened =
          decode_relation_state(file.bytes, "relations.bin", records, options.semantic_relations);
      // The message is evaluated only on failure, that is, when problem holds a value, so the
      // dereference never meets an empty optional.
      EXPECT_FALSE(opened.problem.has_value()) << *opened.problem;
      ASSERT_TRUE(opened.store.has_value());
      EXPECT_EQ(relation_answers(*opened.store), relation_answers(store->relation_store()));
    }
  }
}

// A store opened from its saved state holds it in lists of its own until its first update, a
// built store in its tables: both are read in place, and encode the same bytes, which decode to
// that saved state; so does a store built under disabled settings, with nothing to keep.
TEST(RelationStateFileTest, ARestoredStoreEncodesAsTheStoreItWasSavedFrom) {
  const config::PipelineOptions options = segmented_store_options();
  config::PipelineOptions disabled_options = options;
  disabled_options.semantic_relations.enabled = false;
  // The const reference makes both addresses in the loop below pointers to const; the element type
  // of that braced list cannot be deduced from two different pointer types.
  const config::PipelineOptions& disabled = disabled_options;
  for (const config::PipelineOptions* used : {&options, &disabled}) {
    for (const bool filled : {false, true}) {
      const std::string where = fmt::format("{}, {}", used == &options ? "enabled" : "disabled",
                                            filled ? "filled" : "empty");
      IndexStore store = IndexStore::new_(*used);
      if (filled) {
        for (const auto& d : documents())
          store.upsert(d);
      }
      ASSERT_TRUE(store.refresh_internal(false).ok()) << where;
      const sr::SemanticRelationStore& built = store.relation_store();
      // Goes through the saved state directly, without a file, so a difference in the bytes below
      // comes from how the encoder reads the two forms of the store.
      const sr::SemanticRelationStore restored =
          sr::SemanticRelationStore::from_saved_state(built.saved_state());
      // Only the enabled store with documents is sure to have something to restore, so the flag is
      // not asserted for the other three combinations.
      if (filled && used == &options) {
        ASSERT_TRUE(restored.restored()) << where;
      }
      const FileChecksum records = FileChecksum::of("[]");
      const RelationStateFile file =
          encode_relation_state(built, used->semantic_relations, records);
      // The restored store must not be updated before this line, or it would no longer hold its
      // relations in the form under test.
      EXPECT_EQ(encode_relation_state(restored, used->semantic_relations, records).bytes,
                file.bytes)
          << where;
      const OpenedRelationState opened =
          decode_relation_state(file.bytes, "relations.bin", records, used->semantic_relations);
      ASSERT_TRUE(opened.store.has_value()) << where;
      EXPECT_EQ(opened.store->saved_state(), built.saved_state()) << where;
    }
  }
}

TEST_P(RelationStateTest, AReaderBuildsWhatIsMissingAndWritesNothing) {
  const config::PipelineOptions options = options_of(GetParam());
  kelvarin::testing::TempDir dir("relation-state");
  IndexStore written = testing::persisted_store(dir.path(), options, documents());
  const Answers expected = answers(written);
  fs::remove(dir.path() / kRelationStateFile);
  // Taken after the removal, so the absence of the state file is part of what must stay unchanged.
  const auto before = testing::tree_of(dir.path());
  ::testing::internal::CaptureStderr();
  auto read = IndexStore::at_path_for_reading(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(answers(*read), expected);
  // An owner opening a store without this file reports that it has something to persist; a reader
  // in the same situation must not.
  EXPECT_FALSE(read->persist_dirty());
  // Compared only after the queries have run, so a file written by a query would show up as well
  // as one written by the open.
  EXPECT_EQ(testing::tree_of(dir.path()), before);
}

TEST_P(RelationStateTest, OtherThresholdsBuildTheRelationsSilently) {
  config::PipelineOptions options = options_of(GetParam());
  kelvarin::testing::TempDir dir("relation-state");
  testing::persisted_store(dir.path(), options, documents());
  // Changed after the store was written, so the saved state belongs to other settings than those
  // used to open it.
  options.semantic_relations.suppress_confidence = 0.99f;
  ::testing::internal::CaptureStderr();
  auto opened = IndexStore::at_path(dir.path(), options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->relation_store().built());
  // The reference is a build under the new threshold, not the answers from before, because the
  // threshold may change which relations take effect.
  EXPECT_EQ(relation_answers(opened->relation_store()), built_answers(*opened));
}

// The page store and the shared store opened from their saved states and joined, as the resident
// joins them, relate their documents as a build of all of them does: after the first checkpoint,
// and after adds, edits and removals on both sides and a reopen.
TEST(RelationStateComposeTest, JoinedOpenedStoresRelateAsABuildOfAllTheirDocuments) {
  common::clock::FixedClock clock{common::clock::from_unix_millis(kT0)};
  common::clock::ScopedClockOverride use{clock};
  const config::PipelineOptions options = segmented_store_options();
  // Each side holds what corrects, confirms or names a document of the other.
  std::vector<records::source::SourceDocument> pages;
  std::vector<records::source::SourceDocument> shared;
  for (const auto& d : documents()) {
    // The last character decides for the fixture documents: the codes of even digits are even ('0'
    // is 48), so an id ending in 4 goes to the pages and one ending in 7 to the shared side. The
    // pairs a and b, c and d, and e1 and e2 are each split across the two stores.
    const bool page = d.doc_id == "a" || d.doc_id == "d" || d.doc_id == "e2" ||
                      (d.doc_id.starts_with("doc-") && d.doc_id.back() % 2 == 0);
    (page ? pages : shared).push_back(d);
  }
  kelvarin::testing::TempDir pages_dir("relation-state-pages");
  kelvarin::testing::TempDir shared_dir("relation-state-shared");
  IndexStore page_store = testing::persisted_store(pages_dir.path(), options, pages);
  IndexStore shared_store = testing::persisted_store(shared_dir.path(), options, shared);

  struct Step {
    std::string name;
    std::vector<records::source::SourceDocument> page_upserts;
    std::vector<std::string> page_removals;
    std::vector<records::source::SourceDocument> shared_upserts;
    std::vector<std::string> shared_removals;
  };
  // The steps build on each other, each applied to what the ones before left in both stores. The
  // first changes nothing and so checks the stores as first written.
  const std::vector<Step> steps = {
      {"as written", {}, {}, {}, {}},
      {"a correction of the other side added",
       {},
       {},
       {testing::doc("f", "We now use Redis for storage, no longer MySQL.", "2024-04-01", "g0")},
       {}},
      {"the corrected document edited, a named one removed",
       {testing::doc("a", "We use Postgres for storage and for queues.", "2024-01-01", "g0")},
       {"e2"},
       {},
       {"c"}},
      {"the removed owner back on the page side",
       {testing::doc("c", "Alice owns the deploys.", "2024-01-02", "g1")},
       {},
       {testing::doc("g", "Carol owns the deploys.", "2024-03-02", "g1")},
       {"b"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& d : step.page_upserts)
      page_store.upsert(d);
    for (const auto& id : step.page_removals)
      page_store.remove(id);
    for (const auto& d : step.shared_upserts)
      shared_store.upsert(d);
    for (const auto& id : step.shared_removals)
      shared_store.remove(id);
    // Both stores are written here, since the directories are opened again further down in the
    // same step.
    ASSERT_TRUE(page_store.refresh_internal(true).ok());
    ASSERT_TRUE(shared_store.refresh_internal(true).ok());

    DocumentMap all = page_store.document_map();
    // emplace would keep the page side's entry for an id present on both sides, but that does not
    // arise: c is removed from the shared store one step before it is added to the page store.
    for (const auto& [id, d] : shared_store.document_map())
      all.emplace(id, d);
    auto built = sr::SemanticRelationStore::try_from_documents(all, options.semantic_relations);
    ASSERT_TRUE(built.ok());
    const Answers expected = relation_answers(*built);

    // The stores as they are (their relations updated by the edits), and opened again.
    auto live = IndexStore::compose_segmented(page_store.published_read_view(),
                                              shared_store.published_read_view(), true);
    ASSERT_TRUE(live.ok()) << live.error().to_string();
    // These relations were updated in memory through the edits, while the join below starts from
    // restored ones; both must match the one build.
    EXPECT_EQ(relation_answers(live->relation_store()), expected);

    ::testing::internal::CaptureStderr();
    auto pages_opened = IndexStore::at_path(pages_dir.path(), options);
    auto shared_opened = IndexStore::at_path(shared_dir.path(), options);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(pages_opened.ok() && shared_opened.ok());
    EXPECT_TRUE(pages_opened->relation_store().restored());
    EXPECT_TRUE(shared_opened->relation_store().restored());
    auto joined = IndexStore::compose_segmented(pages_opened->published_read_view(),
                                                shared_opened->published_read_view(), true);
    ASSERT_TRUE(joined.ok()) << joined.error().to_string();
    EXPECT_EQ(relation_answers(joined->relation_store()), expected);
    // The opened stores themselves are left as they were.
    EXPECT_TRUE(pages_opened->relation_store().restored());
    EXPECT_TRUE(shared_opened->relation_store().restored());
  }
}

// Bool() yields false and true, so each parameterized test runs once per layout, and the generator
// puts the layout into the test's name.
INSTANTIATE_TEST_SUITE_P(Layouts, RelationStateTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Single" : "Segmented"; });

}  // namespace
}  // namespace kelvarin::pipeline::store::relation_state_test
