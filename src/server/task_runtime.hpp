// The resident service's run time for its background tasks: a few threads that run timers and
// task continuations, and a pool for blocking work (document builds, workspace openings). The
// HTTP transports keep their own I/O threads; this run time carries what outlives a request.
//
//   TaskRuntime runtime;
//   boost::asio::post(runtime.executor(), [] { ... });          // a task step
//   boost::asio::post(runtime.blocking(), [] { ... });          // blocking work
//   runtime.shutdown();   // cancels every task; running blocking work finishes first
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace kelvarin::server {

class TaskRuntime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  explicit TaskRuntime(std::size_t threads = 2, std::size_t blocking_threads = 4);
  // Shuts down when that was not done yet.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Both valid until shutdown, which must come after the last post.
  Executor executor() { return context_->get_executor(); }
  boost::asio::thread_pool& blocking() { return *blocking_; }

  // Stops the tasks between their steps: the threads end, blocking work that already runs
  // finishes, and every pending step and queued piece of blocking work is destroyed unrun (with
  // whatever it holds) before this returns. Idempotent; not from one of the run time's threads.
  void shutdown();

 private:
  std::optional<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  std::optional<boost::asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvarin::server
