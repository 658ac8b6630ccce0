#include "common/atomic_write.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/disk_faults.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvarin::common::atomic_write {
namespace {

using kelvarin::testing::mode_of;
using kelvarin::testing::ScopedUmask;
using kelvarin::testing::TempDir;

namespace fs = std::filesystem;

// Runs the test body in `dir` and comes back afterwards, so relative targets stay inside it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Every entry under `dir`, relative and sorted, symbolic links listed but not followed.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(PersistenceTest, RefusesUnsafeTargetsAndCreatesNothing) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string target;  // relative to the temporary directory unless it starts with '@'
    std::function<std::string(const TempDir&)> expected;
  };
  auto fixed = [](std::string msg) { return [msg](const TempDir&) { return msg; }; };
  const std::vector<Case> cases = {
      {"symlink to a file",
       [](const TempDir& t) {
         put(t / "real.json", "old");
         fs::create_symlink("real.json", t / "link.json");
       },
       "link.json", fixed("refusing to write: output path is a symlink")},
      {"dangling symlink", [](const TempDir& t) { fs::create_symlink("missing", t / "dangling"); },
       "dangling", fixed("refusing to write: output path is a symlink")},
      {"symlink to a directory",
       [](const TempDir& t) {
         fs::create_directory(t / "dir");
         fs::create_directory_symlink("dir", t / "dirlink");
       },
       "dirlink", fixed("refusing to write: output path is a directory")},
      {"directory", [](const TempDir& t) { fs::create_directory(t / "dir"); }, "dir",
       fixed("refusing to write: output path is a directory")},
      {"parent traversal", [](const TempDir&) {}, "x/../y/out.json",
       fixed("refusing to write: parent traversal is not allowed")},
      {"leading parent traversal", [](const TempDir&) {}, "../out.json",
       fixed("refusing to write: parent traversal is not allowed")},
      {"symlinked parent",
       [](const TempDir& t) {
         fs::create_directory(t / "real");
         fs::create_directory_symlink("real", t / "link");
       },
       "link/out.json",
       [](const TempDir& t) {
         return "refusing to write: parent path component is a symlink (" + (t / "link") + ")";
       }},
      {"symlinked parent deeper down",
       [](const TempDir& t) {
         fs::create_directories(t / "a/real");
         fs::create_directory_symlink("real", t / "a/link");
       },
       "./a//link/b/out.json",
       [](const TempDir& t) {
         return "refusing to write: parent path component is a symlink (" + (t / "a/link") + ")";
       }},
      {"symlinked parent of an absolute path",
       [](const TempDir& t) {
         fs::create_directory(t / "real");
         fs::create_directory_symlink(t / "real", t / "abs");
       },
       "@abs/out.json",
       [](const TempDir& t) {
         return "refusing to write: parent path component is a symlink (" + (t / "abs") + ")";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.setup(dir);
    ScopedCwd cwd(dir.path());
    const std::vector<std::string> before = listing(dir.path());
    const std::string target = c.target[0] == '@' ? dir / c.target.substr(1) : c.target;

    Status guard = ensure_safe_output_path(target);
    ASSERT_FALSE(guard.ok()) << c.name;
    EXPECT_EQ(guard.error().message(), c.expected(dir)) << c.name;

    Status write = write_bytes_file_atomic_with_permissions(target, "new", false);
    ASSERT_FALSE(write.ok()) << c.name;
    EXPECT_EQ(write.error().to_string(), c.expected(dir)) << c.name;
    EXPECT_EQ(listing(dir.path()), before) << c.name;
  }
  // The link's own target is untouched as well.
  TempDir dir;
  put(dir / "real.json", "old");
  fs::create_symlink("real.json", dir / "link.json");
  EXPECT_FALSE(write_bytes_file_atomic_with_permissions(dir / "link.json", "new", false).ok());
  EXPECT_EQ(slurp(dir / "real.json"), "old");
}

TEST(PersistenceTest, GuardAcceptsOrdinaryTargets) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  put(dir / "sub/existing.json", "x");
  ScopedCwd cwd(dir.path());
  const std::vector<std::string> targets = {"fresh.json",
                                            "sub/existing.json",
                                            "sub/missing/deeper/out.json",
                                            "./sub/./out.json",
                                            dir / "sub/existing.json",
                                            dir / "not/yet/there.json",
                                            ""};
  for (const auto& t : targets) {
    Status s = ensure_safe_output_path(t);
    EXPECT_TRUE(s.ok()) << t << ": " << (s.ok() ? "" : s.error().to_string());
  }
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"sub", "sub/existing.json"}));
}

