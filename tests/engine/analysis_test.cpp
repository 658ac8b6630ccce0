/*
 * Checks how page names become search patterns, how those patterns are found in Markdown, and how
 * the counts are reported. Pages are built in memory with page() and graph_of(). The lower-level
 * tests get a matcher from build_matcher() and pass it to the section and phrase functions; the
 * report tests hand over a graph and a config and compare the text that comes out.
 */
#include "engine/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::analysis {
namespace {

// A page as the walker would make it: the file stem is the raw concept name.
workspace::graph::Page page(const std::string& rel_path, const std::string& content) {
  workspace::graph::Page p;
  p.rel_path = rel_path;
  p.path = rel_path;
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole of "widget.md" is
  // kept.
  std::string stem = rel_path.substr(rel_path.rfind('/') + 1);
  stem = stem.substr(0, stem.rfind('.'));
  p.raw_concept = stem;
  p.concept_ = workspace::graph::normalize_concept(stem);
  p.content = content;
  return p;
}

// Page order is kept, and it matters: when two pages share a concept, the first one names it.
workspace::graph::Graph graph_of(const std::vector<workspace::graph::Page>& pages) {
  workspace::graph::Graph g;
  g.pages = pages;
  return g;
}

// Headings on known subjects fold to a fixed kind; others come back trimmed and in lower case. A
// blank heading and both placeholder titles end as "unscoped", so they are counted together.
TEST(NormalizeHeadingTest, FoldsToSectionKinds) {
  struct Case {
    std::string heading;
    std::string kind;
  };
  const Case cases[] = {
      {"Quick Start Guide", "setup"},
      {"Authentication", "security"},
      {"Session routing", "routing"},
      {"Related pages", "related"},
      {"Config and auth", "configuration"},  // the earlier row wins
      {"Changelog", "changelog"},
      {"  Deploy STEPS ", "deploy steps"},
      {"(untitled section)", "unscoped"},
      {"(unscoped)", "unscoped"},
      {" ", "unscoped"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_heading(c.heading), c.kind) << c.heading;
}

// The prefix is made of whole folders and ends in a slash. One path at the root is enough to leave
// no shared folder, which is nullopt rather than an empty string.
TEST(CommonDirPrefixTest, SharedFoldersOnly) {
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {
      {{"docs/a/x.md", "docs/a/y.md"}, "docs/a/"},
      {{"x.md", "docs/y.md"}, std::nullopt},
      {{"docs/x.md"}, "docs/"},
      {{}, std::nullopt},
      {{"docs/a/x.md", "docs/b/y.md"}, "docs/"},
      {{"docs/a/x.md", "other/a/x.md"}, std::nullopt},
      {{"docs/a/x.md", "docs/a"}, "docs/a/"},  // a path as long as the kept folders still has them
      {{"docs/a/x.md", "docs"}, "docs/"},
      {{"docs/x.md", "docs/x.md/y.md"}, "docs/"},  // never the first path's file name
  };
  for (const Case& c : cases)
    EXPECT_EQ(common_dir_prefix(c.paths), c.prefix) << ::testing::PrintToString(c.paths);
}

TEST(BuildMatcherTest, PatternsOfThePageNames) {
  struct Case {
    std::string name;
    std::vector<workspace::graph::Page> pages;
    workspace::config::Config config;
    std::set<std::string> patterns;
    // Can hold more keys than there are patterns: a form claimed by two concepts is dropped from
    // the patterns but stays here under the first of them.
    std::map<std::string, std::string> pattern_concepts;
  };
  workspace::config::Config scoped;
  scoped.scope_prefix = "Docs/A/";
  workspace::config::Config stopword;
  // Has to match the concept "widget", so configured words are trimmed and lower-cased before they
  // are compared.
  stopword.stopwords = {" Widget "};
  // In the shared-form rows, "rate limits" is both the plural of the first concept and the name of
  // the second, and "rate limit" is claimed twice in the same way. Neither can point to one
  // concept, so both leave the patterns, while "rate-limit" and "rate-limits" still tell the pages
  // apart.
  const Case cases[] = {
      {"every form of a hyphenated name",
       {page("docs/api-gateway.md", "")},
       {},
       {"api gateway", "api gateways", "api-gateway", "apigateway"},
       {{"api gateway", "api gateway"},
        {"api gateways", "api gateway"},
        {"api-gateway", "api gateway"},
        {"apigateway", "api gateway"}}},
      {"noise pages give no pattern",
       {page("setup.md", ""), page("api.md", ""), page("42.md", ""), page("ab.md", "")},
       {},
       {},
       {}},
      {"configured stopwords are noise", {page("widget.md", "")}, stopword, {}, {}},
      {"the scope prefix, compared in lower case",
       {page("docs/a/widget.md", ""), page("other/gadget.md", "")},
       scoped,
       {"widget", "widgets"},
       {{"widget", "widget"}, {"widgets", "widget"}}},
      {"the first page of a concept names it",
       {page("Api-Gateway.md", ""), page("other/api_gateway.md", "")},
       {},
       {"api gateway", "api gateways", "api-gateway", "apigateway"},
       {{"api gateway", "api gateway"},
        {"api gateways", "api gateway"},
        {"api-gateway", "api gateway"},
        {"apigateway", "api gateway"}}},
      {"a shared form is no pattern but stays in the map",
       {page("rate-limit.md", ""), page("rate-limits.md", "")},
       {},
       {"rate-limit", "ratelimit", "rate-limits", "ratelimits"},
       {{"rate limit", "rate limit"},
        {"rate limits", "rate limit"},
        {"rate-limit", "rate limit"},
        {"ratelimit", "rate limit"},
        {"rate-limits", "rate limits"},
        {"ratelimits", "rate limits"}}},
      {"the patterns before a shared form stay whole",
       {page("api-gateway.md", ""), page("rate-limit.md", ""), page("rate-limits.md", "")},
       {},
       {"api gateway", "api gateways", "api-gateway", "apigateway", "rate-limit", "ratelimit",
        "rate-limits", "ratelimits"},
       {{"api gateway", "api gateway"},
        {"api gateways", "api gateway"},
        {"api-gateway", "api gateway"},
        {"apigateway", "api gateway"},
        {"rate limit", "rate limit"},
        {"rate limits", "rate limit"},
        {"rate-limit", "rate limit"},
        {"ratelimit", "rate limit"},
        {"rate-limits", "rate limits"},
        {"ratelimits", "rate limits"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConceptMatcher matcher = build_matcher(graph_of(c.pages), c.config);
    EXPECT_EQ(std::set<std::string>(matcher.patterns.begin(), matcher.patterns.end()), c.patterns);
    // The set above would hide a pattern listed twice; comparing the sizes brings it to light.
    EXPECT_EQ(matcher.patterns.size(), c.patterns.size()) << "no duplicate pattern";
    EXPECT_EQ(matcher.pattern_concepts, c.pattern_concepts);
    // The automaton exists exactly when there is a pattern to search for, so it must be tested
    // before use.
    EXPECT_EQ(matcher.automaton.has_value(), !c.patterns.empty());
    ASSERT_EQ(matcher.concept_of_pattern.size(), matcher.patterns.size());
    for (size_t i = 0; i < matcher.patterns.size(); ++i) {
      // Two routes lead from a pattern to its concept, by index through concept_of_pattern and by
      // text through the map, and they must agree. at() throws if the map lacks the pattern.
      EXPECT_EQ(matcher.concepts[matcher.concept_of_pattern[i]],
                matcher.pattern_concepts.at(matcher.patterns[i]));
    }
  }
}

// Concepts "widget", "widget pool", "api gateway" and "release notes".
ConceptMatcher sample_matcher() {
  // Some patterns here start with another one, as "widget pool" does with "widget". The tests
  // below use these overlaps to show that the pattern that ends first is the one taken.
  return build_matcher(graph_of({page("widget.md", ""), page("widget-pool.md", ""),
                                 page("api-gateway.md", ""), page("release-notes.md", "")}),
                       {});
}

// The scan takes the pattern that ends first, and the match is dropped if a letter or digit
// touches it. In "widgets" the scan takes "widget", the "s" after it rules it out, and the longer
// pattern "widgets" is not tried instead. In the release notes row the first hit is lost this way
// and the second counts.
TEST(CollectSectionConceptsTest, SectionsAndTheirMentions) {
  struct Case {
    std::string name;
    std::string markdown;
    // In order of first appearance. The first entry is "(unscoped)", for text ahead of any
    // heading, and it is there even when it has no concepts.
    std::vector<SectionConcepts> sections;
  };
  // In the "Deploy *widget* steps" row the emphasised word is left out of the title but the spaces
  // on both sides of it stay, hence the double space in "Deploy  steps". The two "Notes" headings
  // share the section opened first, so "Other" follows it although it sits between them.
  const Case cases[] = {
      {"text before any heading", "A widget here.\n", {{"(unscoped)", {"widget"}}}},
      {"the first pattern to end is taken, and the scan resumes after it",
       "The widget pool.\n",
       {{"(unscoped)", {"widget"}}}},
      {"a letter or digit glued to the first pattern to end",
       "Widgetry, subwidget, widget2, widgets.\n",
       {{"(unscoped)", {}}}},
      {"so the singular form hides the plural one",
       "Release notes, but one release note.\n",
       {{"(unscoped)", {"release notes"}}}},
      {"punctuation around a match",
       "(widget) and [[api gateway]].\n",
       {{"(unscoped)", {"api gateway", "widget"}}}},
      {"hyphens and capitals normalise",
       "Read the API-Gateway docs.\n",
       {{"(unscoped)", {"api gateway"}}}},
      {"code never matches",
       "```\nwidget\n```\n\nInline `widget` too.\n\n    widget indented\n",
       {{"(unscoped)", {}}}},
      {"headings open sections and are not matched themselves",
       "# Widget\n\nNothing.\n\n## Setup\n\nA release note here.\n",
       {{"(unscoped)", {}}, {"Widget", {}}, {"Setup", {"release notes"}}}},
      {"one heading text is one section",
       "# Notes\nwidget\n# Other\nx\n# Notes\napi gateway\n",
       {{"(unscoped)", {}}, {"Notes", {"api gateway", "widget"}}, {"Other", {}}}},
      {"a heading of code only is untitled",
       "# `code`\n\nwidget\n",
       {{"(unscoped)", {}}, {"(untitled section)", {"widget"}}}},
      {"a heading's own text only, trimmed",
       "#   Deploy *widget* steps   \n\nwidget\n",
       {{"(unscoped)", {}}, {"Deploy  steps", {"widget"}}}},
      {"emphasis and link text are text; link targets are not",
       "*widget* [see](api-gateway.md)\n",
       {{"(unscoped)", {"widget"}}}},
      {"raw HTML is not text", "<span title=\"widget\">x</span>\n", {{"(unscoped)", {}}}},
  };
  const ConceptMatcher matcher = sample_matcher();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SectionConcepts> sections = collect_section_concepts(c.markdown, matcher, {});
    ASSERT_EQ(sections.size(), c.sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i].heading, c.sections[i].heading) << i;
      EXPECT_EQ(sections[i].concepts, c.sections[i].concepts) << i;
    }
  }
}

TEST(CollectSectionConceptsTest, WithoutPatternsOnlyTheSections) {
  // The only page name, "setup", is a noise word, so the matcher ends up with no patterns and no
  // automaton.
  const ConceptMatcher matcher = build_matcher(graph_of({page("setup.md", "")}), {});
  ASSERT_FALSE(matcher.automaton);
  const std::vector<SectionConcepts> expected = {{"(unscoped)", {}}, {"Setup", {}}};
  EXPECT_EQ(collect_section_concepts("setup\n# Setup\nsetup\n", matcher, {}), expected);
}

// Lists single matches instead of folding them into sections, and includes heading text. The first
// pattern to end still wins: "Widget pool" gives "widget" at 0 to 6.
TEST(DebugPhraseMatchesTest, EveryCountingMatch) {
  struct Case {
    std::string name;
    std::string markdown;
    // Each entry holds the node's text, the concept, the start offset and the offset just past the
    // match. In the first row the "W" is at 2 and the match covers six characters, giving 2 and 8.
    std::vector<PhraseMatch> matches;
  };
  const Case cases[] = {
      {"offsets into the node's normalised text",
       "A Widget and the API-Gateway.\n",
       {{"A Widget and the API-Gateway.", "widget", 2, 8},
        {"A Widget and the API-Gateway.", "api gateway", 17, 28}}},
      {"heading text is matched here",
       "# Widget pool\n\nwidgets\n",
       {{"Widget pool", "widget", 0, 6}}},
      // The offsets count in the normalised text, which is trimmed; the node text is not.
      {"node text as written", "**x**  widget\n", {{"  widget", "widget", 0, 6}}},
      {"code and glued matches never", "`widget` subwidget\n", {}},
  };
  const ConceptMatcher matcher = sample_matcher();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_phrase_matches(c.markdown, matcher, {}), c.matches);
  }
}

