// The link lint over whole workspaces: the fixture workspace and small ones made per case.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "workspace/adapters/source_documents.hpp"
#include "workspace/adapters/workspace_fixture.hpp"
#include "workspace/graph/graph.hpp"
#include "workspace/rules/cross_refs.hpp"
#include "workspace/rules/orphan_pages.hpp"

namespace kelvarin::workspace::rules {
namespace {

using testing::FixtureWorkspace;
using testing::TempDir;
using testing::write_file;

// A failed build is recorded as a test failure and an empty graph returned, so the caller still
// runs its comparison.
workspace::graph::Graph build(const std::filesystem::path& root) {
  auto g = workspace::graph::Graph::build(root, 5'000'000, 50'000, 20, 100'000'000);
  EXPECT_TRUE(g.ok());
  return g.ok() ? std::move(g).value() : workspace::graph::Graph{};
}

workspace::graph::Graph build_files(const std::map<std::string, std::string>& files) {
  TempDir dir;
  for (const auto& [path, content] : files)
    write_file(dir.path() / path, content);
  // The graph is finished before dir is destroyed; the checks run on the returned graph after
  // that.
  return build(dir.path());
}

// The engine's lint review: orphans, then cross-references, on one list.
std::vector<std::string> lint(const workspace::graph::Graph& g,
                              const workspace::config::Config& config = {}) {
  // Both checks append to the list they are given, so the order of the calls is the order of the
  // lines.
  std::vector<std::string> issues;
  orphan_pages::check_orphans(g, issues);
  cross_refs::check_cross_refs(g, issues, config);
  return issues;
}

// Runs the structure check alone, so that the expected lists need no cross-reference lines for the
// same files.
std::vector<std::string> orphans(const workspace::graph::Graph& g) {
  std::vector<std::string> issues;
  orphan_pages::check_orphans(g, issues);
  return issues;
}

// Runs the mention check alone. The small workspaces of its tests have few links or none, and
// their orphan lines would otherwise fill every expected list.
std::vector<std::string> cross_refs(const workspace::graph::Graph& g,
                                    const workspace::config::Config& config = {}) {
  std::vector<std::string> issues;
  cross_refs::check_cross_refs(g, issues, config);
  return issues;
}

TEST(LintTest, FixtureWorkspace) {
  FixtureWorkspace ws;
  const workspace::graph::Graph g = build(ws.root());
  // The fixture has 6 links over 9 pages, an average of 0.67 that is printed as 0.7. A page
  // without outgoing links lies below half of that and is reported. The two archive pages link
  // each other, so their density is fine, but no path from the index page leads to them.
  const std::vector<std::string> structure = {
      "Low link density in .drafts/idea.md (outgoing 0, avg 0.7)",
      "Low link density in empty.md (outgoing 0, avg 0.7)",
      "Low link density in release-notes.md (outgoing 0, avg 0.7)",
      "Low link density in staging-checklist.md (outgoing 0, avg 0.7)",
      "Unreachable page: .drafts/idea.md",
      "Unreachable page: archive/2023-plan.md",
      "Unreachable page: archive/2024-plan.md",
      "Unreachable page: empty.md",
      "Unreachable page: release-notes.md",
      "Unreachable page: staging-checklist.md",
  };
  std::vector<std::string> expected = structure;
  // All of these are high, for one of two reasons. The runbook and the deploy guide have one
  // outgoing link each, at or above the average of 0.67. The release notes and the staging
  // checklist have none, but lie in a different component from the pages that mention them.
  for (const char* line : {
           // The heading, the code block and the inline code that name pages do not count.
           "Missing cross-ref in .drafts/idea.md -> [[runbook]] (high)",
           "Missing cross-ref in deploy-guide.md -> [[release notes]] (high)",
           "Missing cross-ref in deploy-guide.md -> [[staging checklist]] (high)",
           "Missing cross-ref in ops/runbook.md -> [[staging checklist]] (high)",
           "Missing cross-ref in release-notes.md -> [[deploy guide]] (high)",
       })
    expected.push_back(line);
  EXPECT_EQ(lint(g), expected);

  // The mention under "Related pages" goes when related sections are not scanned.
  workspace::config::Config config;
  // The blanks and the capital show that the configured name is normalized before it is compared
  // with a section's heading.
  config.ignore_crossref_sections = {" Related "};
  // The ten structure lines come first, so index 12 is the third cross-reference line,
  // deploy-guide.md to the staging checklist. A line added to either list above has to keep this
  // offset right. The cast makes the offset signed, as iterator arithmetic expects.
  expected.erase(expected.begin() + static_cast<long>(structure.size()) + 2);
  EXPECT_EQ(lint(g, config), expected);

  // Ignored paths leave the pages out of the lines, but not out of the page graph: the average
  // still counts their links.
  workspace::graph::Graph filtered =
      workspace::adapters::apply_ignore_paths(g, {"archive", ".drafts"});
  // This call uses the default configuration again, so the staging checklist mention in
  // deploy-guide.md is back. The line for .drafts/idea.md goes with its page.
  EXPECT_EQ(lint(filtered),
            (std::vector<std::string>{
                "Low link density in empty.md (outgoing 0, avg 0.7)",
                "Low link density in release-notes.md (outgoing 0, avg 0.7)",
                "Low link density in staging-checklist.md (outgoing 0, avg 0.7)",
                "Unreachable page: empty.md",
                "Unreachable page: release-notes.md",
                "Unreachable page: staging-checklist.md",
                "Missing cross-ref in deploy-guide.md -> [[release notes]] (high)",
                "Missing cross-ref in deploy-guide.md -> [[staging checklist]] (high)",
                "Missing cross-ref in ops/runbook.md -> [[staging checklist]] (high)",
                "Missing cross-ref in release-notes.md -> [[deploy guide]] (high)",
            }));
}

// A page needs an incoming link to escape the orphan line, and its own link to itself is enough.
// Once the workspace has an index page, the question changes to whether a page can be reached from
// there, and "Unreachable page" lines take the place of orphan lines.
TEST(OrphanPagesTest, Cases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> expected;
  };
  // Low density means strictly less than half the average. With 3 + 2 + 1 + 0 = 6 links on four
  // pages the average is 1.5 and the bound 0.75, so only d.md is low. With 3 + 3 + 1 + 1 = 8 the
  // average is 2, and the pages with one link sit exactly on the bound and pass. Without any links
  // the bound is 0, which no page can be below.
  const Case cases[] = {
      {"no links: every page an orphan, no density line",
       {{"a.md", "text"}, {"b.md", "text"}},
       {"Orphan page: a.md", "Orphan page: b.md"}},
      {"a single page is never an orphan", {{"a.md", "text"}}, {}},
      {"a page linking itself is not an orphan",
       {{"a.md", "[[a]]"}, {"b.md", "[[a]]"}},
       {"Orphan page: b.md"}},
      {"an index page: unreachable pages and no orphan lines",
       {{"index.md", "[[a]]"}, {"a.md", "text"}, {"b.md", "text"}},
       {"Low link density in a.md (outgoing 0, avg 0.3)",
        "Low link density in b.md (outgoing 0, avg 0.3)", "Unreachable page: b.md"}},
      {"any name ending in index.md is an index page",
       {{"api-index.md", "[[a]]"}, {"a.md", "[[api-index]]"}, {"b.md", "[[a]]"}},
       {"Unreachable page: b.md"}},
      {"index.md needs the whole suffix",
       {{"xindex.m.md", "[[a]]"}, {"a.md", ""}},
       {"Low link density in a.md (outgoing 0, avg 0.5)", "Orphan page: xindex.m.md"}},
      {"average 1.5: only the page below half",
       {{"a.md", "[[b]] [[c]] [[d]]"}, {"b.md", "[[a]] [[c]]"}, {"c.md", "[[a]]"}, {"d.md", ""}},
       {"Low link density in d.md (outgoing 0, avg 1.5)"}},
      {"exactly half the average is not low",
       {{"a.md", "[[b]] [[c]] [[d]]"},
        {"b.md", "[[a]] [[c]] [[d]]"},
        {"c.md", "[[a]]"},
        {"d.md", "[[a]]"}},
       {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orphans(build_files(c.files)), c.expected) << c.name;
}

// The forms are the spellings under which a concept is looked for in text: its key, the singular
// and plural of that key, the trimmed lower-case name as written, and the name with its separators
// taken out.
TEST(CrossRefsTest, SurfaceForms) {
  struct Case {
    const char* raw;
    // A set, because forms often coincide: for "policy" the key and the written name are the same
    // string. An accented name yields only its ASCII forms, so "café" itself is absent, and an
    // empty name yields none.
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"deploy-guide", {"deploy guide", "deploy guides", "deploy-guide", "deployguide"}},
      {" Release_Notes ", {"release note", "release notes", "release_notes", "releasenotes"}},
      {"Café", {"cafe", "cafes"}},
      {"policy", {"policies", "policy"}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cross_refs::surface_forms(c.raw), c.expected) << c.raw;
}

// Makes the deeply nested inputs below, which would be unreadable as literals.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

// Each row builds a workspace of its own and compares the whole list of lines, so a mention
// reported by mistake fails a row just as a missing one does. An empty expected list means that
// the mention has to stay silent.
TEST(CrossRefsTest, Cases) {
  struct Case {
    const char* name;
    // A page's concept comes from its file name, not from its title: deploy-guide.md is "deploy
    // guide" although its heading says only "Deploy".
    std::map<std::string, std::string> files;
    // Names in the configuration are trimmed and matched without regard to case, which is why the
    // rows spell them as " RUNBOOK", "Guides/" or " Deploy Guide ".
    workspace::config::Config config;
    // The lines follow the order of the page paths, and the concept is shown by its key, not by
    // the spelling found in the text: "releasenotes" is reported as "release notes".
    std::vector<std::string> expected;
  };
  // The text is a lone heading, and headings are not scanned, so the target page adds no line of
  // its own to a row.
  const std::string target = "# Deploy\n";
  // Starts from the default configuration, so that a row names only the setting it changes.
  auto with = [](auto&& fill) {
    workspace::config::Config c;
    fill(c);
    return c;
  };
  // Where no page has a link the average is 0, and a target with 0 links already reaches it; that
  // is why these lines are high. Release-note.md and release-notes.md share both singular and
  // plural, so the form could mean either and is dropped. Setup-notes.md and setup_notes.md have
  // one key, so nothing is in doubt. With a scope prefix, a page outside it is lost on both sides:
  // the mention of the runbook gives no line, and the runbook's own mention of the deploy guide is
  // not read.
  const Case cases[] = {
      {"a mention without a link; no links at all gives high",
       {{"deploy-guide.md", target}, {"notes.md", "Read the Deploy Guide today."}},
       {},
       {"Missing cross-ref in notes.md -> [[deploy guide]] (high)"}},
      {"plural, singular and spelled-together forms count",
       {{"deploy-guide.md", target},
        {"a.md", "Two deploy guides."},
        {"release-notes.md", "x"},
        {"b.md", "One release note and the releasenotes."}},
       {},
       {"Missing cross-ref in a.md -> [[deploy guide]] (high)",
        "Missing cross-ref in b.md -> [[release notes]] (high)"}},
      {"already linked",
       {{"deploy-guide.md", target}, {"n.md", "[[deploy guide]]: Deploy Guide"}},
       {},
       {}},
      {"a related section is skipped when configured",
       {{"deploy-guide.md", target}, {"n.md", "# Related links\n\nDeploy Guide\n"}},
       with([](workspace::config::Config& c) { c.ignore_crossref_sections = {"related"}; }),
       {}},
      {"the section lasts until the next heading",
       {{"deploy-guide.md", target},
        {"n.md",
         "## See also: related\n\n> Deploy Guide\n\nDeploy Guide\n\n# Next\n\nDeploy Guide\n"}},
       with([](workspace::config::Config& c) { c.ignore_crossref_sections = {"RELATED"}; }),
       {"Missing cross-ref in n.md -> [[deploy guide]] (high)"}},
      {"the section is ignored from the page's start",
       {{"deploy-guide.md", target}, {"n.md", "Deploy Guide\n\n# Next\n"}},
       with([](workspace::config::Config& c) { c.ignore_crossref_sections = {"Unscoped"}; }),
       {}},
      {"headings, code blocks and inline code never count",
       {{"deploy-guide.md", target},
        {"n.md",
         "# Deploy Guide\n\n```\nDeploy Guide\n```\n\n    Deploy Guide\n\n`Deploy Guide`\n"}},
       {},
       {}},
      {"a phrase split by formatting does not match",
       {{"deploy-guide.md", target}, {"n.md", "Deploy **Guide** and Deploy\nGuide"}},
       {},
       {}},
      {"text nodes split only by the parser are merged",
       {{"deploy-guide.md", target}, {"n.md", "Deploy_Guide"}},
       {},
       {"Missing cross-ref in n.md -> [[deploy guide]] (high)"}},
      {"a glued neighbour byte blocks the match",
       {{"deploy-guide.md", target}, {"n.md", "predeploy guide, deploy guide2"}},
       {},
       {}},
      {"same concept under two names is not ambiguous",
       {{"setup-notes.md", "x"}, {"setup_notes.md", "x"}, {"n.md", "see setup notes"}},
       {},
       {"Missing cross-ref in n.md -> [[setup notes]] (high)"}},
      {"a form shared by two concepts matches neither",
       {{"release-note.md", "x"}, {"release-notes.md", "x"}, {"n.md", "the release notes"}},
       {},
       {}},
      {"noise concepts are never targets",
       {{"docs.md", "x"}, {"index.md", "x"}, {"n.md", "see the docs index"}},
       {},
       {}},
      {"configured stopwords are noise",
       {{"deploy-guide.md", target}, {"n.md", "Deploy Guide"}},
       with([](workspace::config::Config& c) { c.stopwords = {" Deploy Guide "}; }),
       {}},
      {"scope prefix: only pages under it are scanned or targets",
       {{"guides/deploy-guide.md", "Uses the runbook."},
        {"ops/runbook.md", "Deploy guide."},
        {"guides/rollback.md", "After the deploy guide."}},
       with([](workspace::config::Config& c) { c.scope_prefix = "Guides/"; }),
       {"Missing cross-ref in guides/rollback.md -> [[deploy guide]] (high)"}},
      {"allow list: only listed concepts",
       {{"deploy-guide.md", target}, {"runbook.md", "x"}, {"n.md", "Deploy guide and runbook."}},
       with([](workspace::config::Config& c) { c.allowlist_concepts = {" RUNBOOK"}; }),
       {"Missing cross-ref in n.md -> [[runbook]] (high)"}},
      {"own concept is not a mention", {{"deploy-guide.md", "The Deploy Guide."}}, {}, {}},
      {"mentions in quotes, lists and link text with nested brackets",
       {{"deploy-guide.md", target},
        {"runbook.md", "x"},
        {"a.md", "> > - read the Deploy Guide\n"},
        {"b.md", "see [the [Runbook] page](https://example.com/x)\n"},
        {"c.md", repeat(">", 100) + " [[deploy guide]] the runbook\n"}},
       {},
       {"Missing cross-ref in a.md -> [[deploy guide]] (high)",
        "Missing cross-ref in b.md -> [[runbook]] (high)",
        "Missing cross-ref in c.md -> [[runbook]] (high)"}},
      // Thousands of nested quotes with a long bracket run inside once took the parser many
      // seconds; the nesting beyond a hundred levels is read as text.
      {"quotes nested past the limit",
       {{"deploy-guide.md", target},
        {"n.md", "# N\n" + repeat("> ", 40000) + "deep\n" + repeat("[", 40000) + "x" +
                     repeat("]", 40000) + " Deploy Guide\n"}},
       {},
       {"Missing cross-ref in n.md -> [[deploy guide]] (high)"}},
  };
  // The graph is a temporary that lives until the comparison is done, so the check may refer to it
  // while it runs.
  for (const Case& c : cases)
    EXPECT_EQ(cross_refs(build_files(c.files), c.config), c.expected) << c.name;
}

TEST(CrossRefsTest, Priority) {
  // Edges alpha<->beta, beta<->gamma: average 1.0, one component of three, delta alone. A target
  // with at least the average number of links is high; so is one in another component.
  workspace::graph::Graph high = build_files({{"alpha.md", "[[beta]] mentions gamma"},
                                              {"beta.md", "[[alpha]] [[gamma]]"},
                                              {"gamma.md", "[[beta]] mentions alpha and delta"},
                                              {"delta.md", ""}});
  // The two rules can be told apart here. Alpha and gamma have one outgoing link each and reach
  // the average of 1.0. Delta has none and is high only because no links join it to gamma's
  // component. Beta is linked wherever it could be mentioned, so it gives no line.
  EXPECT_EQ(cross_refs(high),
            (std::vector<std::string>{"Missing cross-ref in alpha.md -> [[gamma]] (high)",
                                      "Missing cross-ref in gamma.md -> [[alpha]] (high)",
                                      "Missing cross-ref in gamma.md -> [[delta]] (high)"}));

  // Average 7/4 = 1.75; gamma has one outgoing link and shares alpha's component: low.
  workspace::graph::Graph low = build_files({{"alpha.md", "[[beta]] [[delta]] see gamma"},
                                             {"beta.md", "[[alpha]] [[gamma]] [[delta]]"},
                                             {"gamma.md", "[[alpha]]"},
                                             {"delta.md", "[[alpha]]"}});
  // Only outgoing links are weighed. Gamma also has an incoming link from beta, and the two
  // together would reach 1.75 and make the line high. Alpha, beta and gamma form a cycle, which
  // puts them in one component, so the second rule does not apply either.
  EXPECT_EQ(cross_refs(low),
            (std::vector<std::string>{"Missing cross-ref in alpha.md -> [[gamma]] (low)"}));
}

}  // namespace
}  // namespace kelvarin::workspace::rules
