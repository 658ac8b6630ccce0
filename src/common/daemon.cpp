/*
 * Keeps a helper process running and exchanges one-line requests and replies with it over pipes. A
 * query takes the mutex of the shared state, has DaemonMutable reuse or start the child, drops old
 * output, writes the request and a newline, and lets ReplyLines assemble the answer. When standard
 * error is kept, ErrorOutput is drained during the waits, so a full pipe there does not stall the
 * helper. A query that fails once writing has begun kills the helper, so a late reply cannot be
 * taken for the answer to a later request.
 */
#include "common/daemon.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/unicode.hpp"

namespace kelvarin::common::daemon {

namespace cp = common::child_process;

namespace {

constexpr size_t kReadBuffer = 8192;

std::string path_text(const std::filesystem::path& path) {
  return common::unicode::from_utf8_lossy(path.native());
}

}  // namespace

// ---- ErrorOutput --------------------------------------------------------------------------------

void ErrorOutput::drain() {
  char chunk[kReadBuffer];
  // A bounded number of reads, so that a helper writing without pause cannot keep the caller here.
  for (int reads = 0; reads < 64 && !closed_; ++reads) {
    // With 8192 bytes a read, the 64 rounds take at most 512 KiB per call.
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      // Only the first kMaxErrorOutput bytes are kept; later ones are still read, so the pipe
      // keeps emptying. The inner min keeps the unsigned subtraction from wrapping.
      const size_t room = kMaxErrorOutput - std::min(kMaxErrorOutput, text_.size());
      text_.append(chunk, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closed_ = true;  // end of output or a read error
  }
}

void ErrorOutput::drain_until(cp::Deadline deadline) {
  for (;;) {
    // Draining comes before the deadline check, so output already in the pipe is collected even
    // when no time is left.
    drain();
    if (closed_) return;
    pollfd pfd{fd_, POLLIN, 0};
    const int timeout = cp::poll_timeout_ms(deadline);
    if (timeout == 0) return;
    if (::poll(&pfd, 1, timeout) < 0 && errno != EINTR) return;
  }
}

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
    // True means only that the stream is still open, not that bytes were added; discard_pending()
    // checks the buffer for that.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    closed_ = true;  // end of output or a read error
    // Set only when the stream itself ended or failed. Closing it from this side, for invalid
    // text, an overlong line or a failed poll, sets closed_ alone, and query_with_status() treats
    // the two cases differently.
    ended_ = true;
    return false;
  }
}

