/*
 * Starts child processes with posix_spawnp, trades data with them over pipes and collects how they
 * ended. spawn() gives the parent's pipe ends and the process id to a Child, which owns both until
 * the process is reaped; a process id of 0 means there is nothing left to wait for or signal.
 * communicate() feeds input and gathers both outputs in one poll loop, then waits for the exit
 * within the same deadline. Paths that give up go through kill_and_reap(), so no zombie or open
 * pipe stays behind.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace kelvarin::common::child_process {

namespace {

// Resetting to -1 makes a second close harmless; otherwise it could hit an unrelated file that has
// since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// An exit with code 3 gives exited = true, code = 3; a death by SIGKILL sets signal = 9 and leaves
// `exited` at its default.
ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

Status set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::from_errno(errno);
  return {};
}

// The pipe ends made for one spawn; whatever is still held here is closed on destruction.
struct PipeSet {
  // Indexed by stream number (0, 1, 2); -1 marks a stream that has no pipe.
  int parent[3] = {-1, -1, -1};
  int child[3] = {-1, -1, -1};
  ~PipeSet() {
    for (int& fd : parent)
      close_fd(fd);
    for (int& fd : child)
      close_fd(fd);
  }
};

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Set only after the matching init succeeded, because destroying an uninitialised object is
  // undefined.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  return fmt::format("signal {}", signal);
}

void ignore_sigpipe() {
  // The disposition is process-wide. With it, writing to a pipe whose reader has gone fails with
  // EPIPE instead of ending this process, which communicate() relies on to report a write error.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Returns 0 only once the deadline has passed, which callers take as "expired". Rounding up
// ensures this: 0.3 ms left gives 1, not 0. The cap of 1'000'000'000 ms keeps the cast within int.
int poll_timeout_ms(Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

Result<Child> Child::spawn(const SpawnOptions& options) {
  ignore_sigpipe();
  if (options.argv.empty() || options.argv[0].empty()) return Error("empty command line");

  PipeSet pipes;
  SpawnSetup setup;
  // The posix_spawn functions return the error number instead of setting errno, hence
  // from_errno(rc) throughout.
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return Error::from_errno(rc);
  }
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return Error::from_errno(rc);
  setup.attributes_ready = true;

  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::kPipe: {
        int ends[2];
        // Close-on-exec keeps the original ends out of the new program; the copy made by dup2
        // lacks the flag and stays open. A child that inherited the write end of its own standard
        // input would never see end of file there.
        if (::pipe2(ends, O_CLOEXEC) != 0) return Error::from_errno(errno);
        // Standard input: the child reads ends[0]; the outputs: the child writes ends[1].
        pipes.child[stream] = stream == 0 ? ends[0] : ends[1];
        pipes.parent[stream] = stream == 0 ? ends[1] : ends[0];
        // Only the parent's end becomes non-blocking. A blocking write of a large input could
        // stall here while the child is itself stuck on a full output pipe, and deadlines would no
        // longer hold.
        KELVARIN_TRY_STATUS(set_non_blocking(pipes.parent[stream]));
        if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, pipes.child[stream], stream);
            rc != 0) {
          return Error::from_errno(rc);
        }
        break;
      }
      case Stdio::kNull:
        if (int rc = posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                                      stream == 0 ? O_RDONLY : O_WRONLY, 0);
            rc != 0) {
          return Error::from_errno(rc);
        }
        break;
      case Stdio::kInherit:
        break;
    }
  }

  // Runs in the child as a file action, so the parent's working directory does not change.
  if (options.working_directory) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                      options.working_directory->c_str());
        rc != 0) {
      return Error::from_errno(rc);
    }
  }

  // Ignored signals survive exec: give the child default dispositions and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Group 0 means a new group whose id is the child's own process id, which is why kill() can
  // address it as -pid_.
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  // The pointers borrow the strings in `options`, which must stay unchanged until posix_spawnp
  // returns. The list has to end with a null pointer.
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // A given environment replaces the inherited one entirely; an empty list starts the child with
  // no variables at all.
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const std::string& entry : *options.environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), env);
      rc != 0) {
    return Error::from_errno(rc);
  }

  Child child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  // Taking the ends out of PipeSet keeps its destructor from closing them. The child's ends stay
  // in it on purpose: while the parent held a write end, reading the output would never reach end
  // of file.
  child.stdin_fd_ = std::exchange(pipes.parent[0], -1);
  child.stdout_fd_ = std::exchange(pipes.parent[1], -1);
  child.stderr_fd_ = std::exchange(pipes.parent[2], -1);
  return child;  // PipeSet closes the child's ends here
}

// A child still running is killed, so a caller that wants it to finish must wait for it first.
Child::~Child() {
  kill_and_reap();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::move(other.status_)),
      own_group_(std::exchange(other.own_group_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far has to be ended before its id is overwritten, or nothing could reap it
    // any more.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, 0);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::move(other.status_);
    own_group_ = std::exchange(other.own_group_, false);
  }
  return *this;
}

void Child::close_stdin() {
  close_fd(stdin_fd_);
}
void Child::close_stdout() {
  close_fd(stdout_fd_);
}
void Child::close_stderr() {
  close_fd(stderr_fd_);
}

void Child::close_all() {
  close_stdin();
  close_stdout();
  close_stderr();
}

// An empty optional means the child is still running, or that there never was one. Once reaped,
// the stored status is returned again on later calls.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ == 0) return status_;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &raw, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Error::from_errno(errno);
  if (rc == 0) return std::optional<ExitStatus>();
  // After reaping, the system may reuse the id, so it is dropped at once and a later kill() does
  // nothing.
  pid_ = 0;
  status_ = decode_wait_status(raw);
  return status_;
}

// Blocks without touching the pipes: a child that reads its standard input to the end will not
// exit while that pipe is still open here.
Result<ExitStatus> Child::wait() {
  if (pid_ == 0) {
    if (status_) return *status_;
    return Error("no child process to wait for");
  }
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &raw, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Error::from_errno(errno);
  pid_ = 0;
  status_ = decode_wait_status(raw);
  return *status_;
}

// Polls try_wait(), at least once even when the deadline has already passed. With an interval of
// 10 ms and 4 ms left it sleeps 4 ms and tries a last time before returning empty.
Result<std::optional<ExitStatus>> Child::wait_until(Deadline deadline,
                                                    std::chrono::milliseconds interval) {
  for (;;) {
    KELVARIN_ASSIGN_OR_RETURN(std::optional<ExitStatus> status, try_wait());
    if (status) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

// Only sends the signal; the child still has to be reaped by one of the wait methods.
Status Child::kill() {
  if (pid_ == 0) return {};
  // Until the child is reaped its id stays taken, so the group id names no one else's group.
  if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0) return Error::from_errno(errno);
  return {};
}

void Child::kill_and_reap() {
  close_all();
  if (pid_ == 0) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  (void)wait();
  // Cleared even when wait() failed, so the destructor does not signal this id again.
  pid_ = 0;
}

// The deadline is looked at only when the descriptor accepts nothing, and holds only if it is
// non-blocking. If a pipe takes 65536 of 100000 bytes, the next write gets EAGAIN, poll() waits
// for room and the other 34464 follow. After a timeout, part of the data may already have been
// written.
Status write_all(int fd, std::string_view data, Deadline deadline) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
    pollfd pfd{fd, POLLOUT, 0};
    const int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return Error(ErrorCode::kTimedOut, "timed out");
    const int rc = ::poll(&pfd, 1, timeout);
    if (rc < 0 && errno != EINTR) return Error::from_errno(errno);
    // On readiness, an error or a hang-up the next write() tells what happened.
  }
  return {};
}

// Serves all pipes in one loop so that neither side blocks for good on a full one. When the
// deadline comes, the output gathered so far is returned with an empty status and the child is
// killed.
Result<Exchange> communicate(Child& child, std::string_view input, Deadline deadline,
                             size_t output_cap) {
  Exchange exchange;
  size_t written = 0;
  // With nothing to send, closing right away gives the child end of file instead of leaving it
  // waiting.
  if (input.empty()) child.close_stdin();
  char buffer[65536];

  for (;;) {
    // Rebuilt each round because closed streams drop out; an index of -1 marks a stream that is
    // not polled.
    pollfd fds[3];
    int count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (child.stdin_fd() >= 0) {
      in_index = count;
      fds[count++] = {child.stdin_fd(), POLLOUT, 0};
    }
    if (child.stdout_fd() >= 0) {
      out_index = count;
      fds[count++] = {child.stdout_fd(), POLLIN, 0};
    }
    if (child.stderr_fd() >= 0) {
      err_index = count;
      fds[count++] = {child.stderr_fd(), POLLIN, 0};
    }
    if (count == 0) break;

    const int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) break;
    const int rc = ::poll(fds, count, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // The system calls made while killing and reaping may overwrite errno.
      const int saved = errno;
      child.kill_and_reap();
      return Error::from_errno(saved);
    }
    if (rc == 0) break;

    // Tests for any event, not just POLLOUT: when the reader has gone, poll() reports an error,
    // and the write then yields the reason.
    if (in_index >= 0 && fds[in_index].revents != 0) {
      const ssize_t n = ::write(child.stdin_fd(), input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        if (written == input.size()) child.close_stdin();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        // Not fatal: a child may exit or close its input without reading everything, and its
        // output and status are still collected.
        exchange.write_error = Error::from_errno(errno);
        child.close_stdin();
      }
    }
    // Reads at most one buffer per stream and round. After a hang-up, read() first returns the
    // data still in the pipe and then 0, so the tail of the output is not lost.
    auto drain = [&](int index, int fd, std::string& sink, bool is_out) -> Status {
      if (index < 0 || fds[index].revents == 0) return {};
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        is_out ? child.close_stdout() : child.close_stderr();
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::from_errno(errno);
      }
      return {};
    };
    Status out_status = drain(out_index, child.stdout_fd(), exchange.out, true);
    Status err_status =
        out_status.ok() ? drain(err_index, child.stderr_fd(), exchange.err, false) : Status();
    if (!out_status.ok() || !err_status.ok()) {
      child.kill_and_reap();
      return out_status.ok() ? std::move(err_status).error() : std::move(out_status).error();
    }
    // Checked after appending, so a result can exceed the cap by up to one read: with a cap of
    // 1000, a single read may leave 65536 bytes. Exactly the cap is still accepted.
    if (exchange.out.size() > output_cap || exchange.err.size() > output_cap) {
      child.kill_and_reap();
      exchange.output_exceeded = true;
      exchange.status = child.status();
      return exchange;
    }
  }

  // Both outputs are closed (or the deadline came): wait for the end within what is left.
  auto status = child.wait_until(deadline);
  if (!status.ok()) {
    child.kill_and_reap();
    return std::move(status).error();
  }
  exchange.status = *status;
  // The status was copied before this kill, so a timeout shows as an empty status, not as death by
  // SIGKILL.
  if (!exchange.status) child.kill_and_reap();
  // Needed when the child exited by itself, as kill_and_reap() did not run then; otherwise these
  // calls do nothing.
  child.close_stdin();
  child.close_stdout();
  child.close_stderr();
  return exchange;
}

}  // namespace kelvarin::common::child_process
