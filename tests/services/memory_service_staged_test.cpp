// Staged writes: staging through the journal, replay at open, publications on the publisher thread,
// checkpoints that shorten the journal, and read views.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory_api/staged.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/journal.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/disk_faults.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {

// Hands tests the service's own IndexStore by reference, so a refresh made through it changes the
// service itself. It stands outside the unnamed namespace below so that it has one name across
// translation units, which a friend declaration needs.
struct StagedTestPeer {
  static pipeline::store::IndexStore& store(MemoryService& service) {
    return service.writable_store();
  }
};

namespace staged_test {
namespace {

namespace staged = kelvarin::memory_api::staged;
using memory_api::AddRequest;
using memory_api::Message;
using pipeline::config::PipelineOptions;
using pipeline::store::IndexStore;
using pipeline::store::testing::read_file;
using pipeline::store::testing::tree_of;
using pipeline::store::testing::write_file;
using records::source::SourceDocument;

Message user(std::string content) {
  return Message{"user", std::nullopt, std::move(content), std::nullopt, std::nullopt};
}

// Builds a request with one user message in the fixed session "s1". Pending requests and receipts
// are looked up by user and request id together, so the same request id under two users names two
// requests.
AddRequest request(std::string request_id, std::string content, std::string user_id = "u1") {
  return AddRequest{std::move(request_id), {user(std::move(content))}, std::move(user_id), "s1"};
}

// Opens a service that is expected to open. It uses EXPECT because ASSERT returns without a value
// and would not compile in a function that returns one. Tests that expect the open to fail call
// MemoryService::at_path themselves.
MemoryService service_at(const std::filesystem::path& dir,
                         PipelineOptions options = PipelineOptions{}) {
  auto service = MemoryService::at_path(dir, std::move(options));
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(service).value();
}

std::filesystem::path journal_of(const std::filesystem::path& dir) {
  return dir / "pending-adds.jsonl";
}

// Returns only text that ends in a line feed: "a\nb\n" gives two lines, "a\nb" gives one and ""
// gives none. A torn tail is therefore not counted, so tests that care about one compare the whole
// file instead. A blank line counts as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// A failing ASSERT here returns from this helper only. The calling test carries on with the
// failure recorded.
void stage(MemoryService& service, std::vector<AddRequest> batch) {
  auto staged_answers = service.stage_add_batch(batch);
  ASSERT_TRUE(staged_answers.ok()) << staged_answers.error().to_string();
}

SourceDocument page(std::string id, std::string content, std::string group) {
  SourceDocument document;
  document.doc_id = id;
  document.source = id;
  document.content = std::move(content);
  document.group_id = std::move(group);
  return document;
}

// The writer's state as a read view of its own.
MemoryReadView view_of(const MemoryService& service) {
  return service.read_view_with_store(service.store());
}

// Polls until the publication is complete, a checkpoint's files included (or a few seconds
// passed); the view it delivered, null when it was stale.
Result<std::shared_ptr<const MemoryReadView>> poll_until_done(MemoryService& service) {
  // A checkpoint hands over its view in one poll and finishes in a later one, so the view has to
  // be remembered between rounds.
  std::shared_ptr<const MemoryReadView> delivered;
  // 2000 rounds with 5 ms of sleep give up after roughly ten seconds. An error from a poll ends
  // the loop at once.
  for (int i = 0; i < 2000; ++i) {
    KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<const MemoryReadView> view,
                              service.poll_publication());
    // Later polls return null while the files are being written; storing those would lose the view
    // already received.
    if (view) delivered = std::move(view);
    if (!service.publication_in_flight()) return delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Error("the publication never finished");
}

// ---- staging ------------------------------------------------------------------------------------

TEST(StagedJournalTest, StagingJournalsOnceAndAnswersWhetherPublished) {
  testing::TempDir dir("staged");
  MemoryService service = service_at(dir.path());
  // Reused unchanged below, because a resubmission is recognised by the same id with the same
  // content. Different content under that id is refused, as the next test shows.
  const AddRequest tea = request("r1", "I like tea.");

  // One request twice in a batch: one line holding it once, both answered alike.
  auto first = service.stage_add_batch({tea, tea});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_FALSE((*first)[0].published);
  EXPECT_FALSE((*first)[1].published);
  std::vector<std::string> lines = lines_of(read_file(journal_of(dir.path())));
  ASSERT_EQ(lines.size(), 1u);
  auto entry = pipeline::store::decode_journal_entry(lines[0]);
  ASSERT_TRUE(entry.ok());
  // The duplicate is dropped inside the line too: the decoded batch holds one request although two
  // answers came back.
  EXPECT_EQ(std::get<std::vector<AddRequest>>(*entry).size(), 1u);
  // The journal holds users' messages in plain text, so only the owner may read or write it.
  EXPECT_EQ(testing::mode_of(journal_of(dir.path())), 0600);

  // Resubmitted while unpublished: no new line, still unpublished; afterwards published.
  auto again = service.stage_add_batch({tea});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)[0].published);
  EXPECT_EQ(lines_of(read_file(journal_of(dir.path()))).size(), 1u);
  // Staging alone does not publish. The request counts as published once a publication was begun
  // here and its result taken by a poll.
  ASSERT_TRUE(service.begin_publication().ok());
  auto view = poll_until_done(service);
  ASSERT_TRUE(view.ok() && *view) << (view.ok() ? "stale" : view.error().to_string());
  auto after = service.stage_add_batch({tea});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE((*after)[0].published);
  // Still one line: neither the ordinary publication nor the resubmission of a published request
  // touches the journal.
  EXPECT_EQ(lines_of(read_file(journal_of(dir.path()))).size(), 1u);

  std::string answer;
  staged::append_json(answer, std::span<const StagedAddResponse>(*after));
  // The whole text is compared, so field order and the absence of spaces are part of what is
  // checked. The two raw literals are joined into one string.
  EXPECT_EQ(answer, R"([{"success":true,"request_id":"r1","user_id":"u1","session_id":"s1",)"
                    R"("published":true}])");
}

