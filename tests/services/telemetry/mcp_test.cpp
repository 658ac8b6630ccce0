/*
 * Checks the MCP call history from the finished record line down to the file on disk. The fixture
 * pins the clock and names the history file inside a temporary directory, so a test can compare
 * whole lines byte for byte. One test records two calls through the public entry point, another
 * builds a line directly without touching the disk, and the last puts a link and then a FIFO where
 * the file belongs and expects both writes to fail.
 */
#include "services/telemetry/mcp.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "common/clock.hpp"
#include "services/telemetry/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services::telemetry {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using nlohmann::json;
using test::names_in;
using test::read_file;
using test::write_file;

// Member order matters: the override refers to clock_, so it is declared after it and is destroyed
// first, ending the override while the clock still exists.
class McpCallHistoryTest : public ::testing::Test {
 protected:
  fs::path history() const { return dir_.path() / ".kelvarin" / "mcp-call-history.jsonl"; }

  TempDir dir_;
  common::clock::FixedClock clock_{common::clock::from_unix_millis(1'700'000'000'123)};
  common::clock::ScopedClockOverride use_clock_{clock_};
};

TEST_F(McpCallHistoryTest, AppendsOneLinePerCall) {
  ASSERT_TRUE(record_mcp_call(dir_.path(),
                              {.provider = "claude", .tool = "memory_search", .duration_ms = 12},
                              std::nullopt, json{{"api_key", "k"}, {"q", "x"}},
                              json{{"result", {{"hits", json::array()}}}, {"error", nullptr}})
                  .ok());
  // Moves the second record's timestamp from ...123 to ...128, which shows that the clock is read
  // per call.
  clock_.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(
      record_mcp_call(
          dir_.path(), {.provider = "codex", .tool = "board_post", .duration_ms = 3, .error = true},
          json("req-7"), json{{"content", "use ghp_abc"}}, json{{"transport_error", "broken pipe"}})
          .ok());
  // A missing request id is written as null. A secret is masked by its key, as with api_key, or by
  // its content, and then the whole string goes: "use ghp_abc" leaves nothing of "use". Inside
  // response, "error" precedes "result" because nlohmann objects sort their keys.
  EXPECT_EQ(read_file(history()),
            "{\"timestamp_ms\":1700000000123,\"provider\":\"claude\",\"tool\":\"memory_search\","
            "\"request_id\":null,\"arguments\":{\"api_key\":\"[REDACTED]\",\"q\":\"x\"},"
            "\"duration_ms\":12,\"error\":false,\"response\":{\"error\":null,\"result\":{\"hits\":"
            "[]}}}\n"
            "{\"timestamp_ms\":1700000000128,\"provider\":\"codex\",\"tool\":\"board_post\","
            "\"request_id\":\"req-7\",\"arguments\":{\"content\":\"[REDACTED]\"},"
            "\"duration_ms\":3,\"error\":true,\"response\":{\"transport_error\":\"broken pipe\"}}"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(history().c_str(), &st), 0);
  // Owner read and write only; the mask strips the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(history().parent_path()),
            (std::set<std::string>{".gitignore", "mcp-call-history.jsonl"}));
}

TEST_F(McpCallHistoryTest, ValuesKeepTheirShape) {
  // No depth, length, array or object cut: only secrets are masked.
  json arguments = json::object();
  for (int i = 0; i < 50; ++i)
    arguments["k" + std::to_string(100 + i)] = json::array({std::string(600, 'x'), i});
  const std::string line =
      mcp_call_line(1, {.provider = "p", .tool = "t"}, json(4), arguments, json::array({1, 2, 3}));
  // The parser accepts trailing whitespace, so a missing newline would go unnoticed below without
  // this check.
  ASSERT_EQ(line.back(), '\n');
  const json parsed = json::parse(line);
  EXPECT_EQ(parsed["arguments"], arguments);
  EXPECT_EQ(parsed["request_id"], 4);
  EXPECT_EQ(parsed["response"], json::array({1, 2, 3}));
}

TEST_F(McpCallHistoryTest, PlantedLinksAndFifosAreRefused) {
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside";
  write_file(outside, "keep");
  fs::create_directory(history().parent_path());
  fs::create_symlink(outside, history());
  EXPECT_FALSE(record_mcp_call(dir_.path(), {.provider = "claude", .tool = "t"}, std::nullopt,
                               json(), json())
                   .ok());
  EXPECT_EQ(read_file(outside), "keep");
  // Removes the link itself, not the file it points to.
  fs::remove(history());

  // A FIFO under the name fails at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo(history().c_str(), 0600), 0);
  EXPECT_FALSE(record_mcp_call(dir_.path(), {.provider = "claude", .tool = "t"}, std::nullopt,
                               json(), json())
                   .ok());
  // The ignore file appears although the test made the folder itself and both calls failed, so it
  // is written before the history file is opened.
  EXPECT_EQ(names_in(history().parent_path()),
            (std::set<std::string>{".gitignore", "mcp-call-history.jsonl"}));
}

}  // namespace
}  // namespace kelvarin::services::telemetry
