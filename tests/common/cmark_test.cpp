/*
 * Checks that Markdown nested deeper than kMaxContainerDepth is made harmless to the parser by
 * escaping the first surplus marker on a line. The first test compares the text bounded_for_parse
 * returns with the expected text, or with the very same buffer when nothing needs escaping. The
 * second parses an overlong line through CmarkTree and walks the nodes to see what the escaped
 * markers turn into.
 */
#include "common/cmark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::common::cmark {
namespace {

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

// The text as the parser gets it: unchanged texts come back without a copy.
TEST(CmarkTest, NestingBeyondTheLimitIsEscaped) {
  constexpr size_t kMax = kMaxContainerDepth;
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: unchanged
  };
  // One backslash per line is enough: once the first surplus marker is text, the markers after it
  // no longer open containers. For an ordered item it goes before the dot, giving 12\. because
  // Markdown only lets punctuation be escaped. Indentation uses up levels too: 2 * kMax - 2 spaces
  // count as kMax - 1 levels, so one marker still fits, while 2 * kMax spaces leave no room. A
  // leading tab spans four columns, hence two levels, so kMax / 2 tabs reach the limit.
  const std::vector<Case> cases = {
      {"ordinary page",
       "# T\n\n> a\n> > b\n\n- x\n  - y\n    1. z\n\n[a [b] c](u) [[w]] ![i](j)\n- - -\n", ""},
      {"quotes up to the limit", repeat(">", kMax) + " x\n", ""},
      {"quotes beyond it", repeat(">", kMax + 2) + " x\n", repeat(">", kMax) + "\\>> x\n"},
      {"spaced quotes beyond it", repeat("> ", kMax + 1) + "x", repeat("> ", kMax) + "\\> x"},
      {"bullets up to the limit", repeat("- ", kMax) + "x", ""},
      {"bullets beyond it", repeat("* ", kMax + 1) + "x", repeat("* ", kMax) + "\\* x"},
      {"ordered items beyond it", repeat("1) ", kMax) + "12. x", repeat("1) ", kMax) + "12\\. x"},
      {"mixed markers beyond it", repeat("> + ", kMax / 2) + "-\n",
       repeat("> + ", kMax / 2) + "\\-\n"},
      {"a thematic break is not a container", repeat("- ", kMax + 20) + "\n", ""},
      {"nor a run of non-markers", repeat("-", 3 * kMax) + " " + repeat("[", 3 * kMax) + "\n", ""},
      {"indentation counts two columns a level", repeat(" ", 2 * kMax - 2) + "- x\n", ""},
      {"indentation beyond it", repeat(" ", 2 * kMax) + "- x\n", repeat(" ", 2 * kMax) + "\\- x\n"},
      {"tabs reach the next stop of four", repeat("\t", kMax / 2) + "> x\n",
       repeat("\t", kMax / 2) + "\\> x\n"},
      {"every line on its own",
       "a\n" + repeat(">", kMax + 1) + "\r" + repeat(">", kMax + 1) + "\r\n" + repeat(">", kMax) +
           "\n",
       "a\n" + repeat(">", kMax) + "\\>\r" + repeat(">", kMax) + "\\>\r\n" + repeat(">", kMax) +
           "\n"},
      {"after a byte order mark", "\xEF\xBB\xBF" + repeat(">", kMax + 1),
       "\xEF\xBB\xBF" + repeat(">", kMax) + "\\>"},
  };
  for (const Case& c : cases) {
    // The returned view may point into this string or into the case's text, so both have to
    // outlive it.
    std::string storage;
    const std::string_view bounded = bounded_for_parse(c.text, storage);
    if (c.expected.empty()) {
      // Comparing addresses is what proves that no copy was made, since an equal copy would pass a
      // comparison of contents.
      EXPECT_EQ(bounded.data(), c.text.data()) << c.name;
      EXPECT_EQ(bounded.size(), c.text.size()) << c.name;
    } else {
      EXPECT_EQ(bounded, c.expected) << c.name;
    }
  }
}

// What the escaped surplus becomes: text of the deepest container the limit allows.
TEST(CmarkTest, SurplusMarkersAreReadAsText) {
  const CmarkTree tree(repeat("> ", kMaxContainerDepth + 2) + "deep\n");
  ASSERT_NE(tree.root, nullptr);
  const Functions& cm = functions();
  size_t quotes = 0;
  cmark_node* node = cm.cmark_node_first_child(tree.root);
  // Each quote is the first child of the one before, so going down first children counts the
  // nesting and stops at the first node of another type.
  while (node != nullptr && cm.cmark_node_get_type(node) == CMARK_NODE_BLOCK_QUOTE) {
    ++quotes;
    node = cm.cmark_node_first_child(node);
  }
  EXPECT_EQ(quotes, kMaxContainerDepth);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(cm.cmark_node_get_type(node), CMARK_NODE_PARAGRAPH);
  // The parser can split a line into several text nodes, for instance around an escape, so
  // neighbours are merged before the text is read.
  cm.cmark_consolidate_text_nodes(node);
  // Of the kMaxContainerDepth + 2 markers two are left over as text, and the backslash put before
  // the first of them is consumed by the parser.
  EXPECT_EQ(direct_text(node), "> > deep");
}

}  // namespace
}  // namespace kelvarin::common::cmark
