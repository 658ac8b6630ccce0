// Long-lived helper processes spoken to in JSON lines: one request line in, one reply line out,
// over the helper's standard input and output.
//
// A JsonLinesDaemon starts its helper on the first request (or on prewarm), keeps it between
// requests so that its start-up cost is paid once, kills it after any failure and starts a fresh
// one on the next request. The daemon is transport only: callers write their request as one
// compact JSON text (no raw line break) and parse the reply line themselves.
//
//   auto daemon = daemon::JsonLinesDaemon::new_with_args("spacy-ner", script, "python3", {"-I"});
//   daemon::DaemonReply reply = daemon.query_with_status(request, std::chrono::seconds(20));
//   if (auto* r = std::get_if<daemon::Reply>(&reply)) parse(r->line);
//
// Every request is one full exchange under the daemon's lock. The helper must write exactly one
// line per request and nothing else to standard output (its standard error is discarded). Lines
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

namespace kelvarin::daemon {

// A reply line, without its line terminator ("\n" or "\r\n").
struct Reply {
  std::string line;
};
// No reply. `failed` is true when the helper failed to start, the request could not be written,
// or no reply came before the deadline (the helper has then been killed); false when the deadline
// passed before the request could be sent, and the helper was not touched.
struct NoReply {
  bool failed = true;
};
using DaemonReply = std::variant<Reply, NoReply>;

// The longest reply line taken, in bytes, without its terminator.
inline constexpr size_t kMaxReplyLine = size_t{64} << 20;

// Reply lines of the current helper, read from its standard output through an 8,192-byte buffer.
class ReplyLines {
 public:
  enum class Outcome : uint8_t { kLine, kTimeout, kClosed, kTooLong };

  // Waits until `deadline` for the next line; `line` gets it without "\n" or "\r\n". A last line
  // without terminator at the end of the output counts as a line. Output that ends, fails to read
  // or holds a line that is not valid UTF-8 closes the stream for good; so does a line longer
  // than kMaxReplyLine, found as soon as that many bytes have come without a line end.
  Outcome next_line(int fd, common::child_process::Deadline deadline, std::string& line);
  // Throws away every byte that has arrived so far, complete lines and partial ones.
  void discard_pending(int fd);

 private:
  // One read of at most 8,192 bytes; false when the stream has closed.
  bool fill(int fd);
  // Drops the over-long line and closes the stream for good.
  Outcome too_long();

  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n", so a long line is scanned once
  bool closed_ = false;
};

// The running part of a daemon; all fields are set while a helper runs and empty after kill().
class DaemonMutable {
 public:
  DaemonMutable() = default;
  ~DaemonMutable() { kill(); }
  DaemonMutable(const DaemonMutable&) = delete;
  DaemonMutable& operator=(const DaemonMutable&) = delete;

  // True when a live helper with its pipes is in place afterwards: an exited helper is reaped and
  // replaced. Prints "{name} daemon: ..." to standard error when the helper cannot be started.
  // `program_only` marks a helper that is a program of its own (see JsonLinesDaemon): an empty
  // program is then one that was not found, and its start fails as starting a missing file does.
  bool ensure_running(std::string_view name, const std::vector<std::string>& argv,
                      bool program_only = false);
  // Kills and reaps the helper and forgets its pipes and pending lines.
  void kill();

  std::optional<common::child_process::Child> child;
  std::optional<ReplyLines> replies;
};

struct DaemonState {
  std::string name;
  std::vector<std::string> argv;  // the full command line; argv[0] is the program
  bool program_only = false;      // made by the program-only constructor
  std::mutex mutex;               // serialises the helper: one request in flight
  DaemonMutable running;          // guarded by `mutex`
};

class JsonLinesDaemon {
 public:
  using Duration = std::chrono::nanoseconds;

  // The command line is the program, the extra arguments, the script path (bytes that are not
  // UTF-8 become U+FFFD) and "--serve". Nothing is started.
  static JsonLinesDaemon new_with_args(std::string_view name, const std::filesystem::path& script,
                                       std::string program, std::vector<std::string> extra_args);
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

}  // namespace kelvarin::daemon
