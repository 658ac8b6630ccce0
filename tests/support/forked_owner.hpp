// A child process that holds a project's resident owner lock until the object goes, as a running
// resident service does, for tests of what other processes may do meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "memory_api/workspace.hpp"

namespace kelvarin::testing {

class ForkedOwner {
 public:
  explicit ForkedOwner(const std::filesystem::path& root) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto lock = memory_api::workspace::WorkspaceOwnerLock::acquire(root);
      const char answer = lock.ok() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y') << "the child could not take the owner lock";
    ::close(ready[0]);
  }
  ~ForkedOwner() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedOwner(const ForkedOwner&) = delete;
  ForkedOwner& operator=(const ForkedOwner&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace kelvarin::testing
