// The debug forms of the diagnostic programs' values.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/bench_support.hpp"

namespace kelvarin::evaluation::bench_support::debug_form {
namespace {

// Pins the exact text the debug helpers produce, through tables that pair a value with its
// expected form. One table covers the quoting and escaping of text; the other covers numbers and
// the forms built from smaller ones, where a list or an optional takes a function that renders its
// item and a record takes field texts already rendered.
TEST(DebugFormTest, Texts) {
  const struct {
    std::string text;
    std::string form;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0!", 5), R"("nul\0!")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac "
       "\xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u{85}")"},  // a C1 control character
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u{200b}b")"},                           // zero width space, a format character
      {"\xef\xbb\xbf", R"("\u{feff}")"},             // byte order mark, a format character
      {"\xf3\xb0\x80\x80", "\"\xf3\xb0\x80\x80\""},  // private use stays
      {"\xcd\xb8", R"("\u{378}")"},                  // unassigned
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_text(c.text), c.form) << c.form;
}

// Whole numbers keep their ".0". The float 0.1f must be rendered at its own precision, since
// widened to double it would read 0.10000000149011612.
TEST(DebugFormTest, RealsOptionalsListsAndRecords) {
  const struct {
    std::string form;
    std::string expected;
  } cases[] = {
      {real(1.0), "1.0"},
      {real(0.1), "0.1"},
      {real(-2.5), "-2.5"},
      {real(0.1f), "0.1"},
      {real(3.0f), "3.0"},
      {real(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {real(std::numeric_limits<float>::infinity()), "inf"},
      {real(-std::numeric_limits<double>::infinity()), "-inf"},
      {optional_text(std::nullopt), "None"},
      {optional_text(std::string("2023/05/30")), R"(Some("2023/05/30"))"},
      {optional(std::optional<int>(3), [](int n) { return std::to_string(n); }), "Some(3)"},
      {text_list({}), "[]"},
      {text_list(std::vector<std::string>{"a", "b\"c"}), R"(["a", "b\"c"])"},
      {list(std::vector<double>{1.0, 0.25}, [](double d) { return real(d); }), "[1.0, 0.25]"},
      {record("Empty", {}), "Empty"},
      {record("Pair", {{"left", quote_text("x")}, {"right", optional_text(std::nullopt)}}),
       R"(Pair { left: "x", right: None })"},
  };
  // The forms were built while the table was initialised, so this loop just compares text.
  for (const auto& c : cases)
    EXPECT_EQ(c.form, c.expected);
}

}  // namespace
}  // namespace kelvarin::evaluation::bench_support::debug_form
