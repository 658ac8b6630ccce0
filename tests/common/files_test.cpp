/*
 * Exercises the file helpers against a real file system and real descriptors, checking the errno
 * kept in an error as well as plain success or failure. Tests built on the fixture run inside a
 * fresh temporary folder that is also the current directory, so the relative names in their tables
 * resolve there. Most tests walk a table of cases in order, and some cases share that folder, so
 * what one leaves behind is visible to the next. Disk faults and free-space figures are injected
 * by scoped objects and last until the block ends. The current directory, umask and signal
 * handlers belong to the whole process, so these tests must not run side by side in threads.
 */
#include "common/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_faults.hpp"
#include "support/file_modes.hpp"

namespace kelvarin::common::files {
namespace {

using kelvarin::testing::mode_of;

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvarin-files-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    root_ = made;
    // Saved before the change of directory, because afterwards current_path() would already give
    // the temporary folder.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // Step out of the folder before deleting it, or the process would be left in a directory that
    // no longer exists.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code overload reports a failed clean-up through ec instead of throwing out of
    // TearDown.
    fs::remove_all(root_, ec);
  }

  // Lists what is below the current directory as sorted relative paths. The order matters because
  // set_difference needs sorted ranges. The iterator does not descend into directory links, so a
  // link shows up as one entry without the contents of its target.
  static std::vector<std::string> listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(".")) {
      out.push_back(fs::relative(e.path(), ".").string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  fs::path old_cwd_;
};

// F_GETFD reads the descriptor's flags without changing anything and fails when the number is not
// open. Numbers are reused, so ask before anything else opens a descriptor that could take the
// same one.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, OwnsAndClosesExactlyOnce) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // The descriptor travels from a to b by move construction and on to c by move assignment. When
    // the block ends three handles are destroyed, but just c still holds the number.
    UniqueFd a(raw);
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd d(raw);
  EXPECT_TRUE(d.close().ok());
  EXPECT_FALSE(d.valid());
  EXPECT_FALSE(is_open(raw));
  EXPECT_TRUE(d.close().ok());  // closing an empty handle is a no-op

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd e(raw);
  // release() hands the descriptor back without closing it, so the test has to close it by hand
  // below.
  EXPECT_EQ(e.release(), raw);
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(PathComponentsTest, DropsEmptyAndDotComponents) {
  struct Case {
    std::string path;
    std::vector<std::string_view> expected;
  };
  // Empty parts and "." vanish, so "./a//./b/" gives a and b, while ".." stays a component of its
  // own: "a/../b" gives three. Names that merely begin with dots, such as "..x", are ordinary
  // names.
  const std::vector<Case> cases = {
      {"", {}},
      {"/", {}},
      {".", {}},
      {"a", {"a"}},
      {"/a/b", {"a", "b"}},
      {"./a//./b/", {"a", "b"}},
      {"a/../b", {"a", "..", "b"}},
      {"..", {".."}},
      {".hidden/..x", {".hidden", "..x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_components(c.path), c.expected) << c.path;
}

TEST_F(FilesTest, OpenParentDirWalksWithoutFollowingLinks) {
  fs::create_directories("real/inner");
  fs::create_directory_symlink("real", "link");
  std::ofstream("file") << "x";

  struct Case {
    std::string path;
    bool create;
    const char* leaf;  // expected leaf, or nullptr for a failure
    int os_error;
    std::vector<std::string> created;  // new entries afterwards
  };
  // With create set, missing folders above the leaf are made; without it they give ENOENT. A link
  // or a plain file in a folder's place gives ENOTDIR, while "..", an empty path and "/" give
  // EINVAL. The paths that succeed must differ from one another, since their leaves are created
  // with O_EXCL and stay in the folder.
  const std::vector<Case> cases = {
      {"out.json", false, "out.json", 0, {}},
      {"real/inner/out.json", false, "out.json", 0, {}},
      {"real/new/deeper/out.json", true, "out.json", 0, {"real/new", "real/new/deeper"}},
      {"./a//b/./c.json", true, "c.json", 0, {"a", "a/b"}},
      {"missing/out.json", false, nullptr, ENOENT, {}},
      {"link/out.json", true, nullptr, ENOTDIR, {}},
      {"real/../out.json", true, nullptr, EINVAL, {}},
      {"made/..", true, nullptr, EINVAL, {}},
      {"file/out.json", true, nullptr, ENOTDIR, {}},
      {"", true, nullptr, EINVAL, {}},
      {"/", true, nullptr, EINVAL, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> before = listing();
    auto parent = open_parent_dir(c.path, c.create);
    // Taken before the leaf is created below, so the difference holds just the folders that
    // open_parent_dir made.
    std::vector<std::string> after = listing();
    std::vector<std::string> created;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(created));
    // Checked for refused paths too. "made/.." is called with create set and must still leave no
    // "made" behind, so a path has to be refused before its first folder is created.
    EXPECT_EQ(created, c.created) << c.path;
    if (c.leaf == nullptr) {
      ASSERT_FALSE(parent.ok()) << c.path;
      EXPECT_EQ(parent.error().os_error(), c.os_error) << c.path;
      continue;
    }
    ASSERT_TRUE(parent.ok()) << c.path << ": " << parent.error().to_string();
    EXPECT_EQ(parent->leaf, c.leaf) << c.path;
    // The handle is where the leaf goes.
    int fd = ::openat(parent->dir.get(), parent->leaf.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << c.path;
    ::close(fd);
    // Looks the file up by the original path, which shows that creating the leaf through the
    // handle put it where the caller asked.
    EXPECT_TRUE(fs::exists(c.path)) << c.path;
  }
}

TEST_F(FilesTest, OpenParentDirOfAnAbsolutePath) {
  fs::create_directory("dir");
  auto parent = open_parent_dir((root_ / "dir/x").string(), false);
  ASSERT_TRUE(parent.ok()) << parent.error().to_string();
  // The word struct is needed here because the function stat hides the type of the same name.
  // Equal inode numbers show that the handle and the relative path reach the same folder.
  struct stat by_handle {
  }, by_path{};
  ASSERT_EQ(::fstat(parent->dir.get(), &by_handle), 0);
  ASSERT_EQ(::stat("dir", &by_path), 0);
  EXPECT_EQ(by_handle.st_ino, by_path.st_ino);
  EXPECT_EQ(parent->leaf, "x");
}

// A private folder is made 0700, a looser one tightened; a planted link, a file in its place or a
// folder of another user is refused and nothing is made where the link points.
TEST_F(FilesTest, OpenPrivateDirectory) {
  // Fixes the umask so the modes do not depend on the environment. A folder made with 0777 would
  // come out as 0755 under 022 and fail the check, while 0700 passes through unchanged.
  const testing::ScopedUmask mask(022);
  struct Case {
    const char* name;
    std::function<void()> plant;  // what is at "cache" before the call
    mode_t expected_mode;         // of "cache" afterwards, when opened
    std::string error;            // empty when the open succeeds
    int os_error = 0;
  };
  fs::create_directory("elsewhere");
  // Tightening removes access and does not add any: 0755 becomes 0700, but 0500 stays 0500 because
  // it gives nothing to group or others. Both kinds of link are refused with ELOOP, whether or not
  // the target exists.
  const std::vector<Case> cases = {
      {"missing", [] {}, 0700, ""},
      {"existing private", [] { ::mkdir("cache", 0700); }, 0700, ""},
      {"existing world readable",
       [] {
         ::mkdir("cache", 0755);
         ::chmod("cache", 0755);
       },
       0700, ""},
      {"existing owner read only", [] { ::mkdir("cache", 0500); }, 0500, ""},
      {"link to a folder", [] { fs::create_directory_symlink("elsewhere", "cache"); }, 0,
       "cache is a symbolic link and is refused", ELOOP},
      {"dangling link", [] { fs::create_symlink("nowhere", "cache"); }, 0,
       "cache is a symbolic link and is refused", ELOOP},
      {"a file", [] { std::ofstream("cache") << "x"; }, 0, "Not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears what the previous case planted. remove_all deletes a link itself and not its target,
    // so "elsewhere" survives the link case.
    fs::remove_all("cache", ec);
    c.plant();
    Result<UniqueFd> opened = open_private_directory("cache");
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().to_string();
      EXPECT_TRUE(opened->valid()) << c.name;
      EXPECT_EQ(mode_of("cache"), c.expected_mode) << c.name;
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().message(), c.error) << c.name;
      EXPECT_EQ(opened.error().os_error(), c.os_error) << c.name;
    }
    // Runs for successful cases as well. Together the two checks show that neither an existing nor
    // a dangling link target had anything created through it.
    EXPECT_TRUE(fs::is_empty("elsewhere")) << c.name;
    EXPECT_FALSE(fs::exists("nowhere")) << c.name;
  }
}

TEST_F(FilesTest, ReadAllHonoursTheCap) {
  std::ofstream("ten") << "0123456789";
  struct Case {
    size_t cap;
    bool ok;
  };
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with a cap of 9. Content over
  // the cap is an error, EFBIG, and not a shortened result.
  for (const Case& c : {Case{10, true}, Case{1000, true}, Case{9, false}, Case{0, false}}) {
    // Opened afresh for each case, because reading moves the offset and a shared descriptor would
    // already be at the end.
    int fd = ::open("ten", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    UniqueFd file(fd);
    auto read = read_all(file.get(), c.cap);
    ASSERT_EQ(read.ok(), c.ok) << c.cap;
    if (c.ok) {
      EXPECT_EQ(*read, "0123456789");
    } else {
      EXPECT_EQ(read.error().os_error(), EFBIG);
    }
  }
  // The unnamed stream creates the file and closes it at the end of the statement. An empty file
  // fits even a cap of 0.
  std::ofstream("empty");
  UniqueFd empty(::open("empty", O_RDONLY | O_CLOEXEC));
  auto read = read_all(empty.get(), 0);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "");
}

// Lines are split at line feeds across the 64 KiB reads; a line over the cap is handed over as
// none and never held whole; "~" marks such a line below.
TEST_F(FilesTest, ReadLinesSplitsAtLineFeedsAndSkipsOverlongLines) {
  const std::string spanning(100'000, 'x');  // crosses a read boundary
  struct Case {
    std::string text;
    size_t cap;
    std::vector<std::string> lines;
  };
  // A final line feed ends a line without starting an empty one, so "a\n" and "a" both give one
  // line. A carriage return stays part of the line. The cap does not count the line feed: 100,000
  // characters are one too many for 99,999, and the line after an overlong one is still delivered.
  const std::vector<Case> cases = {
      {"", 10, {}},
      {"a", 10, {"a"}},
      {"a\n", 10, {"a"}},
      {"a\nb", 10, {"a", "b"}},
      {"\n\n", 10, {"", ""}},
      {"a\r\nb\n", 10, {"a\r", "b"}},
      {"short\n" + std::string(11, 'y') + "\nafter", 10, {"short", "~", "after"}},
      {"short\n" + std::string(11, 'y'), 10, {"short", "~"}},
      {spanning + "\n" + spanning, 200'000, {spanning, spanning}},
      {spanning + "\nend\n", 99'999, {"~", "end"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "lines-" + std::to_string(i);
    std::ofstream(name, std::ios::binary) << cases[i].text;
    UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::string> seen;
    const Status read =
        read_lines(file.get(), cases[i].cap, [&](std::optional<std::string_view> line) {
          // Copies the text into a string at once, so the collected lines do not depend on how
          // long the view stays valid.
          seen.push_back(line ? std::string(*line) : "~");
        });
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(seen, cases[i].lines) << "case " << i;
  }
}

// A pipe takes far less than the payload at once, so write_all has to continue after partial
// writes until the reader has everything.
TEST_F(FilesTest, WriteAllDeliversEverythingThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::string payload(1 << 20, '\0');
  // Neighbouring bytes differ (7, 38, 69 and so on), so a piece lost, repeated or written from the
  // wrong offset shows up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 31 + 7);

  std::string received;
  // Reading has to happen on another thread. With nobody draining the pipe, write_all would block
  // once it was full. The cap equals the payload size, which read_all accepts.
  std::thread reader([&] {
    auto all = read_all(read_end.get(), payload.size());
    if (all.ok()) received = std::move(*all);
  });
  Status written = write_all(write_end.get(), payload);
  // Closing the write end gives the reader its end of file. It must come before the join, or
  // read_all would wait for more bytes and the join would not return.
  write_end.reset();
  reader.join();
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(received, payload);

  int closed[2];
  ASSERT_EQ(::pipe(closed), 0);
  ::close(closed[0]);
  UniqueFd orphan(closed[1]);
  // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default. While it
  // is ignored the write fails with EPIPE instead, and the previous handler is put back right
  // after the call.
  auto old_handler = ::signal(SIGPIPE, SIG_IGN);
  Status broken = write_all(orphan.get(), "x");
  ::signal(SIGPIPE, old_handler);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().os_error(), EPIPE);
}

TEST_F(FilesTest, SyncsFilesAndDirectories) {
  fs::create_directory("dir");
  EXPECT_TRUE(sync_directory("dir").ok());
  EXPECT_TRUE(sync_directory(".").ok());
  Status missing = sync_directory("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  std::ofstream("file") << "x";
  // The file exists and can be opened, so the error has to come from a check that the path is a
  // directory.
  Status not_dir = sync_directory("file");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().os_error(), ENOTDIR);

  UniqueFd file(::open("file", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(sync_fd(file.get()).ok());
  EXPECT_EQ(sync_fd(-1).error().os_error(), EBADF);
}

TEST_F(FilesTest, CreatePrivateDirectoriesMakesNewFoldersOwnerOnly) {
  kelvarin::testing::ScopedUmask mask(022);
  fs::create_directory("kept");
  // Set explicitly so that the later check proves an existing folder keeps its mode. Unlike
  // open_private_directory, this helper does not tighten what it finds.
  fs::permissions("kept", static_cast<fs::perms>(0755));
  ASSERT_TRUE(create_private_directories("kept/a/b").ok());
  ASSERT_TRUE(create_private_directories((root_ / "abs/c").string()).ok());
  ASSERT_TRUE(create_private_directories("kept/a/b").ok());  // all there: nothing to do
  EXPECT_EQ(mode_of("kept"), 0755u);
  EXPECT_EQ(mode_of("kept/a"), 0700u);
  EXPECT_EQ(mode_of("kept/a/b"), 0700u);
  EXPECT_EQ(mode_of("abs"), 0700u);
  EXPECT_EQ(mode_of("abs/c"), 0700u);
  // A link to a folder among the ancestors is followed, as mkdir -p follows it.
  fs::create_directory_symlink("kept", "link");
  ASSERT_TRUE(create_private_directories("link/d").ok());
  EXPECT_EQ(mode_of("kept/d"), 0700u);

  std::ofstream("file") << "x";
  Status blocked = create_private_directories("file/e");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().os_error(), ENOTDIR);
  // The message has to name the path, since the error number alone does not say which part of it
  // was in the way.
  EXPECT_NE(blocked.error().to_string().find("file"), std::string::npos);
}

TEST_F(FilesTest, CutTornTailKeepsTheCompleteLines) {
  const std::string long_line(70000, 'x');  // longer than one backward read
  struct Case {
    const char* name;
    std::string content;
    std::string kept;
  };
  // What follows the last line feed is dropped: "a\nb\ntor" has 7 bytes and keeps 4. Without a
  // line feed nothing is kept. In the long torn line the line feed sits 70,000 bytes before the
  // end, so the search has to go on past its first backward read.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"whole lines", "a\nb\n", "a\nb\n"},
      {"a torn last line", "a\nb\ntor", "a\nb\n"},
      {"no line feed at all", "torn", ""},
      {"a long torn line", "a\n" + long_line, "a\n"},
      {"a torn line after a long one", long_line + "\n" + "y", long_line + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream("lines", std::ios::binary | std::ios::trunc) << c.content;
    UniqueFd file(::open("lines", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // The length is asked for before the cut, while the file still has the size passed to both
    // calls, and the two answers must agree.
    auto complete = complete_lines_length(file.get(), c.content.size());
    ASSERT_TRUE(complete.ok());
    EXPECT_EQ(*complete, c.kept.size());
    auto cut = cut_torn_tail(file.get(), c.content.size());
    ASSERT_TRUE(cut.ok()) << cut.error().to_string();
    EXPECT_EQ(*cut, c.kept.size());
    file.reset();
    std::ifstream in("lines", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.kept);
  }
}

TEST_F(FilesTest, AWriteFaultWritesItsPartAndFailsAsAFullDisk) {
  UniqueFd file(::open("out", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  {
    // The fault picks files by name and lets 3 bytes through, so writing "abcdef" leaves "abc" in
    // the file and then fails with ENOSPC.
    kelvarin::testing::ScopedWriteFault fault([](std::string_view name) { return name == "out"; },
                                              3);
    Status failed = write_all(file.get(), "abcdef");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::kNoSpace);
    EXPECT_EQ(failed.error().os_error(), ENOSPC);
    EXPECT_EQ(fault.hits(), 1);
  }
  // The fault ended with the block. The same descriptor continues at offset 3, so the line feed
  // lands right after the partial write and the file reads "abc\n".
  ASSERT_TRUE(write_all(file.get(), "\n").ok());
  file.reset();
  std::ifstream in("out", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc\n");
}

TEST_F(FilesTest, AvailableSpaceAsksTheFileSystemOrTheProbe) {
  auto real = available_space(".");
  ASSERT_TRUE(real.ok()) << real.error().to_string();
  EXPECT_GT(*real, 0u);
  EXPECT_FALSE(available_space("missing/dir").ok());
  {
    // While the probe is in scope its figure is the answer even for a path that does not exist, so
    // the file system cannot have been asked. The check after the block shows that the real query
    // is back.
    kelvarin::testing::ScopedFreeSpace room(1234);
    EXPECT_EQ(*available_space("missing/dir"), 1234u);
  }
  EXPECT_FALSE(available_space("missing/dir").ok());
}

}  // namespace
}  // namespace kelvarin::common::files