// Records the directory's entries at the moment the temporary file exists.
struct TempSpy {
  explicit TempSpy(std::string d) : dir(std::move(d)) {}
  std::string dir;
  std::vector<std::string> seen;
  AtomicWriteSeams seams() {
    AtomicWriteSeams s;
    s.after_temp_created = [this](int) {
      seen = listing(dir);
      return ok_status();
    };
    return s;
  }
};

TEST(PersistenceTest, CreatesMissingParentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedUmask mask(022);
  TempSpy spy(dir / "a/b");

  Status s = write_bytes_file_atomic_with_seams("a/b/c.json", "{\"k\":1}", false, spy.seams());
  ASSERT_TRUE(s.ok()) << s.error().to_string();

  ASSERT_EQ(spy.seen.size(), 1u);
  const std::string pattern = "\\.c\\.json\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.tmp";
  EXPECT_THAT(spy.seen[0], ::testing::MatchesRegex(pattern));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/c.json"}));
  EXPECT_EQ(slurp(dir / "a/b/c.json"), "{\"k\":1}");
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0755u);
}

TEST(PersistenceTest, BareFileNameIsWrittenInTheCurrentDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  TempSpy spy(dir.path());

  Status s = write_bytes_file_atomic_with_seams("out.json", "hello", true, spy.seams());
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_EQ(spy.seen.size(), 1u);
  EXPECT_THAT(spy.seen[0], ::testing::StartsWith(".out.json."));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.json"});
  EXPECT_EQ(slurp(dir / "out.json"), "hello");
}

TEST(PersistenceTest, ReplacesAnExistingFileWithTheRequestedMode) {
  struct Case {
    bool owner_only;
    mode_t umask;
    mode_t old_mode;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {true, 022, 0644, 0600}, {false, 022, 0600, 0644}, {false, 027, 0777, 0640},
      {true, 077, 0666, 0600}, {false, 0, 0600, 0666},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedUmask mask(c.umask);
    const std::string target = dir / "state.json";
    put(target, "old content");
    fs::permissions(target, static_cast<fs::perms>(c.old_mode));
    // A second name for the old file shows that the write replaces it instead of editing it.
    fs::create_hard_link(target, dir / "old-link");

    Status s = write_bytes_file_atomic_with_permissions(target, "new", c.owner_only);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(dir / "old-link"), "old content");
    EXPECT_EQ(mode_of(target), c.expected)
        << "owner_only=" << c.owner_only << " umask=" << std::oct << c.umask;
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"old-link", "state.json"}));
  }
}

// An owner-only write never loosens: a new file is 0600, a looser one is tightened, a tighter one
// keeps its bits. The temporary file has the final mode from its creation, so the content is
// never readable under a looser one.
TEST(PersistenceTest, OwnerOnlyWriteKeepsATighterModeAndTightensALooserOne) {
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // none: no file yet
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 0600},
      {"world readable", 0644, 0600},
      {"group and others everything", 0677, 0600},
      {"already private", 0600, 0600},
      {"read only", 0400, 0400},
      {"write only", 0200, 0200},
      {"no access", 0000, 0000},
      {"read only for all", 0444, 0400},
  };
  ScopedUmask mask(022);
  for (const Case& c : cases) {
    TempDir dir;
    const std::string target = dir / "records.json";
    if (c.old_mode) {
      put(target, "old content");
      fs::permissions(target, static_cast<fs::perms>(*c.old_mode));
    }
    std::optional<mode_t> temp_mode;
    AtomicWriteSeams seams;
    seams.after_temp_created = [&](int fd) -> Status {
      struct stat st {};
      if (::fstat(fd, &st) == 0) temp_mode = st.st_mode & 07777;
      return ok_status();
    };
    Status s = write_bytes_file_atomic_with_seams(target, "new", /*owner_only=*/true, seams);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().to_string();
    EXPECT_EQ(mode_of(target), c.expected) << c.name;
    EXPECT_EQ(temp_mode, c.expected) << c.name << ": the temporary file's mode at creation";
    fs::permissions(target, fs::perms::owner_read);
    EXPECT_EQ(slurp(target), "new") << c.name;
  }
}