TEST(StagedJournalTest, RefusedBatchesWriteAndApplyNothing) {
  testing::TempDir dir("staged");
  MemoryService service = service_at(dir.path());
  // Gives the journal a line to start with, so the comparison below shows that existing content
  // survives a refusal.
  stage(service, {request("r0", "first")});
  const std::string before = read_file(journal_of(dir.path()));

  EXPECT_EQ(service.stage_add_batch({}).error().message(), "requests must not be empty");
  // The conflict lies within one batch. The batch is refused as a whole, so the first "r1" must
  // not be applied either, although it would have been accepted alone.
  auto conflict = service.stage_add_batch({request("r1", "one"), request("r1", "two")});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message(), "request_id was already used with different content");
  EXPECT_EQ(read_file(journal_of(dir.path())), before);
  // The key is the user id followed by the request id.
  EXPECT_EQ(service.pending_requests().count({"u1", "r1"}), 0u);

  // A link at the journal is never followed: the append fails and nothing is applied.
  testing::TempDir elsewhere("staged-target");
  const std::filesystem::path target = elsewhere.path() / "target";
  // The target exists and is writable, so an append that followed the link would succeed and leave
  // its line here.
  write_file(target, "");
  // A link can only be created where nothing stands yet, so the journal file has to go first.
  std::filesystem::remove(journal_of(dir.path()));
  std::filesystem::create_symlink(target, journal_of(dir.path()));
  ASSERT_FALSE(service.stage_add_batch({request("r2", "linked")}).ok());
  // The append comes before the change in memory. Had the request been applied first, it would be
  // pending here without a line that could bring it back.
  EXPECT_EQ(service.pending_requests().count({"u1", "r2"}), 0u);
  EXPECT_EQ(read_file(target), "");
}

TEST(StagedJournalTest, InMemoryServicesStageWithoutFiles) {
  MemoryService service = MemoryService::new_(IndexStore::new_(PipelineOptions{}));
  auto answers = service.stage_add_batch({request("r1", "I like tea.")});
  ASSERT_TRUE(answers.ok());
  EXPECT_FALSE((*answers)[0].published);
  auto durable = service.stage_upsert_batch({page("a.md", "Alpha", "a")});
  ASSERT_TRUE(durable.ok());
  // False means the documents are held in memory only. A service with a directory answers true for
  // the same call, as the next test checks.
  EXPECT_FALSE(*durable);
  // One document comes from the staged message and one is the page. Both are counted without any
  // publication.
  EXPECT_EQ(service.reads().docs_count(), 2u);
  EXPECT_FALSE(service.journal_path().has_value());
}

TEST(StagedJournalTest, DocumentsStoredAsTheyAreAreNeitherJournaledNorUpserted) {
  // Same id and content as the stored a.md, differing only in a filter. Comparing contents alone
  // would take it for unchanged and lose the filter.
  SourceDocument tagged = page("a.md", "Alpha", "a");
  tagged.filters.emplace("speaker", "user");
  struct Case {
    const char* name;
    std::vector<SourceDocument> again;
    bool journaled;         // a new journal line
    std::string a_content;  // a.md afterwards
    bool line_names_b;      // the new line holds b.md
  };
  // The new line leaves out documents that are stored as they are: when only b.md changes, the
  // line names b.md. With an id twice in a batch the last form wins, so "Alpha two" then "Alpha"
  // ends as "Alpha". That batch is still journaled, although a.md ends with the content it had
  // before.
  const std::vector<Case> cases = {
      {"the same documents again",
       {page("a.md", "Alpha", "a"), page("b.md", "Beta", "b")},
       false,
       "Alpha",
       false},
      {"one of them changed",
       {page("a.md", "Alpha", "a"), page("b.md", "Beta two", "b")},
       true,
       "Alpha",
       true},
      {"a new filter", {tagged}, true, "Alpha", false},
      {"an id twice, the stored form last",
       {page("a.md", "Alpha two", "a"), page("a.md", "Alpha", "a")},
       true,
       "Alpha",
       false},
      {"an id twice, a new form last",
       {page("a.md", "Alpha", "a"), page("a.md", "Alpha two", "a")},
       true,
       "Alpha two",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("as-is");
    MemoryService service = service_at(dir.path());
    ASSERT_TRUE(
        service.stage_upsert_batch({page("a.md", "Alpha", "a"), page("b.md", "Beta", "b")}).ok());
    // Taken after the first upsert, so any later rise is due to the second batch.
    const uint64_t revision = service.store().store_revision();
    const std::string before = read_file(journal_of(dir.path()));
    ASSERT_EQ(lines_of(before).size(), 1u);

    auto durable = service.stage_upsert_batch(c.again);
    ASSERT_TRUE(durable.ok()) << durable.error().to_string();
    // True even when no line was added, because the line from the first upsert already holds these
    // documents.
    EXPECT_TRUE(*durable);
    const std::string after = read_file(journal_of(dir.path()));
    EXPECT_EQ(lines_of(after).size(), c.journaled ? 2u : 1u);
    // The store revision rises exactly when a line is written. A batch that changes nothing leaves
    // both alone.
    EXPECT_EQ(service.store().store_revision() > revision, c.journaled);
    if (c.journaled) {
      // The journal is only appended to here, so whatever lies beyond the old length is the new
      // line.
      const std::string line = after.substr(before.size());
      EXPECT_EQ(line.find("b.md") != std::string::npos, c.line_names_b) << line;
    }
    const SourceDocument* a = service.store().source_document_by_id("a.md");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->content, c.a_content);

    // The journal alone gives the same documents back.
    std::map<std::string, SourceDocument> held;
    // Copies the documents, so the comparison below does not depend on the first service's
    // storage.
    for (const SourceDocument* document : service.store().source_documents())
      held.emplace(document->doc_id, *document);
    // Nothing has been flushed, so the documents this second service finds can only come from
    // replaying the lines.
    MemoryService reopened = service_at(dir.path());
    ASSERT_EQ(reopened.store().document_count(), held.size());
    for (const auto& [id, document] : held) {
      const SourceDocument* replayed = reopened.store().source_document_by_id(id);
      ASSERT_NE(replayed, nullptr) << id;
      EXPECT_EQ(replayed->content, document.content) << id;
      // The filter count is compared as well as the content, which catches a replay that drops the
      // filter of the "a new filter" case.
      EXPECT_EQ(replayed->filters.size(), document.filters.size()) << id;
    }
  }
}

// ---- replay -------------------------------------------------------------------------------------

