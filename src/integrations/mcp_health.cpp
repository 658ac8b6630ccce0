/*
 * Starts a server as a child process, sends it two JSON-RPC requests in turn over its standard
 * input and judges the answers. verify and verify_with_executable resolve the root and go through
 * mh_run to mh_check_child, which writes with write_frame and waits on a channel for each answer.
 * Two threads owned by MhSession fill the channels: one cuts standard output into frames, the
 * other gathers error output. The child must be stopped before its error text is awaited, and the
 * threads joined before the session's members go. A report is written for a healthy server, a
 * timed-out initialize and an invalid initialize answer; other failures return just an error.
 */
#include "integrations/mcp_health.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/atomic_write.hpp"
#include "common/unicode.hpp"

namespace kelvarin::integrations::mcp_health {

namespace {

namespace fs = std::filesystem;
using common::child_process::Child;
using common::child_process::Deadline;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often a waiting reader looks at its stop flag.
constexpr int kMhPollSliceMs = 50;
// How long the check waits for the child's error output once the child has been stopped.
constexpr auto kMhErrorTextWait = std::chrono::seconds(1);
// The most of the child's error output kept for the report; the rest is read and dropped.
constexpr std::size_t kMhErrorTextCap = 1'048'576;
// No limit reaches further than this, so deadlines never overflow.
constexpr std::uint64_t kMhLongestLimitMs = 100ULL * 24 * 3600 * 1000;
// A request is a few hundred bytes; a child that leaves it unread this long is stuck.
constexpr auto kMhShortestWriteWait = std::chrono::seconds(1);

// Sent in the initialize request only. The version the server answers with is copied into the
// report and not compared with this one.
constexpr std::string_view kMhProtocolVersion = "2024-11-05";
constexpr std::string_view kMhVersion = "0.6.0";
// The `serverInfo.name` an initialize answer must carry, compared exactly, so another program that
// speaks MCP correctly still fails the check.
constexpr std::string_view kMhServerName = "kelvarin";

// The limit is cut to 8,640,000,000 ms (100 days) before it becomes a signed duration, so even the
// largest 64-bit value gives a time point that can be compared.
Deadline mh_deadline(Instant from, std::uint64_t limit_ms) {
  return from + std::chrono::milliseconds(std::min(limit_ms, kMhLongestLimitMs));
}

// Keeps the fraction: 1,500 microseconds come out as 1.5.
double mh_ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// An unbounded channel between one sending thread and the calling thread.
template <typename T>
class MhChannel {
 public:
  // kClosed is reported only once the queue is empty, so items sent before the closing are still
  // delivered.
  enum class Outcome : std::uint8_t { kValue, kTimedOut, kClosed };

