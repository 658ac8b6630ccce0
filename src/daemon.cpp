#include "daemon.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/unicode.hpp"

namespace kelvarin::daemon {

namespace cp = common::child_process;

namespace {

constexpr size_t kReadBuffer = 8192;

std::string path_text(const std::filesystem::path& path) {
  return common::unicode::from_utf8_lossy(path.native());
}

}  // namespace

// ---- ReplyLines ---------------------------------------------------------------------------------

bool ReplyLines::fill(int fd) {
  char chunk[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    closed_ = true;  // end of output or a read error
    return false;
  }
}

ReplyLines::Outcome ReplyLines::next_line(int fd, cp::Deadline deadline, std::string& line) {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos || (closed_ && !buffer_.empty())) {
      size_t length = newline == std::string::npos ? buffer_.size() : newline;
      if (newline != std::string::npos && length > 0 && buffer_[length - 1] == '\r') --length;
      if (length > kMaxReplyLine) return too_long();
      line.assign(buffer_, 0, length);
      buffer_.erase(0, newline == std::string::npos ? buffer_.size() : newline + 1);
      scanned_ = 0;
      if (!common::unicode::is_valid_utf8(line)) {
        // Output that is not text ends the stream, as a failed read would.
        closed_ = true;
        buffer_.clear();
        return Outcome::kClosed;
      }
      return Outcome::kLine;
    }
    scanned_ = buffer_.size();
    // One byte of slack for a "\r" that a line end may still follow.
    if (buffer_.size() > kMaxReplyLine + 1) return too_long();
    if (closed_ || fd < 0) return Outcome::kClosed;
    pollfd pfd{fd, POLLIN, 0};
    const int timeout = cp::poll_timeout_ms(deadline);
    if (timeout == 0) return Outcome::kTimeout;
    const int rc = ::poll(&pfd, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      closed_ = true;
      return Outcome::kClosed;
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    fill(fd);
  }
}

ReplyLines::Outcome ReplyLines::too_long() {
  closed_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  scanned_ = 0;
  return Outcome::kTooLong;
}

void ReplyLines::discard_pending(int fd) {
  // Dropped as it comes, so a helper that writes without end cannot grow the buffer.
  buffer_.clear();
  scanned_ = 0;
  while (!closed_ && fd >= 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    if (!fill(fd) || buffer_.empty()) break;
    buffer_.clear();
  }
  buffer_.clear();
}

// ---- DaemonMutable ------------------------------------------------------------------------------

bool DaemonMutable::ensure_running(std::string_view name, const std::vector<std::string>& argv,
                                   bool program_only) {
  if (child) {
    auto status = child->try_wait();
    if (status.ok() && !status->has_value()) return true;
    kill();  // it has exited (or cannot be polled): reap it and start anew
  }
  if (!argv.empty() && argv[0].empty() && program_only) {
    fmt::print(stderr, "{} daemon: failed to spawn: {}\n", name,
               Error::from_errno(ENOENT).message());
    return false;
  }
  if (argv.empty() || argv[0].empty()) {
    fmt::print(stderr, "{} daemon: empty command line\n", name);
    return false;
  }
  const std::string& program = argv[0];
  if (program.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fmt::print(stderr, "{} daemon: executable missing: {}\n", name, program);
      return false;
    }
  }
  cp::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = cp::Stdio::kPipe;
  options.stdout_mode = cp::Stdio::kPipe;
  options.stderr_mode = cp::Stdio::kNull;
  auto spawned = cp::Child::spawn(options);
  if (!spawned.ok()) {
    fmt::print(stderr, "{} daemon: failed to spawn: {}\n", name, spawned.error().message());
    return false;
  }
  if (spawned->stdin_fd() < 0 || spawned->stdout_fd() < 0) return false;  // reaped by ~Child
  child = std::move(spawned).value();
  replies.emplace();
  return true;
}

void DaemonMutable::kill() {
  if (child) {
    child->kill_and_reap();
    child.reset();
  }
  replies.reset();
}

// ---- JsonLinesDaemon ----------------------------------------------------------------------------

JsonLinesDaemon JsonLinesDaemon::new_with_args(std::string_view name,
                                               const std::filesystem::path& script,
                                               std::string program,
                                               std::vector<std::string> extra_args) {
  auto state = std::make_shared<DaemonState>();
  state->name = std::string(name);
  state->argv.push_back(std::move(program));
  for (std::string& arg : extra_args)
    state->argv.push_back(std::move(arg));
  state->argv.push_back(path_text(script));
  state->argv.push_back("--serve");
  return JsonLinesDaemon(std::move(state));
}

JsonLinesDaemon::JsonLinesDaemon(std::string_view name, const std::filesystem::path& program)
    : state_(std::make_shared<DaemonState>()) {
  state_->name = std::string(name);
  state_->argv = {path_text(program), "--serve"};
  state_->program_only = true;
}

DaemonReply JsonLinesDaemon::query_with_status(std::string_view request, Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto time_left = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now >= deadline ? std::chrono::steady_clock::duration::zero() : deadline - now;
  };

  std::unique_lock<std::mutex> lock(state_->mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    const auto left = time_left();
    if (left == std::chrono::steady_clock::duration::zero()) return NoReply{false};
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
    lock.try_lock();
  }

  DaemonMutable& running = state_->running;
  if (!running.ensure_running(state_->name, state_->argv, state_->program_only)) {
    return NoReply{true};
  }
  if (time_left() == std::chrono::steady_clock::duration::zero()) return NoReply{false};
  if (!running.child || running.child->stdin_fd() < 0 || !running.replies) {
    running.kill();
    return NoReply{true};
  }

  const int out_fd = running.child->stdout_fd();
  running.replies->discard_pending(out_fd);

  // The write is bounded too: a helper that stops reading cannot hold the lock past the deadline.
  const int in_fd = running.child->stdin_fd();
  if (!cp::write_all(in_fd, request, deadline).ok() || !cp::write_all(in_fd, "\n", deadline).ok()) {
    running.kill();
    return NoReply{true};
  }

  std::string line;
  if (running.replies->next_line(out_fd, deadline, line) == ReplyLines::Outcome::kLine) {
    return Reply{std::move(line)};
  }
  running.kill();
  return NoReply{true};
}

void JsonLinesDaemon::prewarm() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  (void)state_->running.ensure_running(state_->name, state_->argv, state_->program_only);
}

void JsonLinesDaemon::stop() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->running.kill();
}

}  // namespace kelvarin::daemon