// The open applies the complete lines and cuts the torn tail; the lines stay in the journal until
// a flush (or checkpoint) has the store files hold them.
TEST(StagedReplayTest, ReopeningReplaysCompleteLinesCutsATornTailAndKeepsTheLinesUntilAFlush) {
  testing::TempDir dir("replay");
  {
    MemoryService service = service_at(dir.path());
    stage(service, {request("r1", "I like tea.")});
    auto upserted = service.stage_upsert_batch({page("a.md", "Alpha notes", "a")});
    // The inner value has to be true as well, since it says that the page reached the journal and
    // will survive the drop.
    ASSERT_TRUE(upserted.ok() && *upserted);
    stage(service, {request("r2", "I like chess."), request("r3", "I like maps.")});
    // Dropped without a flush, as a crash would leave it, plus half a line.
  }
  const std::string complete = read_file(journal_of(dir.path()));
  // Three lines for four documents: one for r1, one for a.md and one shared by r2 and r3, which
  // were staged as one batch.
  ASSERT_EQ(lines_of(complete).size(), 3u);
  { std::ofstream(journal_of(dir.path()), std::ios::app) << R"([{"request_id":"r9","mess)"; }

  MemoryService reopened = service_at(dir.path());
  // r1, a.md, r2 and r3. The half line for r9 adds nothing.
  EXPECT_EQ(reopened.reads().docs_count(), 4u);
  // Equal to the bytes saved before the tail was added, so the cut ends exactly after the last
  // line feed.
  EXPECT_EQ(read_file(journal_of(dir.path())), complete);
  // Three, not four: the page was upserted as a document and is not an add request.
  EXPECT_EQ(reopened.pending_requests().size(), 3u);
  // Searched before any flush or publication by the test, so the open itself has to make replayed
  // documents searchable.
  auto found = reopened.reads().search_cached({.query = "chess", .user_id = "u1", .top_k = 5});
  ASSERT_TRUE(found.ok());
  ASSERT_FALSE(found->empty());

  ASSERT_TRUE(reopened.flush().ok());
  EXPECT_EQ(read_file(journal_of(dir.path())), "");
  // The flush turns pending requests into receipts, so the three ids move from one collection to
  // the other.
  EXPECT_TRUE(reopened.pending_requests().empty());
  for (const char* id : {"r1", "r2", "r3"})
    EXPECT_EQ(reopened.receipts().count({"u1", id}), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "receipts.jsonl"));
  // The journal is empty by now, so this open gets its four documents from the store files alone.
  EXPECT_EQ(service_at(dir.path()).reads().docs_count(), 4u);
}

// tests/fixtures/store/journal/pending-adds.jsonl was staged by the service before the journal
// had a class of its own; an open finds it where it always was and replays it whole.
TEST(StagedReplayTest, AJournalOfAnEarlierBuildReplaysAtOpen) {
  std::ifstream in(std::string(KELVARIN_FIXTURES_DIR) + "/store/journal/pending-adds.jsonl",
                   std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string journal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fixture that could not be opened also reads as empty, and then the comparisons below would
  // prove nothing.
  ASSERT_FALSE(journal.empty());
  testing::TempDir dir("replay-earlier");
  { MemoryService made = service_at(dir.path()); }
  // Written after a first service has opened and closed the directory, so the journal lands in a
  // store that already exists.
  write_file(journal_of(dir.path()), journal);

  MemoryService reopened = service_at(dir.path());
  // The fixture's requests belong to two users: r1 and r3 to u1, r2 to u2. Its page is looked up
  // separately below.
  EXPECT_EQ(reopened.pending_requests().size(), 3u);
  EXPECT_NE(reopened.store().source_document_by_id("docs/a.md"), nullptr);
  EXPECT_EQ(read_file(journal_of(dir.path())), journal) << "the open leaves the lines in place";
  ASSERT_TRUE(reopened.flush().ok());
  EXPECT_EQ(read_file(journal_of(dir.path())), "");
  for (const auto& [user, id] :
       std::vector<std::pair<std::string, std::string>>{{"u1", "r1"}, {"u2", "r2"}, {"u1", "r3"}})
    EXPECT_EQ(reopened.receipts().count({user, id}), 1u) << id;
}

// A torn tail lacks its line feed and may be cut, since its write never completed. A line that
// ends in a line feed counts as complete, so one that cannot be decoded must stop the open rather
// than be dropped silently.
TEST(StagedReplayTest, ACorruptCompleteLineFailsTheOpenAndLeavesTheFile) {
  struct Case {
    std::string name;
    std::string tail;
  };
  // The first tail is well-formed JSON of a shape the journal does not accept; the second is an
  // empty line. Both end in a line feed, so neither passes for a torn tail.
  for (const Case& c :
       std::vector<Case>{{"corrupt last line", "{\"upsert\":7}\n"}, {"blank line", "\n"}}) {
    testing::TempDir dir("replay-bad");
    {
      MemoryService service = service_at(dir.path());
      stage(service, {request("r1", "I like tea.")});
    }
    std::ofstream(journal_of(dir.path()), std::ios::app) << c.tail;
    const std::string before = read_file(journal_of(dir.path()));
    // Called directly because service_at would record the expected failure as a test failure.
    auto reopened = MemoryService::at_path(dir.path(), PipelineOptions{});
    ASSERT_FALSE(reopened.ok()) << c.name;
    EXPECT_NE(reopened.error().to_string().find("pending-adds.jsonl"), std::string::npos)
        << reopened.error().to_string();
    // A failed open must leave the file as it was, including the good line for r1 that comes
    // before the bad one.
    EXPECT_EQ(read_file(journal_of(dir.path())), before) << c.name;
  }
}

// A store whose journal holds writes opens without writing its files, so a disk too small for
// them does not stop the open; the flush that would write them fails naming the space, and leaves
// the journal for one with room.
TEST(StagedReplayTest, OpeningWithTooLittleSpaceReplaysAndTheFlushFailsKeepingTheJournal) {
  testing::TempDir dir("replay-no-room");
  {
    MemoryService service = service_at(dir.path());
    stage(service, {request("r1", "I like tea.")});
    // Puts r1 into the store files and empties the journal, so the next request is held by the
    // journal alone and records.json exists for the comparison at the end.
    ASSERT_TRUE(service.flush().ok());
    stage(service, {request("r2", "I like chess.")});
    // Dropped without a flush, as a kill would leave it.
  }
  const std::string journal = read_file(journal_of(dir.path()));
  const std::string records = read_file(dir.path() / "semantic" / "records.json");
  {
    // While this object lives, the store sees 1000 bytes of free space. The scope ends before the
    // final open, which then has the real space again.
    testing::ScopedFreeSpace room(1000);
    MemoryService opened = service_at(dir.path());
    // r1 comes from the store files and r2 from the journal, so replay works without the space a
    // flush needs.
    EXPECT_EQ(opened.reads().docs_count(), 2u);
    Status refused = opened.flush();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::kNoSpace);
    const std::string message = refused.error().to_string();
    // The number of bytes needed depends on the store's contents, so only the text before and
    // after it is checked.
    EXPECT_NE(message.find(fmt::format("not enough free space in {} to write the store: ",
                                       dir.path().string())),
              std::string::npos)
        << message;
    EXPECT_TRUE(message.ends_with(" bytes needed, 1000 available")) << message;
  }
  // Read after the service is gone, so neither the refused flush nor its destruction may have
  // changed the journal or records.json.
  EXPECT_EQ(read_file(journal_of(dir.path())), journal);
  EXPECT_EQ(read_file(dir.path() / "semantic" / "records.json"), records);

  MemoryService reopened = service_at(dir.path());
  EXPECT_EQ(reopened.reads().docs_count(), 2u);
  // The same flush succeeds once there is room, and only then is the journal emptied.
  ASSERT_TRUE(reopened.flush().ok());
  EXPECT_EQ(read_file(journal_of(dir.path())), "");
}