  void send(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(value));
    ready_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // The next item, waiting until `deadline`; an item already waiting is taken even when the
  // deadline has passed.
  Outcome receive(Deadline deadline, std::optional<T>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait and after every wake-up, so spurious wake-ups
    // do no harm and a deadline already past turns this into a plain look at the queue.
    ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    // Items are looked at before `closed_`: a reader that sends its failure and closes at once
    // still has that failure received, not a bare kClosed.
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      return Outcome::kValue;
    }
    return closed_ ? Outcome::kClosed : Outcome::kTimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

using MhFrames = MhChannel<Result<json>>;
using MhErrorText = MhChannel<std::string>;

// An owned file descriptor.
class MhFd {
 public:
  MhFd() = default;
  explicit MhFd(int fd) : fd_(fd) {}
  ~MhFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, because two owners of one number would close it twice, and the second close
  // could hit a descriptor opened in between.
  MhFd(const MhFd&) = delete;
  MhFd& operator=(const MhFd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held so far and takes ownership of `fd`; -1 stands for holding none.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The frame reader thread: every frame body parsed, or the failure that ended the reading, in
// order; the channel closes when the output ends.
void mh_read_frames(int fd, const std::atomic<bool>* stop, MhFrames* frames) {
  FrameReader reader(fd, stop);
  for (;;) {
    Result<std::optional<std::string>> frame = read_frame(reader);
    if (!frame.ok()) {
      // A framing failure ends the loop, since the start of the next frame can no longer be found.
      frames->send(std::move(frame).error());
      break;
    }
    // No frame means the output ended or the stop flag was set; both lead to the closing below.
    if (!frame->has_value()) break;
    try {
      frames->send(json::parse(**frame));
    } catch (const json::exception& e) {
      // A body that is not JSON is passed on as an error, but reading goes on: its length was
      // known, so the reader already stands at the next frame.
      frames->send(Error(ErrorCode::kCorrupt, e.what()));
    }
  }
  frames->close();
}

// The error collector thread: the child's whole error output as UTF-8 text (empty when it is not
// UTF-8), sent once when the output ends or the reading stops.
void mh_collect_error_text(int fd, const std::atomic<bool>* stop, MhErrorText* texts) {
  std::string text;
  char chunk[8192];
  for (;;) {
    // Looked at before each read as well as after each poll slice, so a process that keeps writing
    // cannot hold the thread back from stopping.
    if (stop->load()) break;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // Room left under the cap: with 1,048,570 bytes kept and 8,192 read, 6 are appended. Once
      // the cap is reached the room is 0 and reading continues, so the child does not block on a
      // full pipe.
      const std::size_t room = kMhErrorTextCap - std::min(kMhErrorTextCap, text.size());
      text.append(chunk, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // keep what was collected
    // Nothing to read yet: waits one slice at most, then the loop tests the stop flag again.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kMhPollSliceMs) < 0 && errno != EINTR) break;
  }
  // The cap may have cut a multi-byte character in half. Only the valid prefix is kept then,
  // otherwise the test below would throw away the whole text for one split character.
  if (text.size() >= kMhErrorTextCap) text.resize(common::unicode::valid_utf8_prefix(text));
  if (!common::unicode::is_valid_utf8(text)) text.clear();
  texts->send(std::move(text));
}

// One started child with its two reader threads. Destroying it stops the child, stops and joins
// the threads and closes their descriptors, so nothing outlives the check.
class MhSession {
 public:
  // Takes ownership of the child, so from here on every return from the check stops it through the
  // destructor.
  explicit MhSession(Child child) : child_(std::move(child)) {}
  ~MhSession() {
    // Order matters. Ending the child normally ends both pipes; the stop flag covers a pipe some
    // other process still holds open. The joins come before the members are destroyed, because the
    // threads use the descriptors, the flag and the channels by pointer or number.
    terminate_child(child_);
    stop_.store(true);
    if (frame_reader_.joinable()) frame_reader_.join();
    if (error_collector_.joinable()) error_collector_.join();
  }
  MhSession(const MhSession&) = delete;
  MhSession& operator=(const MhSession&) = delete;

  Child& child() { return child_; }
  MhFrames& frames() { return frames_; }

  // Takes over the child's output ends and starts the two readers.
  Status start_readers() {
    // Duplicates share the open pipe and its non-blocking mode with the original, and
    // close-on-exec keeps them out of programs started later. The originals are closed only after
    // both duplicates exist.
    const int out = ::fcntl(child_.stdout_fd(), F_DUPFD_CLOEXEC, 0);
    if (out < 0) return Error::from_errno(errno, "MCP server stdout unavailable");
    out_.reset(out);
    const int err = ::fcntl(child_.stderr_fd(), F_DUPFD_CLOEXEC, 0);
    if (err < 0) return Error::from_errno(errno, "MCP server stderr unavailable");
    err_.reset(err);
    child_.close_stdout();
    child_.close_stderr();
    // Should the second thread fail to start, the first is already running; the destructor finds
    // it joinable, stops it and joins it.
    try {
      frame_reader_ = std::thread(mh_read_frames, out_.get(), &stop_, &frames_);
      error_collector_ = std::thread(mh_collect_error_text, err_.get(), &stop_, &error_text_);
    } catch (const std::system_error& e) {
      return Error::format("failed to start the MCP server's output readers: {}", e.what());
    }
    return {};
  }

  // Stops the child and waits at most a second for its error output.
  std::optional<std::string> stop_and_collect() {
    // The collector sends its text only when the pipe ends or the stop flag is set, so the child
    // has to be stopped before the wait.
    terminate_child(child_);
    std::optional<std::string> text;
    // Leaves `text` empty on a time-out, which the report shows as null. The text is sent once and
    // this channel is not closed, so a second call would wait the full second and return nothing.
    error_text_.receive(Clock::now() + kMhErrorTextWait, text);
    return text;
  }

  // Why the output ended: its closing, with the child's end when it comes soon after.
  std::string closed_reason() {
    // A child's output can close shortly before its exit can be collected, hence the 200 ms.
    // Callers ask for the reason before terminate_child; afterwards the end described could be the
    // kill instead of the child's own.
    auto ended = child_.wait_until(Clock::now() + std::chrono::milliseconds(200));
    if (ended.ok() && ended->has_value()) {
      return fmt::format("the server closed its output ({})", (*ended)->describe());
    }
    return "the server closed its output";
  }

 private:
  Child child_;
  std::atomic<bool> stop_{false};
  MhFrames frames_;
  MhErrorText error_text_;
  MhFd out_;
  MhFd err_;
  std::thread frame_reader_;
  std::thread error_collector_;
};

// The id 1 is what mh_valid_initialize_answer looks for. `json::object()` is spelled out so that
// `capabilities` is written as {} and not as null.
json mh_initialize_request() {
  return json{{"id", 1},
              {"jsonrpc", "2.0"},
              {"method", "initialize"},
              {"params",
               {{"capabilities", json::object()},
                {"clientInfo", {{"name", "kelvarin-health-check"}, {"version", kMhVersion}}},
                {"protocolVersion", kMhProtocolVersion}}}};
}

// Has its own id, 2, so a repeated answer to initialize is not taken for the tool list.
json mh_tools_list_request() {
  return json{{"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::object()}};
}

// An id equal to the integer `id`: 1.0 is not 1.
bool mh_has_id(const json& answer, std::int64_t id) {
  if (!answer.is_object()) return false;
  const auto found = answer.find("id");
  if (found == answer.end() || !found->is_number_integer()) return false;
  // The parser stores a plain 1 as unsigned and -1 as signed, so each kind is compared in its own
  // type. A string "1" or a null id has been turned away above.
  return found->is_number_unsigned() ? found->get<std::uint64_t>() == std::uint64_t(id)
                                     : found->get<std::int64_t>() == id;
}

// The answer's `result.{key}`, when the result is an object holding it.
const json* mh_result_member(const json& answer, std::string_view key) {
  // Returns a pointer into `answer`, valid only while that value lives unchanged; nullptr when any
  // step of the path is absent or of the wrong type.
  if (!answer.is_object()) return nullptr;
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return nullptr;
  const auto member = result->find(std::string(key));
  return member == result->end() ? nullptr : &*member;
}

// A JSON-RPC error answer has no `result` and fails here, as does a `serverInfo` without a string
// name.
bool mh_valid_initialize_answer(const json& answer) {
  if (!answer.is_object() || !answer.contains("result") || !mh_has_id(answer, 1)) return false;
  const json* info = mh_result_member(answer, "serverInfo");
  if (info == nullptr || !info->is_object()) return false;
  const auto name = info->find("name");
  return name != info->end() && name->is_string() && name->get<std::string>() == kMhServerName;
}

bool mh_has_visible_text(const std::string& text) {
  return !common::ascii::trim_space(text).empty();
}

// Steps after the child has been started: the two exchanges and the report.
Status mh_check_child(MhSession& session, std::uint64_t limit_ms, Instant check_start) {
  Child& child = session.child();
  const int input = child.stdin_fd();
  // Worked out anew at each call, so each write has its own time. A limit of 50 ms still gives a
  // write one second, while a limit of 30,000 ms is used as it is.
  const auto write_deadline = [&] {
    return std::max(mh_deadline(Clock::now(), limit_ms), Clock::now() + kMhShortestWriteWait);
  };

  const Instant initialize_start = Clock::now();
  KELVARIN_TRY_STATUS(write_frame(input, mh_initialize_request(), write_deadline()));
  std::optional<Result<json>> got;
  // The wait starts after the request is written, so writing does not use up the answer's time.
  // The next frame, whatever it holds, is taken as the answer.
  switch (session.frames().receive(mh_deadline(Clock::now(), limit_ms), got)) {
    case MhFrames::Outcome::kTimedOut: {
      std::optional<std::string> error_text = session.stop_and_collect();
      // If the report itself cannot be written, that error is returned in place of the time-out.
      KELVARIN_TRY_STATUS(write_report(report({.status = "failed",
                                               .check_start = check_start,
                                               .initialize_start = initialize_start,
                                               .error = "initialize timed out",
                                               .stderr_text = std::move(error_text)})));
      return Error(ErrorCode::kTimedOut,
                   fmt::format("MCP initialize timed out after {} ms", limit_ms));
    }
    case MhFrames::Outcome::kClosed: {
      // The reason is taken while the child may still end by itself; swapping these two lines
      // could make it describe the kill.
      std::string reason = session.closed_reason();
      terminate_child(child);
      return Error::format("MCP server exited before initialize response: {}", reason);
    }
    case MhFrames::Outcome::kValue:
      break;
  }
  // A frame arrived, but it carries the reader's error: either a broken frame or a body that did
  // not parse.
  if (!got->ok()) {
    terminate_child(child);
    return Error::format("MCP server returned invalid JSON: {}", got->error().to_string());
  }
  // Moved out of `got`, which is used again for the second answer, while both reports below need
  // this one by address.
  const json initialize_answer = std::move(*got).value();
  if (!mh_valid_initialize_answer(initialize_answer)) {
    std::optional<std::string> error_text = session.stop_and_collect();
    KELVARIN_TRY_STATUS(write_report(report({.status = "failed",
                                             .check_start = check_start,
                                             .initialize_start = initialize_start,
                                             .initialize_answer = &initialize_answer,
                                             .error = "invalid initialize response",
                                             .stderr_text = std::move(error_text)})));
    return Error("MCP server returned an invalid initialize response");
  }

  const Instant tools_list_start = Clock::now();
  KELVARIN_TRY_STATUS(write_frame(input, mh_tools_list_request(), write_deadline()));
  // Drops the emptied first result, so `got` holds a value again only when the second receive
  // delivers one.
  got.reset();
  switch (session.frames().receive(mh_deadline(Clock::now(), limit_ms), got)) {
    case MhFrames::Outcome::kTimedOut:
      terminate_child(child);
      return Error(
          ErrorCode::kTimedOut,
          fmt::format("MCP server did not respond to tools/list: timed out after {} ms", limit_ms));
    case MhFrames::Outcome::kClosed: {
      std::string reason = session.closed_reason();
      terminate_child(child);
      return Error::format("MCP server did not respond to tools/list: {}", reason);
    }
    case MhFrames::Outcome::kValue:
      break;
  }
  if (!got->ok()) {
    terminate_child(child);
    return Error::format("MCP server returned invalid tools/list JSON: {}",
                         got->error().to_string());
  }
  // `tools_answer` and `tools` refer into `got`, so `got` must stay untouched until the count has
  // been read.
  const json& tools_answer = got->value();
  const json* tools = mh_result_member(tools_answer, "tools");
  if (!mh_has_id(tools_answer, 2) || tools == nullptr || !tools->is_array()) {
    terminate_child(child);
    return Error("MCP server returned an invalid tools/list response");
  }

  const std::uint64_t tools_count = tools->size();
  std::optional<std::string> error_text = session.stop_and_collect();
  // Read after stop_and_collect, so the figure runs from just before the request is written until
  // the child is stopped and its error output received or given up on.
  const double tools_list_ms = mh_ms_between(tools_list_start, Clock::now());
  return write_report(report({.status = "healthy",
                              .check_start = check_start,
                              .initialize_start = initialize_start,
                              .initialize_answer = &initialize_answer,
                              .stderr_text = std::move(error_text),
                              .tools_list_ms = tools_list_ms,
                              .tools_count = tools_count}));
}

// The check from the start of the child on, with `executable` as the child's program.
Status mh_run(const fs::path& root, std::string_view serve_flag, std::uint64_t limit_ms,
              Instant check_start, const fs::path& executable) {
  common::child_process::SpawnOptions options;
  options.argv = {executable.string(), std::string(serve_flag), root.string()};
  Result<Child> spawned = Child::spawn(options);
  if (!spawned.ok()) {
    return std::move(spawned).error().context(
        fmt::format("failed to launch MCP server with {}", serve_flag));
  }
  // Created before the descriptor checks, so each early return below also stops the child that is
  // already running.
  MhSession session(std::move(spawned).value());
  if (session.child().stdin_fd() < 0) return Error("MCP server stdin unavailable");
  if (session.child().stdout_fd() < 0) return Error("MCP server stdout unavailable");
  if (session.child().stderr_fd() < 0) return Error("MCP server stderr unavailable");
  KELVARIN_TRY_STATUS(session.start_readers());
  return mh_check_child(session, limit_ms, check_start);
}

// Fails for a path that does not exist, so a wrong root is reported before any child is started.
Result<fs::path> mh_canonical_root(const fs::path& root) {
  std::error_code error;
  fs::path canonical = fs::canonical(root, error);
  if (error) {
    return Error::from_errno(error.value())
        .context(fmt::format("failed to canonicalize {}", root.string()));
  }
  return canonical;
}

}  // namespace

Status verify(const fs::path& root, std::string_view serve_flag,
              std::optional<std::uint64_t> timeout_ms) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, mh_canonical_root(root));
  const std::uint64_t limit_ms = timeout_ms.value_or(kDefaultTimeoutMs);
  // Taken after the root is resolved, so `startup_ms` leaves that step out but includes finding
  // the executable and starting the child.
  const Instant check_start = Clock::now();
  std::error_code error;
  // On Linux this link names the running program's own binary, so the child is the same program
  // whatever the search path or working directory.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return Error::from_errno(error.value()).context("failed to locate kelvarin executable");
  }
  return mh_run(canonical, serve_flag, limit_ms, check_start, executable);
}

Status verify_with_executable(const fs::path& root, std::string_view serve_flag,
                              std::optional<std::uint64_t> timeout_ms, const fs::path& executable) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, mh_canonical_root(root));
  const std::uint64_t limit_ms = timeout_ms.value_or(kDefaultTimeoutMs);
  const Instant check_start = Clock::now();
  return mh_run(canonical, serve_flag, limit_ms, check_start, executable);
}

json report(const ReportInput& input) {
  // One reading serves both durations, so they end at the same instant and differ only by the time
  // between the two starts.
  const Instant now = Clock::now();
  json out = json::object();
  out["error"] = input.error ? json(*input.error) : json(nullptr);
  out["initialize_ms"] = mh_ms_between(input.initialize_start, now);
  // Set to null first so that the key is present even without an answer or with a version that is
  // not a string.
  out["protocol_version"] = nullptr;
  out["server_info"] = nullptr;
  if (input.initialize_answer != nullptr) {
    if (const json* version = mh_result_member(*input.initialize_answer, "protocolVersion");
        version != nullptr && version->is_string()) {
      out["protocol_version"] = *version;
    }
    // Copied whatever its type, so a report on an invalid answer shows what the server really
    // sent.
    if (const json* info = mh_result_member(*input.initialize_answer, "serverInfo")) {
      out["server_info"] = *info;
    }
  }
  out["startup_ms"] = mh_ms_between(input.check_start, now);
  out["status"] = input.status;
  // Error output made up only of white space, such as a lone line feed, is reported as null.
  out["stderr"] = input.stderr_text && mh_has_visible_text(*input.stderr_text)
                      ? json(*input.stderr_text)
                      : json(nullptr);
  out["tools_count"] = input.tools_count ? json(*input.tools_count) : json(nullptr);
  out["tools_list_ms"] = input.tools_list_ms ? json(*input.tools_list_ms) : json(nullptr);
  return out;
}

Status write_report(const json& report, std::FILE* out) {
  std::string text;
  try {
    // Rendered in full before anything is printed, so a failure leaves no partial report. The
    // library throws here on strings that are not UTF-8.
    text = report.dump(2);
  } catch (const json::exception& e) {
    return Error::format("cannot render the MCP health report: {}", e.what());
  }
  text.push_back('\n');
  // The flush makes a write error show up here instead of at some later output, when it could no
  // longer be returned.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Error::from_errno(errno, "cannot print the MCP health report");
  }
  const char* path = std::getenv(kReportPathVariable);
  // An unset variable means no file is wanted, which is success. A variable set to nothing is an
  // error below, and by then the report has already been printed.
  if (path == nullptr) return {};
  const std::string where(path);
  const std::string context = fmt::format("failed to write the MCP health report to '{}'", where);
  if (where.empty())
    return Error(ErrorCode::kInvalidArgument, "the path is empty").context(context);
  if (Status safe = common::atomic_write::ensure_safe_output_path(where); !safe.ok()) {
    return std::move(safe).error().context(context);
  }
  if (Status written =
          common::atomic_write::write_bytes_file_atomic_with_permissions(where, text, false);
      !written.ok()) {
    return std::move(written).error().context(context);
  }
  return {};
}

// Ignoring failures lets the check stop the child early and the session's destructor call this
// again for the same child.
void terminate_child(Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// The buffer gets at least one byte: a read into zero bytes returns 0, which fill() would take for
// the end of the stream.
FrameReader::FrameReader(int fd, const std::atomic<bool>* stop, std::size_t buffer_size)
    : fd_(fd), stop_(stop), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

// Called only when the buffer is used up, as it overwrites from the start. False means the end of
// the stream or a set stop flag; callers cannot tell which.
Result<bool> FrameReader::fill() {
  for (;;) {
    if (stop_ != nullptr && stop_->load()) return false;
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
    pollfd ready{fd_, POLLIN, 0};
    // With a stop flag the wait is sliced so the flag is seen within about 50 ms; without one it
    // lasts until the pipe is ready. After a slice, an interruption or readiness the loop simply
    // reads again.
    if (::poll(&ready, 1, stop_ != nullptr ? kMhPollSliceMs : -1) < 0 && errno != EINTR) {
      return Error::from_errno(errno);
    }
  }
}

Result<std::string> FrameReader::read_line(std::size_t cap) {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      KELVARIN_ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return line;
    }
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* feed = std::find(first, last, '\n');
    // Bytes to take, line feed included: with "ab\ncd" unread, `feed` is at offset 2 and 3 bytes
    // are taken, leaving "cd" for the next call. Without a line feed all unread bytes are taken
    // and the loop refills.
    const std::size_t take = static_cast<std::size_t>(feed - first) + (feed == last ? 0 : 1);
    // Tested before appending, so a stream without line feeds cannot grow the line beyond `cap`.
    // The line feed counts towards it.
    if (line.size() + take > cap) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("header line longer than {} bytes", cap));
    }
    line.append(first, take);
    begin_ += take;
    if (feed != last) return line;
  }
}

