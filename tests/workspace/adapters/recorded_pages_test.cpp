/*
 * Tests how a walk uses an earlier recording of a project's pages to avoid reading files again,
 * and how file contents are hashed. rp_walk drives a PageWalk over made-up names and stamps, with
 * no files involved, and returns the pages, the number read and whether the walk learned something
 * new. The hash test works on real files and compares the hash taken through a descriptor with the
 * hash of the same bytes in memory.
 */
#include "workspace/adapters/recorded_pages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::workspace::adapters::recorded_pages {
namespace {

namespace fs = std::filesystem;

// A recording made long after every page was last changed: it vouches for all of them.
constexpr int64_t kRecordedLongAfter = 4'000'000'000;

// Stamps differ only in the inode, so giving a page another inode is how a case makes it look
// changed.
FileStamp rp_stamp(uint64_t inode) {
  return FileStamp{10, 1'700'000'000, 5, 1'700'000'001, 7, inode};
}

CorpusPages rp_recording() {
  CorpusPages recorded;
  recorded.root = "/project";
  recorded.recorded_at_seconds = kRecordedLongAfter;
  recorded.pages = {
      {"a.md", rp_stamp(1), 11}, {"b.md", rp_stamp(2), 22}, {"c.md", rp_stamp(3), 33}};
  return recorded;
}

// A walk over pages given by name and inode; a page is read (with hash 99) when the walk asks.
struct RpPage {
  const char* name;
  uint64_t inode;
};

struct RpWalked {
  CorpusPages pages;
  uint64_t read = 0;
  bool tells_more = false;
};

// Follows the order PageWalk is used in: ask must_read for a page, then report it with add_read or
// add_unread.
RpWalked rp_walk(const std::string& root, const CorpusPages* recorded,
                 const std::vector<RpPage>& pages) {
  PageWalk walk(root, recorded);
  for (const RpPage& page : pages) {
    if (walk.must_read(page.name, rp_stamp(page.inode))) {
      // The hash is eleven times the inode, which matches the 11, 22 and 33 of the recording. A
      // page read again without a change therefore yields the recorded hash.
      walk.add_read(page.name, rp_stamp(page.inode), page.inode == 9 ? 99 : page.inode * 11);
    } else {
      // No hash is passed here, so the one in the result has to come from the recording.
      walk.add_unread(page.name, rp_stamp(page.inode));
    }
  }
  RpWalked out;
  // Both answers are taken before finish(), which is called on the moved walk and gives up its
  // pages.
  out.read = walk.pages_read();
  out.tells_more = walk.tells_more();
  out.pages = std::move(walk).finish();
  return out;
}

TEST(RecordedPagesTest, AWalkReadsWhatTheRecordingDoesNotVouchForAndTellsWhenItKnowsMore) {
  const CorpusPages recorded = rp_recording();
  struct Case {
    const char* what;
    std::string root;
    std::vector<RpPage> pages;
    uint64_t read;
    bool tells_more;
  };
  // A removed page costs no read but is still news, while a mere change of order is not. Under
  // another root the names and stamps match, yet both pages are read, since the recording speaks
  // only for its own root.
  const std::vector<Case> cases = {
      {"the same pages", "/project", {{"a.md", 1}, {"b.md", 2}, {"c.md", 3}}, 0, false},
      {"another order", "/project", {{"c.md", 3}, {"a.md", 1}, {"b.md", 2}}, 0, false},
      {"a page removed", "/project", {{"a.md", 1}, {"c.md", 3}}, 0, true},
      {"a page added", "/project", {{"a.md", 1}, {"b.md", 2}, {"c.md", 3}, {"d.md", 4}}, 1, true},
      {"a page changed", "/project", {{"a.md", 1}, {"b.md", 9}, {"c.md", 3}}, 1, true},
      {"a recording of another root", "/elsewhere", {{"a.md", 1}, {"b.md", 2}}, 2, true},
  };
  for (const Case& c : cases) {
    const RpWalked walked = rp_walk(c.root, &recorded, c.pages);
    EXPECT_EQ(walked.read, c.read) << c.what;
    EXPECT_EQ(walked.tells_more, c.tells_more) << c.what;
    ASSERT_EQ(walked.pages.pages.size(), c.pages.size()) << c.what;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      const PageRecord& page = walked.pages.pages[i];
      // The result follows the order of the walk, not that of the recording.
      EXPECT_EQ(page.rel_path, c.pages[i].name) << c.what;
      EXPECT_EQ(page.content_hash, c.pages[i].inode == 9 ? 99 : c.pages[i].inode * 11) << c.what;
    }
  }

  // Recorded in the second the pages were changed in: all read again, and when found as recorded
  // they tell nothing new.
  CorpusPages racy = recorded;
  // A page could change again within the second it was recorded in, so a matching stamp proves
  // nothing here and the contents have to be read.
  racy.recorded_at_seconds = rp_stamp(0).ctime_seconds;
  const RpWalked again = rp_walk("/project", &racy, {{"a.md", 1}, {"b.md", 2}, {"c.md", 3}});
  EXPECT_EQ(again.read, 3u);
  EXPECT_FALSE(again.tells_more);
  EXPECT_GT(again.pages.recorded_at_seconds, racy.recorded_at_seconds) << "the clock's, now";

  const RpWalked unrecorded = rp_walk("/project", nullptr, {{"a.md", 1}});
  EXPECT_EQ(unrecorded.read, 1u);
  EXPECT_TRUE(unrecorded.tells_more);
}

TEST(RecordedPagesTest, AFilesContentHashIsTheHashOfItsBytes) {
  testing::TempDir dir("recorded-pages");
  const std::string big(200'000, 'x');  // more than one piece
  for (const std::string& content : {std::string(), std::string("# Page\nbody\n"), big}) {
    const fs::path path = dir.path() / "page.md";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for hashing.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    common::files::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // The result is optional, and an empty one never equals a hash, so a failed read also fails
    // here.
    EXPECT_EQ(file_content_hash(file.get()), content_hash(content)) << content.size();
  }
  EXPECT_NE(content_hash("a"), content_hash("b"));
  common::files::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  EXPECT_FALSE(file_content_hash(folder.get()).has_value()) << "not a regular file";
}

}  // namespace
}  // namespace kelvarin::workspace::adapters::recorded_pages
