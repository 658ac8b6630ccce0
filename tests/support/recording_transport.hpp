// A resident transport for tests of the agent-side code: it records every request (root, route,
// body) and answers it from the test's script instead of reaching a resident service.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"

namespace kelvarin::testing {

struct SentRequest {
  std::filesystem::path root;
  std::string route;
  nlohmann::json body;
};

class RecordingTransport {
 public:
  using Response = local_ipc::TransportResponse;
  // The answer to the request on `route`, the `index`-th request (from 0).
  using Answerer = std::function<Result<Response>(std::string_view route, std::size_t index)>;

  explicit RecordingTransport(Answerer answer) : answer_(std::move(answer)) {}
  // Every request gets `answer`.
  explicit RecordingTransport(Result<Response> answer)
      : answer_([answer = std::move(answer)](std::string_view, std::size_t) { return answer; }) {}
  // The answers in order; the last one repeats.
  explicit RecordingTransport(std::vector<Result<Response>> answers)
      : answer_([answers = std::move(answers)](std::string_view, std::size_t index) {
          return answers[std::min(index, answers.size() - 1)];
        }) {}
  static RecordingTransport answering(std::uint16_t status, nlohmann::json body,
                                      std::string transport = "ipc") {
    return RecordingTransport(Response{std::move(transport), status, std::move(body)});
  }

  // The transport to hand to the code under test; it refers to this object.
  integrations::mcp_tools::ResidentTransport function() {
    return [this](const std::filesystem::path& root, std::string_view route,
                  std::string_view body) {
      sent_.push_back(SentRequest{root, std::string(route), nlohmann::json::parse(body)});
      return answer_(route, sent_.size() - 1);
    };
  }
  const std::vector<SentRequest>& sent() const { return sent_; }
  // Forgets the requests sent so far.
  void clear_sent() { sent_.clear(); }

 private:
  Answerer answer_;
  std::vector<SentRequest> sent_;
};

}  // namespace kelvarin::testing
