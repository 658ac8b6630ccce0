// A resident transport that takes every request and never answers, as a service stopped with
// SIGSTOP does: the thread that sends waits until the process ends. The hook runtimes' budget
// tests hand it in and look at what arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"

namespace kelvarin::testing {

class StalledTransport {
 public:
  // The transport to hand to the code under test. The state it shares stays alive with the
  // waiting threads, which outlive the test.
  integrations::mcp_tools::ResidentTransport function() const {
    return [state = state_](const std::filesystem::path&, std::string_view route,
                            std::string_view) -> Result<local_ipc::TransportResponse> {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->routes.emplace_back(route);
      state->arrived.notify_all();
      state->never.wait(lock, [] { return false; });
      return Error("unreachable");
    };
  }

  // The routes of the requests that arrived, once at least one has (waiting up to `most`).
  std::vector<std::string> routes(std::chrono::milliseconds most = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->arrived.wait_for(lock, most, [this] { return !state_->routes.empty(); });
    return state_->routes;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable never;
    std::vector<std::string> routes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvarin::testing
