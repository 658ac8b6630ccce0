#include "engine/project.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "engine/analysis.hpp"
#include "engine/export.hpp"
#include "engine/query_cache.hpp"
#include "engine/support.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/export.hpp"
#include "index/model/memory_index.hpp"
#include "integrations/codex.hpp"
#include "integrations/dovi_code.hpp"
#include "integrations/mcp_health.hpp"
#include "workspace/adapters/source_documents.hpp"
#include "workspace/graph/graph.hpp"
#include "workspace/report.hpp"
#include "workspace/rules/cross_refs.hpp"
#include "workspace/rules/orphan_pages.hpp"

namespace kelvarin::engine::project {

namespace {

// What a project command works on: the options, the loaded configuration and the filtered graph.
struct Project {
  const cli::Args& args;
  const workspace::config::Config& config;
  const workspace::graph::Graph& graph;
};

// A page or file name in a line for people: page names come from the corpus.
std::string shown(std::string_view name) { return common::json::escape_for_display(name); }

Status show_tier0(const Project& p) {
  return support::print(workspace::graph::to_json_pretty(p.graph.tier0_records) + "\n");
}

Status tier0_index(const Project& p) {
  KELVARIN_ASSIGN_OR_RETURN(
      std::string written,
      export_::write_tier0_index(*p.args.tier0_index_out, p.graph.tier0_records, p.args.path));
  return support::print(fmt::format("Wrote Tier 0 index ({} documents) to {}\n",
                                    p.graph.tier0_records.size(), shown(written)));
}

Status codex_serve(const Project& p) {
  // Read once more: a server runs for long, and the configuration it serves with is its own.
  KELVARIN_ASSIGN_OR_RETURN(workspace::config::Config config,
                            support::load_config(p.args, p.args.path));
  return integrations::codex::run_server(p.args.path, support::walk_limits(p.args, config));
}

Status dovi_serve(const Project& p) {
  KELVARIN_ASSIGN_OR_RETURN(workspace::config::Config config,
                            support::load_config(p.args, p.args.path));
  return integrations::dovi_code::run_server(p.args.path, support::walk_limits(p.args, config));
}

Status show_headings(const Project& p) {
  std::string out;
  for (const workspace::graph::Page& page : p.graph.pages) {
    out += shown(page.rel_path);
    out += '\n';
    for (const std::string& heading : page.headings) {
      out += "- ";
      out += heading;
      out += '\n';
    }
  }
  return support::print(out);
}

Status show_concepts(const Project& p) {
  analysis::show_concepts_by_section(p.graph, p.config);
  return ok_status();
}

Status analyze(const Project& p) {
  analysis::analyze_corpus(p.graph, p.config);
  return ok_status();
}

Status debug_matches(const Project& p) {
  const analysis::ConceptMatcher matcher = analysis::build_matcher(p.graph, p.config);
  if (!matcher.automaton) return ok_status();
  std::string out;
  for (const workspace::graph::Page& page : p.graph.pages) {
    out += shown(page.rel_path);
    out += '\n';
    for (const analysis::PhraseMatch& m :
         analysis::debug_phrase_matches(page.content, matcher, p.config)) {
      out += fmt::format("match [{}..{}]: {} -> {}\n", m.start, m.end, shown(m.concept_key),
                         common::unicode::trim_white_space(m.text));
    }
  }
  return support::print(out);
}

Status chunk_graph_stats(const Project& p) {
  return support::print(
      common::json::to_text(export_::chunk_graph_stats(p.graph), common::json::Style::kPretty) +
      "\n");
}

using GraphWriter = Result<std::string> (*)(const workspace::graph::Graph&, const std::string&);

// The writer of each level (rows) and format (columns), in the order of the command line's values.
static_assert(static_cast<int>(cli::GraphLevel::Entity) == 2 &&
              static_cast<int>(cli::GraphExportFormat::CytoscapeHtml) == 2);
constexpr GraphWriter kGraphWriters[3][3] = {
    {export_::export_graph_dot, export_::export_graph_json, export_::export_graph_cytoscape_html},
    {export_::export_chunk_graph_dot, export_::export_chunk_graph_json,
     export_::export_chunk_graph_cytoscape_html},
    {export_::export_entity_graph_dot, export_::export_entity_graph_json,
     export_::export_entity_graph_cytoscape_html},
};

Status export_graph(const Project& p) {
  const cli::GraphExportFormat format = *p.args.export_graph;
  const cli::GraphLevel level = p.args.graph_level;
  const GraphWriter writer = kGraphWriters[static_cast<size_t>(level)][static_cast<size_t>(format)];
  // The output name defaults to "kelvarin-graph.dot" whatever the format.
  KELVARIN_ASSIGN_OR_RETURN(std::string written, writer(p.graph, p.args.graph_out));
  return support::print(fmt::format("Wrote graph export ({}, level={}) with {} pages to {}\n",
                                    cli::debug_name(format), cli::debug_name(level),
                                    p.graph.pages.size(), shown(written)));
}

Status export_ontology(const Project& p) {
  const cli::Args& a = p.args;
  // Built afresh, never from or into the query cache.
  KELVARIN_ASSIGN_OR_RETURN(index::model::MemoryIndex index,
                            analysis::build_memory_index(
                                p.graph, analysis::memory_index_pipeline_options(a, std::nullopt)));
  KELVARIN_ASSIGN_OR_RETURN(std::string written,
                            export_::export_ontology_json(index, a.ontology_out, a.path));
  return support::print(fmt::format("Wrote ontology export with {} docs to {}\n",
                                    index.docs().size(), shown(written)));
}

Status index_dump(const Project& p) {
  KELVARIN_ASSIGN_OR_RETURN(
      query_cache::QueryIndex built,
      query_cache::rebuilt_query_index(p.args, p.config, p.graph, "unable to persist query cache"));
  const index::model::MemoryIndex& index = *built.index;
  Result<std::string> text = p.args.index_redacted ? index.redacted_for_export().to_json_pretty()
                                                   : index::model::to_json_pretty(index);
  if (!text.ok()) return text.error();
  const Status printed = support::print(text.value() + "\n");
  support::keep_until_exit(std::move(built));
  return printed;
}

Status review(const Project& p) {
  // The index prepares the project's search for later queries; the checks do not read it. The
  // graph is already made: the checks need it.
  KELVARIN_ASSIGN_OR_RETURN(
      query_cache::QueryIndex index,
      query_cache::cached_query_index(p.args, p.config, p.graph,
                                      "unable to persist review search index"));
  support::keep_until_exit(std::move(index));
  workspace::report::Report report;
  workspace::rules::orphan_pages::check_orphans(p.graph, report.issues);
  workspace::rules::cross_refs::check_cross_refs(p.graph, report.issues, p.config);
  return support::print(report.to_text());
}

struct Row {
  bool (*selected)(const cli::Args&);
  Status (*action)(const Project&);
};

// The project commands in the order they are tested; the first whose test matches runs.
constexpr Row kCommands[] = {
    {[](const cli::Args& a) { return a.show_tier0; }, show_tier0},
    {[](const cli::Args& a) { return a.show_tier1_entities; },
     [](const Project& p) {
       return analysis::show_tier1_entities(p.graph, p.args.tier1_ner_provider, p.args.spacy_model);
     }},
    {[](const cli::Args& a) { return a.show_tier1_terms; },
     [](const Project& p) {
       return analysis::show_tier1_terms(p.graph, p.args.tier1_term_ranker);
     }},
    {[](const cli::Args& a) { return a.index || a.index_redacted; }, index_dump},
    // The option's default fills the field whether or not it was given, so only an option given
    // on the command line selects the export.
    {[](const cli::Args& a) { return a.tier0_index_out_given && a.tier0_index_out.has_value(); },
     tier0_index},
    {[](const cli::Args& a) { return a.codex_serve; }, codex_serve},
    {[](const cli::Args& a) { return a.codex_verify_mcp; },
     [](const Project& p) {
       return integrations::mcp_health::verify(p.args.path, "--codex-serve", p.args.mcp_timeout_ms);
     }},
    {[](const cli::Args& a) { return a.dovi_serve; }, dovi_serve},
    {[](const cli::Args& a) { return a.dovi_verify_mcp; },
     [](const Project& p) {
       return integrations::mcp_health::verify(p.args.path, "--dovi-serve", p.args.mcp_timeout_ms);
     }},
    {[](const cli::Args& a) { return a.show_concepts; }, show_concepts},
    {[](const cli::Args& a) { return a.analyze; }, analyze},
    {[](const cli::Args& a) { return a.debug_matches; }, debug_matches},
    {[](const cli::Args& a) { return a.show_headings; }, show_headings},
    {[](const cli::Args& a) { return a.show_chunk_graph_stats; }, chunk_graph_stats},
    {[](const cli::Args& a) { return a.export_graph.has_value(); }, export_graph},
    {[](const cli::Args& a) { return a.export_ontology; }, export_ontology},
    // The lint review, whether or not --review was given.
    {[](const cli::Args&) { return true; }, review},
};

}  // namespace

Status run(const cli::Args& args, const workspace::config::Config& config) {
  // The last row always matches.
  const Row& row = *std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const Row& r) { return r.selected(args); });
  // The index of a corpus that is not there would be empty, and cached as if it were.
  if (row.action == index_dump) KELVARIN_TRY_STATUS(support::require_existing_path(args.path));
  KELVARIN_ASSIGN_OR_RETURN(workspace::graph::Graph graph, support::project_graph(args, config));
  return row.action(Project{args, config, graph});
}

}  // namespace kelvarin::engine::project