TEST(PersistenceTest, TemporaryNameMovesToTheNextStampAndRunsOut) {
  struct Case {
    const char* name;
    int taken;  // candidates .out.json.42.{1000 .. 1000+taken-1}.tmp made beforehand
    const char* expected_temp;
  };
  const std::vector<Case> cases = {
      {"first free", 0, ".out.json.42.1000.tmp"},
      {"first taken", 1, ".out.json.42.1001.tmp"},
      {"all but the last taken", 999, ".out.json.42.1999.tmp"},
      {"all taken", 1000, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string target = dir / "sub/out.json";
    fs::create_directory(dir / "sub");
    for (int i = 0; i < c.taken; ++i) {
      put(dir / "sub" + "/" + temporary_file_name("out.json", 42, 1000 + i), "");
    }
    TempSpy spy(dir / "sub");
    AtomicWriteSeams seams = spy.seams();
    seams.pid = 42;
    seams.stamp = 1000;
    const std::vector<std::string> before = listing(dir.path());

    Status s = write_bytes_file_atomic_with_seams(target, "x", false, seams);
    if (c.expected_temp == nullptr) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), "unable to allocate temporary file path for " + target);
      EXPECT_EQ(listing(dir.path()), before) << c.name;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().to_string();
    std::vector<std::string> fresh;
    for (const auto& name : spy.seen) {
      if (std::find(before.begin(), before.end(), "sub/" + name) == before.end()) {
        fresh.push_back(name);
      }
    }
    EXPECT_EQ(fresh, std::vector<std::string>{c.expected_temp}) << c.name;
  }
}

TEST(PersistenceTest, TemporaryNameFormat) {
  EXPECT_EQ(temporary_file_name("c.json", 7, 0), ".c.json.7.0.tmp");
  // The stamp is a 128-bit count of nanoseconds; it is printed in full.
  TempStamp big = static_cast<TempStamp>(UINT64_MAX) * 10 + 9;
  EXPECT_EQ(temporary_file_name("x", 1, big), ".x.1.184467440737095516159.tmp");
}

TEST(PersistenceTest, NonUtf8NameUsesOutputAsTemporaryBase) {
  TempDir dir;
  TempSpy spy(dir.path());
  const std::string target = dir / "bad\xff.json";
  Status s = write_bytes_file_atomic_with_seams(target, "x", false, spy.seams());
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_EQ(spy.seen.size(), 1u);
  EXPECT_THAT(spy.seen[0], ::testing::StartsWith(".output."));
  EXPECT_EQ(slurp(target), "x");
}

TEST(PersistenceTest, FailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  const std::string target = dir / "state.json";
  put(target, "old");
  AtomicWriteSeams seams;
  bool temp_existed = false;
  seams.after_temp_created = [&](int) -> Status {
    temp_existed = listing(dir.path()).size() == 2;
    return Error::from_errno(EIO);
  };
  Status s = write_bytes_file_atomic_with_seams(target, "new", false, seams);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_error(), EIO);
  EXPECT_TRUE(temp_existed);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(slurp(target), "old");
}

// The target turns into a directory after the checks: the rename fails and the temporary file
// goes away with it.
TEST(PersistenceTest, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "state.json";
  AtomicWriteSeams seams;
  seams.after_temp_created = [&](int) {
    fs::create_directory(target);
    std::ofstream(target + "/inside") << "x";
    return ok_status();
  };
  Status s = write_bytes_file_atomic_with_seams(target, "new", false, seams);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().os_error(), 0);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"state.json", "state.json/inside"}));
}

