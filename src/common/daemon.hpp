// Long-lived helper processes spoken to in JSON lines: one request line in, one reply line out,
// over the helper's standard input and output.
//
// A JsonLinesDaemon starts its helper on the first request (or on prewarm), keeps it between
// requests so that its start-up cost is paid once, kills it after any failure and starts a fresh
// one on the next request. The daemon is transport only: callers write their request as one
// compact JSON text (no raw line break) and parse the reply line themselves.
//
//   auto daemon = common::daemon::JsonLinesDaemon::new_with_args("spacy-ner", script, "python3",
//   {"-I"}); common::daemon::DaemonReply reply = daemon.query_with_status(request,
//   std::chrono::seconds(20)); if (auto* r = std::get_if<common::daemon::Reply>(&reply))
//   parse(r->line);
//
// Every request is one full exchange under the daemon's lock. The helper must write exactly one
// line per request and nothing else to standard output. Its standard error is discarded, unless the
// daemon was made to keep it (ErrorOutputMode::kKeep): it is then read as it comes and its
// beginning kept, so that a helper that ends without replying can say why (NoReply::exit). Lines
// left over from an earlier exchange are thrown away before each request is written, so a surplus
// line that has arrived by then is never taken as the next reply. Reply lines are read by the
// request that holds the lock; no thread outlives the daemon, and its child is killed and reaped
// when the last handle goes. A reply line longer than 64 MiB fails the request like a helper that
// stopped answering, so a runaway helper cannot fill this process's memory.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/child_process.hpp"

namespace kelvarin::common::daemon {

// A reply line, without its line terminator ("\n" or "\r\n").
struct Reply {
  std::string line;
};
// How a helper ended by itself, before it replied: its exit status and the beginning of what it
// wrote to standard error (empty unless its daemon keeps it).
struct HelperExit {
  common::child_process::ExitStatus status;
  std::string error_output;
};

// No reply. `failed` is true when the helper failed to start, the request could not be written,
// or no reply came before the deadline (the helper has then been killed); false when the deadline
// passed before the request could be sent, and the helper was not touched.
struct NoReply {
  bool failed = true;
  // Why the helper could not be started, when that was the failure (the message is also printed
  // as "{name} daemon: ...").
  std::optional<Error> start_error;
  // Set, by a daemon that keeps its helper's standard error, when the helper closed its output or
  // its input and then ended by itself within a short grace period.
  std::optional<HelperExit> exit;
};
using DaemonReply = std::variant<Reply, NoReply>;

// The longest reply line taken, in bytes, without its terminator.
inline constexpr size_t kMaxReplyLine = size_t{64} << 20;
// How much of a helper's standard error is kept, in bytes, when its daemon keeps it.
inline constexpr size_t kMaxErrorOutput = size_t{64} << 10;
// How long a helper that closed its output (or input) is given to end, so that its exit status
// and last words can be read; bounded by the request's own deadline too.
inline constexpr std::chrono::seconds kExitGrace{2};

// What a daemon does with its helper's standard error.
enum class ErrorOutputMode : uint8_t { kDiscard, kKeep };

// The standard error of the current helper, read as it comes so that the helper never stalls on a
// full pipe: the first kMaxErrorOutput bytes are kept, the rest is read and dropped.
class ErrorOutput {
 public:
  explicit ErrorOutput(int fd) : fd_(fd) {}

  // The descriptor to wait on; -1 once the stream has ended.
  int fd() const { return closed_ ? -1 : fd_; }
  const std::string& text() const { return text_; }

  // Reads what has arrived (at most half a megabyte a call), without waiting.
  void drain();
  // Reads until the stream ends or `deadline` passes.
  void drain_until(common::child_process::Deadline deadline);

 private:
  int fd_;
  std::string text_;
  bool closed_ = false;
};

// Reply lines of the current helper, read from its standard output through an 8,192-byte buffer.
class ReplyLines {
 public:
  enum class Outcome : uint8_t { kLine, kTimeout, kClosed, kTooLong };