ReplyLines::Outcome ReplyLines::next_line(int fd, cp::Deadline deadline, std::string& line,
                                          ErrorOutput* errors) {
  for (;;) {
    // Bytes before scanned_ are known to hold no newline, so a long line arriving in many pieces
    // is searched only once.
    const size_t newline = buffer_.find('\n', scanned_);
    // Once the stream is closed, an unterminated rest counts as the last line.
    if (newline != std::string::npos || (closed_ && !buffer_.empty())) {
      size_t length = newline == std::string::npos ? buffer_.size() : newline;
      // For "ok\r\n" the newline is at 3 and the length drops to 2, while the erase below removes
      // all 4 bytes.
      if (newline != std::string::npos && length > 0 && buffer_[length - 1] == '\r') --length;
      // Checked here too, because the read that passes the limit may also bring the newline, and
      // then the check further down is not reached.
      if (length > kMaxReplyLine) return too_long();
      line.assign(buffer_, 0, length);
      // What follows the newline stays buffered for the next call.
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
    pollfd pfds[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
    const nfds_t count = errors != nullptr && errors->fd() >= 0 ? 2 : 1;
    if (count == 2) pfds[1].fd = errors->fd();
    // The deadline bounds only the waiting: a complete line already in the buffer is returned
    // above even when the time is up.
    const int timeout = cp::poll_timeout_ms(deadline);
    if (timeout == 0) return Outcome::kTimeout;
    const int rc = ::poll(pfds, count, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      closed_ = true;
      return Outcome::kClosed;
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    if (count == 2 && pfds[1].revents != 0) errors->drain();
    // Any event leads to a read, not just POLLIN: after a hang-up the read returns the remaining
    // bytes or reports the end.
    if (pfds[0].revents != 0) fill(fd);
  }
}

ReplyLines::Outcome ReplyLines::too_long() {
  // The stream now stands in the middle of a line, so nothing after it can be matched to a
  // request; later calls return kClosed.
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
    // A zero timeout takes only what is already there and never waits for more.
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
                                   bool program_only, std::optional<Error>* why,
                                   ErrorOutputMode error_output) {
  if (child) {
    // A good result without a status means that the child still runs, and it is reused with its
    // buffers.
    auto status = child->try_wait();
    if (status.ok() && !status->has_value()) return true;
    kill();  // it has exited (or cannot be polled): reap it and start anew
  }
  // Reports the failure on standard error and hands the error to the caller if it asked for one;
  // an empty command line leaves that error unset.
  auto fail = [&](std::string_view what, std::optional<Error> error) {
    fmt::print(stderr, "{} daemon: {}\n", name, what);
    if (why != nullptr) *why = std::move(error);
    return false;
  };
  // An empty program path is reported as a missing file, the error a caller would expect from
  // starting it.
  if (!argv.empty() && argv[0].empty() && program_only) {
    const Error missing = Error::from_errno(ENOENT);
    return fail(fmt::format("failed to spawn: {}", missing.message()), missing);
  }
  if (argv.empty() || argv[0].empty()) return fail("empty command line", std::nullopt);
  const std::string& program = argv[0];
  // Only a name with a '/' can be checked beforehand; a bare name is looked up on PATH when the
  // child is spawned.
  if (program.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) {
      return fail(fmt::format("executable missing: {}", program), Error::from_errno(errno));
    }
    if (!S_ISREG(st.st_mode)) {
      // What starting it would fail with.
      return fail(fmt::format("executable missing: {}", program), Error::from_errno(EACCES));
    }
  }
  cp::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = cp::Stdio::kPipe;
  options.stdout_mode = cp::Stdio::kPipe;
  // Standard error gets a pipe only when someone will read it; an unread pipe would fill up and
  // block the helper.
  options.stderr_mode =
      error_output == ErrorOutputMode::kKeep ? cp::Stdio::kPipe : cp::Stdio::kNull;
  auto spawned = cp::Child::spawn(options);
  if (!spawned.ok()) {
    return fail(fmt::format("failed to spawn: {}", spawned.error().message()), spawned.error());
  }
  if (spawned->stdin_fd() < 0 || spawned->stdout_fd() < 0) return false;  // reaped by ~Child
  child = std::move(spawned).value();
  // Each process gets fresh buffers, so nothing left from an earlier helper is read as output of
  // this one.
  replies.emplace();
  if (error_output == ErrorOutputMode::kKeep) errors.emplace(child->stderr_fd());
  return true;
}

void DaemonMutable::kill() {
  if (child) {
    child->kill_and_reap();
    child.reset();
  }
  // Both go with the child: the error reader holds the number of a descriptor that has just been
  // closed and that the system may hand out again.
  replies.reset();
  errors.reset();
}

std::optional<HelperExit> DaemonMutable::ended_by_itself(cp::Deadline deadline) {
  if (!child || !errors) return std::nullopt;
  // The wait for the exit lasts at most kExitGrace and never goes past the caller's deadline.
  const cp::Deadline grace = std::min(deadline, std::chrono::steady_clock::now() + kExitGrace);
  auto status = child->wait_until(grace);
  if (!status.ok() || !status->has_value()) return std::nullopt;
  // The pipe can still hold output after the process has ended. The time limit matters here as
  // well, since a process the helper started may keep the pipe open.
  errors->drain_until(grace);
  return HelperExit{**status, errors->text()};
}

// ---- JsonLinesDaemon ----------------------------------------------------------------------------

JsonLinesDaemon JsonLinesDaemon::new_with_args(std::string_view name,
                                               const std::filesystem::path& script,
                                               std::string program,
                                               std::vector<std::string> extra_args,
                                               ErrorOutputMode error_output) {
  auto state = std::make_shared<DaemonState>();
  state->name = std::string(name);
  // The order matters: program "python3", extra argument "-u" and script "helper.py" give "python3
  // -u helper.py --serve". Nothing is started until the first query or prewarm().
  state->argv.push_back(std::move(program));
  for (std::string& arg : extra_args)
    state->argv.push_back(std::move(arg));
  state->argv.push_back(path_text(script));
  state->argv.push_back("--serve");
  state->error_output = error_output;
  return JsonLinesDaemon(std::move(state));
}

JsonLinesDaemon::JsonLinesDaemon(std::string_view name, const std::filesystem::path& program)
    : state_(std::make_shared<DaemonState>()) {
  state_->name = std::string(name);
  state_->argv = {path_text(program), "--serve"};
  state_->program_only = true;
}

namespace {

// False is used when time ran out before anything was written, and the helper is then left
// running; true is used when it could not be started or the exchange broke off.
NoReply no_reply(bool failed) {
  NoReply reply;
  reply.failed = failed;
  return reply;
}

// cp::write_all that drains the helper's standard error while it waits, so that a helper writing
// much there before it reads cannot stall the write.
Status write_draining(int fd, std::string_view data, cp::Deadline deadline, ErrorOutput* errors) {
  if (errors == nullptr || errors->fd() < 0) return cp::write_all(fd, data, deadline);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {errors->fd(), POLLIN, 0}};
    // Looked up anew in each round, since a drain may have met the end of standard error in the
    // round before.
    const nfds_t count = errors->fd() >= 0 ? 2 : 1;
    const int timeout = cp::poll_timeout_ms(deadline);
    if (timeout == 0) return Error(ErrorCode::kTimedOut, "timed out");
    const int rc = ::poll(pfds, count, timeout);
    if (rc < 0 && errno != EINTR) return Error::from_errno(errno);
    if (rc > 0 && count == 2 && pfds[1].revents != 0) errors->drain();
    // On readiness, an error or a hang-up the next write() tells what happened.
  }
  return {};
}

}  // namespace