// A disk that fills up half-way through the content: the error keeps its kind, the target keeps
// its content and no temporary file is left.
TEST(PersistenceTest, AFullDiskFailsTheWriteWithItsKindAndLeavesTheTarget) {
  for (const size_t written : {size_t{0}, size_t{2}}) {
    TempDir dir;
    const std::string target = dir / "state.json";
    put(target, "old");
    Status s = [&] {
      kelvarin::testing::ScopedWriteFault fault(
          [](std::string_view name) {
            return kelvarin::testing::is_temporary_of(name, "state.json");
          },
          written);
      return write_bytes_file_atomic_with_permissions(target, "new content", true);
    }();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), ErrorCode::kNoSpace);
    EXPECT_EQ(Error(s.error()).context("writing state").code(), ErrorCode::kNoSpace);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(slurp(target), "old");
  }
}

// Staged files stay beside their targets until committed; one dropped uncommitted goes away.
TEST(PersistenceTest, StagedFilesReplaceTheirTargetsOnlyWhenCommitted) {
  TempDir dir;
  put(dir / "a.json", "old a");
  put(dir / "b.json", "old b");
  {
    auto a = stage_file(dir / "a.json", "new a", true);
    auto b = stage_file(dir / "b.json", "new b", true);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(a->pending());
    EXPECT_EQ(listing(dir.path()).size(), 4u);
    EXPECT_EQ(slurp(dir / "a.json"), "old a");
    ASSERT_TRUE(a->commit().ok());
    EXPECT_FALSE(a->pending());
    EXPECT_FALSE(a->commit().ok());
  }
  EXPECT_EQ(slurp(dir / "a.json"), "new a");
  EXPECT_EQ(slurp(dir / "b.json"), "old b");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

// A staging file takes its content in pieces, appended or copied from another open file (by the
// kernel, or read and written where the kernel cannot copy between the two files), and the target
// sees none of it until the staged file it finishes into is committed.
TEST(PersistenceTest, AStagingFileTakesPiecesAndCopiedRunsAndIsInPlaceOnlyOnCommit) {
  std::string source_bytes;
  for (int i = 0; source_bytes.size() < (size_t{19} << 20); ++i)
    source_bytes += fmt::format("record {} of the source;", i);
  struct Piece {
    std::string text;     // appended when `length` is 0
    uint64_t offset = 0;  // else copied from the source
    uint64_t length = 0;
  };
  struct Case {
    const char* name;
    bool source_in_memory;  // a memory file: another file system than the target's
    std::vector<Piece> pieces;
  };
  const uint64_t whole = source_bytes.size();
  const std::vector<Case> cases = {
      {"appends only", false, {{"{\"a\":"}, {"[1,2]"}, {"}"}}},
      {"nothing", false, {}},
      {"an empty append", false, {{""}}},
      {"copies between appends", false, {{"head:"}, {"", 7, 30}, {","}, {"", 0, 5}, {":tail"}}},
      {"a copy of many megabytes", false, {{"<"}, {"", 3, whole - 3}, {">"}}},
      {"copies from another file system", true, {{"<"}, {"", 11, whole - 20}, {"", 0, 1}, {">"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "sub/records.json";
    fs::create_directories(dir / "sub");
    put(target, "old");
    int source = -1;
    if (c.source_in_memory) {
      source = ::memfd_create("staging-source", MFD_CLOEXEC);
    } else {
      put(dir / "source", source_bytes);
      source = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(source, 0);
    if (c.source_in_memory) {
      ASSERT_TRUE(common::files::write_all(source, source_bytes).ok());
    }
    std::string expected;
    auto staging = begin_staging(target, /*owner_only=*/true);
    ASSERT_TRUE(staging.ok()) << staging.error().to_string();
    for (const Piece& piece : c.pieces) {
      if (piece.length == 0) {
        ASSERT_TRUE(staging->append(piece.text).ok());
        expected += piece.text;
      } else {
        ASSERT_TRUE(staging->append_from(source, piece.offset, piece.length).ok());
        expected += source_bytes.substr(piece.offset, piece.length);
      }
      EXPECT_EQ(staging->size(), expected.size());
    }
    EXPECT_EQ(slurp(target), "old");
    auto staged = staging->finish();
    ASSERT_TRUE(staged.ok()) << staged.error().to_string();
    EXPECT_FALSE(staging->append("late").ok());
    EXPECT_EQ(slurp(target), "old");
    ASSERT_TRUE(staged->commit().ok());
    EXPECT_EQ(slurp(target), expected);
    EXPECT_EQ(mode_of(target), 0600u);
    ::close(source);
    EXPECT_EQ(listing(dir / "sub"), std::vector<std::string>{"records.json"});
  }
}

// A staging file that fails (its source ends early, the disk fills up), is finished twice or is
// dropped unfinished leaves the target as it was and no temporary file; after a failure every
// later call fails too.
TEST(PersistenceTest, AStagingFileThatFailsOrIsDroppedLeavesTheTarget) {
  enum class Fault { kSourceEndsEarly, kDiskFull, kDropped, kFinishedTwice };
  for (const Fault fault :
       {Fault::kSourceEndsEarly, Fault::kDiskFull, Fault::kDropped, Fault::kFinishedTwice}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TempDir dir;
    const std::string target = dir / "state.json";
    put(target, "old");
    put(dir / "source", "0123456789");
    const int source = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    {
      auto staging = begin_staging(target, true);
      ASSERT_TRUE(staging.ok());
      ASSERT_TRUE(staging->append("first ").ok());
      Status failed = ok_status();
      switch (fault) {
        case Fault::kSourceEndsEarly:
          failed = staging->append_from(source, 4, 7);
          EXPECT_FALSE(failed.ok());
          break;
        case Fault::kDiskFull: {
          kelvarin::testing::ScopedWriteFault full(
              [](std::string_view name) {
                return kelvarin::testing::is_temporary_of(name, "state.json");
              },
              3);
          failed = staging->append("second");
          ASSERT_FALSE(failed.ok());
          EXPECT_EQ(failed.error().code(), ErrorCode::kNoSpace);
          break;
        }
        case Fault::kDropped:
          ASSERT_TRUE(staging->append_from(source, 0, 10).ok());
          break;
        case Fault::kFinishedTwice: {
          auto staged = staging->finish();
          ASSERT_TRUE(staged.ok());
          EXPECT_FALSE(staging->finish().ok());
          EXPECT_EQ(listing(dir.path()).size(), 3u);  // the staged file waits for its commit
          break;
        }
      }
      if (!failed.ok()) {
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"source", "state.json"}));
        EXPECT_FALSE(staging->append("more").ok());
        EXPECT_FALSE(staging->append_from(source, 0, 1).ok());
        EXPECT_FALSE(staging->finish().ok());
      }
    }
    ::close(source);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"source", "state.json"}));
  }
}

