// What the in-process tests of the agent hooks share: the resident routes they reach, a resident
// transport that answers searches and captures from the test's script, a run's two output streams
// collected as text, and small file helpers.
#pragma once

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

}  // namespace kelvarin::testing
