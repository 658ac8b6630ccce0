/*
 * Checks the table of command-line options as data, without parsing a command line: its size and
 * order, the texts of chosen rows, the record made from no values, and the messages for bad
 * values. Most tests find a row by its field name through one helper. The counts and lists are
 * exact, so adding or hiding an option means editing them here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/option_table.hpp"

namespace kelvarin::cli {
namespace {

const OptionRow& row(std::string_view field) {
  for (const OptionRow& r : option_rows()) {
    if (r.field == field) return r;
  }
  // The failure is recorded but the test goes on, so the first row is returned to give the caller
  // a valid reference. Mismatches reported after "no row" may come from that substitute.
  ADD_FAILURE() << "no row " << field;
  return option_rows().front();
}

TEST(OptionTableTest, Shape) {
  const std::vector<OptionRow>& rows = option_rows();
  // An assertion, not an expectation, because front() and back() below need a table with rows.
  ASSERT_EQ(rows.size(), 113u);
  EXPECT_EQ(rows.front().field, "no_update_check");
  EXPECT_EQ(rows.back().field, "max_total_bytes");
  size_t with_help = 0;
  std::vector<std::string> shown;
  std::vector<std::string> positional;
  std::vector<std::string> aliases;
  for (const OptionRow& row : rows) {
    if (!row.help.empty()) ++with_help;
    if (row.visibility == Visibility::Shown) shown.push_back(row.long_name);
    if (row.kind == Kind::Path) positional.push_back(row.field);
    if (!row.alias.empty()) aliases.push_back(row.long_name + " " + row.alias);
  }
  EXPECT_EQ(with_help, 33u);
  EXPECT_EQ(shown, (std::vector<std::string>{"--no-update-check", "--config"}));
  EXPECT_EQ(positional, (std::vector<std::string>{"path"}));
  EXPECT_EQ(aliases, (std::vector<std::string>{"--simplified --simplifed"}));
}

TEST(OptionTableTest, RowTexts) {
  EXPECT_EQ(row("result_count").long_name, "--result-count");
  EXPECT_EQ(row("result_count").value_name, "RESULT_COUNT");
  // Numeric defaults are handed to the parser as decimal text.
  EXPECT_EQ(row("result_count").default_text, "5");
  EXPECT_EQ(row("max_config_bytes").default_text, "2000000");
  EXPECT_EQ(row("graph_level").default_text, "doc");
  EXPECT_EQ(row("graph_level").choices, (std::vector<std::string_view>{"doc", "chunk", "entity"}));
  EXPECT_EQ(row("tier0_index_out").default_text, "tier0-index.json");
  // nullopt means that the row has no default at all, unlike "path" below, whose default is the
  // text ".".
  EXPECT_EQ(row("export_graph").default_text, std::nullopt);
  EXPECT_EQ(row("force_skill").default_text, std::nullopt);
  EXPECT_EQ(row("path").long_name, "");
  EXPECT_EQ(row("path").default_text, ".");
}

// Nothing given: every field takes its default, the same record a default-constructed one holds.
TEST(OptionTableTest, ReadingNothingGivesTheDefaults) {
  // One empty slot for each row, sized from the table so that a new option needs no change here.
  const std::vector<std::optional<std::string>> none(option_rows().size());
  Result<Args> args = read_args(none);
  ASSERT_TRUE(args.ok()) << args.error().message();
  EXPECT_EQ(*args, Args{});
}

TEST(OptionTableTest, ValueProblems) {
  const OptionRow& count = row("result_count");
  // An empty text means that the value is acceptable; a leading "+" is allowed.
  EXPECT_EQ(value_problem(count, "+7"), "");
  EXPECT_EQ(value_problem(count, "-1"),
            "'-1' is not a decimal number (digits 0-9, optionally after '+')");
  // This is 2 to the power of 64, one more than the largest value that fits.
  EXPECT_EQ(value_problem(count, "18446744073709551616"),
            "'18446744073709551616' is too large (the largest value is 18446744073709551615)");
  EXPECT_EQ(value_problem(row("graph_level"), "entity"), "");
  EXPECT_EQ(value_problem(row("graph_level"), "Doc"),
            "invalid value 'Doc'; possible values: doc, chunk, entity");
  // The value check accepts a leading dash. On the command line such a value has to be joined to
  // its option, as in "--query=-x".
  EXPECT_EQ(value_problem(row("query"), "-anything"), "");
}

}  // namespace
}  // namespace kelvarin::cli