// Private files go into private folders: the parents a write creates are 0700 for an owner-only
// file, 0777 less the umask otherwise; folders already there keep their mode.
TEST(PersistenceTest, OwnerOnlyWritesCreateTheirMissingParentsPrivate) {
  TempDir dir;
  ScopedUmask mask(022);
  fs::create_directory(dir / "kept");
  fs::permissions(dir / "kept", static_cast<fs::perms>(0755));
  ASSERT_TRUE(write_bytes_file_atomic_with_permissions(dir / "kept/a/b/c.json", "x", true).ok());
  ASSERT_TRUE(write_bytes_file_atomic_with_permissions(dir / "open/d/e.json", "x", false).ok());
  EXPECT_EQ(mode_of(dir / "kept"), 0755u);
  EXPECT_EQ(mode_of(dir / "kept/a"), 0700u);
  EXPECT_EQ(mode_of(dir / "kept/a/b"), 0700u);
  EXPECT_EQ(mode_of(dir / "kept/a/b/c.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_EQ(mode_of(dir / "open/d"), 0755u);
  EXPECT_EQ(mode_of(dir / "open/d/e.json"), 0644u);
}

// A parent directory swapped for a link between the check and the write does not redirect it.
TEST(PersistenceTest, ParentSwappedForALinkAfterTheCheckIsNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directory(dir / "elsewhere");
  AtomicWriteSeams seams;
  seams.after_guard = [&] {
    fs::rename(dir / "a/b", dir / "a/old-b");
    fs::create_directory_symlink(dir / "elsewhere", dir / "a/b");
  };
  Status s = write_bytes_file_atomic_with_seams(dir / "a/b/out.json", "x", false, seams);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_error(), ENOTDIR);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(dir / "a/old-b"));
}