// With nothing to replay the open writes no store file, so it needs no free space at all.
TEST(StagedReplayTest, OpeningWithNothingToReplayRewritesNothing) {
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "a torn line only" : "an empty journal");
    testing::TempDir dir("replay-nothing");
    {
      MemoryService service = service_at(dir.path());
      stage(service, {request("r1", "I like tea.")});
      ASSERT_TRUE(service.flush().ok());
    }
    // No line feed follows, so the open treats this as a torn tail and has nothing to replay.
    if (torn) std::ofstream(journal_of(dir.path()), std::ios::app) << R"([{"request_id":"r9")";
    std::map<std::string, std::string> before = tree_of(dir.path());
    // The journal is left out of the comparison because cutting the torn tail changes it. It is
    // checked on its own below.
    before.erase("pending-adds.jsonl");
    {
      // With no free space at all, an open that tried to write store files would be refused.
      testing::ScopedFreeSpace room(0);
      MemoryService reopened = service_at(dir.path());
      EXPECT_EQ(reopened.reads().docs_count(), 1u);
    }
    std::map<std::string, std::string> after = tree_of(dir.path());
    // The listing starts with the size, and "0 bytes," is exactly eight characters. A size such as
    // 10 gives "10 bytes" and does not match. In the torn case this shows that the fragment was
    // cut.
    EXPECT_EQ(after.at("pending-adds.jsonl").substr(0, 8), "0 bytes,");
    after.erase("pending-adds.jsonl");
    EXPECT_EQ(after, before);
  }
}

// Every file under `root` by relative path: its inode, size and time of last change (ns). Equal
// listings mean no file was written, replaced, added or removed.
std::map<std::string, std::string> inodes_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Directories are skipped, so a new empty directory would not show up in the listing.
    if (entry.is_directory()) continue;
    // lstat describes a link itself and not its target. Including the inode reveals a file
    // replaced by another of equal size, and the nanoseconds are padded to nine digits, so 5 ns
    // reads as .000000005.
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    out[std::filesystem::relative(entry.path(), root).generic_string()] =
        fmt::format("inode {} size {} changed {}.{:09}", st.st_ino, st.st_size, st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec);
  }
  return out;
}

using Hits = std::vector<std::pair<std::string, float>>;

// The hits of a few queries of every user, in rank order with their scores.
Hits hits_of(MemoryService& service) {
  Hits out;
  for (const char* user : {"u1", "u2", "u3"}) {
    for (const char* query : {"tea", "chess maps", "garden", "likes"}) {
      auto found = service.reads().search_cached({.query = query, .user_id = user, .top_k = 10});
      EXPECT_TRUE(found.ok()) << found.error().to_string();
      if (!found.ok()) continue;
      // A marker row for the query. Without it, a hit that moved from the end of one query to the
      // start of the next would give the same list.
      out.emplace_back(fmt::format("{} {}", user, query), 0.0f);
      for (const memory_api::SearchMemory& hit : *found)
        out.emplace_back(hit.id, hit.score);
    }
  }
  return out;
}

// The same store's documents built afresh in memory, searched the same way.
Hits fresh_build_hits(MemoryService& service) {
  // Only documents are copied, not requests or receipts. The fresh store uses the segmented
  // options, so comparisons are meant for services opened with the same options. Scores are later
  // compared with plain equality, so the build must match exactly and not just in order.
  IndexStore& store = StagedTestPeer::store(service);
  MemoryService fresh =
      MemoryService::new_(IndexStore::new_(pipeline::store::segmented_store_options()));
  for (const SourceDocument* document : store.source_documents())
    fresh.upsert(*document);
  EXPECT_TRUE(fresh.flush().ok());
  return hits_of(fresh);
}

// Stages the memories from `from` up to but not including `to`, one batch and so one journal line
// each. Everything follows from n: 7 gives id r7, topic 7 % 5 = 2 ("garden roses") and user 1 + 7
// % 3 = 2 ("u2"). Later ranges therefore continue earlier ones without clashing ids.
void stage_memories(MemoryService& service, int from, int to) {
  const std::vector<std::string> topics = {"tea in the garden", "chess and maps", "garden roses",
                                           "green tea", "old maps"};
  for (int n = from; n < to; ++n) {
    stage(service, {request(fmt::format("r{}", n),
                            fmt::format("She likes {} number {}.", topics[n % topics.size()], n),
                            fmt::format("u{}", 1 + n % 3))});
  }
}

