// A child process that holds a project's resident owner lock until the object goes, as a running
// resident service does, for tests of what other processes may do meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "memory_api/workspace.hpp"
#include "support/lock_holder.hpp"

namespace kelvarin::testing {

class ForkedOwner {
 public:
  explicit ForkedOwner(const std::filesystem::path& root) {
    pid_ = fork_lock_holder(
        [&] {
          static std::optional<memory_api::workspace::WorkspaceOwnerLock> held;
          auto lock = memory_api::workspace::WorkspaceOwnerLock::acquire(root);
          if (!lock.ok()) return false;
          held.emplace(std::move(lock).value());
          return true;
        },
        -1);
    EXPECT_GT(pid_, 0) << "the child could not take the owner lock";
  }
  ~ForkedOwner() {
    if (pid_ > 0) kill_lock_holder(pid_);
  }
  ForkedOwner(const ForkedOwner&) = delete;
  ForkedOwner& operator=(const ForkedOwner&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace kelvarin::testing
