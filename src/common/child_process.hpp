// Child processes with pipes: start a program with an argument list (never through a shell),
// exchange bytes with it under a deadline, and always reap it.
//
// A `Child` owns the process and its pipe ends. Destroying a Child whose process has not been
// reaped kills it (SIGKILL) and waits for it, so no child outlives its owner and no zombie stays
// behind, on every path. Pipe ends are non-blocking and close-on-exec; reads and writes wait with
// poll() until the caller's deadline. SIGPIPE is ignored process-wide from the first start on, so
// writing to a child that closed its input is a write error (EPIPE), never the end of this process.
//
//   child_process::SpawnOptions options;
//   options.argv = {"python3", "-I", "helper.py"};
//   auto child = child_process::Child::spawn(options);
//   if (!child) return std::move(child).error();
//   auto out = child_process::communicate(*child, request, deadline);   // reads while writing
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::child_process {

using Deadline = std::chrono::steady_clock::time_point;

// Where one of the child's standard streams goes.
enum class Stdio : uint8_t { kPipe, kNull, kInherit };

struct SpawnOptions {
  // The command line; argv[0] is the program. A program without '/' is looked up on PATH.
  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // The child's whole environment as "NAME=value" entries; nothing means this process's own.
  std::optional<std::vector<std::string>> environment;
  // The folder the child starts in; nothing means this process's own. The program is looked up
  // on PATH after the change, so PATH entries should be absolute.
  std::optional<std::string> working_directory;
  // The child leads a process group of its own, and kill() and kill_and_reap() signal the whole
  // group while the child is not reaped, so that what it started goes with it.
  bool own_process_group = false;
};

// How a reaped child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); else ended by `signal`
  int code = 0;         // exit code when `exited`
  int signal = 0;       // terminating signal when !exited
  bool success() const { return exited && code == 0; }
  // "exit status 3" or "signal 9".
  std::string describe() const;
};

class Child {
 public:
  // Starts the program. Fails with the system's error text when it cannot be started (a missing
  // program gives "No such file or directory").
  static Result<Child> spawn(const SpawnOptions& options);

  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id; 0 once reaped (or for a default-constructed Child).
  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ == 0; }
  // The exit status, once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // This side's pipe ends; -1 when the stream is not a pipe or the end has been closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Reaps the child if it has ended, without waiting: its status, or nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the child to end (no deadline) and reaps it.
  Result<ExitStatus> wait();
  // Polls for the end until `deadline`, sleeping `interval` between polls: the status, or nothing
  // when the child still runs at the deadline.
  Result<std::optional<ExitStatus>> wait_until(
      Deadline deadline, std::chrono::milliseconds interval = std::chrono::milliseconds(5));
  // Sends SIGKILL (nothing when already reaped); to the child's process group when it has one.
  Status kill();
  // SIGKILL, then wait and reap; closes every pipe end. Errors are ignored: afterwards the process
  // is gone either way.
  void kill_and_reap();

 private:
  void close_all();

  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
  bool own_group_ = false;  // the child leads process group pid_
};

// Ignores SIGPIPE for the whole process (done once; Child::spawn calls it).
void ignore_sigpipe();

// Milliseconds left until `deadline` for poll(), rounded up; 0 when it has passed.
int poll_timeout_ms(Deadline deadline);

// Writes all of `data` to a non-blocking descriptor, waiting with poll() while it is full. Fails
// with the system's text on a write error ("Broken pipe" when the reader is gone) and with
// "timed out" (code kTimedOut) when the deadline passes first.
Status write_all(int fd, std::string_view data, Deadline deadline);

// What a bounded exchange with a child read and how it ended.
struct Exchange {
  std::string out;  // everything read from standard output
  std::string err;  // everything read from standard error
  // The child's status when it ended before the deadline; nothing when it was still running
  // (it has then been killed and reaped).
  std::optional<ExitStatus> status;
  // Set when writing the input failed (for example "Broken pipe"); the outputs were read on.
  std::optional<Error> write_error;
  // Set when an output grew past the caller's cap: the child was then killed and reaped at once,
  // `status` holds how it ended and the outputs hold what was read up to then.
  bool output_exceeded = false;
  bool timed_out() const { return !status.has_value(); }
};

// No cap on what an exchange keeps of the child's outputs.
inline constexpr size_t kUnlimitedOutput = static_cast<size_t>(-1);

// Feeds `input` to the child's standard input (then closes it) while reading its standard output
// and standard error to their ends, all in one poll loop, so a child that writes much before it
// reads cannot block the exchange. Ends when both outputs are closed and the child has ended, or
// at the deadline; a child still running then is killed. Either way the child is reaped on return.
// Fails only when the system calls themselves fail (poll, read, waitpid). Standard output and
// standard error are each kept up to `output_cap` bytes; a child that writes more to either is
// killed (see Exchange::output_exceeded), so a runaway child cannot fill this process's memory.
Result<Exchange> communicate(Child& child, std::string_view input, Deadline deadline,
                             size_t output_cap = kUnlimitedOutput);

}  // namespace kelvarin::common::child_process
