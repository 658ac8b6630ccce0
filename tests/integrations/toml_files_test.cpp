// The TOML files of the agents: the standard form a tree is written in, and the editor that
// changes a user's document while every line it does not concern keeps its text.
#include "integrations/agent_files/toml_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::integrations::agent_files {
namespace {

toml::value toml_files_test_parse(const std::string& text) {
  Result<toml::value> tree = parse_toml(text, "test.toml");
  EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.error().to_string()) << "\n" << text;
  return tree.ok() ? *tree : toml::value(toml::table{});
}

toml::value toml_files_test_server() {
  return toml::value(toml::table{
      {"command", toml::value("/opt/k/kelvarin")},
      {"args", toml::value(toml::array{toml::value("--codex-serve")})},
      {"enabled", toml::value(false)},
      {"startup_timeout_sec", toml::value(120)},
      {"tools", toml::value(toml::table{
                    {"update_kelvarin",
                     toml::value(toml::table{{"approval_mode", toml::value("prompt")}})}})}});
}

// What the Codex install asks of the user's file.
TomlEdit toml_files_test_install() {
  TomlEdit edit;
  edit.parent = "mcp_servers";
  edit.removed = {"kelvarin", "vostrel"};
  edit.added = std::make_pair(std::string("kelvarin"), toml_files_test_server());
  edit.flags.push_back({"features", "hooks", toml::value(true)});
  return edit;
}

// What the Codex uninstall asks.
TomlEdit toml_files_test_uninstall() {
  TomlEdit edit;
  edit.parent = "mcp_servers";
  edit.removed = {"kelvarin", "vostrel"};
  edit.drop_emptied_parent = true;
  return edit;
}

const char* const kTomlFilesTestServer =
    "[mcp_servers.kelvarin]\n"
    "args = [\"--codex-serve\"]\n"
    "command = \"/opt/k/kelvarin\"\n"
    "enabled = false\n"
    "startup_timeout_sec = 120\n"
    "\n"
    "[mcp_servers.kelvarin.tools.update_kelvarin]\n"
    "approval_mode = \"prompt\"\n";

TEST(TomlStandardForm, SortsMembersPutsPlainValuesFirstAndQuotesWhatIsNotBare) {
  const toml::value tree = toml_files_test_parse(
      "zeta = 1\n"
      "\"two words\" = \"a \\\"quoted\\\" \\\\ tab\\t\"\n"
      "alpha = [1, 2.5, true, \"x\", [3], { b = 2, a = 1 }]\n"
      "when = 1979-05-27T07:32:00Z\n"
      "day = 1979-05-27\n"
      "big = 1e20\n"
      "whole = 3.0\n"
      "[b.inner]\n"
      "x = \"y\"\n"
      "[a]\n"
      "k = \"v\"\n"
      "[empty]\n");
  EXPECT_EQ(toml_standard_form(tree),
            "alpha = [1, 2.5, true, \"x\", [3], { a = 1, b = 2 }]\n"
            "big = 1e+20\n"
            "day = 1979-05-27\n"
            "\"two words\" = \"a \\\"quoted\\\" \\\\ tab\\t\"\n"
            "when = 1979-05-27T07:32:00Z\n"
            "whole = 3.0\n"
            "zeta = 1\n"
            "\n"
            "[a]\n"
            "k = \"v\"\n"
            "\n"
            "[b.inner]\n"
            "x = \"y\"\n"
            "\n"
            "[empty]\n");
  // The standard form reads back as the same tree.
  EXPECT_EQ(toml_standard_form(toml_files_test_parse(toml_standard_form(tree))),
            toml_standard_form(tree));
}

TEST(TomlStandardForm, EmptyTableIsEmptyTextAndBlankTextAnEmptyTable) {
  EXPECT_EQ(toml_standard_form(toml::value(toml::table{})), "");
  Result<toml::value> blank = parse_toml(" \n\t\n", "blank.toml");
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->is_table());
  EXPECT_TRUE(blank->as_table().empty());
  EXPECT_FALSE(parse_toml("a = [", "broken.toml").ok());
}

struct TomlEditCase {
  const char* name;
  std::string before;
  std::string after;
};

class TomlInstallEdit : public ::testing::TestWithParam<TomlEditCase> {};

TEST_P(TomlInstallEdit, KeepsEveryOtherLineAndReadsBackAsTheNewTree) {
  const TomlEditCase& c = GetParam();
  const TomlEdit edit = toml_files_test_install();
  const toml::value tree = toml_files_test_parse(c.before);
  const std::string after = edit_toml(c.before, tree, edit);
  EXPECT_EQ(after, c.after);
  // The text is the new tree, and a second edit changes nothing (after a document written
  // whole, the second edit only moves the server table to the end, once).
  EXPECT_EQ(toml_standard_form(toml_files_test_parse(after)),
            toml_standard_form(apply_toml_edit(tree, edit)));
  const std::string second = edit_toml(after, toml_files_test_parse(after), edit);
  if (std::string(c.name).find("FallsBack") == std::string::npos) {
    EXPECT_EQ(second, after);
  }
  EXPECT_EQ(edit_toml(second, toml_files_test_parse(second), edit), second);
}

