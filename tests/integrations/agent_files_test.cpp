// The agent-file toolkit: the JSON object reader's answers for missing, malformed and duplicated
// content, the sorted pretty form, crash-safe replacement (mode kept, links followed), the
// marked Markdown block, the two quoting rules, the executable seam and hook group removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_files/agent_files.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::agent_files {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using nlohmann::json;

void agent_files_test_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string agent_files_test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AgentFilesJson, ReadsTheTopLevelObjectOrSaysWhatIsWrong) {
  TempDir dir("agent-files");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string expected;                // the object's compact form, or the error
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "{}"},
      {"object", R"({"b": 1, "a": {"y": 2, "x": [1]}})", R"({"a":{"x":[1],"y":2},"b":1})"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"an array", "[1]", "Claude settings must be a JSON object"},
      {"duplicate member", R"({"mcpServers": {}, "mcpServers": {}})",
       "duplicate field `mcpServers` at line 1 column 31"},
      {"not JSON", "{nope", "key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name / "settings.json";
    if (c.content) agent_files_test_write(path, *c.content);
    Result<json> read = read_json_object(path, "Claude settings must be a JSON object");
    EXPECT_EQ(read.ok() ? read->dump() : read.error().to_string(), c.expected);
  }
  const fs::path array = dir.path() / "an array" / "settings.json";
  Result<json> record = read_json_record(array, "struct ClaudeConfig");
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().to_string(),
            "invalid type: sequence, expected struct ClaudeConfig at line 1 column 0");
}

TEST(AgentFilesJson, PrettyFormSortsMembersAndEndsAtTheBrace) {
  const json value = json::parse(R"({"b": {"z": 1, "a": []}, "a": "é"})");
  EXPECT_EQ(pretty_json(value),
            "{\n  \"a\": \"é\",\n  \"b\": {\n    \"a\": [],\n    \"z\": 1\n  }\n}");
}

TEST(AgentFilesWrite, ReplacesWholeKeepsTheModeAndFollowsLinks) {
  TempDir dir("agent-files");
  const fs::path fresh = dir.path() / "a" / "b" / "new.json";
  ASSERT_TRUE(write_file(fresh, "one").ok());
  EXPECT_EQ(agent_files_test_read(fresh), "one");

  const fs::path private_file = dir.path() / "private.toml";
  agent_files_test_write(private_file, "old content that is longer");
  fs::permissions(private_file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file(private_file, "new").ok());
  EXPECT_EQ(agent_files_test_read(private_file), "new");
  EXPECT_EQ(fs::status(private_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const fs::path target = dir.path() / "dotfiles" / "settings.json";
  agent_files_test_write(target, "{}");
  const fs::path link = dir.path() / "home" / "settings.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_file(link, "linked").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(agent_files_test_read(target), "linked");

  // Nothing but the files themselves is left in the folders.
  for (const fs::path& folder : {dir.path(), target.parent_path(), fresh.parent_path()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
  Status into_folder = write_file(dir.path() / "a", "x");
  EXPECT_FALSE(into_folder.ok());
}

TEST(AgentFilesBlock, SplicesAndCutsTheMarkedBlock) {
  const Markers markers{"<!-- s -->", "<!-- e -->"};
  const std::string block = "<!-- s -->\nnew\n<!-- e -->\n\n";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string spliced;
    std::optional<std::string> cut;  // of the spliced text
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "<!-- s -->\nnew\n<!-- e -->\n", "\n"},
      {"blank", " \n\n", "<!-- s -->\nnew\n<!-- e -->\n", "\n"},
      {"text only", "# Notes\n\n", "# Notes\n\n<!-- s -->\nnew\n<!-- e -->\n", "# Notes\n\n\n"},
      {"old block", "a\n<!-- s -->\nold\n<!-- e -->  \nb", "a\n<!-- s -->\nnew\n<!-- e -->  \nb",
       "a\n  \nb"},
      {"end before start", "<!-- e -->\n<!-- s -->\n",
       "<!-- e -->\n<!-- s -->\n\n<!-- s -->\nnew\n<!-- e -->\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string spliced = splice_block(c.text, block, markers);
    EXPECT_EQ(spliced, c.spliced);
    EXPECT_EQ(cut_block(spliced, markers), c.cut);
  }
}

TEST(AgentFilesQuoting, AlwaysOrOnlyWhenNeeded) {
  struct Case {
    std::string text;
    std::string always;
    std::string when_needed;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/kelvarin", "'/usr/local/bin/kelvarin'", "/usr/local/bin/kelvarin"},
      {"/Users/a b/kelvarin", "'/Users/a b/kelvarin'", "'/Users/a b/kelvarin'"},
      {"/opt/o'neil/kelvarin", R"('/opt/o'\''neil/kelvarin')", R"('/opt/o'\''neil/kelvarin')"},
      {"/home/zoë/ツール/kelvarin_2+x", "'/home/zoë/ツール/kelvarin_2+x'",
       "/home/zoë/ツール/kelvarin_2+x"},
      {"/a$b", "'/a$b'", "'/a$b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_quote(c.text), c.always);
    EXPECT_EQ(shell_quote_if_needed(c.text), c.when_needed);
  }
}

TEST(AgentFilesExecutable, TheRunningProgramOrTheSeamsAnswer) {
  Result<std::string> real = executable_text();
  ASSERT_TRUE(real.ok()) << real.error().to_string();
  EXPECT_TRUE(fs::path(*real).is_absolute());
  {
    ExecutableOverride unknown(std::nullopt);
    Result<std::string> refused = executable_text();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "failed to locate kelvarin executable; refusing PATH-based installation");
  }
  ExecutableOverride given("/opt/it's/kelvarin");
  {
    ExecutableOverride inner("/inner/kelvarin");
    EXPECT_EQ(executable_text().value(), "/inner/kelvarin");
  }
  EXPECT_EQ(executable_text().value(), "/opt/it's/kelvarin");
}

TEST(AgentFilesHooks, OwnedHandlersLeaveAndEmptiedGroupsAndEventsWithThem) {
  json hooks = json::parse(R"({
    "Stop": [
      {"hooks": [{"command": "'/k' --claude-code-hook stop", "type": "command"}]},
      {"matcher": "x", "hooks": [{"command": "mine", "type": "command"},
                                 {"command": "/old/k --claude-code-hook stop"}]},
      {"other": true}
    ],
    "SessionEnd": [{"hooks": [{"command": "'/k' --claude-code-hook session-end"}]}],
    "PreToolUse": [{"hooks": [{"command": "mine"}]}],
    "Notes": "not an array"
  })");
  EXPECT_TRUE(is_owned_group(hooks["Stop"][1], "--claude-code-hook"));
  EXPECT_FALSE(is_owned_group(hooks["PreToolUse"][0], "--claude-code-hook"));
  ASSERT_TRUE(remove_owned_handlers(hooks, "--claude-code-hook"));
  EXPECT_EQ(hooks, json::parse(R"({
    "Stop": [{"matcher": "x", "hooks": [{"command": "mine", "type": "command"}]},
             {"other": true}],
    "PreToolUse": [{"hooks": [{"command": "mine"}]}],
    "Notes": "not an array"
  })"));
  EXPECT_FALSE(remove_owned_handlers(hooks, "--claude-code-hook"));
  EXPECT_EQ(hook_group("'/k' --dovi-hook stop", 60, "*"),
            json::parse(R"({"matcher": "*", "hooks": [{"command": "'/k' --dovi-hook stop",
                            "timeout": 60, "type": "command"}]})"));
}

}  // namespace
}  // namespace kelvarin::integrations::agent_files