// A checkpointed store reopened with nothing new in its journal writes no file at all.
TEST(StagedReplayTest, ReopeningACheckpointedStoreWritesNoFile) {
  testing::TempDir dir("replay-quiet");
  {
    MemoryService service = service_at(dir.path(), pipeline::store::segmented_store_options());
    stage_memories(service, 0, 12);
    // The twelve lines were staged before this call, so the checkpoint covers them and the journal
    // ends up empty.
    ASSERT_TRUE(service.begin_checkpoint_publication().ok());
    auto view = poll_until_done(service);
    ASSERT_TRUE(view.ok() && *view) << (view.ok() ? "stale" : view.error().to_string());
    ASSERT_EQ(read_file(journal_of(dir.path())), "");
  }
  const std::map<std::string, std::string> before = inodes_of(dir.path());
  // The second round starts from whatever opening and closing the first service left behind, so a
  // write made while closing would be noticed too.
  for (int open = 0; open < 2; ++open) {
    MemoryService reopened = service_at(dir.path(), pipeline::store::segmented_store_options());
    EXPECT_EQ(reopened.reads().docs_count(), 12u);
    EXPECT_EQ(inodes_of(dir.path()), before) << "open " << open;
  }
}

// Lines staged after the last checkpoint are replayed at open without writing any store file
// there was (the replayed segments' full-text folders are new ones beside them), answer as a
// fresh build of the same documents, and reach the files at the next flush.
TEST(StagedReplayTest, ReplayingTheLinesAfterACheckpointRewritesNoStoreFile) {
  testing::TempDir dir("replay-tail");
  {
    MemoryService service = service_at(dir.path(), pipeline::store::segmented_store_options());
    stage_memories(service, 0, 12);
    // Splits the data: memories 0 to 11 are in the store files, and 12 to 15 will be in the
    // journal only.
    ASSERT_TRUE(service.flush().ok());
    stage_memories(service, 12, 16);
    // Dropped without a flush, as a kill would leave it.
  }
  const std::map<std::string, std::string> before = inodes_of(dir.path());
  Hits replayed;
  {
    MemoryService reopened = service_at(dir.path(), pipeline::store::segmented_store_options());
    EXPECT_EQ(reopened.reads().docs_count(), 16u);
    const std::map<std::string, std::string> after = inodes_of(dir.path());
    // Covers the journal too, whose lines have to stay untouched until the flush.
    for (const auto& [file, stat] : before) {
      auto found = after.find(file);
      ASSERT_NE(found, after.end()) << file;
      EXPECT_EQ(found->second, stat) << file;
    }
    // The reverse direction finds files that are new. Only those in the full-text folders are
    // allowed.
    for (const auto& [file, stat] : after) {
      if (before.count(file) == 0) {
        EXPECT_TRUE(file.starts_with("segment-lexical/")) << file;
      }
    }
    replayed = hits_of(reopened);
    // The store with replayed segments and the one built in a single pass must agree on ids, order
    // and exact scores.
    EXPECT_EQ(replayed, fresh_build_hits(reopened));
    ASSERT_TRUE(reopened.flush().ok());
    EXPECT_EQ(read_file(journal_of(dir.path())), "");
  }
  MemoryService flushed = service_at(dir.path(), pipeline::store::segmented_store_options());
  EXPECT_EQ(flushed.reads().docs_count(), 16u);
  // Compared with the hits from before the flush, so writing the segments out and loading them
  // again must not shift a score.
  EXPECT_EQ(hits_of(flushed), replayed);
}

// A checkpoint that stops after its new files are written and before metadata.json lists them
// (here: the metadata write fails, and its leftovers stay as a kill would leave them) leaves the
// previous files in force; with the journal they hold every acknowledged write.
TEST(StagedReplayTest, ACheckpointStoppedBeforeItsMetadataLeavesTheOldFilesAndTheJournal) {
  testing::TempDir dir("replay-torn-checkpoint");
  {
    MemoryService service = service_at(dir.path(), pipeline::store::segmented_store_options());
    stage_memories(service, 0, 12);
    ASSERT_TRUE(service.flush().ok());
    stage_memories(service, 12, 16);
    // Journal and metadata.json are saved as one pair: together they describe the state a reopen
    // has to reproduce.
    const std::string journal = read_file(journal_of(dir.path()));
    const std::string metadata = read_file(dir.path() / "metadata.json");
    {
      // The fault strikes the temporary file for metadata.json and no other name, so the
      // checkpoint's other files are written normally and the failure comes at the step that would
      // put them in force.
      testing::ScopedWriteFault fault(
          [](std::string_view name) { return testing::is_temporary_of(name, "metadata.json"); });
      ASSERT_TRUE(service.begin_checkpoint_publication().ok());
      // Beginning the checkpoint succeeds; the write error comes back to the writer from the wait.
      ASSERT_FALSE(service.wait_publication().ok());
      // Makes sure the checkpoint failed because of this fault and not for some other reason.
      EXPECT_GT(fault.hits(), 0);
    }
    EXPECT_EQ(read_file(journal_of(dir.path())), journal);
    EXPECT_EQ(read_file(dir.path() / "metadata.json"), metadata);
    // What a kill between the segment writes and the metadata would have left besides.
    write_file(dir.path() / "semantic" / ".records.json.crash.tmp", "{\"partial");
    write_file(dir.path() / "semantic" / "segment-images" / ".stray.bin.crash.tmp", "partial");
  }
  MemoryService reopened = service_at(dir.path(), pipeline::store::segmented_store_options());
  EXPECT_EQ(reopened.reads().docs_count(), 16u);
  for (int n = 0; n < 16; ++n) {
    // Has to follow the same formula as stage_memories, otherwise the lookup asks for the wrong
    // user.
    const std::string user = fmt::format("u{}", 1 + n % 3);
    const std::string id = fmt::format("r{}", n);
    memory_api::GetRequest get;
    get.user_id = user;
    get.memory_id = memory_api::memory_document_id(user, id, 0);
    auto record = reopened.reads().get(get);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    // A lookup that finds nothing is also ok but holds no record, so both levels are checked.
    // Looking up by id shows that a memory is there whatever the search ranking does.
    EXPECT_TRUE(record->has_value()) << id;
  }
  EXPECT_EQ(hits_of(reopened), fresh_build_hits(reopened));
}