DaemonReply JsonLinesDaemon::query_with_status(std::string_view request, Duration timeout) const {
  // One deadline covers the wait for the lock, the writes and the reply, so time spent on one step
  // is missing from the next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto time_left = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now >= deadline ? std::chrono::steady_clock::duration::zero() : deadline - now;
  };

  // std::mutex has no timed lock, so the lock is tried again after sleeps of at most 1 ms. The
  // first try is made even with a zero timeout.
  std::unique_lock<std::mutex> lock(state_->mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    const auto left = time_left();
    if (left == std::chrono::steady_clock::duration::zero()) return no_reply(false);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
    lock.try_lock();
  }

  DaemonMutable& running = state_->running;
  std::optional<Error> start_error;
  if (!running.ensure_running(state_->name, state_->argv, state_->program_only, &start_error,
                              state_->error_output)) {
    NoReply failure = no_reply(true);
    failure.start_error = std::move(start_error);
    return failure;
  }
  // Starting the helper may have used up the time. Nothing has been sent yet, so it stays ready
  // for the next query.
  if (time_left() == std::chrono::steady_clock::duration::zero()) return no_reply(false);
  if (!running.child || running.child->stdin_fd() < 0 || !running.replies) {
    running.kill();
    return no_reply(true);
  }
  // The helper is gone without a reply: how it ended, when that can be told, then it is reaped.
  auto give_up = [&] {
    NoReply failure = no_reply(true);
    // Must come before kill(), which drops the collected error text and would end a helper that is
    // still running, so that its status would show the SIGKILL.
    failure.exit = running.ended_by_itself(deadline);
    running.kill();
    return failure;
  };

  const int out_fd = running.child->stdout_fd();
  // Must happen before the request is written: a line left over from earlier would otherwise be
  // taken for its reply.
  running.replies->discard_pending(out_fd);
  ErrorOutput* errors = running.errors ? &*running.errors : nullptr;
  if (errors != nullptr) errors->drain();

  // The write is bounded too: a helper that stops reading cannot hold the lock past the deadline.
  const int in_fd = running.child->stdin_fd();
  // The newline marks the end of the request, so a newline inside the request would split it for a
  // helper that reads by line.
  if (!write_draining(in_fd, request, deadline, errors).ok() ||
      !write_draining(in_fd, "\n", deadline, errors).ok()) {
    return give_up();
  }

  std::string line;
  switch (running.replies->next_line(out_fd, deadline, line, errors)) {
    case ReplyLines::Outcome::kLine:
      return Reply{std::move(line)};
    case ReplyLines::Outcome::kClosed:
      // Only a stream that the helper's side ended is worth asking for an exit status; one closed
      // here for invalid text goes straight to the kill below.
      if (running.replies->ended()) return give_up();
      break;
    case ReplyLines::Outcome::kTimeout:
    case ReplyLines::Outcome::kTooLong:
      break;
  }
  running.kill();
  return no_reply(true);
}

void JsonLinesDaemon::prewarm() const {
  // Waits for the lock without a limit, so it can block for as long as a running query holds it. A
  // failed start is only printed, and the next query tries again.
  std::lock_guard<std::mutex> lock(state_->mutex);
  (void)state_->running.ensure_running(state_->name, state_->argv, state_->program_only, nullptr,
                                       state_->error_output);
}

void JsonLinesDaemon::stop() const {
  // A query in progress finishes first. The state stays usable, and a later query starts a new
  // helper.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->running.kill();
}

}  // namespace kelvarin::common::daemon
