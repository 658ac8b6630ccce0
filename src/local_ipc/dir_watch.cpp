#include "local_ipc/dir_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvarin::local_ipc {

struct DirectoryWatcher::State {
  int inotify = -1;
  int stop = -1;
  std::function<void()> wake;
  std::thread thread;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  void run() {
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
      pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) return;
      bool any = false;
      while (true) {
        const ssize_t got = ::read(inotify, buffer, sizeof buffer);
        if (got > 0) {
          any = true;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // drained (EAGAIN) or failed: either way, wake and wait again
      }
      if (any) wake();
    }
  }
};

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

DirectoryWatcher::~DirectoryWatcher() {
  const std::uint64_t one = 1;
  while (::write(state_->stop, &one, sizeof one) < 0 && errno == EINTR) {
  }
  state_->thread.join();
}

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::start(
    const std::filesystem::path& folder, std::function<void()> wake) {
  auto state = std::make_unique<State>();
  state->wake = std::move(wake);
  state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify < 0) return Error::from_errno(errno, "creating the folder watcher");
  state->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->stop < 0) return Error::from_errno(errno, "creating the folder watcher");
  if (::inotify_add_watch(state->inotify, folder.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    return Error::from_errno(errno, "watching " + folder.string());
  }
  try {
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "starting the folder watcher");
  }
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(state)));
}

}  // namespace kelvarin::local_ipc