// An append that fails half-way is cut back; a torn line that stays anyway (its cut failed, or a
// crash) is cut by the next append rather than swallowing it, so the journal still replays.
TEST(StagedJournalTest, AFailedAppendLeavesNoTornLineAndATornTailIsCutBeforeTheNext) {
  testing::TempDir dir("journal-torn");
  {
    MemoryService service = service_at(dir.path());
    stage(service, {request("r1", "I like tea.")});
    const std::string before = read_file(journal_of(dir.path()));
    {
      // Matches the journal by its exact name, so writes to other files are not disturbed.
      testing::ScopedWriteFault fault(
          [](std::string_view name) { return name == "pending-adds.jsonl"; }, 12);
      auto refused = service.stage_add_batch({request("r2", "I like chess.")});
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code(), ErrorCode::kNoSpace);
    }
    // The bytes that did get written before the failure must be gone again, leaving the journal
    // ending after r1.
    EXPECT_EQ(read_file(journal_of(dir.path())), before);
    { std::ofstream(journal_of(dir.path()), std::ios::app) << R"([{"request_id":"r8","mess)"; }
    stage(service, {request("r3", "I like maps.")});
    // The lines are r1 and r3. The count alone cannot prove the cut, because r3 glued to the r8
    // fragment would also end in a single line feed. The reopen below settles it, since such a
    // joined line would not decode.
    EXPECT_EQ(lines_of(read_file(journal_of(dir.path()))).size(), 2u);
  }
  MemoryService reopened = service_at(dir.path());
  // r1 and r3 only: the refused r2 and the fragment r8 leave no document.
  EXPECT_EQ(reopened.reads().docs_count(), 2u);
  ASSERT_TRUE(reopened.flush().ok());
  EXPECT_EQ(reopened.receipts().count({"u1", "r3"}), 1u);
}

// ---- publications -------------------------------------------------------------------------------

TEST(PublicationTest, OneAtATimeAndPolledExactlyOnce) {
  testing::TempDir dir("publish");
  MemoryService service = service_at(dir.path());
  // Polling with nothing begun is no error; it returns a null view, just like a poll after the
  // result was taken.
  auto nothing = service.poll_publication();
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, nullptr);

  stage(service, {request("r1", "I like tea.")});
  ASSERT_TRUE(service.begin_publication().ok());
  Status second = service.begin_publication();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "publication already in flight");
  // The publisher thread may have finished by now, but the request becomes published only when the
  // owner takes the result in a poll. This refusal therefore does not depend on timing.
  EXPECT_FALSE(service.completed_add_responses({request("r1", "I like tea.")}).ok());

  auto view = poll_until_done(service);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  ASSERT_NE(*view, nullptr);
  // The view was handed over above, so a further poll has nothing left to give.
  auto again = service.poll_publication();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, nullptr);

  // The view answers readers; the owner recorded the receipts and published the request.
  auto found = (*view)->search_cached({.query = "tea", .user_id = "u1", .top_k = 5});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 1u);
  // The view shares the owner's conversation state rather than holding one of its own, so session
  // searches by readers are seen by the service.
  EXPECT_EQ((*view)->conversation_state(), service.reads().conversation_state());
  EXPECT_TRUE(service.pending_requests().empty());
  auto answers = service.completed_add_responses({request("r1", "I like tea.")});
  ASSERT_TRUE(answers.ok()) << answers.error().to_string();
  EXPECT_TRUE((*answers)[0].adjudication.has_value());
  // An ordinary publication leaves the journal as it was.
  EXPECT_EQ(lines_of(read_file(journal_of(dir.path()))).size(), 1u);
}

TEST(PublicationTest, ACheckpointCutsOnlyTheLinesItCovers) {
  testing::TempDir dir("checkpoint");
  MemoryService service = service_at(dir.path());
  for (const char* id : {"r1", "r2", "r3"})
    stage(service, {request(id, std::string("fact ") + id)});
  // Fixes the part of the journal the checkpoint covers: the three lines present now. Requests
  // staged from here on lie beyond it.
  ASSERT_TRUE(service.begin_checkpoint_publication().ok());
  stage(service, {request("r4", "fact r4")});
  stage(service, {request("r5", "fact r5")});
  const std::vector<std::string> all = lines_of(read_file(journal_of(dir.path())));
  ASSERT_EQ(all.size(), 5u);
  // Skips the three covered lines and keeps r4 and r5, which must survive the cut unchanged and in
  // order.
  const std::vector<std::string> later(all.begin() + 3, all.end());
  auto view = poll_until_done(service);
  ASSERT_TRUE(view.ok() && *view) << (view.ok() ? "stale" : view.error().to_string());
  EXPECT_EQ(lines_of(read_file(journal_of(dir.path()))), later);
  // Cutting the journal must not loosen its permissions.
  EXPECT_EQ(testing::mode_of(journal_of(dir.path())), 0600);
  // r4 and r5 were staged after the checkpoint began, so they are neither in its files nor
  // published.
  EXPECT_EQ(service.pending_requests().size(), 2u);

  // The checkpointed store and the remaining lines together hold all five after a crash.
  MemoryService reopened = service_at(dir.path());
  // Three documents from the checkpoint's files and two replayed from the remaining lines, with
  // none counted twice.
  EXPECT_EQ(reopened.reads().docs_count(), 5u);
}

TEST(PublicationTest, ACheckpointsViewIsSearchedBeforeItsFilesAreWritten) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "files written by a wait" : "files written by a later poll");
    testing::TempDir dir("checkpoint-view-first");
    MemoryService service = service_at(dir.path());
    stage(service, {request("r1", "I like tea.")});
    stage(service, {request("r2", "I play chess.")});
    ASSERT_TRUE(service.begin_checkpoint_publication().ok());
    std::shared_ptr<const MemoryReadView> view;
    // Polls by hand because poll_until_done continues until the files are written, which would
    // hide the state in between that this test is about.
    for (int i = 0; i < 2000 && !view; ++i) {
      auto polled = service.poll_publication();
      ASSERT_TRUE(polled.ok()) << polled.error().to_string();
      view = *polled;
      if (!view) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(view, nullptr);
    auto found = view->search_cached({.query = "tea", .user_id = "u1", .top_k = 5});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 1u);
    // Requests stop being pending as soon as the view is delivered, not when the files are
    // complete.
    EXPECT_TRUE(service.pending_requests().empty());
    EXPECT_TRUE(service.publication_in_flight()) << "the files are still to be written";
    // Both lines must still be there: until the files are written, the journal is the only durable
    // copy of these requests.
    EXPECT_EQ(lines_of(read_file(journal_of(dir.path()))).size(), 2u);

    if (wait) {
      // Waiting completes the remaining file work without another poll.
      ASSERT_TRUE(service.wait_publication().ok());
    } else {
      auto rest = poll_until_done(service);
      ASSERT_TRUE(rest.ok()) << rest.error().to_string();
      EXPECT_EQ(*rest, nullptr) << "the view comes once";
    }
    EXPECT_FALSE(service.publication_in_flight());
    // The lines are cut once the files hold what they held, and the reopen below finds both
    // documents without them.
    EXPECT_EQ(read_file(journal_of(dir.path())), "");
    MemoryService reopened = service_at(dir.path());
    EXPECT_EQ(reopened.reads().docs_count(), 2u);
  }
}

