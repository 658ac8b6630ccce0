#include "server/task_runtime.hpp"

#include <algorithm>

namespace kelvarin::server {

TaskRuntime::TaskRuntime(std::size_t threads, std::size_t blocking_threads) {
  threads = std::max<std::size_t>(threads, 1);
  context_.emplace(static_cast<int>(threads));
  work_.emplace(context_->get_executor());
  blocking_.emplace(std::max<std::size_t>(blocking_threads, 1));
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([context = &*context_] { context->run(); });
  }
}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

void TaskRuntime::shutdown() {
  if (!context_) return;
  work_.reset();
  context_->stop();
  for (std::thread& thread : threads_)
    thread.join();
  threads_.clear();
  // Running blocking work finishes and may still post its next step: the stopped context keeps
  // it unrun until the context goes, after the pool.
  blocking_->stop();
  blocking_->join();
  blocking_.reset();
  context_.reset();
}

}  // namespace kelvarin::server
