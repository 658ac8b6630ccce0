// The health check of an installed MCP server: start it as the agent would, shake hands, list
// the tools, stop it, and report what happened as JSON.
//
//   Status healthy = verify(root, "--codex-serve", std::nullopt);   // 30 s per answer
//
// The report (keys in byte order, pretty-printed) goes to standard output and, when the variable
// KELVARIN_MCP_HEALTH_PATH is set, to that file as well.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
#include "common/error.hpp"

namespace kelvarin::integrations::mcp_health {

// The wait for each of the two answers when no limit is given.
inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
// The largest frame body accepted, and the longest header line.
inline constexpr std::size_t kMaxFrameBytes = 1'048'576;
// The variable naming the file the report is also written to.
inline constexpr const char* kReportPathVariable = "KELVARIN_MCP_HEALTH_PATH";

using Instant = std::chrono::steady_clock::time_point;

// Starts a child copy of this program with `serve_flag` (such as "--codex-serve") and the
// canonical `root`, performs the MCP handshake and the tool listing within `timeout_ms` each
// (30,000 when absent), stops the child and reports the outcome. Success for a healthy server.
Status verify(const std::filesystem::path& root, std::string_view serve_flag,
              std::optional<std::uint64_t> timeout_ms);

// As verify, with `executable` started in place of this program.
Status verify_with_executable(const std::filesystem::path& root, std::string_view serve_flag,
                              std::optional<std::uint64_t> timeout_ms,
                              const std::filesystem::path& executable);

// What a report is assembled from.
struct ReportInput {
  std::string_view status{};   // "healthy" or "failed"
  Instant check_start{};       // the start of the whole check
  Instant initialize_start{};  // just before the initialize request was written
  const nlohmann::json* initialize_answer = nullptr;  // the answer, when one arrived
  std::optional<std::string> error{};                 // the report's error text
  std::optional<std::string> stderr_text{};           // what the child wrote to its error output
  std::optional<double> tools_list_ms{};
  std::optional<std::uint64_t> tools_count{};
};

// The nine-key report; `startup_ms` and `initialize_ms` are measured now.
nlohmann::json report(const ReportInput& input);

// Prints the report as pretty JSON and a line feed to `out` and, when KELVARIN_MCP_HEALTH_PATH is
// set, writes the same text to that file (crash-safe, refusing a symbolic link or an unsafe
// parent). Fails when the report cannot be rendered or the file cannot be written.
Status write_report(const nlohmann::json& report, std::FILE* out = stdout);

// Kills the child and waits for it; failures of either step are ignored.
void terminate_child(common::child_process::Child& child);

// A buffered reader over a pipe's non-blocking read end (8 KiB buffer by default) that waits with
// poll() and gives up, as at the end of the stream, once `stop` is set. The descriptor stays the
// caller's.
class FrameReader {
 public:
  explicit FrameReader(int fd, const std::atomic<bool>* stop = nullptr,
                       std::size_t buffer_size = 8192);

  // The bytes up to and including the next line feed (without one at the end of the stream);
  // empty at the end of the stream. Fails on a line longer than `cap` bytes.
  Result<std::string> read_line(std::size_t cap);
  // Exactly `n` bytes; fails when the stream ends first.
  Result<std::string> read_exact(std::size_t n);

 private:
  Result<bool> fill();

  int fd_;
  const std::atomic<bool>* stop_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The next frame body: header lines up to an empty line, of which only "Content-Length:" (exact
// case) counts and other lines are ignored, then that many bytes. Nothing at the end of the
// stream, also inside a header block. Fails on bytes that are not UTF-8, on a header block
// without Content-Length ("missing Content-Length"), on a length that is not an unsigned decimal
// or exceeds kMaxFrameBytes, and on a body cut short.
Result<std::optional<std::string>> read_frame(FrameReader& reader);

// Writes `value` as compact JSON after "Content-Length: {n}\r\n\r\n", nothing after it, to the
// non-blocking descriptor `fd`, waiting at most until `deadline` while the pipe is full.
Status write_frame(int fd, const nlohmann::json& value, common::child_process::Deadline deadline);

}  // namespace kelvarin::integrations::mcp_health
