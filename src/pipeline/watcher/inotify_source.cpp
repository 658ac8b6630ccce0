#include "pipeline/watcher/inotify_source.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "pipeline/watcher/debouncer.hpp"

namespace kelvarin::pipeline::watcher {
namespace {

using common::files::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

// Access events are not asked for: with "last kind wins", a read right after a write would
// otherwise hide the write.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// A folder that disappeared (or became something else) between being seen and being watched or
// listed is no failure: its removal is reported by its parent's watch.
bool vanished(int errnum) {
  return errnum == ENOENT || errnum == ENOTDIR || errnum == ELOOP;
}

struct Entry {
  std::string name;
  bool is_folder = false;
};

// The entries of `folder` in byte order of their names, symbolic links not followed; 0 or the
// errno of the failure in `errnum`.
std::vector<Entry> list_folder(const std::string& folder, int& errnum) {
  errnum = 0;
  std::vector<Entry> entries;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    errnum = errno;
    return entries;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    errnum = errno;
    ::close(fd);
    return entries;
  }
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      errnum = errno;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder =
          ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_folder});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

struct InotifyEventSource::State {
  explicit State(std::chrono::milliseconds window) : debouncer(window) {}

  std::string root;
  UniqueFd inotify;
  UniqueFd stop;  // an eventfd written once to end the thread
  std::shared_ptr<BatchChannel> channel;
  Debouncer debouncer;
  std::thread thread;
  InotifyEventSource::RawEventFilter raw_event_filter;  // empty outside tests

  // The watched folders by watch descriptor (absolute paths). The watch thread alone touches this
  // after start.
  std::unordered_map<int, std::string> folders;

