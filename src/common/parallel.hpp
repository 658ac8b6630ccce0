// Runs work(i) for every i in [0, count) on up to `max_workers` threads, the calling thread being
// one of them, and returns when every call has returned. Items are handed out in order one at a
// time, so long and short items even out; which thread ran an item must not matter to the caller
// (each call writes only its own slot of a result the caller sized beforehand). A thread that
// cannot be started leaves its share to the others. `work` must not throw.
//
//   std::vector<Result<Thing>> opened(paths.size());
//   common::parallel::for_each_index(paths.size(), 8, [&](size_t i) { opened[i] = open(paths[i]); });
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvarin::common::parallel {

template <typename Work>
void for_each_index(std::size_t count, std::size_t max_workers, Work&& work) {
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t workers = std::clamp<std::size_t>(count, 1, std::min(hardware, max_workers));
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
      work(i);
  };
  std::vector<std::jthread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the threads that did start, and this one, share the rest
    }
  }
  run();
  // The threads are joined as they go out of scope.
}

}  // namespace kelvarin::common::parallel