TEST(AnalyzeTest, ReportIsByteExact) {
  struct Case {
    std::string name;
    std::vector<workspace::graph::Page> pages;
    std::string report;
  };
  // This text does not depend on the graph: "pages: 0" stands here even for the row with two
  // pages, and "related" is suggested although neither has such a section.
  const std::string fixed =
      "Suggested config:\n"
      "{\n"
      "  \"stopwords\": [],\n"
      "  \"ignore_sections\": [\"unscoped\", \"related\"],\n"
      "  \"ignore_crossref_sections\": [\"unscoped\", \"related\"],\n"
      "  \"ignore_paths\": [],\n"
      "  \"allowlist_concepts\": []\n"
      "}\n"
      "\n"
      "Stats:\n"
      "pages: 0\n";
  // 10 pages: "widget" on 4 of them (40%), "gadget" on 3 (30%), a related section on 3 (30%).
  std::vector<workspace::graph::Page> forty_thirty;
  // Pages 0 to 3 mention "widget", 4 to 6 "gadget", and 0 to 2 have the related section. The page
  // named "gadget" mentions only "widget", so counts taken from page names would come out wrong.
  for (int i = 0; i < 10; ++i) {
    const std::string name = i == 0 ? "widget" : i == 1 ? "gadget" : "p" + std::to_string(i);
    std::string content = "intro\n";
    if (i < 4) content += "a widget\n";
    if (i >= 4 && i < 7) content += "a gadget\n";
    if (i < 3) content += "## Related pages\nsee\n";
    forty_thirty.push_back(page("docs/" + name + ".md", content));
  }
  const Case cases[] = {
      {"no pattern: the fixed text", {page("setup.md", "setup"), page("api.md", "api")}, fixed},
      {"an empty corpus", {}, fixed},
      {"one page mentioning its own concept",
       {page("widget.md", "A widget.\n")},
       "Suggested config:\n"
       "{\n"
       "  \"stopwords\": [\"widget\"],\n"
       "  \"ignore_sections\": [\"unscoped\"],\n"
       "  \"ignore_crossref_sections\": [\"unscoped\"],\n"
       "  \"ignore_paths\": [],\n"
       "  \"allowlist_concepts\": []\n"
       "}\n"
       "\n"
       "Stats:\n"
       "pages: 1\n"
       "top concepts:\n"
       "- widget (1)\n"
       "top sections:\n"
       "- unscoped (1)\n"},
      {"exactly 40% and 30% qualify", forty_thirty,
       "Suggested config:\n"
       "{\n"
       "  \"stopwords\": [\"widget\"],\n"
       "  \"ignore_sections\": [\"unscoped\", \"related\"],\n"
       "  \"ignore_crossref_sections\": [\"unscoped\", \"related\"],\n"
       "  \"ignore_paths\": [],\n"
       "  \"allowlist_concepts\": [],\n"
       "  \"scope_prefix\": \"docs/\"\n"
       "}\n"
       "\n"
       "Stats:\n"
       "pages: 10\n"
       "top concepts:\n"
       "- widget (4)\n"
       "- gadget (3)\n"
       "top sections:\n"
       "- unscoped (10)\n"
       "- related (3)\n"},
      {"escaped list items",
       {page("we\"ird\\dir\t\x01\xc2\x85/widget.md", "widget widget\n# Related\n## Related\n")},
       "Suggested config:\n"
       "{\n"
       "  \"stopwords\": [\"widget\"],\n"
       "  \"ignore_sections\": [\"related\", \"unscoped\"],\n"
       "  \"ignore_crossref_sections\": [\"related\", \"unscoped\"],\n"
       "  \"ignore_paths\": [],\n"
       "  \"allowlist_concepts\": [],\n"
       "  \"scope_prefix\": \"we\\\"ird\\\\dir\\t\\u{1}\\u{85}/\"\n"
       "}\n"
       "\n"
       "Stats:\n"
       "pages: 1\n"
       "top concepts:\n"
       "- widget (1)\n"
       "top sections:\n"
       "- related (1)\n"
       "- unscoped (1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyze_for_tests(graph_of(c.pages), {}), c.report);
  }
}

TEST(AnalyzeTest, TopListsAreCut) {
  // 20 concepts, each on its own page and mentioned there; 12 section kinds. (The names differ
  // in their first letter: "topics" would have the pattern "topic", which ends first in every
  // "topicX" and so hides it.)
  std::vector<workspace::graph::Page> pages;
  for (char c = 'a'; c < 'a' + 20; ++c) {
    const std::string name = c + std::string("topic");
    std::string content = name + "\n";
    if (c < 'a' + 12) content += std::string("# kind") + c + "\ntext\n";
    pages.push_back(page(name + ".md", content));
  }
  const std::string report = analyze_for_tests(graph_of(pages), {});
  const size_t concepts = report.find("top concepts:\n");
  const size_t sections = report.find("top sections:\n");
  // substr throws when its start is npos, so a missing title has to stop the test here.
  ASSERT_NE(concepts, std::string::npos);
  ASSERT_NE(sections, std::string::npos);
  const std::string concept_lines = report.substr(concepts, sections - concepts);
  // One title line and 15 of the 20 concepts. All have a count of 1, so they go by name, and
  // "otopic" is the fifteenth from "atopic".
  EXPECT_EQ(std::count(concept_lines.begin(), concept_lines.end(), '\n'), 16);
  EXPECT_TRUE(concept_lines.ends_with("- otopic (1)\n")) << concept_lines;
  const std::string section_lines = report.substr(sections);
  // One title line and 10 of the 13 kinds: "unscoped", then "kinda" to "kindi".
  EXPECT_EQ(std::count(section_lines.begin(), section_lines.end(), '\n'), 11);
  EXPECT_TRUE(section_lines.starts_with("top sections:\n- unscoped (20)\n- kinda (1)\n"))
      << section_lines;
  EXPECT_TRUE(section_lines.ends_with("- kindi (1)\n")) << section_lines;
}

// Enough pages to be shared out to several workers: the sums are those of one pass.
TEST(AnalyzeTest, LargeCorpusCountsOnce) {
  // These two pages supply the concept names and raise the page total to 302, but mention nothing
  // themselves.
  std::vector<workspace::graph::Page> pages = {page("docs/widget.md", ""),
                                               page("docs/gadget.md", "")};
  // Of the numbers 0 to 299, 100 divide by 3, 43 by 7 and 150 by 2, which are the counts in the
  // report. 100 of 302 pages is about 33%, too few to make "widget" a stopword; 150 of 302 is
  // about 50%, enough to ignore "related".
  for (int i = 0; i < 300; ++i) {
    std::string content;
    if (i % 3 == 0) content += "a widget, a widget\n";
    if (i % 7 == 0) content += "a gadget\n";
    if (i % 2 == 0) content += "## Related\nx\n";
    pages.push_back(page("docs/p" + std::to_string(i) + ".md", content));
  }
  const workspace::graph::Graph graph = graph_of(pages);
  EXPECT_EQ(analyze_for_tests(graph, {}),
            "Suggested config:\n"
            "{\n"
            "  \"stopwords\": [],\n"
            "  \"ignore_sections\": [\"unscoped\", \"related\"],\n"
            "  \"ignore_crossref_sections\": [\"unscoped\", \"related\"],\n"
            "  \"ignore_paths\": [],\n"
            "  \"allowlist_concepts\": [],\n"
            "  \"scope_prefix\": \"docs/\"\n"
            "}\n"
            "\n"
            "Stats:\n"
            "pages: 302\n"
            "top concepts:\n"
            "- widget (100)\n"
            "- gadget (43)\n"
            "top sections:\n"
            "- unscoped (302)\n"
            "- related (150)\n");
  // The mentions all come before the heading and the related sections hold only "x", so that kind
  // has no block.
  EXPECT_EQ(concepts_by_section_text(graph, {}),
            "Section: unscoped\n"
            "- widget (100)\n"
            "- gadget (43)\n");
}

// Counts here are per section, not per page: widget.md alone gives "widget (2)" under setup. A
// kind is printed only if a concept was found in it, so "Empty" leaves no trace.
TEST(ConceptsBySectionTest, CountsPerKind) {
  struct Case {
    std::string name;
    std::vector<workspace::graph::Page> pages;
    workspace::config::Config config;
    std::string text;
  };
  workspace::config::Config ignore_related;
  ignore_related.ignore_sections = {" RELATED ", ""};
  const std::vector<workspace::graph::Page> pages = {
      page("widget.md",
           "widget\n# Setup\nwidget and gadget\n# Quick start\nwidget again\n# Setup\nwidget\n"
           "# Related\ngadget\n"),
      page("gadget.md", "# Changelog\ngadget, widget\n# Empty\nnothing\n"),
  };
  const Case cases[] = {
      {"kinds in byte order, concepts by count then key",
       pages,
       {},
       "Section: changelog\n"
       "- gadget (1)\n"
       "- widget (1)\n"
       "Section: related\n"
       "- gadget (1)\n"
       "Section: setup\n"
       "- widget (2)\n"  // "Setup" twice is one section; "Quick start" is another of its kind
       "- gadget (1)\n"
       "Section: unscoped\n"
       "- widget (1)\n"},
      {"ignored kinds are left out", pages, ignore_related,
       "Section: changelog\n"
       "- gadget (1)\n"
       "- widget (1)\n"
       "Section: setup\n"
       "- widget (2)\n"
       "- gadget (1)\n"
       "Section: unscoped\n"
       "- widget (1)\n"},
      {"nothing without patterns", {page("setup.md", "setup\n")}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(concepts_by_section_text(graph_of(c.pages), c.config), c.text);
  }
}

}  // namespace
}  // namespace kelvarin::engine::analysis