  // Waits until `deadline` for the next line; `line` gets it without "\n" or "\r\n". A last line
  // without terminator at the end of the output counts as a line. Output that ends, fails to read
  // or holds a line that is not valid UTF-8 closes the stream for good; so does a line longer
  // than kMaxReplyLine, found as soon as that many bytes have come without a line end. While it
  // waits, `errors` (when given) is drained.
  Outcome next_line(int fd, common::child_process::Deadline deadline, std::string& line,
                    ErrorOutput* errors = nullptr);
  // Throws away every byte that has arrived so far, complete lines and partial ones.
  void discard_pending(int fd);
  // True once the output itself has ended (or failed to read), as opposed to a stream closed by
  // this reader for what it held.
  bool ended() const { return ended_; }

 private:
  // One read of at most 8,192 bytes; false when the stream has closed.
  bool fill(int fd);
  // Drops the over-long line and closes the stream for good.
  Outcome too_long();

  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n", so a long line is scanned once
  bool closed_ = false;
  bool ended_ = false;
};

// The running part of a daemon; all fields are set while a helper runs and empty after kill().
class DaemonMutable {
 public:
  DaemonMutable() = default;
  ~DaemonMutable() { kill(); }
  DaemonMutable(const DaemonMutable&) = delete;
  DaemonMutable& operator=(const DaemonMutable&) = delete;

  // True when a live helper with its pipes is in place afterwards: an exited helper is reaped and
  // replaced. Prints "{name} daemon: ..." to standard error when the helper cannot be started,
  // and gives the reason in `why` when asked: the system's error for a program that is missing
  // or cannot be started, as starting it directly would give. `program_only` marks a helper that
  // is a program of its own (see JsonLinesDaemon): an empty program is then one that was not
  // found, and its start fails as starting a missing file does. With kKeep the helper's standard
  // error comes through a pipe, read into `errors`.
  bool ensure_running(std::string_view name, const std::vector<std::string>& argv,
                      bool program_only = false, std::optional<Error>* why = nullptr,
                      ErrorOutputMode error_output = ErrorOutputMode::kDiscard);
  // Kills and reaps the helper and forgets its pipes and pending lines.
  void kill();
  // With kKeep, for a helper that closed its output or input: how it ended, once it has ended by
  // itself within kExitGrace (and `deadline`), with the rest of its standard error read; nothing
  // while it still runs or when standard error is not kept. The caller kills it afterwards.
  std::optional<HelperExit> ended_by_itself(common::child_process::Deadline deadline);

  std::optional<common::child_process::Child> child;
  std::optional<ReplyLines> replies;
  std::optional<ErrorOutput> errors;  // with kKeep only
};

struct DaemonState {
  std::string name;
  std::vector<std::string> argv;  // the full command line; argv[0] is the program
  bool program_only = false;      // made by the program-only constructor
  ErrorOutputMode error_output = ErrorOutputMode::kDiscard;
  std::mutex mutex;       // serialises the helper: one request in flight
  DaemonMutable running;  // guarded by `mutex`
};

class JsonLinesDaemon {
 public:
  using Duration = std::chrono::nanoseconds;

  // The command line is the program, the extra arguments, the script path (bytes that are not
  // UTF-8 become U+FFFD) and "--serve". Nothing is started.
  static JsonLinesDaemon new_with_args(std::string_view name, const std::filesystem::path& script,
                                       std::string program, std::vector<std::string> extra_args,
                                       ErrorOutputMode error_output = ErrorOutputMode::kDiscard);
  // A helper that is a program of its own: the program path and "--serve". An empty path stands
  // for a program that was not found: every start fails with "failed to spawn".
  JsonLinesDaemon(std::string_view name, const std::filesystem::path& program);

  // Sends the request line and waits for one reply line, all within `timeout` from the call:
  // waiting for the lock, starting the helper, writing the request and reading the reply.
  DaemonReply query_with_status(std::string_view request, Duration timeout) const;
  // Starts the helper if it does not run, without sending anything.
  void prewarm() const;
  // Kills the helper if it runs; the next query or prewarm starts a new one.
  void stop() const;

  const std::string& name() const { return state_->name; }
  const std::vector<std::string>& argv() const { return state_->argv; }

 private:
  explicit JsonLinesDaemon(std::shared_ptr<DaemonState> state) : state_(std::move(state)) {}
  std::shared_ptr<DaemonState> state_;
};

}  // namespace kelvarin::common::daemon
