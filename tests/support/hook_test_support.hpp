// What the in-process tests of the agent hooks share: the resident routes they reach, a resident
// transport that answers searches and captures from the test's script, a run's two output streams
// collected as text, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "support/recording_transport.hpp"

namespace kelvarin::testing {

inline constexpr std::string_view kHookSearchRoute = "/provider-memory/mcp/tools/call";
inline constexpr std::string_view kHookUpsertRoute = "/provider-memory/mcp/documents/upsert";

// Everything written to `file`, read from its start.
inline std::string read_stream(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, n);
  return text;
}

// Everything under `dir` as one text (the files' bytes, in walk order).
inline std::string tree_text(const std::filesystem::path& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

// Writes `bytes` to `path`, making its folders first.
inline void write_test_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What a hook run returned and wrote.
struct HookRun {
  Status status;
  std::string out;
  std::string err;
};

// Runs `hook(out, err)` with two fresh temporary streams and collects what it wrote to them.
template <typename Hook>
HookRun run_with_streams(Hook&& hook) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  HookRun result{hook(out, err), "", ""};
  result.out = read_stream(out);
  result.err = read_stream(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

// Answers searches with `search_answer` (status 200), or `search_failure` when set, and every
// other request with `upsert_answer`; records every request.
class HookTransport : public RecordingTransport {
 public:
  HookTransport()
      : RecordingTransport([this](std::string_view route, std::size_t) -> Result<Response> {
          if (route != kHookSearchRoute) return upsert_answer;
          if (search_failure) return *search_failure;
          return Response{"ipc", 200, search_answer};
        }) {}

  nlohmann::json search_answer = nlohmann::json{{"results", nlohmann::json::array()}};
  std::optional<Error> search_failure;
  Result<Response> upsert_answer = Response{"ipc", 200, nlohmann::json::object()};

  // Back to the state of a new transport: nothing sent, the default answers. (Assigning a new
  // transport would not do: the answerer refers to the object it was made for.)
  void reset() {
    clear_sent();
    search_answer = nlohmann::json{{"results", nlohmann::json::array()}};
    search_failure.reset();
    upsert_answer = Response{"ipc", 200, nlohmann::json::object()};
  }

  // The requests sent on `route`, in order.
  std::vector<const SentRequest*> on(std::string_view route) const {
    std::vector<const SentRequest*> found;
    for (const SentRequest& request : sent()) {
      if (request.route == route) found.push_back(&request);
    }
    return found;
  }
  // Every document of every capture request, in the order sent.
  std::vector<nlohmann::json> documents() const {
    std::vector<nlohmann::json> all;
    for (const SentRequest* request : on(kHookUpsertRoute)) {
      for (const nlohmann::json& document : request->body["documents"])
        all.push_back(document);
    }
    return all;
  }
};

// One case of a hook's table of searches: `event` (named `event_name` in its input) with `members`
// over the base input (session "sess-1", cwd `root`), run by `run` (the agent's run_hook_text)
// with options of type `Options` sending through `transport` and showing no update notice. Every
// such run succeeds and answers "{}"; what it searched is left in `transport`.
template <typename Options, typename Event, typename Run>
void run_hook_case(Event event, std::string_view event_name, const nlohmann::json& members,
                   const std::filesystem::path& root, HookTransport& transport, Run run) {
  Options options;
  options.transport = transport.function();
  options.update_notice = [] { return std::optional<std::string>(); };
  nlohmann::json in = {{"session_id", "sess-1"},
                       {"cwd", root.string()},
                       {"hook_event_name", std::string(event_name)}};
  in.update(members);
  const HookRun result = run_with_streams([&](std::FILE* out, std::FILE* err) {
    return run(event, in.dump(), root, out, err, options);
  });
  EXPECT_TRUE(result.status.ok()) << result.err;
  EXPECT_EQ(result.out, "{}\n");
}

// The queries of the searches `transport` was sent, in order.
inline std::vector<std::string> searched_queries(const HookTransport& transport) {
  std::vector<std::string> queries;
  for (const SentRequest* request : transport.on(kHookSearchRoute))
    queries.push_back(request->body["arguments"]["query"].get<std::string>());
  return queries;
}

}  // namespace kelvarin::testing