// A real write failure: the file-size limit stops the content half-way, in a child process so
// the limit does not reach the test runner.
TEST(PersistenceTest, WriteFailureFromTheFileSizeLimitLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "state.json";
  put(target, "old");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Status s = write_bytes_file_atomic_with_permissions(target, std::string(4096, 'x'), false);
    ::_exit(!s.ok() && s.error().os_error() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(slurp(target), "old");
}

TEST(PersistenceTest, NonDirectoryParentFailsWithTheSystemError) {
  TempDir dir;
  put(dir / "file", "x");
  Status s = write_bytes_file_atomic_with_permissions(dir / "file/out.json", "x", false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_error(), ENOTDIR);
  EXPECT_EQ(s.error().chain().size(), 1u);  // passed through without context
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"file"});
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

// A process killed mid-write leaves its temporary file; the next write to the same target removes
// it, and nothing that merely looks like it.
TEST(PersistenceTest, TemporariesOfDeadWritersAreRemovedByTheNextWrite) {
  const uint64_t dead = static_cast<uint64_t>(dead_pid());
  const uint64_t live = static_cast<uint64_t>(::getpid());
  const std::string d = std::to_string(dead);
  enum Kind { kFile, kDirectory, kSymlink };
  struct Case {
    const char* name;
    std::string entry;
    Kind kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"dead writer", temporary_file_name("state.json", dead, 1700000000123456789u), kFile, true},
      {"dead writer, stamp zero", temporary_file_name("state.json", dead, 0), kFile, true},
      {"live writer (this process)", temporary_file_name("state.json", live, 5), kFile, false},
      {"another target", temporary_file_name("other.json", dead, 5), kFile, false},
      {"a longer target name", temporary_file_name("state.json.bak", dead, 5), kFile, false},
      {"directory with the name", temporary_file_name("state.json", dead, 6), kDirectory, false},
      {"symlink with the name", temporary_file_name("state.json", dead, 7), kSymlink, false},
      {"leading zero in the pid", ".state.json.0" + d + ".5.tmp", kFile, false},
      {"sign in the stamp", ".state.json." + d + ".+5.tmp", kFile, false},
      {"missing stamp", ".state.json." + d + ".tmp", kFile, false},
      {"pid zero", ".state.json.0.5.tmp", kFile, false},
      {"pid beyond any process id", ".state.json.99999999999.5.tmp", kFile, false},
      {"other suffix", ".state.json." + d + ".5.tmp.old", kFile, false},
      {"no leading dot", "state.json." + d + ".5.tmp", kFile, false},
  };
  TempDir dir;
  const std::string target = dir / "state.json";
  put(target, "old");
  put(dir / "pointee", "kept");
  for (const Case& c : cases) {
    const std::string path = dir / c.entry;
    switch (c.kind) {
      case kFile:
        put(path, "partial");
        break;
      case kDirectory:
        fs::create_directory(path);
        break;
      case kSymlink:
        fs::create_symlink(dir / "pointee", path);
        break;
    }
  }
  Status s = write_bytes_file_atomic_with_permissions(target, "new", false);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(dir / "pointee"), "kept");
  for (const Case& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.entry)), c.removed) << c.name;
  }
}

// The real thing: a writer killed between creating its temporary file and the rename.
TEST(PersistenceTest, WriterKilledMidWriteLeavesATemporaryThatTheNextWriteRemoves) {
  TempDir dir;
  const std::string target = dir / "state.json";
  put(target, "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicWriteSeams seams;
    seams.after_temp_created = [](int) {
      ::raise(SIGKILL);
      return ok_status();
    };
    (void)write_bytes_file_atomic_with_seams(target, "half", false, seams);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> after_kill = listing(dir.path());
  ASSERT_EQ(after_kill.size(), 2u);
  EXPECT_THAT(after_kill[0], ::testing::StartsWith(".state.json." + std::to_string(child) + "."));

  ASSERT_TRUE(write_bytes_file_atomic_with_permissions(target, "new", false).ok());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(slurp(target), "new");
}

}  // namespace
}  // namespace kelvarin::common::atomic_write
