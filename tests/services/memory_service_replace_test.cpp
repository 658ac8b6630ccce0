// Replacing a family of documents: a source group (checked, then published at once, on disk too)
// and the project's Markdown pages (only pages go, nothing is published).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_api/workspace.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/forked_owner.hpp"
#include "support/memory_service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace replace_test {
namespace {

using kelvarin::testing::memory_service_of;
using pipeline::config::PipelineOptions;
using pipeline::store::testing::tree_of;
using records::source::SourceDocument;

// A document an integration captured under the session group `session` (none: no group).
SourceDocument captured(std::string id, std::optional<std::string> session,
                        std::string content = "captured note") {
  // Membership of a source group is decided by the "session_id" filter alone. `group_id` is left
  // unset, so it cannot be what the tests match on.
  SourceDocument document;
  document.doc_id = id;
  document.source = "capture://" + id;
  document.content = std::move(content);
  document.doc_length = document.content.size();
  // Without a session the key is absent and not empty, so such a document belongs to no group and
  // survives the removal of "s1".
  if (session) document.filters["session_id"] = *session;
  return document;
}

// A document whose source is its own id, as the workspace builder makes pages.
SourceDocument page(std::string id, std::string content = "# Page") {
  // Being a page takes two things: a source equal to the document id and an id ending in
  // lower-case ".md". This helper sets up the first, and the id passed in decides the second.
  SourceDocument document;
  document.doc_id = id;
  document.source = id;
  document.content = std::move(content);
  document.doc_length = document.content.size();
  return document;
}

SourceDocument memory(std::string id) {
  SourceDocument document;
  document.doc_id = id;
  document.source = "memory://alice/s1/0";
  document.content = "user: remember the port";
  document.group_id = "s1";
  document.filters = {{"memory_user_id", "alice"}, {"request_id", "req-" + id}};
  return document;
}

// Opens by path, so what one service publishes can be read by the next one opened on the same
// directory.
MemoryService service_at(const std::filesystem::path& dir,
                         PipelineOptions options = PipelineOptions{}) {
  auto service = MemoryService::at_path(dir, std::move(options));
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(service).value();
}

// Listed in store order, which is by id with upper case first: "B.MD" comes before "a". The
// expected lists below are written in that order, not in the order of insertion.
std::vector<std::string> stored_ids(const MemoryService& service) {
  std::vector<std::string> ids;
  for (const SourceDocument* document : service.store().source_documents())
    ids.push_back(document->doc_id);
  return ids;
}

// Returns a marker for an unknown id, so a missing document fails the comparison with a readable
// value and no null pointer is followed.
std::string content_of(const MemoryService& service, const std::string& id) {
  const SourceDocument* document = service.store().source_document_by_id(id);
  return document == nullptr ? "<missing>" : document->content;
}

// ---- replace_source_group ----------------------------------------------------------------------

TEST(ReplaceSourceGroupTest, AnEmptySetRemovesTheWholeGroupAndTheRemovalIsOnDisk) {
  testing::TempDir dir("replace-group");
  const std::filesystem::path store = dir.path() / "store";
  {
    // The block ends the first service before the directory is opened again.
    MemoryService service = service_at(store);
    service.upsert(captured("a", "s1"));
    service.upsert(captured("b", "s1"));
    service.upsert(captured("c", "s2"));
    service.upsert(captured("d", std::nullopt));
    service.upsert(memory("m1"));
    // Leaves the store clean, so that the check of dirty() below speaks about the replacement
    // alone.
    ASSERT_TRUE(service.flush().ok());

    const Status replaced = service.replace_source_group("session_id", "s1", {});
    ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
    // "a" and "b" are gone. "c" has another session, "d" has none and "m1" is a memory, so none of
    // them matches the group.
    EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"c", "d", "m1"}));
    // No flush was called after the replacement, so it published the removal by itself. The
    // reopened store confirms that from disk.
    EXPECT_FALSE(service.store().dirty());
  }
  MemoryService reopened = service_at(store);
  EXPECT_EQ(stored_ids(reopened), (std::vector<std::string>{"c", "d", "m1"}));
}

TEST(ReplaceSourceGroupTest, RemovesStaleMembersUpdatesKeptOnesAndAddsNewOnes) {
  // One document for each outcome: "a" is missing from the new set and goes, "b" is in it and is
  // updated, and "c" belongs to another group and stays.
  MemoryService service = memory_service_of(
      {captured("a", "s1", "old a"), captured("b", "s1", "old b"), captured("c", "s2")});

  const Status replaced = service.replace_source_group(
      "session_id", "s1", {captured("b", "s1", "new b"), captured("e", "s1", "new e")});
  ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();

  EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"b", "c", "e"}));
  EXPECT_EQ(content_of(service, "b"), "new b");
  EXPECT_EQ(content_of(service, "e"), "new e");
  // Published at once.
  EXPECT_FALSE(service.store().dirty());
}

