// A child process that takes a lock and holds it, for tests of what other holders see meanwhile.
//
//   const pid_t child = fork_lock_holder([&] { return take_the_lock(); }, -1);
//   ...                        // the lock is held elsewhere now
//   kill_lock_holder(child);   // and free again
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kelvarin::testing {

// Forks a child that runs `take` (which takes a lock and keeps it in a value the child never
// drops), then holds it for `hold_ms` and exits or, with a negative `hold_ms`, until killed.
// Returns once the child holds the lock, or -1 (no child is left behind).
inline pid_t fork_lock_holder(const std::function<bool()>& take, int hold_ms) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (!take()) ::_exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    if (hold_ms >= 0) {
      ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
      ::_exit(0);  // exiting closes the file and frees the lock
    }
    while (true)
      ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool holding = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (holding) return child;
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return -1;
}

// Kills and reaps a holder; its wait status.
inline int kill_lock_holder(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace kelvarin::testing
