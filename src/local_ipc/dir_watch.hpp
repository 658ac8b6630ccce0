// Wakes its owner when something happens in one folder (not below it): a file made, moved in or
// closed after writing. The request queue's two sides use it, the service on its pending folder
// and a client on the responses folder; both also poll, so a missed event only costs latency.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/error.hpp"

namespace kelvarin::local_ipc {

class DirectoryWatcher {
 public:
  // Watches `folder`; `wake` runs on the watcher's own thread once per batch of events (errors
  // of the watch are ignored). Fails when the folder cannot be watched.
  static Result<std::unique_ptr<DirectoryWatcher>> start(const std::filesystem::path& folder,
                                                         std::function<void()> wake);
  // Stops the watch and joins its thread.
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

 private:
  struct State;
  explicit DirectoryWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvarin::local_ipc