// The identity and the documents are checked before the first change. Otherwise a bad document
// late in the list would leave the group half replaced.
TEST(ReplaceSourceGroupTest, BadIdentityOrAForeignDocumentFailsBeforeAnyChange) {
  struct Case {
    std::string name;
    std::string key;
    std::string value;
    std::vector<SourceDocument> documents;
    std::string message;
  };
  // Values are compared exactly, so "S1" does not match "s1". In the last case the good document
  // "n" stands before the foreign "o", and "n" must not be stored either.
  const std::vector<Case> cases = {
      {"empty key", "", "s1", {}, "source group identity is required"},
      {"empty value", "session_id", "", {}, "source group identity is required"},
      {"value differing only in case",
       "session_id",
       "s1",
       {captured("n", "S1")},
       "source group mismatch"},
      {"a document without the key", "session_id", "s1", {page("n.md")}, "source group mismatch"},
      {"a foreign document after a good one",
       "session_id",
       "s1",
       {captured("n", "s1"), captured("o", "s2")},
       "source group mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryService service = memory_service_of({captured("a", "s1"), captured("b", "s1")});
    const Status replaced = service.replace_source_group(c.key, c.value, c.documents);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(replaced.error().message(), c.message);
    // Both old members are still there and nothing was added, so the failed call neither removed
    // nor upserted.
    EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(service.store().dirty());
  }
}

// Refusal has to come before any change in memory or on disk, since another process owns the files
// at that time.
TEST(ReplaceSourceGroupTest, AStoreOwnedByARunningResidentIsRefusedAndLeftAsItWas) {
  testing::TempDir dir("replace-owned");
  const std::filesystem::path store = dir.path() / ".kelvarin" / "memory";
  MemoryService service = service_at(store, pipeline::store::segmented_store_options());
  // A first replacement succeeds while nobody owns the store, so the later refusal is due to the
  // owner and not to the options or the path.
  ASSERT_TRUE(service.replace_source_group("session_id", "s1", {captured("a", "s1")}).ok());
  // After publishing, the service holds the files as borrowed and not as owned, and another
  // process can then become the owner.
  EXPECT_EQ(service.file_access(), MemoryService::FileAccess::kBorrowed);
  // Taken before the owner starts, so the comparison at the end also covers the time in which it
  // runs.
  const auto before = tree_of(store);

  // Stays alive to the end of the test, so the store is owned during the call. It is given the
  // workspace root, the same path from which the lock path in the message is worked out.
  testing::ForkedOwner owner(dir.path());
  const Status replaced = service.replace_source_group("session_id", "s1", {});
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(),
            "memory store is owned by a running resident service: " +
                kelvarin::memory_api::workspace::workspace_owner_lock_path(dir.path()).string());
  // The document is still in the service's own store too, although the call asked for the whole
  // group to go.
  EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"a"}));
  EXPECT_EQ(tree_of(store), before);
}

// ---- replace_workspace_documents ---------------------------------------------------------------

TEST(ReplaceWorkspaceDocumentsTest, RemovesOnlyLowerCaseMarkdownPagesMissingFromTheNewSet) {
  SourceDocument elsewhere = page("notes/d.md");
  elsewhere.source = "file://notes/d.md";  // not its own source: not a page
  // One document for each reason to stay or go: "a.md" is a page missing from the new set, "B.MD"
  // and "c.txt" fail the ending, "docs/kept.md" is in the new set, and the last two have a source
  // other than their id.
  MemoryService service = memory_service_of(
      {page("a.md"), page("B.MD"), page("c.txt"), page("docs/kept.md"), elsewhere, memory("m1")});

  EXPECT_TRUE(service.replace_workspace_documents({page("docs/kept.md"), page("new.md")}));
  EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"B.MD", "c.txt", "docs/kept.md", "m1",
                                                           "new.md", "notes/d.md"}));
  // Only the store changed: nothing is published.
  EXPECT_TRUE(service.store().dirty());
}

// The three sets remove the page, keep it, or replace it by another. In each, "notes.md" shows
// that the ending of the id does not make a memory a page.
TEST(ReplaceWorkspaceDocumentsTest, MemoriesStayWhateverTheNewSetEvenWithAMarkdownId) {
  const std::vector<std::vector<SourceDocument>> sets = {{}, {page("a.md")}, {page("b.md")}};
  for (const std::vector<SourceDocument>& set : sets) {
    MemoryService service = memory_service_of({memory("m1"), memory("notes.md"), page("a.md")});
    service.replace_workspace_documents(set);
    EXPECT_NE(service.store().source_document_by_id("m1"), nullptr) << set.size();
    EXPECT_NE(service.store().source_document_by_id("notes.md"), nullptr) << set.size();
  }
}

