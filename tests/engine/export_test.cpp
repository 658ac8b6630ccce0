/*
 * Checks the writing of output files in a real temporary directory: which paths are refused, how
 * an existing file is replaced, and the exact JSON of the tier0 index. Several tests compare what
 * tree() lists with an expected or earlier listing, so a stray temporary file or a new folder
 * shows up as well as wrong content. The tests that compare index JSON fix the clock first,
 * because the time of writing is part of it.
 */
#include "engine/export.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::engine::export_ {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using workspace::adapters::markdown::Tier0Record;

// The working directory belongs to the whole process, so the destructor puts the old one back.
// Declare it after the TempDir it points to: locals are destroyed in reverse order, and the
// process then leaves the directory before TempDir goes.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The temporary stream closes at the end of the statement, so the content is in the file on
// return. Parent folders must exist already.
void put(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir` with the content of its regular files; links are listed, not followed.
std::set<std::string> tree(const fs::path& dir) {
  // A set, since directory iteration has no fixed order and listings are compared whole.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // symlink_status looks at the link itself, so a dangling link is listed too, for example as
    // "out.json@missing".
    const fs::file_status st = fs::symlink_status(it->path());
    if (fs::is_symlink(st)) {
      out.insert(rel + "@" + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(st)) {
      out.insert(rel + "/");
    } else {
      out.insert(rel + "=" + slurp(it->path()));
    }
  }
  return out;
}

TEST(SafeWriteTextFileTest, RefusalsTouchAndCreateNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> setup;
    std::string target;  // relative to the working directory (the temporary one); "@": absolute
    std::string error;   // "$DIR" stands for the temporary directory
  };
  const std::string symlink = "refusing to write: output path is a symlink";
  const std::string directory = "refusing to write: output path is a directory";
  // A link to a directory is reported as a directory, not as a symlink. Any ".." in these rows is
  // refused, even in "a/../out.json", which would end inside the working directory. For a linked
  // parent the message names the full path of the link, also when the target was relative.
  const Case cases[] = {
      {"directory", [](const fs::path& d) { fs::create_directory(d / "out"); }, "out", directory},
      {"link to a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         put(d / "real/keep", "k");
         fs::create_directory_symlink("real", d / "out");
       },
       "out", directory},
      {"link to a file",
       [](const fs::path& d) {
         put(d / "real.json", "old");
         fs::create_symlink("real.json", d / "out.json");
       },
       "out.json", symlink},
      {"dangling link", [](const fs::path& d) { fs::create_symlink("missing", d / "out.json"); },
       "out.json", symlink},
      {"parent traversal", [](const fs::path&) {}, "a/../b/out.json",
       "refusing to write: parent traversal is not allowed"},
      {"parent traversal that stays inside",
       [](const fs::path& d) { fs::create_directory(d / "a"); }, "a/../out.json",
       "refusing to write: parent traversal is not allowed"},
      {"linked parent, relative",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_directory_symlink("real", d / "link");
       },
       "link/sub/out.json", "refusing to write: parent path component is a symlink ($DIR/link)"},
      {"linked parent, absolute",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_directory_symlink(d / "real", d / "link");
       },
       "@link/out.json", "refusing to write: parent path component is a symlink ($DIR/link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir.path());
    // Taken after the setup, so the comparison at the end covers only what the refused write did,
    // such as making "sub" behind the link.
    const std::set<std::string> before = tree(dir.path());
    ScopedCwd cwd(dir.path());
    const std::string target =
        c.target[0] == '@' ? (dir.path() / c.target.substr(1)).string() : c.target;
    Status written = safe_write_text_file(target, "new");
    ASSERT_FALSE(written.ok());
    std::string expected = c.error;
    if (size_t at = expected.find("$DIR"); at != std::string::npos)
      expected.replace(at, 4, dir.path().string());
    EXPECT_EQ(written.error().to_string(), expected);
    EXPECT_EQ(tree(dir.path()), before);
  }
}

TEST(SafeWriteTextFileTest, WritesBareNamesNestedPathsAndReplacesFiles) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Longer than "new", so a write that left the old tail in place would show.
  put(dir.path() / "existing.json", "old content that is longer");
  ASSERT_TRUE(safe_write_text_file("bare.json", "bare").ok());
  ASSERT_TRUE(safe_write_text_file("outer/inner/out.json", "nested").ok());
  ASSERT_TRUE(safe_write_text_file((dir.path() / "existing.json").string(), "new").ok());
  EXPECT_EQ(tree(dir.path()),
            (std::set<std::string>{"bare.json=bare", "existing.json=new", "outer/", "outer/inner/",
                                   "outer/inner/out.json=nested"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "bare.json").c_str(), &st), 0);
  // umask can only be read by setting it, so the next line puts the old value back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mode of an ordinarily created file: with a mask of 022 it is 0644, not the 0600 that
  // mkstemp gives.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A write that fails half way (here: the file size limit) leaves the old content whole and no
// temporary file behind.
TEST(SafeWriteTextFileTest, AFailedWriteKeepsTheOldContent) {
  TempDir dir;
  const fs::path target = dir.path() / "out.json";
  put(target, "old");
  // The size limit and the signal setting apply to a whole process, so a child takes them on. It
  // ignores SIGXFSZ because that signal would kill it by default; ignored, the write past 16 bytes
  // fails with an error instead.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status written = safe_write_text_file(target.string(), std::string(4096, 'x'));
    // _exit ends the child without running destructors or the rest of the test program, so the
    // directory stays for the parent to look at. Code 0 means that the write failed, as wanted.
    _exit(written.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write fails";
  EXPECT_EQ(tree(dir.path()), std::set<std::string>{"out.json=old"});
}

// Only the last path component counts, so the dot in "a.b/idx" is no extension. A trailing dot
// counts as one, while the leading dot of ".hidden" does not.
TEST(Tier0IndexTest, OutputPathGetsJsonWhenItHasNoExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"index", "index.json"},
      {"out/idx", "out/idx.json"},
      {"idx.", "idx."},
      {"out/idx.", "out/idx."},
      {"idx.txt", "idx.txt"},
      {"a.b/idx", "a.b/idx.json"},
      {".hidden", ".hidden.json"},
      {"tier0-index.json", "tier0-index.json"},
  };
  for (const auto& [given, written] : cases) {
    EXPECT_EQ(tier0_index_path(given), written) << given;
  }
}

Tier0Record record(std::string id, std::uint64_t length) {
  Tier0Record r;
  // Must come before the next line, which moves id away.
  r.source = id;
  r.id = std::move(id);
  r.doc_length = length;
  return r;
}

TEST(Tier0IndexTest, WritesOneEntryPerIdTheLaterRecordWinning) {
  TempDir dir;
  common::clock::FixedClock clock(common::clock::from_unix_seconds(1'700'000'123));
  common::clock::ScopedClockOverride use_clock(clock);
  Tier0Record later = record("b.md", 3);
  later.timestamp = "1700000000";
  later.author_agent = "codex";
  later.metadata = {{"z", "1"}, {"a", "2"}};
  // Given as b, a, b: the output is sorted by id, counts two documents and keeps length 3 for
  // "b.md". Metadata keys are sorted as well.
  const std::vector<Tier0Record> records = {record("b.md", 2), record("a.md", 1), later};
  Result<std::string> written =
      write_tier0_index((dir.path() / "idx").string(), records, "corpus/path");
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, (dir.path() / "idx.json").string());
  EXPECT_EQ(slurp(dir.path() / "idx.json"), R"({
  "tier": "tier0",
  "generated_at_unix": 1700000123,
  "path": "corpus/path",
  "document_count": 2,
  "documents_by_id": {
    "a.md": {
      "id": "a.md",
      "source": "a.md",
      "timestamp": null,
      "author_agent": null,
      "doc_length": 1,
      "metadata": {}
    },
    "b.md": {
      "id": "b.md",
      "source": "b.md",
      "timestamp": "1700000000",
      "author_agent": "codex",
      "doc_length": 3,
      "metadata": {
        "a": "2",
        "z": "1"
      }
    }
  }
})");
}

// A time of -5 seconds is written as 0, so the field does not go negative.
TEST(Tier0IndexTest, NoRecordsAndAClockBeforeTheEpoch) {
  TempDir dir;
  common::clock::FixedClock clock(common::clock::from_unix_seconds(-5));
  common::clock::ScopedClockOverride use_clock(clock);
  Result<std::string> written = write_tier0_index((dir.path() / "i.").string(), {}, ".");
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, (dir.path() / "i.").string());
  EXPECT_EQ(slurp(dir.path() / "i."), R"({
  "tier": "tier0",
  "generated_at_unix": 0,
  "path": ".",
  "document_count": 0,
  "documents_by_id": {}
})");
}

// The directory is named "idx.json" and the call asks for "idx", so the extension is added before
// the path is checked.
TEST(Tier0IndexTest, ARefusedPathWritesNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "idx.json");
  Result<std::string> written = write_tier0_index((dir.path() / "idx").string(), {}, ".");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(), "refusing to write: output path is a directory");
  EXPECT_EQ(tree(dir.path()), std::set<std::string>{"idx.json/"});
}

}  // namespace
}  // namespace kelvarin::engine::export_
