#include "workspace/rules/cross_refs.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "common/aho_corasick.hpp"
#include "common/ascii.hpp"
#include "common/cmark.hpp"
#include "common/unicode.hpp"
#include "workspace/filters.hpp"
#include "workspace/graph/concept_keys.hpp"
#include "workspace/rules/inflection.hpp"
#include "workspace/rules/orphan_pages.hpp"

namespace kelvarin::workspace::rules::cross_refs {

namespace {

namespace unicode = common::unicode;
namespace aho_corasick = common::aho_corasick;
using common::cmark::CmarkTree;

// A byte that glues a match to its neighbour, so the match is part of a longer word.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The concept phrases to look for: pattern i stands for concepts[concept_of[i]]. Concepts are
// numbered in byte order, so sorting numbers sorts the concepts.
struct Matcher {
  std::vector<std::string> patterns;
  std::vector<std::string_view> concepts;  // byte order
  std::vector<uint32_t> concept_of;
  std::vector<bool> reportable;  // not noise and, with an allow list, on it
  aho_corasick::Automaton automaton;
};

bool in_scope(const workspace::graph::Page& page, const std::optional<std::string>& scope) {
  return !scope || unicode::to_lower(page.rel_path).starts_with(*scope);
}

Matcher build_matcher(const workspace::graph::Graph& graph, const workspace::config::Config& config,
                      const std::optional<std::string>& scope,
                      const std::vector<std::string>& allow) {
  std::map<std::string_view, std::string_view> candidates;  // concept -> raw concept, first wins
  for (const workspace::graph::Page& page : graph.pages) {
    if (workspace::filters::is_noise_concept(page.concept_, config) || !in_scope(page, scope))
      continue;
    candidates.emplace(page.concept_, page.raw_concept);
  }

  Matcher matcher;
  matcher.concepts.reserve(candidates.size());
  std::map<std::string, uint32_t> form_concept;
  std::set<std::string> ambiguous;
  std::vector<std::string> forms;
  for (const auto& [concept_key, raw] : candidates) {
    const auto id = static_cast<uint32_t>(matcher.concepts.size());
    matcher.concepts.push_back(concept_key);
    for (const std::string& form : surface_forms(raw)) {
      auto [it, added] = form_concept.emplace(form, id);
      if (added) {
        forms.push_back(form);
      } else if (it->second != id) {
        ambiguous.insert(form);
      }
    }
  }

  // Whether each concept may be reported, decided once rather than per phrase.
  std::vector<bool> concept_reportable(matcher.concepts.size());
  for (size_t id = 0; id < matcher.concepts.size(); ++id) {
    const std::string concept_key(matcher.concepts[id]);
    const bool listed =
        allow.empty() || std::find(allow.begin(), allow.end(), concept_key) != allow.end();
    concept_reportable[id] = listed && !workspace::filters::is_noise_concept(concept_key, config);
  }

  for (std::string& form : forms) {
    if (ambiguous.contains(form)) continue;
    const uint32_t id = form_concept.at(form);
    matcher.reportable.push_back(concept_reportable[id]);
    matcher.concept_of.push_back(id);
    matcher.patterns.push_back(std::move(form));
  }
  if (!matcher.patterns.empty())
    matcher.automaton = aho_corasick::Automaton::from_strings(matcher.patterns);
  return matcher;
}

std::string heading_section(cmark_node* heading) {
  std::string section =
      unicode::to_lower(unicode::trim_white_space(common::cmark::direct_text(heading)));
  return section.empty() ? std::string("unscoped") : section;
}

// Buffers reused from page to page.
struct Scratch {
  std::string text;
  std::vector<uint32_t> mentioned;  // concept numbers
  std::vector<aho_corasick::Match> found;
};

// The concepts a page's text mentions, as sorted distinct concept numbers in scratch.mentioned.
// The tree is visited in document order; a heading names the section for everything after it
// (its own words are not scanned), text inside code is never scanned, and text nodes are merged
// first so that a phrase broken only by the parser's node boundaries still matches. Iterative,
// so deeply nested input cannot exhaust the stack.
void mentioned_concepts(std::string_view content, const Matcher& matcher,
                        const std::vector<std::string>& ignored_sections, Scratch& scratch) {
  std::vector<uint32_t>& mentioned = scratch.mentioned;
  mentioned.clear();
  CmarkTree tree(content);
  if (tree.root == nullptr) return;
  const common::cmark::Functions& cm = common::cmark::functions();
  cm.cmark_consolidate_text_nodes(tree.root);

  auto is_ignored = [&](const std::string& section) {
    const std::string kind = workspace::graph::normalize_heading(section);
    return std::find(ignored_sections.begin(), ignored_sections.end(), kind) !=
           ignored_sections.end();
  };
  const bool any_ignored = !ignored_sections.empty();
  bool section_ignored = any_ignored && is_ignored("unscoped");

  std::string& text = scratch.text;
  cmark_iter* iter = cm.cmark_iter_new(tree.root);
  cmark_event_type event;
  while ((event = cm.cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cm.cmark_iter_get_node(iter);
    const cmark_node_type type = cm.cmark_node_get_type(node);
    if (type == CMARK_NODE_HEADING) {
      // The section's name matters only when some sections are ignored.
      section_ignored = any_ignored && is_ignored(heading_section(node));
      cm.cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);  // skip the heading's own text
      continue;
    }
    if (type == CMARK_NODE_CODE_BLOCK || type == CMARK_NODE_CODE) {
      // Leaves in the tree; nothing under them is text to scan.
      continue;
    }
    if (type != CMARK_NODE_TEXT || section_ignored) continue;
    const char* literal = cm.cmark_node_get_literal(node);
    if (literal == nullptr) continue;
    workspace::graph::normalize_concept_into(literal, text);
    // Left to right without overlap, at one end position the longest phrase first; a phrase
    // glued to a neighbouring word is passed over and the scan goes on, so that the singular
    // "release note" inside "release notes" does not hide the plural form that follows it.
    // A phrase can only begin at a word start, so the phrases are looked up from word starts
    // alone and then taken in that order.
    std::vector<aho_corasick::Match>& found = scratch.found;
    found.clear();
    for (size_t pos = 0; pos < text.size(); ++pos) {
      if (pos > 0 && is_word_byte(text[pos - 1])) continue;
      matcher.automaton.for_each_match_at(text, pos, [&](const aho_corasick::Match& m) {
        if (m.end < text.size() && is_word_byte(text[m.end])) return;
        found.push_back(m);
      });
    }
    std::sort(found.begin(), found.end(),
              [](const aho_corasick::Match& a, const aho_corasick::Match& b) {
                return a.end != b.end ? a.end < b.end : a.begin < b.begin;
              });
    size_t taken_end = 0;
    for (const aho_corasick::Match& m : found) {
      if (m.begin < taken_end) continue;
      taken_end = m.end;
      if (matcher.reportable[m.pattern_id]) mentioned.push_back(matcher.concept_of[m.pattern_id]);
    }
  }
  cm.cmark_iter_free(iter);
  std::sort(mentioned.begin(), mentioned.end());
  mentioned.erase(std::unique(mentioned.begin(), mentioned.end()), mentioned.end());
}

}  // namespace

std::set<std::string> surface_forms(std::string_view raw_concept) {
  std::string base = unicode::to_lower(unicode::trim_white_space(unicode::to_nfc(raw_concept)));
  base = unicode::transliterate_to_ascii(base);
  common::ascii::lower_in_place(base);

  std::string spaced = base;
  std::replace_if(
      spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  std::string joined;
  for (char c : base)
    if (c != '-' && c != '_') joined += c;

  std::set<std::string> forms;
  for (std::string form :
       {base, spaced, joined, inflection::plural(spaced), inflection::singular(spaced)}) {
    if (!form.empty()) forms.insert(std::move(form));
  }
  return forms;
}

void check_cross_refs(const workspace::graph::Graph& graph, std::vector<std::string>& issues,
                      const workspace::config::Config& config) {
  const double average = orphan_pages::average_link_count(graph);
  const std::vector<workspace::graph::Index> components =
      workspace::graph::strong_components(graph.page_graph);

  const std::vector<std::string> allow =
      workspace::config::normalize_list(config.allowlist_concepts);
  const std::vector<std::string> ignored =
      workspace::config::normalize_list(config.ignore_crossref_sections);
  std::optional<std::string> scope;
  if (config.scope_prefix) scope = unicode::to_lower(*config.scope_prefix);

  const Matcher matcher = build_matcher(graph, config, scope, allow);
  if (matcher.patterns.empty()) return;

  // What the priority needs of a mentioned concept's own page, worked out once per concept.
  struct Target {
    workspace::graph::Index node = workspace::graph::kNoIndex;
    bool well_linked = false;  // links out at least as often as the average page
  };
  std::vector<Target> targets(matcher.concepts.size());
  for (size_t id = 0; id < matcher.concepts.size(); ++id) {
    auto found = graph.page_index.find(std::string(matcher.concepts[id]));
    if (found == graph.page_index.end()) continue;
    targets[id].node = found->second;
    targets[id].well_linked =
        average <= static_cast<double>(graph.page_graph.out_degree(found->second));
  }

  Scratch scratch;
  for (const workspace::graph::Page& page : graph.pages) {
    if (!in_scope(page, scope)) continue;
    auto own = graph.page_index.find(page.concept_);
    mentioned_concepts(page.content, matcher, ignored, scratch);
    // Mentions and links are both in byte order: one walk finds the linked ones.
    auto link = page.links.begin();
    for (uint32_t id : scratch.mentioned) {
      const std::string_view mentioned = matcher.concepts[id];
      if (mentioned == page.concept_) continue;
      while (link != page.links.end() && std::string_view(*link) < mentioned)
        ++link;
      if (link != page.links.end() && std::string_view(*link) == mentioned) continue;
      std::string_view priority = "low";
      const Target& target = targets[id];
      if (target.node != workspace::graph::kNoIndex) {
        if (target.well_linked) priority = "high";
        if (own != graph.page_index.end() && components[own->second] != components[target.node])
          priority = "high";
      }
      issues.push_back(fmt::format("Missing cross-ref in {} -> [[{}]] ({})", page.rel_path,
                                   mentioned, priority));
    }
  }
}

}  // namespace kelvarin::workspace::rules::cross_refs
