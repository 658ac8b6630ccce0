#include "common/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvarin::common::files {
namespace {

namespace fs = std::filesystem;

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvarin-access-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    root_ = made;
    old_cwd_ = fs::current_path();
    fs::current_path(root_);

    fs::create_directories("sub/deeper");
    std::ofstream("sub/file.txt") << "in sub";
    std::ofstream("top.txt") << "at top";
    std::ofstream("sub/deeper/leaf.txt") << "deep";
    fs::create_symlink("top.txt", "link.txt");
    fs::create_symlink("missing.txt", "dangling.txt");
    fs::create_directory_symlink("sub", "sublink");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  fs::path old_cwd_;
};

std::string read_to_end(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(FileAccessTest, OpensRegularFilesWithoutFollowingLinks) {
  struct Case {
    std::string path;
    const char* content;  // expected content, or nullptr for a failure
    int os_error;         // expected error number when failing
    bool invalid_input;   // the failure is the invalid-input kind
  };
  const std::string abs = root_.string();
  const std::vector<Case> cases = {
      {"top.txt", "at top", 0, false},
      {"sub/file.txt", "in sub", 0, false},
      {"./sub//deeper/./leaf.txt", "deep", 0, false},
      {abs + "/sub/deeper/leaf.txt", "deep", 0, false},
      {"sub/file.txt/", "in sub", 0, false},
      {"", nullptr, EINVAL, true},
      {"/", nullptr, EINVAL, true},
      {".", nullptr, EINVAL, true},
      {"./", nullptr, EINVAL, true},
      {"sub/../top.txt", nullptr, EINVAL, true},
      {"..", nullptr, EINVAL, true},
      {std::string("to\0p.txt", 8), nullptr, EINVAL, true},
      {"sub", nullptr, EINVAL, true},
      {"fifo", nullptr, EINVAL, true},
      {"/dev/null", nullptr, EINVAL, true},
      {"link.txt", nullptr, ELOOP, false},
      {"dangling.txt", nullptr, ELOOP, false},
      // Linux reports a link opened as a directory without following as "not a directory".
      {"sublink/file.txt", nullptr, ENOTDIR, false},
      {"top.txt/x", nullptr, ENOTDIR, false},
      {"missing.txt", nullptr, ENOENT, false},
      {"nowhere/../top.txt", nullptr, ENOENT, false},  // components are taken in order
  };
  for (const auto& c : cases) {
    auto opened = open_regular_file(c.path);
    if (c.content != nullptr) {
      ASSERT_TRUE(opened.ok()) << c.path << ": " << opened.error().to_string();
      EXPECT_EQ(read_to_end(opened->get()), c.content) << c.path;
      EXPECT_TRUE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC) << c.path;
      continue;
    }
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().os_error(), c.os_error) << c.path;
    if (c.invalid_input) {
      EXPECT_EQ(opened.error().message(), "invalid input parameter") << c.path;
    } else {
      EXPECT_NE(opened.error().message(), "invalid input parameter") << c.path;
    }
  }
}

// Every descriptor opened on the way is closed again, on success and on failure.
TEST_F(FileAccessTest, LeaksNoDescriptors) {
  auto count_fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  };
  const int before = count_fds();
  for (const char* path : {"sub/deeper/leaf.txt", "sub/deeper", "sublink/file.txt", "fifo",
                           "sub/../top.txt", "top.txt/x"}) {
    auto opened = open_regular_file(path);
  }
  EXPECT_EQ(count_fds(), before);
}

}  // namespace
}  // namespace kelvarin::common::files