TEST(PublicationTest, ACheckpointWithoutJournalKeepsLinesStagedMeanwhile) {
  testing::TempDir dir("checkpoint-empty");
  MemoryService service = service_at(dir.path());
  ASSERT_TRUE(service.stage_upsert_batch({page("a.md", "Alpha", "a")}).ok());
  ASSERT_TRUE(service.flush().ok());
  EXPECT_EQ(read_file(journal_of(dir.path())), "");
  // The checkpoint now begins with no journal file, so the part it covers is empty and none of the
  // lines staged later may be cut.
  std::filesystem::remove(journal_of(dir.path()));
  ASSERT_TRUE(service.begin_checkpoint_publication().ok());
  stage(service, {request("r1", "tea")});
  stage(service, {request("r2", "chess")});
  auto view = poll_until_done(service);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // Both requests came after the start of the checkpoint, so their lines stay, although the file
  // itself did not exist at that point.
  EXPECT_EQ(lines_of(read_file(journal_of(dir.path()))).size(), 2u);
}

TEST(PublicationTest, AJournalThatNoLongerFitsThePrefixFailsAndStaysAsItIs) {
  struct Case {
    std::string name;
    // An empty string stands for the shifted copy of the journal that the loop builds.
    std::string replacement;  // written over the journal before completion
    std::string message;
  };
  // A checkpoint cuts its prefix only if the file is still long enough and the prefix ends at the
  // end of a line. "[]\n" has three bytes, fewer than the two staged lines. The shifted copy turns
  // "A\nB\n" into "\nA\nB", which has the same length but ends inside B.
  const std::vector<Case> cases = {
      {"shortened", "[]\n", "checkpoint journal prefix exceeds file length"},
      {"prefix inside a line", "", "checkpoint prefix is not a transaction boundary"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir("checkpoint-bad");
    MemoryService service = service_at(dir.path());
    stage(service, {request("r1", "tea")});
    stage(service, {request("r2", "chess")});
    const std::string journal = read_file(journal_of(dir.path()));
    // Both staged lines belong to the prefix, so it ends exactly at the end of the journal as it
    // is now.
    ASSERT_TRUE(service.begin_checkpoint_publication().ok());
    // Same length, line feeds moved: the prefix now ends inside a line.
    const std::string replacement =
        c.replacement.empty() ? "\n" + journal.substr(0, journal.size() - 1) : c.replacement;
    write_file(journal_of(dir.path()), replacement);
    // The mismatch is reported by the wait, since the journal is cut only at completion.
    Status waited = service.wait_publication();
    ASSERT_FALSE(waited.ok()) << c.name;
    EXPECT_EQ(waited.error().message(), c.message) << c.name;
    // When the prefix does not fit, nothing is cut. Whatever is in the file stays for someone to
    // look at.
    EXPECT_EQ(read_file(journal_of(dir.path())), replacement) << c.name;
    // A failed publication still counts as finished.
    EXPECT_FALSE(service.publication_in_flight());
  }
}

TEST(PublicationTest, AStaleViewIsDroppedAndItsRequestsStayPending) {
  testing::TempDir dir("stale");
  MemoryService service = service_at(dir.path());
  stage(service, {request("r1", "tea")});
  ASSERT_TRUE(service.begin_publication().ok());
  // Something newer is published before the writer takes the result.
  stage(service, {request("r2", "chess")});
  // Refreshes the writer's store without writing files. The result already in flight was built
  // from an older state, so taking it would move readers back.
  ASSERT_TRUE(StagedTestPeer::store(service).refresh_internal(/*persist=*/false).ok());
  auto view = poll_until_done(service);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // A stale result is not an error: the poll succeeds and simply delivers no view.
  EXPECT_EQ(*view, nullptr);
  // r1 was part of the dropped result, so it must stay pending for a later publication to pick up.
  EXPECT_EQ(service.pending_requests().count({"u1", "r1"}), 1u);
  EXPECT_FALSE(service.publication_in_flight());
}

TEST(PublicationTest, FlushCompletesAPublicationInFlightAndEmptiesTheJournal) {
  testing::TempDir dir("flush");
  MemoryService service = service_at(dir.path());
  stage(service, {request("r1", "tea")});
  ASSERT_TRUE(service.begin_publication().ok());
  // Staged after the publication began, so finishing that publication is not enough; the flush has
  // to take in r2 as well.
  stage(service, {request("r2", "chess")});
  ASSERT_TRUE(service.flush().ok());
  EXPECT_FALSE(service.publication_in_flight());
  EXPECT_TRUE(service.pending_requests().empty());
  EXPECT_EQ(read_file(journal_of(dir.path())), "");
  // One receipt for the request in flight and one for the request staged behind it.
  EXPECT_EQ(service.receipts().size(), 2u);
}

// ---- read views ---------------------------------------------------------------------------------

MemoryService segmented_service(std::vector<SourceDocument> documents) {
  // Builds an in-memory service with segmented options, the kind the composed views here are made
  // from. The flush brings the upserted documents into the store's searchable state before the
  // service is handed on; an empty list is fine.
  MemoryService service =
      MemoryService::new_(IndexStore::new_(pipeline::store::segmented_store_options()));
  for (SourceDocument& document : documents)
    service.upsert(std::move(document));
  EXPECT_TRUE(service.flush().ok());
  return service;
}

TEST(ReadViewTest, AServiceWithAWorkspaceStoreReadsThroughOneComposedView) {
  MemoryService memory = segmented_service({});
  ASSERT_TRUE(memory.add(request("r1", "The launch checklist lives in the wiki.")).ok());
  // The argument is a temporary, so the workspace documents live on only through `memory`.
  memory.retain_workspace_store(
      segmented_service({page("docs/launch.md", "Launch checklist for the release", "docs")}));

  auto view = memory.published_read_view();
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // One memory from the service's own store and one workspace page.
  EXPECT_EQ(view->docs_count(), 2u);
  EXPECT_EQ(view->conversation_state(), memory.reads().conversation_state());
  auto hits = view->search_with_filters_cached_and_allowed_doc_ids(
      "launch checklist", "u1", std::nullopt, 5, {}, std::nullopt, nullptr);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  // The page was built without a user, yet a search for "u1" has to return it beside that user's
  // own memory.
  EXPECT_EQ(hits->size(), 2u);

  // The same document id on both sides cannot be composed.
  MemoryService clash = segmented_service({page("docs/launch.md", "Launch", "docs")});
  clash.retain_workspace_store(segmented_service({page("docs/launch.md", "Launch", "docs")}));
  auto failed = clash.published_read_view();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("docs/launch.md"), std::string::npos)
      << failed.error().to_string();
}