TEST(ReplaceWorkspaceDocumentsTest, AnEmptySetOnAStoreWithoutPagesChangesNothing) {
  // None of the three counts as a page, not even "B.MD" with its upper-case ending, so an empty
  // set finds nothing to remove.
  MemoryService service = memory_service_of({memory("m1"), page("B.MD"), captured("a", "s1")});
  // False means that nothing changed, and the store is then still clean.
  EXPECT_FALSE(service.replace_workspace_documents({}));
  EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"B.MD", "a", "m1"}));
  EXPECT_FALSE(service.store().dirty());
}

TEST(ReplaceWorkspaceDocumentsTest, TheSameNonEmptySetTwiceStillReportsAChangeForTheRecordedStamp) {
  MemoryService service = memory_service_of({page("a.md", "# A")});
  const std::vector<SourceDocument> set = {page("a.md", "# A"), page("b.md", "# B")};
  EXPECT_TRUE(service.replace_workspace_documents(set));
  // The stored copies carry the store's "kelvarin_recorded_at" stamp, a freshly built page not.
  ASSERT_NE(service.store().source_document_by_id("a.md"), nullptr);
  EXPECT_EQ(service.store().source_document_by_id("a.md")->filters.count("kelvarin_recorded_at"),
            1u);
  // The filters are part of the comparison, so the stamp missing from the fresh page counts as a
  // difference and the page is written again. replace_workspace_pages ignores the stamp and leaves
  // such a page alone.
  EXPECT_TRUE(service.replace_workspace_documents(set));
}

TEST(ReplaceWorkspaceDocumentsTest, OnlyACopyEqualToTheStoredOneInEveryFieldIsSkipped) {
  struct Case {
    std::string name;
    void (*change)(SourceDocument&);
    bool changed;
  };
  // Most cases change one field and leave the others as stored. The "content" case keeps the
  // length the same ("# A" and "# B" are both 3 bytes), so the difference must be found in the
  // text itself.
  const std::vector<Case> cases = {
      {"identical, stamp included", [](SourceDocument&) {}, false},
      {"content", [](SourceDocument& d) { d.content = "# B"; }, true},
      {"concept", [](SourceDocument& d) { d.concept_ = "page"; }, true},
      {"group id", [](SourceDocument& d) { d.group_id = "g"; }, true},
      {"headings", [](SourceDocument& d) { d.headings = {"A"}; }, true},
      {"links", [](SourceDocument& d) { d.links = {"b.md"}; }, true},
      {"timestamp", [](SourceDocument& d) { d.timestamp = "2026-01-01T00:00:00Z"; }, true},
      {"document length", [](SourceDocument& d) { d.doc_length += 1; }, true},
      {"author agent", [](SourceDocument& d) { d.author_agent = "codex"; }, true},
      {"metadata", [](SourceDocument& d) { d.filters["kind"] = "page"; }, true},
      {"extraction hash", [](SourceDocument& d) { d.key_phrase_extraction_hash = "ff"; }, true},
      {"key phrase kind",
       [](SourceDocument& d) {
         d.key_phrases = {{"a", "topic"}};
       },
       true},
  };
  // Has a key phrase from the start, so the "key phrase kind" case can change the kind and keep
  // the phrase.
  SourceDocument original = page("a.md", "# A");
  original.key_phrases = {{"a", "entity"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryService service = memory_service_of({original});
    // The stored copy, stamp and all, so that only the case's field differs.
    SourceDocument next = *service.store().source_document_by_id("a.md");
    c.change(next);
    // The return value tells whether the store was changed, so false here means that the equal
    // copy was skipped.
    EXPECT_EQ(service.replace_workspace_documents({next}), c.changed);
  }
}

// ---- replace_workspace_pages -------------------------------------------------------------------

// Shared pages leave a page the store holds as it is alone, stamp or no stamp, and upsert one
// that differs in any field.
TEST(ReplaceWorkspacePagesTest, OnlyAPageHeldAsItIsIsLeftAlone) {
  struct Case {
    std::string name;
    void (*change)(SourceDocument&);
    bool changed;
  };
  // Unlike the table above, the first case has no stamp and must still count as unchanged. The
  // three metadata cases add, change and drop a filter, so a comparison that looks just at the
  // keys of one side would miss one of them.
  const std::vector<Case> cases = {
      {"as built, without the stamp", [](SourceDocument&) {}, false},
      {"with the stored stamp",
       [](SourceDocument& d) { d.filters["kelvarin_recorded_at"] = "stamp"; }, false},
      {"content", [](SourceDocument& d) { d.content = "# B"; }, true},
      {"same length, other text", [](SourceDocument& d) { d.content = "# a"; }, true},
      {"source", [](SourceDocument& d) { d.source = "other.md"; }, true},
      {"concept", [](SourceDocument& d) { d.concept_ = "page"; }, true},
      {"group id", [](SourceDocument& d) { d.group_id = "g"; }, true},
      {"headings", [](SourceDocument& d) { d.headings = {"A"}; }, true},
      {"links", [](SourceDocument& d) { d.links = {"b.md"}; }, true},
      {"timestamp", [](SourceDocument& d) { d.timestamp = "2026-01-01T00:00:00Z"; }, true},
      {"document length", [](SourceDocument& d) { d.doc_length += 1; }, true},
      {"author agent", [](SourceDocument& d) { d.author_agent = "codex"; }, true},
      {"metadata added", [](SourceDocument& d) { d.filters["kind"] = "page"; }, true},
      {"metadata changed", [](SourceDocument& d) { d.filters["supersedes_id"] = "c.md"; }, true},
      {"metadata dropped", [](SourceDocument& d) { d.filters.erase("supersedes_id"); }, true},
      {"extraction hash", [](SourceDocument& d) { d.key_phrase_extraction_hash = "ff"; }, true},
      {"key phrase kind",
       [](SourceDocument& d) {
         d.key_phrases = {{"a", "topic"}};
       },
       true},
  };
  SourceDocument original = page("a.md", "# A");
  original.key_phrases = {{"a", "entity"}};
  // Gives the metadata cases an entry of the page's own to change and to drop, besides the stamp.
  original.filters["supersedes_id"] = "b.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryService service = memory_service_of({original});
    SourceDocument next = *service.store().source_document_by_id("a.md");
    // The stamp is set by the store and known only at run time, so it is read here for use below.
    const std::string stamp = next.filters.at("kelvarin_recorded_at");
    next.filters.erase("kelvarin_recorded_at");
    c.change(next);
    // A case asks for the stamp by setting a placeholder under its key. The placeholder is
    // replaced by the stored value, which makes the page equal to the stored one.
    if (next.filters.count("kelvarin_recorded_at") != 0)
      next.filters["kelvarin_recorded_at"] = stamp;
    const uint64_t revision = service.store().store_revision();
    EXPECT_EQ(service.replace_workspace_pages({std::make_shared<const SourceDocument>(next)}),
              c.changed);
    // The revision must move exactly when a change is reported, so a skipped page leaves no trace
    // in the store.
    EXPECT_EQ(service.store().store_revision() != revision, c.changed);
    // What is stored is what an upsert of the page leaves.
    MemoryService twin = memory_service_of({original});
    // A plain upsert in a second, equal store serves as the reference for the content that must
    // result.
    twin.upsert(next);
    SourceDocument stored = *service.store().source_document_by_id("a.md");
    SourceDocument expected = *twin.store().source_document_by_id("a.md");
    // The two stores stamp their documents separately, so the stamps are removed from both sides
    // before the comparison.
    stored.filters.erase("kelvarin_recorded_at");
    expected.filters.erase("kelvarin_recorded_at");
    EXPECT_EQ(stored, expected);
  }
}

