#include "rules/cross_refs.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/aho_corasick.hpp"
#include "common/cmark_tree.hpp"
#include "common/unicode.hpp"
#include "concept_keys.hpp"
#include "engine/analysis.hpp"
#include "filters.hpp"
#include "rules/inflection.hpp"
#include "rules/orphan_pages.hpp"

namespace kelvarin::rules::cross_refs {

namespace {

namespace unicode = common::unicode;
namespace aho_corasick = common::aho_corasick;
using common::cmark::CmarkTree;

void ascii_lower_in_place(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// A byte that glues a match to its neighbour, so the match is part of a longer word.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The concept phrases to look for: pattern i stands for concept_of[i].
struct Matcher {
  std::vector<std::string> patterns;
  std::vector<std::string> concept_of;
  std::vector<bool> reportable;  // not noise and, with an allow list, on it
  aho_corasick::Automaton automaton;
};

bool in_scope(const graph::Page& page, const std::optional<std::string>& scope) {
  return !scope || unicode::to_lower(page.rel_path).starts_with(*scope);
}

Matcher build_matcher(const graph::Graph& graph, const config::Config& config,
                      const std::optional<std::string>& scope,
                      const std::vector<std::string>& allow) {
  std::map<std::string_view, std::string_view> candidates;  // concept -> raw concept, first wins
  for (const graph::Page& page : graph.pages) {
    if (filters::is_noise_concept(page.concept_, config) || !in_scope(page, scope)) continue;
    candidates.emplace(page.concept_, page.raw_concept);
  }

  std::map<std::string, std::string_view> form_concept;
  std::set<std::string> ambiguous;
  std::vector<std::string> forms;
  for (const auto& [concept_key, raw] : candidates) {
    for (const std::string& form : surface_forms(raw)) {
      auto [it, added] = form_concept.emplace(form, concept_key);
      if (added) {
        forms.push_back(form);
      } else if (it->second != concept_key) {
        ambiguous.insert(form);
      }
    }
  }

  Matcher matcher;
  for (std::string& form : forms) {
    if (ambiguous.contains(form)) continue;
    std::string concept_key(form_concept.at(form));
    const bool listed =
        allow.empty() || std::find(allow.begin(), allow.end(), concept_key) != allow.end();
    matcher.reportable.push_back(listed && !filters::is_noise_concept(concept_key, config));
    matcher.concept_of.push_back(std::move(concept_key));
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

// The concepts a page's text mentions. The tree is visited in document order; a heading names
// the section for everything after it (its own words are not scanned), text inside code is
// never scanned, and text nodes are merged first so that a phrase broken only by the parser's
// node boundaries still matches. Iterative, so deeply nested input cannot exhaust the stack.
std::set<std::string_view> mentioned_concepts(std::string_view content, const Matcher& matcher,
                                              const std::vector<std::string>& ignored_sections) {
  std::set<std::string_view> mentioned;
  CmarkTree tree(content);
  if (tree.root == nullptr) return mentioned;
  cmark_consolidate_text_nodes(tree.root);

  auto is_ignored = [&](const std::string& section) {
    if (ignored_sections.empty()) return false;
    const std::string kind = engine::analysis::normalize_heading(section);
    return std::find(ignored_sections.begin(), ignored_sections.end(), kind) !=
           ignored_sections.end();
  };
  bool section_ignored = is_ignored("unscoped");

  cmark_iter* iter = cmark_iter_new(tree.root);
  cmark_event_type event;
  while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_HEADING) {
      section_ignored = is_ignored(heading_section(node));
      cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);  // skip the heading's own text
      continue;
    }
    if (type == CMARK_NODE_CODE_BLOCK || type == CMARK_NODE_CODE) {
      // Leaves in the tree; nothing under them is text to scan.
      continue;
    }
    if (type != CMARK_NODE_TEXT || section_ignored) continue;
    const char* literal = cmark_node_get_literal(node);
    if (literal == nullptr) continue;
    const std::string text = graph::normalize_concept_fast(literal);
    // Left to right without overlap, at one end position the longest phrase first; a phrase
    // glued to a neighbouring word is passed over and the scan goes on, so that the singular
    // "release note" inside "release notes" does not hide the plural form that follows it.
    size_t taken_end = 0;
    matcher.automaton.for_each_overlapping_match(text, [&](const aho_corasick::Match& m) {
      if (m.begin < taken_end) return;
      if (m.begin > 0 && is_word_byte(text[m.begin - 1])) return;
      if (m.end < text.size() && is_word_byte(text[m.end])) return;
      taken_end = m.end;
      if (matcher.reportable[m.pattern_id]) mentioned.insert(matcher.concept_of[m.pattern_id]);
    });
  }
  cmark_iter_free(iter);
  return mentioned;
}

}  // namespace

std::set<std::string> surface_forms(std::string_view raw_concept) {
  std::string base = unicode::to_lower(unicode::trim_white_space(unicode::to_nfc(raw_concept)));
  base = unicode::transliterate_to_ascii(base);
  ascii_lower_in_place(base);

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

void check_cross_refs(const graph::Graph& graph, std::vector<std::string>& issues,
                      const config::Config& config) {
  const double average = orphan_pages::average_link_count(graph);
  const std::vector<graph::Index> components = graph::strong_components(graph.page_graph);

  const std::vector<std::string> allow = config::normalize_list(config.allowlist_concepts);
  const std::vector<std::string> ignored = config::normalize_list(config.ignore_crossref_sections);
  std::optional<std::string> scope;
  if (config.scope_prefix) scope = unicode::to_lower(*config.scope_prefix);

  const Matcher matcher = build_matcher(graph, config, scope, allow);
  if (matcher.patterns.empty()) return;

  // page_index hashed: it is looked up for every mention.
  std::unordered_map<std::string_view, graph::Index> page_of(graph.page_index.size());
  for (const auto& [concept_key, node] : graph.page_index)
    page_of.emplace(concept_key, node);

  for (const graph::Page& page : graph.pages) {
    if (!in_scope(page, scope)) continue;
    auto own = page_of.find(page.concept_);
    for (std::string_view mentioned : mentioned_concepts(page.content, matcher, ignored)) {
      if (mentioned == page.concept_) continue;
      if (page.links.find(std::string(mentioned)) != page.links.end()) continue;
      std::string_view priority = "low";
      auto target = page_of.find(mentioned);
      if (target != page_of.end()) {
        const graph::Index t = target->second;
        if (average <= static_cast<double>(graph.page_graph.out_degree(t))) priority = "high";
        if (own != page_of.end() && components[own->second] != components[t]) priority = "high";
      }
      issues.push_back(fmt::format("Missing cross-ref in {} -> [[{}]] ({})", page.rel_path,
                                   mentioned, priority));
    }
  }
}

}  // namespace kelvarin::rules::cross_refs