// The resident's read view over two stores with no edit since their refresh takes its relations
// from one store brought up to date with the other's documents; it answers hit for hit and score
// for score as the composition that builds them from all documents, with claims of one store
// bearing on documents of the other.
TEST(ReadViewTest, TheResidentsViewScoresAsACompositionThatBuildsItsRelations) {
  // Returns a new list on each call because segmented_service takes its documents by value. Both
  // sides of the comparison thus start from equal pages.
  auto pages = [] {
    return std::vector<SourceDocument>{
        page("docs/storage.md", "We use Postgres for storage.", "docs"),
        page("docs/editor.md", "We use vim as our editor.", "docs"),
        page("docs/launch.md", "Launch checklist for the release, stored in the wiki.", "docs")};
  };
  // Run on both services so that their memories match. The texts replace tools named in the pages,
  // so relations have to reach from one store into the other. The flush leaves no edit pending,
  // which the view's shorter path needs.
  auto remember = [](MemoryService& service) {
    ASSERT_TRUE(
        service.add(request("r1", "We now use MySQL for storage, no longer Postgres.")).ok());
    ASSERT_TRUE(service.add(request("r2", "We use helix as our editor now.")).ok());
    ASSERT_TRUE(service.flush().ok());
  };
  MemoryService memory = segmented_service({});
  remember(memory);
  memory.retain_workspace_store(segmented_service(pages()));
  auto view = memory.published_read_view();
  ASSERT_TRUE(view.ok()) << view.error().to_string();

  // Has no workspace store attached; the pages are joined to it explicitly below, giving the
  // composition that serves as the reference.
  MemoryService built = segmented_service({});
  remember(built);
  // The workspace pages go first and the memories second. The order matters, as the second side's
  // bookkeeping is what the composed view keeps.
  auto whole =
      MemoryReadView::compose_segmented(view_of(segmented_service(pages())), view_of(built));
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  // The relations are compared before the searches, so a difference in them is reported directly
  // and not just as a shifted score.
  EXPECT_EQ(view->store().relation_store().query_view(),
            whole->store().relation_store().query_view());
  EXPECT_EQ(view->store().relation_store().relations(),
            whole->store().relation_store().relations());
  for (const char* query : {"what do we use for storage", "editor", "launch checklist"}) {
    auto hits = view->search_with_filters_cached_and_allowed_doc_ids(query, "u1", std::nullopt, 5,
                                                                     {}, std::nullopt, nullptr);
    auto expected = whole->search_with_filters_cached_and_allowed_doc_ids(
        query, "u1", std::nullopt, 5, {}, std::nullopt, nullptr);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_TRUE(expected.ok()) << expected.error().to_string();
    // Two empty results would be equal too, so each query has to find something.
    EXPECT_FALSE(hits->empty()) << query;
    EXPECT_EQ(pipeline::store::testing::ranked(*hits), pipeline::store::testing::ranked(*expected))
        << query;
  }
}

TEST(ReadViewTest, ComposingKeepsTheSecondSidesBookkeeping) {
  MemoryService second = segmented_service({});
  ASSERT_TRUE(second.add(request("r1", "Bob lives in Rome.")).ok());
  AddRequest replacement = request("r2", "Bob moved to Oslo.");
  // Marks an older memory as replaced. No document with this id exists here, so the entry can
  // reach the composed view only through the bookkeeping.
  replacement.messages[0].supersedes_id = "m-old";
  ASSERT_TRUE(second.add(replacement).ok());
  const auto conversation = second.reads().conversation_state();

  auto composed = MemoryReadView::compose_segmented(
      view_of(segmented_service({page("a.md", "A", "a")})), view_of(second));
  ASSERT_TRUE(composed.ok()) << composed.error().to_string();
  // One page from the first side and two memories from the second; naming "m-old" as replaced
  // removes neither.
  EXPECT_EQ(composed->docs_count(), 3u);
  // Superseded ids are kept per user, so the key pairs the user with the replaced memory's id.
  EXPECT_EQ(composed->superseded_ids().count({"u1", "m-old"}), 1u);
  EXPECT_EQ(composed->conversation_state(), conversation);
}

TEST(ReadViewTest, ASessionSearchOnTheComposedViewIsSeenByTheMemoryStore) {
  MemoryService memory = segmented_service({});
  ASSERT_TRUE(memory.add(request("r1", "Alice plays chess on Sundays.")).ok());
  memory.retain_workspace_store(segmented_service({page("a.md", "Chess openings", "a")}));
  auto view = memory.published_read_view();
  ASSERT_TRUE(view.ok());
  // The session id matters: this has to be a search within session "s1" for the conversation state
  // to take part.
  ASSERT_TRUE(
      view->search_cached({.query = "chess", .user_id = "u1", .top_k = 5, .session_id = "s1"})
          .ok());
  // The state is shared with views that may be searched elsewhere, so its store is read under its
  // mutex. The lock is declared last and is therefore released before the view and the service are
  // destroyed.
  std::lock_guard lock(memory.reads().conversation_state()->mutex);
  // The search ran on the view, yet its entry shows up here, because both hold the same
  // conversation state.
  EXPECT_NE(memory.reads().conversation_state()->store.cached_count(), 0u);
}

}  // namespace
}  // namespace staged_test
}  // namespace kelvarin::services
