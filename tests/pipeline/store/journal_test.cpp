// The write journal of a store directory: its lines, append, replay in order, a torn last line,
// the cut after a checkpoint, and a journal written by an earlier build.
#include "pipeline/store/journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/store/store_support.hpp"
#include "support/disk_faults.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace journal_test {
namespace {

namespace fs = std::filesystem;
using records::memory_api::AddRequest;
using records::memory_api::Message;
using records::source::SourceDocument;
using testing::read_file;
using testing::write_file;

using Adds = std::vector<AddRequest>;

// The optional message fields stay unset and the session is fixed, so equal arguments give equal
// requests. Tests rely on that when they build the same request a second time to work out the
// bytes expected in the file.
AddRequest request(std::string request_id, std::string content, std::string user_id = "u1") {
  return AddRequest{std::move(request_id),
                    {Message{"user", std::nullopt, std::move(content), std::nullopt, std::nullopt}},
                    std::move(user_id),
                    "s1"};
}

// The id serves as both `doc_id` and `source`, and the length is that of the content in bytes:
// "Alpha" gives 5.
SourceDocument page(std::string id, std::string content) {
  SourceDocument document;
  // Copied, not moved, because the next statement still needs `id`.
  document.doc_id = id;
  document.source = std::move(id);
  // The size has to be read before the next statement moves `content` away; a moved-from string
  // has no guaranteed length.
  document.doc_length = content.size();
  document.content = std::move(content);
  document.group_id = "docs";
  return document;
}

// The line of an entry as the journal writes it, line feed included.
std::string line_of(const JournalEntry& entry) {
  std::string line;
  // Both encoders append bare JSON to `line`, so the line feed is added once, after the branch.
  // The file comparisons below depend on this helper giving the same bytes as an append does.
  if (const Adds* adds = std::get_if<Adds>(&entry)) {
    append_journal_adds(line, *adds);
  } else {
    // std::get throws on the wrong alternative, so this branch relies on an entry that is not
    // `Adds` being an `Upsert`.
    append_json(line, JournalUpsert{std::get<Upsert>(entry).upsert});
  }
  line.push_back('\n');
  return line;
}

// Adds are compared as whole request vectors, upserts by the documents inside the wrapper.
// Comparing the indexes first means that the std::get calls on `b` cannot throw.
bool same_entry(const JournalEntry& a, const JournalEntry& b) {
  if (a.index() != b.index()) return false;
  if (const Adds* adds = std::get_if<Adds>(&a)) return *adds == std::get<Adds>(b);
  return std::get<Upsert>(a).upsert == std::get<Upsert>(b).upsert;
}

// Every entry that replay hands over, in order, and the length it reports.
struct Replayed {
  std::vector<JournalEntry> entries;
  uint64_t complete = 0;
};

// Reads the file, then replays the text it got. A failure is recorded with EXPECT and does not end
// the calling test: the caller gets what was gathered so far, with `complete` left at 0, and its
// own checks on counts and lengths run next.
Replayed replay_all(const Journal& journal) {
  Replayed out;
  auto contents = journal.read();
  // The streamed part is evaluated only when the expectation fails, so `error()` is not called on
  // a good result.
  EXPECT_TRUE(contents.ok()) << contents.error().to_string();
  if (!contents.ok()) return out;
  // The callback takes ownership of each entry and answers ok so that replay moves on to the next
  // line; an error returned here would stop it.
  auto complete = journal.replay(*contents, [&](JournalEntry entry) {
    out.entries.push_back(std::move(entry));
    return ok_status();
  });
  EXPECT_TRUE(complete.ok()) << complete.error().to_string();
  if (complete.ok()) out.complete = *complete;
  return out;
}

// Opened in binary mode so that no platform translates line feeds, since the result is compared
// byte for byte. A file that cannot be opened fails the expectation and gives an empty string,
// which the caller checks for before going on.
std::string fixture_journal() {
  std::ifstream in(std::string(KELVARIN_FIXTURES_DIR) + "/store/journal/pending-adds.jsonl",
                   std::ios::binary);
  EXPECT_TRUE(in.good());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- lines --------------------------------------------------------------------------------------

TEST(JournalLinesTest, LinesReadBackInBothFormsAndOlderLinesStillReplay) {
  // Encodes one value of each form, decodes variations of those lines, and then checks lines that
  // fit neither form.
  const AddRequest add = request("r1", "I like tea.");
  std::string adds;
  append_journal_adds(adds, Adds{add});
  const std::vector<SourceDocument> documents{page("a.md", "Alpha")};
  std::string upserts;
  append_json(upserts, JournalUpsert{documents});
  // With start position 0, rfind can match nowhere but at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(upserts.rfind("{\"upsert\":[{", 0), 0u) << upserts;

  struct Case {
    std::string name;
    std::string line;
    bool adds;
  };
  // These lines end in a line feed, while the round trip after the loop decodes `adds` without
  // one, so the decoder has to take both. White space after the JSON is accepted, and so is an
  // extra key beside "upsert".
  const std::vector<Case> cases = {
      {"adds", adds + "\n", true},
      {"upsert", upserts + "\n", false},
      {"trailing white space", adds + " \t\r\n", true},
      {"an unknown key of an older writer", "{\"upsert\":[],\"batch\":7}\n", false},
      {"a request without optional message fields",
       R"([{"request_id":"r1","messages":[{"role":"user","content":"x"}],)"
       R"("user_id":"u","session_id":"s"}])"
       "\n",
       true},
  };
  for (const Case& c : cases) {
    auto entry = decode_journal_entry(c.line);
    ASSERT_TRUE(entry.ok()) << c.name << ": " << entry.error().to_string();
    // The outer JSON value separates the forms: an array holds add requests, an object with
    // "upsert" holds documents.
    EXPECT_EQ(std::holds_alternative<Adds>(*entry), c.adds) << c.name;
  }
  auto back = decode_journal_entry(adds);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<Adds>(*back), Adds{add});

  // In order: an object without "upsert", the same key given twice, a bare number, and a request
  // whose id is a number and whose other fields are absent. An unknown key is tolerated beside
  // "upsert", but it does not make an entry by itself.
  for (const std::string bad :
       {"{\"other\":1}\n", "{\"upsert\":[],\"upsert\":[]}\n", "7\n", "[{\"request_id\":1}]\n"}) {
    auto entry = decode_journal_entry(bad);
    ASSERT_FALSE(entry.ok()) << bad;
    // The four failures share one message, so it cannot tell a caller which form the line came
    // closest to.
    EXPECT_EQ(entry.error().message(),
              "data did not match any variant of untagged enum JournalEntry")
        << bad;
  }
}

// ---- the file -----------------------------------------------------------------------------------

TEST(JournalTest, AStoreDirectorysJournalIsNamedInsideIt) {
  // The name is joined to the directory as given, and a relative directory stays relative.
  // Comparison of fs::path values goes element by element, so the trailing slash in the second
  // case makes no difference.
  EXPECT_EQ(Journal::of_store_dir("/p/.kelvarin/memory").path(),
            fs::path("/p/.kelvarin/memory/pending-adds.jsonl"));
  EXPECT_EQ(Journal::of_store_dir("rel/store/").path(), fs::path("rel/store/pending-adds.jsonl"));
}

// The three batches mix both forms, and one holds two requests, so the test shows that a batch
// takes one line however many items it has and that the forms may alternate.
TEST(JournalTest, AppendedBatchesReplayInOrder) {
  kelvarin::testing::TempDir dir("journal");
  const Journal journal = Journal::of_store_dir(dir.path());
  const std::vector<JournalEntry> written = {
      Adds{request("r1", "I like tea.")},
      Upsert{{page("a.md", "Alpha notes"), page("b.md", "Beta notes")}},
      Adds{request("r2", "I like chess."), request("r3", "I like maps.", "u2")},
  };
  // Grows by one line for each append. It is computed apart from the file, so it checks both the
  // encoding and the order on disk.
  std::string expected;
  for (const JournalEntry& entry : written) {
    if (const Adds* adds = std::get_if<Adds>(&entry)) {
      ASSERT_TRUE(journal.append_adds(*adds).ok());
    } else {
      ASSERT_TRUE(journal.append_upsert(std::get<Upsert>(entry).upsert).ok());
    }
    expected += line_of(entry);
  }
  EXPECT_EQ(read_file(journal.path()), expected);
  // Readable and writable by the owner alone; this is the mode an append gives to a file it
  // creates.
  EXPECT_EQ(kelvarin::testing::mode_of(journal.path()), 0600);

  const Replayed replayed = replay_all(journal);
  // Each line ends in a line feed, so the complete part is the whole file.
  EXPECT_EQ(replayed.complete, expected.size());
  // ASSERT rather than EXPECT, because the loop below indexes `replayed.entries` and would run
  // past its end if entries were missing.
  ASSERT_EQ(replayed.entries.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i)
    EXPECT_TRUE(same_entry(replayed.entries[i], written[i])) << "entry " << i;
}

TEST(JournalTest, NothingThereReplaysNothing) {
  kelvarin::testing::TempDir dir("journal-none");
  const Journal journal = Journal::of_store_dir(dir.path());
  EXPECT_FALSE(journal.has_content());
  // `replay_all` expects `read()` to succeed, so a missing file has to come back as empty contents
  // and not as an error.
  const Replayed replayed = replay_all(journal);
  EXPECT_TRUE(replayed.entries.empty());
  EXPECT_EQ(replayed.complete, 0u);
  EXPECT_FALSE(fs::exists(journal.path())) << "reading creates nothing";
}

// A crash during an append leaves a line without its line feed: it is not replayed, and the next
// append cuts it first instead of gluing its own line to it.
TEST(JournalTest, ATornLastLineIsLeftOutAndCutByTheNextAppend) {
  kelvarin::testing::TempDir dir("journal-torn");
  const Journal journal = Journal::of_store_dir(dir.path());
  ASSERT_TRUE(journal.append_adds(Adds{request("r1", "I like tea.")}).ok());
  const std::string complete = read_file(journal.path());
  // The fragment is the start of an add batch with no line feed after it, as an interrupted append
  // would leave it.
  write_file(journal.path(), complete + R"([{"request_id":"r9","mess)");

  Replayed replayed = replay_all(journal);
  // The reported length stops after the last line feed. With a first line of 120 bytes and a
  // fragment of 27, it would be 120 and not 147.
  EXPECT_EQ(replayed.complete, complete.size());
  ASSERT_EQ(replayed.entries.size(), 1u);
  EXPECT_EQ(std::get<Adds>(replayed.entries[0])[0].request_id, "r1");

  // If the fragment were still there, this line would be glued to it and the pair would be read as
  // one broken line.
  ASSERT_TRUE(journal.append_adds(Adds{request("r2", "I like chess.")}).ok());
  replayed = replay_all(journal);
  ASSERT_EQ(replayed.entries.size(), 2u);
  EXPECT_EQ(std::get<Adds>(replayed.entries[1])[0].request_id, "r2");
  // The complete length equals the file size again, so nothing of the fragment is left between the
  // two lines or after them.
  EXPECT_EQ(replayed.complete, read_file(journal.path()).size());

  // What the open does with a torn tail when it may write.
  write_file(journal.path(), complete + "[{\"req");
  // The argument is the length to keep, which is the value `replay` reports, and not the number of
  // bytes to drop.
  ASSERT_TRUE(journal.truncate(complete.size()).ok());
  EXPECT_EQ(read_file(journal.path()), complete);
}

// Each case puts a good line before the failing one, so the test can tell what was applied before
// the stop and can check a byte position other than 0.
TEST(JournalTest, ALineThatIsNoEntryOrThatApplyRefusesStopsTheReplayNamingItsPlace) {
  kelvarin::testing::TempDir dir("journal-bad");
  const Journal journal = Journal::of_store_dir(dir.path());
  ASSERT_TRUE(journal.append_adds(Adds{request("r1", "I like tea.")}).ok());
  const std::string first = read_file(journal.path());

  struct Case {
    std::string name;
    std::string second_line;
    bool refuse;
  };
  // The blank line shows that replay does not skip empty lines: with its line feed present it
  // counts as a complete line that is no entry. The last case repeats a valid line, so that the
  // callback alone is the cause of the failure.
  const std::vector<Case> cases = {
      {"not an entry", "{\"upsert\":7}\n", false},
      {"a blank line", "\n", false},
      {"refused by apply", first, true},
  };
  for (const Case& c : cases) {
    write_file(journal.path(), first + c.second_line);
    int applied = 0;
    auto complete = journal.replay(read_file(journal.path()), [&](JournalEntry) -> Status {
      // `applied` is 1 once the first line has been accepted, so the refusal falls on the second.
      // It returns before the increment, which keeps the count at accepted entries.
      if (c.refuse && applied == 1) return Error(ErrorCode::kInvalidArgument, "no");
      ++applied;
      return ok_status();
    });
    ASSERT_FALSE(complete.ok()) << c.name;
    // The first entry stays applied after the failure. Replay does not undo earlier entries, so a
    // caller that gets an error has already taken in those before it.
    EXPECT_EQ(applied, 1) << c.name;
    const std::string message = complete.error().to_string();
    // The position is the byte at which the failing line starts. If the first line takes 120 bytes
    // with its line feed, the message says "at byte 120".
    EXPECT_NE(
        message.find(fmt::format("replaying {} at byte {}", journal.path().string(), first.size())),
        std::string::npos)
        << c.name << ": " << message;
  }
}

// After a checkpoint the store files hold the journal's first lines: cut drops exactly those and
// keeps the lines staged since; a prefix that no longer fits the file changes nothing.
TEST(JournalTest, CutDropsTheCheckpointedLinesAndRefusesAPrefixThatDoesNotFit) {
  kelvarin::testing::TempDir dir("journal-cut");
  const Journal journal = Journal::of_store_dir(dir.path());
  ASSERT_TRUE(journal.append_adds(Adds{request("r1", "tea")}).ok());
  // The length of the first line with its line feed, which is the smallest prefix other than 0
  // that ends on a line boundary here.
  const uint64_t one = read_file(journal.path()).size();
  ASSERT_TRUE(journal.append_adds(Adds{request("r2", "chess")}).ok());
  const std::string both = read_file(journal.path());

  ASSERT_TRUE(journal.cut(one).ok());
  // If the lines were 110 and 112 bytes long, the file would go from 222 bytes to the last 112,
  // unchanged and starting at offset 0.
  EXPECT_EQ(read_file(journal.path()), both.substr(one));
  EXPECT_EQ(kelvarin::testing::mode_of(journal.path()), 0600);
  Replayed replayed = replay_all(journal);
  ASSERT_EQ(replayed.entries.size(), 1u);
  EXPECT_EQ(std::get<Adds>(replayed.entries[0])[0].request_id, "r2");

  // What is left is exactly the second line, so this prefix covers the whole file. Prefixes count
  // from the start of the file as it is now, not from where it began before the first cut.
  ASSERT_TRUE(journal.cut(both.size() - one).ok());
  EXPECT_TRUE(replay_all(journal).entries.empty());
  EXPECT_FALSE(journal.has_content());

  struct Case {
    std::string name;
    std::string contents;
    uint64_t prefix;
    std::string message;
  };
  // The prefix is one byte past the end, then one byte short of the first line feed. In the third
  // case it fits and ends on a boundary, so the remaining "\xff\n" is what fails: the byte 0xff
  // occurs nowhere in UTF-8.
  const std::vector<Case> cases = {
      {"longer than the file", both.substr(0, one), one + 1,
       "checkpoint journal prefix exceeds file length"},
      {"inside a line", both, one - 1, "checkpoint prefix is not a transaction boundary"},
      {"a tail that is not UTF-8", both + "\xff\n", both.size(),
       "checkpoint journal tail is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so that none depends on what the one before it left behind.
    write_file(journal.path(), c.contents);
    Status cut = journal.cut(c.prefix);
    ASSERT_FALSE(cut.ok()) << c.name;
    EXPECT_EQ(cut.error().message(), c.message) << c.name;
    // A refused cut must leave the bytes alone, since the lines may not be held anywhere else yet.
    EXPECT_EQ(read_file(journal.path()), c.contents) << c.name;
  }

  fs::remove(journal.path());
  // A prefix other than 0 says that checkpointed lines were there, so a missing file is an error.
  // Below, a prefix of 0 and a clear ask for nothing to be dropped, and both succeed without a
  // file.
  Status gone = journal.cut(one);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(gone.error().message(), "checkpoint journal disappeared");
  EXPECT_TRUE(journal.cut(0).ok());
  EXPECT_TRUE(journal.clear().ok());
  EXPECT_FALSE(fs::exists(journal.path())) << "a missing journal stays missing";
}

// ---- appends sharing one sync
// --------------------------------------------------------------------

// Within a group every line is written at once, in order, to each journal it goes to (a torn tail
// cut first, a new file made 0600); the commit ends the group, and the lines replay as if each
// had been appended on its own.
TEST(JournalSyncGroupTest, LinesOfAGroupAreWrittenAtOnceAndReplayAfterItsCommit) {
  kelvarin::testing::TempDir dir("journal-group");
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const Journal a = Journal::of_store_dir(dir.path() / "a");
  const Journal b = Journal::of_store_dir(dir.path() / "b");
  ASSERT_TRUE(a.append_adds(Adds{request("r1", "I like tea.")}).ok());
  const std::string before = read_file(a.path());
  // Leaves a torn tail in `a`, so the group's first append to it has to cut before it writes.
  // `before` keeps the part that must survive.
  write_file(a.path(), before + "[{\"torn");

  // The appends go to a, b, a, a. Switching journals in between shows that one group can serve
  // several files and still keep the order within each.
  const std::vector<std::pair<const Journal*, JournalEntry>> appended = {
      {&a, Adds{request("r2", "I like chess.")}},
      {&b, Adds{request("r3", "I like maps.", "u2")}},
      {&a, Upsert{{page("a.md", "Alpha notes")}}},
      {&a, Adds{request("r4", "I like rain.")}},
  };
  std::string expected_a = before;
  std::string expected_b;
  {
    JournalSyncGroup group;
    // Construction makes the group current, and that is how the appends below join it without
    // being passed it.
    EXPECT_EQ(JournalSyncGroup::current(), &group);
    for (const auto& [journal, entry] : appended) {
      if (const Adds* adds = std::get_if<Adds>(&entry)) {
        ASSERT_TRUE(journal->append_adds(*adds).ok());
      } else {
        ASSERT_TRUE(journal->append_upsert(std::get<Upsert>(entry).upsert).ok());
      }
      (journal == &a ? expected_a : expected_b) += line_of(entry);
      // Compared after each append, so a line held back in memory until the commit would show up
      // at once.
      EXPECT_EQ(read_file(journal->path()), journal == &a ? expected_a : expected_b)
          << "written before the commit";
    }
    // Counts the lines of both journals together: three for `a` and one for `b`, 4 in all.
    EXPECT_EQ(group.lines(), appended.size());
    // Another thread's appends are not the group's.
    std::thread other([&] {
      // The current group belongs to a thread, so a new thread starts with none even while this
      // one is open.
      EXPECT_EQ(JournalSyncGroup::current(), nullptr);
      EXPECT_TRUE(b.append_adds(Adds{request("r5", "I like jazz.")}).ok());
    });
    // Joined before `b` is appended to or read again on this thread, and before `group.lines()` is
    // checked.
    other.join();
    expected_b += line_of(Adds{request("r5", "I like jazz.")});
    EXPECT_EQ(group.lines(), appended.size());
    {
      JournalSyncGroup nested;  // inert: the outer group syncs its lines
      EXPECT_EQ(JournalSyncGroup::current(), &group);
      // Committing the nested group succeeds but does not end the outer one, which is still
      // current after the nested one has gone out of scope.
      EXPECT_TRUE(nested.commit().ok());
    }
    EXPECT_EQ(JournalSyncGroup::current(), &group);
    ASSERT_TRUE(group.commit().ok());
    // It is the commit that ends the group, not its destructor: `group` is still in scope here.
    EXPECT_EQ(JournalSyncGroup::current(), nullptr);
    EXPECT_TRUE(group.commit().ok()) << "a second commit has nothing to do";
  }
  EXPECT_EQ(read_file(a.path()), expected_a);
  EXPECT_EQ(read_file(b.path()), expected_b);
  EXPECT_EQ(kelvarin::testing::mode_of(b.path()), 0600);
  const Replayed replayed_a = replay_all(a);
  // One line from before the group plus three from it. The torn fragment adds no entry.
  ASSERT_EQ(replayed_a.entries.size(), 4u);
  EXPECT_EQ(replayed_a.complete, expected_a.size());
  EXPECT_TRUE(same_entry(replayed_a.entries[3], appended[3].second));
  EXPECT_EQ(replay_all(b).entries.size(), 2u);

  // After the commit appends sync on their own again.
  ASSERT_TRUE(a.append_adds(Adds{request("r6", "I like snow.")}).ok());
  // The four entries from above and the one just appended.
  EXPECT_EQ(replay_all(a).entries.size(), 5u);
}

// A line of a group that cannot be written whole is cut off again and its error returned; the
// group's other lines stay and are synced by its commit.
TEST(JournalSyncGroupTest, ALineThatCannotBeWrittenInAGroupGoesAloneAndTheOthersStay) {
  kelvarin::testing::TempDir dir("journal-group-fault");
  const Journal journal = Journal::of_store_dir(dir.path());
  // The group stays open across the failure, so the same group takes a line before the fault and
  // another after it.
  JournalSyncGroup group;
  ASSERT_TRUE(journal.append_adds(Adds{request("r1", "I like tea.")}).ok());
  {
    // The fault matches on the journal's file name and lives for this block only, so the append of
    // r3 further down writes normally.
    kelvarin::testing::ScopedWriteFault full(
        [](std::string_view name) { return name == kJournalFile; }, /*written=*/7);
    Status failed = journal.append_adds(Adds{request("r2", "I like chess.")});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::kNoSpace);
    // The failing append ran into the fault once, so it did not try the write again before it
    // returned the error.
    EXPECT_EQ(full.hits(), 1);
  }
  // Begins where r1 ends. Bytes of r2 left in the file would stand in front of this line and make
  // it unreadable.
  ASSERT_TRUE(journal.append_adds(Adds{request("r3", "I like maps.")}).ok());
  ASSERT_TRUE(group.commit().ok());
  // The commit succeeds although one append failed: that error went to the append's caller and
  // does not spoil the group.
  EXPECT_EQ(read_file(journal.path()), line_of(Adds{request("r1", "I like tea.")}) +
                                           line_of(Adds{request("r3", "I like maps.")}));
  EXPECT_EQ(replay_all(journal).entries.size(), 2u);
}

TEST(JournalTest, ClearEmptiesTheFileAndHasContentSeesAnythingElse) {
  kelvarin::testing::TempDir dir("journal-clear");
  const Journal journal = Journal::of_store_dir(dir.path());
  ASSERT_TRUE(journal.append_adds(Adds{request("r1", "tea")}).ok());
  EXPECT_TRUE(journal.has_content());
  ASSERT_TRUE(journal.clear().ok());
  EXPECT_EQ(read_file(journal.path()), "");
  // An emptied file and a missing one give the same answer here.
  EXPECT_FALSE(journal.has_content());
  EXPECT_TRUE(replay_all(journal).entries.empty());

  // Something in the journal's place that is not a regular file is never followed or read.
  fs::remove(journal.path());
  write_file(dir.path() / "elsewhere", "[]\n");
  fs::create_symlink(dir.path() / "elsewhere", journal.path());
  // Reports true for the link although reading it fails, so a caller that asks only this does not
  // take the journal for empty.
  EXPECT_TRUE(journal.has_content());
  EXPECT_FALSE(journal.read().ok());
  EXPECT_FALSE(journal.append_adds(Adds{request("r2", "chess")}).ok());
  // The target is an ordinary file that could have been opened, so these unchanged bytes show that
  // the append did not write through the link.
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "[]\n");
}