const std::string kTomlFilesTestInstalled = std::string(
                                                "[features]\n"
                                                "hooks = true\n"
                                                "\n") +
                                            kTomlFilesTestServer;

INSTANTIATE_TEST_SUITE_P(
    Cases, TomlInstallEdit,
    ::testing::Values(
        TomlEditCase{"Empty", "", kTomlFilesTestInstalled},
        TomlEditCase{"BlankOnly", "\n  \n", kTomlFilesTestInstalled},
        TomlEditCase{"CommentedWithModelAndAnotherServer",
                     "# My Codex settings\n"
                     "model = \"o4\"  # the default model\n"
                     "\n"
                     "# a server of my own\n"
                     "[mcp_servers.other]\n"
                     "command = \"other\"\n"
                     "args = [ \"b\", \"a\" ]\n",
                     "# My Codex settings\n"
                     "model = \"o4\"  # the default model\n"
                     "\n"
                     "# a server of my own\n"
                     "[mcp_servers.other]\n"
                     "command = \"other\"\n"
                     "args = [ \"b\", \"a\" ]\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"OldTablesInTheMiddleGoCommentsOfTheNextTableStay",
                     "model = \"o4\"\n"
                     "\n"
                     "[mcp_servers.kelvarin]\n"
                     "command = \"/old/kelvarin\"\n"
                     "env = { A = \"1\" }\n"
                     "\n"
                     "[mcp_servers.kelvarin.tools.update_kelvarin]\n"
                     "approval_mode = \"never\"\n"
                     "\n"
                     "[mcp_servers.vostrel]\n"
                     "command = \"vostrel\"\n"
                     "# about the next one\n"
                     "[mcp_servers.other]\n"
                     "command = \"other\"\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n",
                     "model = \"o4\"\n"
                     "\n"
                     "# about the next one\n"
                     "[mcp_servers.other]\n"
                     "command = \"other\"\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"MultiLineStringsHoldingHeaderLikeLines",
                     "notes = \"\"\"\n"
                     "[mcp_servers.kelvarin]\n"
                     "command = \"fake\" \\\"\"\"\"\n"
                     "raw = '''\n"
                     "[features]\n"
                     "hooks = false\n"
                     "'''\n"
                     "[mcp_servers.kelvarin]\n"
                     "command = \"/old\"\n",
                     "notes = \"\"\"\n"
                     "[mcp_servers.kelvarin]\n"
                     "command = \"fake\" \\\"\"\"\"\n"
                     "raw = '''\n"
                     "[features]\n"
                     "hooks = false\n"
                     "'''\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"MultiLineArraysAndInlineTables",
                     "[mcp_servers.other]\n"
                     "args = [\n"
                     "  \"--a\",  # first\n"
                     "  \"[mcp_servers.kelvarin]\",\n"
                     "]\n"
                     "env = { KEY = \"]\" }\n"
                     "[mcp_servers.kelvarin]\n"
                     "args = [\n"
                     "  \"--codex-serve\",\n"
                     "]\n",
                     "[mcp_servers.other]\n"
                     "args = [\n"
                     "  \"--a\",  # first\n"
                     "  \"[mcp_servers.kelvarin]\",\n"
                     "]\n"
                     "env = { KEY = \"]\" }\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"QuotedKeysInHeaders",
                     "[ mcp_servers . \"kelvarin\" ]\n"
                     "command = \"/old\"\n"
                     "[mcp_servers.'vostrel'.tools]\n"
                     "x = 1\n"
                     "[\"mcp_servers\".\"kelvarin-2\"]\n"
                     "command = \"kept\"\n",
                     "[\"mcp_servers\".\"kelvarin-2\"]\n"
                     "command = \"kept\"\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"HeaderCommentsLiteralKeysAndArraysOfTablesUnderTheServer",
                     "title = 'x' # ]\n"
                     "['mcp_servers'.kelvarin] # old entry\n"
                     "command = '/old'\n"
                     "[[mcp_servers.kelvarin.hooks]]\n"
                     "name = \"a\"\n"
                     "[[mcp_servers.kelvarin.hooks]]\n"
                     "name = \"b\"\n"
                     "\n"
                     "[[plugins]]\n"
                     "name = \"p\"\n",
                     "title = 'x' # ]\n"
                     "[[plugins]]\n"
                     "name = \"p\"\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"DottedAndInlineMembersUnderTheServersHeader",
                     "[mcp_servers]\n"
                     "kelvarin.command = \"/old\"\n"
                     "kelvarin.args = [\"--codex-serve\"]\n"
                     "vostrel = { command = \"vostrel\" }\n"
                     "other = { command = \"other\" }\n",
                     "[mcp_servers]\n"
                     "other = { command = \"other\" }\n"
                     "\n"
                     "[features]\n"
                     "hooks = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"FeaturesFlagSetInPlaceKeepingItsComment",
                     "[features]\n"
                     "web_search = true\n"
                     "hooks = false # off for now\n"
                     "other = 1\n",
                     "[features]\n"
                     "web_search = true\n"
                     "hooks = true # off for now\n"
                     "other = 1\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"FeaturesFlagAddedAfterTheLastMember",
                     "[features]\n"
                     "web_search = true\n"
                     "# trailing note\n"
                     "\n"
                     "[profiles.fast]\n"
                     "model = \"m\"",
                     "[features]\n"
                     "web_search = true\n"
                     "hooks = true\n"
                     "# trailing note\n"
                     "\n"
                     "[profiles.fast]\n"
                     "model = \"m\"\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)},
        TomlEditCase{"WindowsLineEndsStay",
                     "model = \"o4\"\r\n"
                     "[features]\r\n"
                     "hooks = true\r\n",
                     "model = \"o4\"\r\n"
                     "[features]\r\n"
                     "hooks = true\r\n"
                     "\r\n"
                     "[mcp_servers.kelvarin]\r\n"
                     "args = [\"--codex-serve\"]\r\n"
                     "command = \"/opt/k/kelvarin\"\r\n"
                     "enabled = false\r\n"
                     "startup_timeout_sec = 120\r\n"
                     "\r\n"
                     "[mcp_servers.kelvarin.tools.update_kelvarin]\r\n"
                     "approval_mode = \"prompt\"\r\n"},
        // Shapes the line editor leaves alone: the whole document in the standard form.
        TomlEditCase{"DottedServerMembersAtTheTopFallBack",
                     "# gone\n"
                     "model = \"o4\"\n"
                     "mcp_servers.kelvarin.command = \"/old\"\n",
                     "model = \"o4\"\n"
                     "\n" +
                         kTomlFilesTestInstalled},
        TomlEditCase{"InlineServersTableFallsBack",
                     "mcp_servers = { other = { command = \"o\" } }\n",
                     kTomlFilesTestInstalled + "\n"
                                               "[mcp_servers.other]\n"
                                               "command = \"o\"\n"},
        // The edited lines would not read back (the flag is a table here): written whole.
        TomlEditCase{"FeaturesFlagGivenAsTableFallsBack",
                     "# gone\n"
                     "[features]\n"
                     "hooks.when = \"always\"\n",
                     kTomlFilesTestInstalled},
        TomlEditCase{"InlineFeaturesTableFallsBack", "features = { web_search = true }\n",
                     "[features]\n"
                     "hooks = true\n"
                     "web_search = true\n"
                     "\n" +
                         std::string(kTomlFilesTestServer)}),
    [](const ::testing::TestParamInfo<TomlEditCase>& info) {
      return std::string(info.param.name);
    });

class TomlUninstallEdit : public ::testing::TestWithParam<TomlEditCase> {};

TEST_P(TomlUninstallEdit, RemovesTheServerTablesOnly) {
  const TomlEditCase& c = GetParam();
  const TomlEdit edit = toml_files_test_uninstall();
  const toml::value tree = toml_files_test_parse(c.before);
  const std::string after = edit_toml(c.before, tree, edit);
  EXPECT_EQ(after, c.after);
  EXPECT_EQ(toml_standard_form(toml_files_test_parse(after)),
            toml_standard_form(apply_toml_edit(tree, edit)));
}

INSTANTIATE_TEST_SUITE_P(Cases, TomlUninstallEdit,
                         ::testing::Values(TomlEditCase{"EmptiedServersGoCommentsAndFeaturesStay",
                                                        "# Codex\n"
                                                        "model = \"o4\" # mine\n"
                                                        "\n"
                                                        "[features]\n"
                                                        "hooks = true\n"
                                                        "\n" +
                                                            std::string(kTomlFilesTestServer),
                                                        "# Codex\n"
                                                        "model = \"o4\" # mine\n"
                                                        "\n"
                                                        "[features]\n"
                                                        "hooks = true\n"
                                                        "\n"},
                                           TomlEditCase{"EmptiedServersHeaderGoesToo",
                                                        "[mcp_servers]\n"
                                                        "kelvarin = { command = \"k\" }\n"
                                                        "\n"
                                                        "# tail\n"
                                                        "[other]\n"
                                                        "a = 1\n",
                                                        "# tail\n"
                                                        "[other]\n"
                                                        "a = 1\n"},
                                           TomlEditCase{"AnotherServerKeepsTheServersTable",
                                                        "[mcp_servers]\n"
                                                        "startup = 1\n"
                                                        "[mcp_servers.vostrel]\n"
                                                        "command = \"v\"\n"
                                                        "[mcp_servers.other] # mine\n"
                                                        "command = \"o\"\n",
                                                        "[mcp_servers]\n"
                                                        "startup = 1\n"
                                                        "[mcp_servers.other] # mine\n"
                                                        "command = \"o\"\n"},
                                           TomlEditCase{"OnlyTheServerLeavesAnEmptyFile",
                                                        std::string(kTomlFilesTestServer), ""},
                                           TomlEditCase{
                                               "InlineServersFallBack",
                                               "# gone\n"
                                               "mcp_servers = { kelvarin = { command = \"k\" } }\n"
                                               "model = \"m\"\n",
                                               "model = \"m\"\n"}),
                         [](const ::testing::TestParamInfo<TomlEditCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kelvarin::integrations::agent_files