Result<std::string> FrameReader::read_exact(std::size_t n) {
  std::string bytes;
  // Reserves the full size up front, so `n` should be bounded by the caller; read_frame checks it
  // against kMaxFrameBytes first.
  bytes.reserve(n);
  while (bytes.size() < n) {
    if (begin_ == end_) {
      KELVARIN_ASSIGN_OR_RETURN(bool more, fill());
      if (!more) {
        return Error(ErrorCode::kCorrupt,
                     fmt::format("frame body ended after {} of {} bytes", bytes.size(), n));
      }
    }
    // Takes no more than is still needed; bytes beyond it belong to the next frame and stay in the
    // buffer. For `n` = 0 the loop does not run and nothing is read.
    const std::size_t take = std::min(n - bytes.size(), end_ - begin_);
    bytes.append(buffer_.data() + begin_, take);
    begin_ += take;
  }
  return bytes;
}

Result<std::optional<std::string>> read_frame(FrameReader& reader) {
  constexpr std::string_view kHeader = "Content-Length:";
  std::optional<std::size_t> length;
  for (;;) {
    KELVARIN_ASSIGN_OR_RETURN(std::string line, reader.read_line(kMaxFrameBytes));
    // Empty before the line ending is stripped means the stream ended, since a blank line still
    // holds its line feed. The test after the stripping finds the blank line that closes the
    // header block.
    if (line.empty()) return std::nullopt;
    if (!common::unicode::is_valid_utf8(line)) {
      return Error(ErrorCode::kCorrupt, "stream did not contain valid UTF-8");
    }
    // For "Content-Length: 17\r\n" this leaves "Content-Length: 17"; the "\r\n" after it becomes
    // empty and starts the reading of 17 bytes.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.pop_back();
    if (line.empty()) {
      if (!length) return Error(ErrorCode::kCorrupt, "missing Content-Length");
      KELVARIN_ASSIGN_OR_RETURN(std::string body, reader.read_exact(*length));
      return std::optional<std::string>(std::move(body));
    }
    if (!std::string_view(line).starts_with(kHeader)) continue;  // any other line is ignored
    std::string_view value = std::string_view(line).substr(kHeader.size());
    const auto first = value.find_first_not_of(" \t\f\v");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    // For a blank value find_last_not_of gives npos, and npos + 1 wraps to 0, so the value stays
    // empty and is refused below.
    value = value.substr(0, value.find_last_not_of(" \t\f\v") + 1);
    // from_chars does not accept a plus sign, so one is skipped here: "+17" reads as 17. A minus
    // sign is refused for an unsigned number.
    std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    std::uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // All digits must be used up, so "12a" fails although 12 was read, and a number too large for
    // 64 bits fails through `ec`.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Error(ErrorCode::kCorrupt, fmt::format("invalid Content-Length '{}'", value));
    }
    // Checked before the body is read, which keeps the memory reserved in read_exact within the
    // limit.
    if (parsed > kMaxFrameBytes) {
      return Error(
          ErrorCode::kCorrupt,
          fmt::format("Content-Length {} exceeds the limit of {} bytes", parsed, kMaxFrameBytes));
    }
    // A later Content-Length line in the same block replaces an earlier one.
    length = static_cast<std::size_t>(parsed);
  }
}

Status write_frame(int fd, const json& value, Deadline deadline) {
  std::string body;
  try {
    body = value.dump();
  } catch (const json::exception& e) {
    return Error::format("cannot render an MCP request: {}", e.what());
  }
  // The length counts bytes, not characters, as the reader does: the body {"a":1} is announced as
  // 7, and a two-byte letter adds 2.
  const std::string frame = fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  return common::child_process::write_all(fd, frame, deadline);
}

}  // namespace kelvarin::integrations::mcp_health