// tests/fixtures/store/journal/pending-adds.jsonl was written by the service before the journal
// had a class of its own: two add batches around an upsert, with optional fields set and unset,
// escapes and non-ASCII text. It replays entry for entry, and writing the same entries again
// gives the same bytes, so journals of either build replay with the other.
TEST(JournalTest, AJournalOfAnEarlierBuildReplaysAndIsWrittenByteForByteAlike) {
  const std::string fixture = fixture_journal();
  ASSERT_FALSE(fixture.empty());
  kelvarin::testing::TempDir dir("journal-fixture");
  const Journal journal = Journal::of_store_dir(dir.path());
  // Works on a copy in a temporary directory, so the appends and cuts a journal can make never
  // reach the fixture itself.
  write_file(journal.path(), fixture);

  const Replayed replayed = replay_all(journal);
  EXPECT_EQ(replayed.complete, fixture.size());
  ASSERT_EQ(replayed.entries.size(), 3u);

  // std::get throws when the entry has the other form, so these accesses also check the order of
  // adds, upsert, adds.
  const Adds& first = std::get<Adds>(replayed.entries[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].request_id, "r1");
  EXPECT_EQ(first[0].messages[0].timestamp, 1700000000000);
  EXPECT_EQ(first[1].user_id, "u2");
  EXPECT_EQ(first[1].session_id, "s9");
  ASSERT_EQ(first[1].messages.size(), 2u);
  EXPECT_EQ(
      first[1].messages[0].content,
      "Mein Caf\u00e9 hei\u00dft \u201eZur Linde\u201c \u2014 \u2615 \"quoted\"\\back\tslash");
  // This value is above 4294967295, the largest that 32 bits can hold, so it would be altered by a
  // narrower field.
  EXPECT_EQ(first[1].messages[0].expires_at_ms, 4102444800000u);
  EXPECT_EQ(first[1].messages[1].role, "assistant");

  const std::vector<SourceDocument>& upserted = std::get<Upsert>(replayed.entries[1]).upsert;
  ASSERT_EQ(upserted.size(), 1u);
  EXPECT_EQ(upserted[0].doc_id, "docs/a.md");
  // The content holds a real line feed. On disk it has to be escaped, because a raw one would end
  // the journal line in the middle of the entry.
  EXPECT_EQ(upserted[0].content, "# Alpha\nThe launch checklist.");
  EXPECT_EQ(upserted[0].filters.at("team"), "core");
  EXPECT_EQ(upserted[0].key_phrases.size(), 1u);
  EXPECT_EQ(upserted[0].key_phrase_extraction_hash, "abc123");

  const Adds& last = std::get<Adds>(replayed.entries[2]);
  ASSERT_EQ(last.size(), 1u);
  // Compared with a filled optional, so an unset field fails the test in the same way as a wrong
  // value.
  EXPECT_EQ(last[0].messages[0].supersedes_id, std::optional<std::string>("m-old"));

  // The entries go to a second, empty directory, so the bytes compared at the end come from the
  // encoder and not from the copied fixture.
  kelvarin::testing::TempDir again_dir("journal-fixture-again");
  const Journal again = Journal::of_store_dir(again_dir.path());
  for (const JournalEntry& entry : replayed.entries) {
    if (const Adds* adds = std::get_if<Adds>(&entry)) {
      ASSERT_TRUE(again.append_adds(*adds).ok());
    } else {
      ASSERT_TRUE(again.append_upsert(std::get<Upsert>(entry).upsert).ok());
    }
  }
  // Equality of the whole text also covers key order, escaping and how unset fields are written,
  // which comparing decoded entries would miss.
  EXPECT_EQ(read_file(again.path()), fixture);
}

}  // namespace
}  // namespace journal_test
}  // namespace kelvarin::pipeline::store