  // 0 or the errno of inotify_add_watch.
  int add_watch(const std::string& folder) {
    int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kWatchMask);
    if (wd < 0) return errno;
    folders[wd] = folder;
    return 0;
  }

  // Watches every folder below `folder` (itself already watched). With `report`, every entry found
  // is recorded as created: it was made before its folder's watch existed.
  void watch_below(const std::string& folder, bool report, SteadyClock::time_point now,
                   std::vector<Error>& errors) {
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
      std::string current = std::move(pending.back());
      pending.pop_back();
      int errnum = 0;
      std::vector<Entry> entries = list_folder(current, errnum);
      if (errnum != 0 && !vanished(errnum)) {
        errors.push_back(Error::from_errno(errnum, "listing " + current));
      }
      // Reversed, so that the folders are listed in name order off the back of the stack.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::string path = join(current, it->name);
        if (!it->is_folder) {
          if (report) debouncer.record(path, EventKind::kCreateFile, now);
          continue;
        }
        if (report) debouncer.record(path, EventKind::kCreateFolder, now);
        int watch_errnum = add_watch(path);
        if (watch_errnum == 0) {
          pending.push_back(std::move(path));
        } else if (!vanished(watch_errnum)) {
          errors.push_back(Error::from_errno(watch_errnum, "watching " + path));
        }
      }
    }
  }

  // A folder that appeared at `path`: its watch, then what is already inside it.
  void watch_new_folder(const std::string& path, SteadyClock::time_point now,
                        std::vector<Error>& errors) {
    int errnum = add_watch(path);
    if (errnum != 0) {
      if (!vanished(errnum)) errors.push_back(Error::from_errno(errnum, "watching " + path));
      return;
    }
    watch_below(path, true, now, errors);
  }

  // Drops the watches of a folder that moved away and of everything below it: their paths are
  // no longer theirs. A move inside the tree watches them again under the new name.
  void forget_folder(const std::string& path) {
    std::string prefix = join(path, "");
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second == path || it->second.starts_with(prefix)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& event, SteadyClock::time_point now, std::vector<Error>& errors) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Lost events may include the creation of folders, which then have no watch. Watching the
      // whole tree again before the overflow is reported means that whatever changes after the
      // report is seen; adding a watch that exists already returns its descriptor unchanged.
      // Nothing found is recorded: the receiver of the error rebuilds from the disk anyway.
      errors.push_back(Error(ErrorCode::kIo, "file watcher event queue overflowed"));
      watch_below(root, false, now, errors);
      return;
    }
    if (event.mask & IN_IGNORED) {
      folders.erase(event.wd);
      return;
    }
    auto folder = folders.find(event.wd);
    // Events of a folder itself (no name) are reported by its parent's watch.
    if (folder == folders.end() || event.len == 0) return;
    std::string path = join(folder->second, std::string_view(event.name));
    bool is_folder = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_CREATE) {
      debouncer.record(path, is_folder ? EventKind::kCreateFolder : EventKind::kCreateFile, now);
      if (is_folder) watch_new_folder(path, now, errors);
    } else if (event.mask & IN_MOVED_TO) {
      debouncer.record(path, EventKind::kRenameTo, now);
      if (is_folder) watch_new_folder(path, now, errors);
    } else if (event.mask & IN_MOVED_FROM) {
      debouncer.record(path, EventKind::kRenameFrom, now);
      if (is_folder) forget_folder(path);
    } else if (event.mask & IN_DELETE) {
      debouncer.record(path, is_folder ? EventKind::kRemoveFolder : EventKind::kRemoveFile, now);
    } else if (event.mask & IN_MODIFY) {
      debouncer.record(path, EventKind::kModifyContent, now);
    } else if (event.mask & IN_ATTRIB) {
      debouncer.record(path, EventKind::kModifyMetadata, now);
    }
  }

  // `handle`, after the test filter if one is set.
  void handle_filtered(const inotify_event& event, SteadyClock::time_point now,
                       std::vector<Error>& errors) {
    using Action = InotifyEventSource::RawEventAction;
    Action action = Action::kHandle;
    if (raw_event_filter) {
      std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
      action = raw_event_filter(event.mask, name);
    }
    if (action == Action::kDrop) return;
    if (action == Action::kOverflow) {
      inotify_event overflow{};
      overflow.wd = -1;
      overflow.mask = IN_Q_OVERFLOW;
      handle(overflow, now, errors);
      return;
    }
    handle(event, now, errors);
  }

  // Reads every queued notification. False after a failed read (reported in `errors`).
  bool read_events(std::vector<Error>& errors) {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        errors.push_back(Error::from_errno(errno, "reading file watcher events"));
        return false;
      }
      if (n == 0) return true;
      auto now = SteadyClock::now();
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle_filtered(*event, now, errors);
      }
    }
  }

  void send_errors(std::vector<Error>& errors) {
    if (errors.empty()) return;
    EventBatch batch;
    batch.errors = std::move(errors);
    errors.clear();
    channel->send(std::move(batch));
  }

  void run() {
    std::vector<Error> errors;
    while (true) {
      int timeout_ms = -1;
      if (auto due = debouncer.next_due()) {
        auto now = SteadyClock::now();
        timeout_ms = *due <= now
                         ? 0
                         : static_cast<int>(
                               std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
      }
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        errors.push_back(Error::from_errno(errno, "waiting for file watcher events"));
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents & POLLIN) {
        if (!read_events(errors)) break;
      } else if (fds[0].revents != 0) {
        errors.push_back(Error(ErrorCode::kIo, "file watcher descriptor failed"));
        break;
      }
      send_errors(errors);
      std::vector<DebouncedEvent> due = debouncer.take_due(SteadyClock::now());
      if (!due.empty()) channel->send(EventBatch{std::move(due), {}});
    }
    send_errors(errors);
    channel->disconnect();
  }
};

InotifyEventSource::InotifyEventSource(std::chrono::milliseconds window) : window_(window) {}

InotifyEventSource::~InotifyEventSource() {
  if (!state_) return;
  std::uint64_t one = 1;
  while (::write(state_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  state_->thread.join();
}

Status InotifyEventSource::start(const std::string& root, std::shared_ptr<BatchChannel> channel) {
  if (state_) return Error(ErrorCode::kInternal, "file watcher already started");
  auto state = std::make_unique<State>(window_);
  state->root = root;
  state->channel = std::move(channel);
  state->raw_event_filter = raw_event_filter_;
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) return Error::from_errno(errno, "creating the file watcher");
  state->stop.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->stop) return Error::from_errno(errno, "creating the file watcher");
  if (int errnum = state->add_watch(root); errnum != 0) {
    return Error::from_errno(errnum, "watching " + root);
  }
  std::vector<Error> errors;
  state->watch_below(root, false, SteadyClock::now(), errors);
  if (!errors.empty()) return std::move(errors.front());
  try {
    State* s = state.get();
    state->thread = std::thread([s] { s->run(); });
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "starting the file watcher thread");
  }
  state_ = std::move(state);
  return ok_status();
}

}  // namespace kelvarin::pipeline::watcher