// The set of pages left is that of replace_workspace_documents: pages missing from the new set
// go, everything that is no page stays.
TEST(ReplaceWorkspacePagesTest, RemovesThePagesReplaceWorkspaceDocumentsRemoves) {
  SourceDocument elsewhere = page("notes/d.md");
  elsewhere.source = "file://notes/d.md";
  const std::vector<SourceDocument> stored = {page("a.md"),         page("B.MD"), page("c.txt"),
                                              page("docs/kept.md"), elsewhere,    memory("m1")};
  // Each set changes something, which is why true is expected each time: the empty one removes
  // both pages, the second removes "a.md" and adds "new.md", and the third rewrites "a.md" and
  // removes "docs/kept.md".
  const std::vector<std::vector<SourceDocument>> sets = {
      {}, {page("docs/kept.md"), page("new.md")}, {page("a.md", "# Changed")}};
  for (const std::vector<SourceDocument>& set : sets) {
    // Two services start from the same documents, one for each way of replacing, so a difference
    // at the end comes from the methods.
    MemoryService by_copies = memory_service_of(stored);
    MemoryService by_pages = memory_service_of(stored);
    by_copies.replace_workspace_documents(set);
    PageDocuments pages;
    for (const SourceDocument& document : set)
      pages.push_back(std::make_shared<const SourceDocument>(document));
    EXPECT_TRUE(by_pages.replace_workspace_pages(pages)) << set.size();
    EXPECT_EQ(stored_ids(by_pages), stored_ids(by_copies)) << set.size();
    // Equal id lists say nothing about the text, so the content is checked too. It matters for
    // "a.md", which keeps its id while its content changes.
    for (const SourceDocument& document : set)
      EXPECT_EQ(by_pages.store().source_document_by_id(document.doc_id)->content, document.content);
  }
}

}  // namespace
}  // namespace replace_test
}  // namespace kelvarin::services
