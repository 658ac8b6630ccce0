// Walk, graph and lint a generated Markdown workspace and print files per second for each stage.
//
//   workspace_bench [pages=5000] [bytes_per_page=10000] [lint_repeats=1]
//
// With lint_repeats > 1 the lint is run that many times more over the same graph and its least
// processor time is printed as well (a steadier figure on a shared machine).
//
// The workspace (bench/support/markdown_workspace.hpp) is written to a temporary folder, removed
// afterwards.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/markdown_workspace.hpp"
#include "support/usage.hpp"
#include "workspace/adapters/markdown.hpp"
#include "workspace/config.hpp"
#include "workspace/graph/graph.hpp"
#include "workspace/rules/cross_refs.hpp"
#include "workspace/rules/orphan_pages.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall time and this thread's processor time: on a busy machine the second is the steadier
// figure.
struct Stamp {
  // Constructing a Stamp takes the time: the initialisers run in the order of declaration, the
  // wall clock first and the processor time right after.
  Clock::time_point wall = Clock::now();
  double cpu = thread_cpu_seconds();

  // Counts the calling thread only. Work that a stage gave to other threads would show in the wall
  // time but not here.
  static double thread_cpu_seconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

// Seconds between two Stamps, on both clocks.
struct Span {
  double wall;
  double cpu;
};

Span since(const Stamp& start) {
  // Taken before the subtraction, so the arithmetic is not part of the span.
  Stamp now;
  return {std::chrono::duration<double>(now.wall - start.wall).count(), now.cpu - start.cpu};
}

// A digest of everything the pass produced, so that a faster build can be checked to give the
// same graph and the same lint output.
struct Digest {
  std::string root;  // replaced by "<root>" at the start of a text
  // The running state. Every value is folded into it in turn, so the order of the calls matters as
  // much as the values.
  std::uint64_t h = 1469598103934665603ull;
  void bytes(std::string_view s) {
    // The empty check keeps the recursion finite: every text starts with an empty root. With root
    // "/tmp/x", the text "/tmp/x/a.md" counts as "<root>" followed by "/a.md". Only a root at the
    // start is replaced.
    if (!root.empty() && s.starts_with(root)) {
      s.remove_prefix(root.size());
      bytes("<root>");
    }
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // The length closes each text, so "ab", "c" and "a", "bc" give different digests although
    // their characters are the same.
    number(s.size());
  }
  // Always eight bytes, lowest first, whatever the width of the caller's type or the machine's
  // byte order.
  void number(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) {
      h ^= (n >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  // Covers nodes and connections but not the values on the edges; digest adds those itself for the
  // chunk and entity graphs.
  template <typename G>
  void topology(const G& g) {
    number(g.node_count());
    for (kelvarin::workspace::graph::Index n = 0; n < g.node_count(); ++n) {
      bytes(g.node(n));
      // Each node's edges are followed in both directions, so the digest also changes if the two
      // adjacency lists disagree or their order differs.
      g.for_each_out_edge(n,
                          [&](kelvarin::workspace::graph::Index e) { number(g.edge_target(e)); });
      g.for_each_in_edge(n, [&](kelvarin::workspace::graph::Index e) { number(g.edge_source(e)); });
    }
    number(g.edge_count());
  }
};

// The sequence of fields is part of the result: adding, dropping or moving one changes the digest
// of an unchanged graph, so digests compare only between builds that share this function. The
// containers are read in their own iteration order.
std::uint64_t digest(const kelvarin::workspace::graph::Graph& g,
                     const std::vector<std::string>& issues, const std::string& root) {
  Digest d;
  d.root = root;
  for (const auto& page : g.pages) {
    for (std::string_view s : {std::string_view(page.path), std::string_view(page.rel_path),
                               std::string_view(page.concept_), std::string_view(page.raw_concept),
                               std::string_view(page.content)})
      d.bytes(s);
    for (const auto& h : page.headings)
      d.bytes(h);
    for (const auto& l : page.links)
      d.bytes(l);
  }
  for (const auto& r : g.tier0_records) {
    d.bytes(r.id);
    d.bytes(r.source);
    // A record without an author still feeds a text, so each record contributes the same sequence
    // of fields.
    d.bytes(r.author_agent.value_or("<none>"));
    d.number(r.doc_length);
    for (const auto& [k, v] : r.metadata) {
      d.bytes(k);
      d.bytes(v);
    }
  }
  d.topology(g.page_graph);
  d.topology(g.chunk_graph);
  for (kelvarin::workspace::graph::Index e = 0; e < g.chunk_graph.edge_count(); ++e)
    d.number(static_cast<std::uint64_t>(g.chunk_graph.edge(e)));
  d.topology(g.entity_graph);
  for (kelvarin::workspace::graph::Index e = 0; e < g.entity_graph.edge_count(); ++e)
    d.number(static_cast<std::uint64_t>(g.entity_graph.edge(e)));
  for (const auto& c : g.chunk_nodes) {
    for (std::string_view s : {std::string_view(c.id), std::string_view(c.page),
                               std::string_view(c.heading), std::string_view(c.text)})
      d.bytes(s);
    d.number(c.start_line);
    d.number(c.end_line);
  }
  for (const auto& [k, v] : g.page_index) {
    d.bytes(k);
    d.number(v);
  }
  for (const auto& [k, v] : g.chunk_node_index) {
    d.bytes(k);
    d.number(v);
  }
  for (const auto& [k, v] : g.entity_index) {
    d.bytes(k);
    d.number(v);
  }
  for (const auto& [k, ids] : g.page_chunk_ids) {
    d.bytes(k);
    for (const auto& id : ids)
      d.bytes(id);
  }
  for (const auto& [k, keys] : g.page_entity_keys) {
    d.bytes(k);
    for (const auto& key : keys)
      d.bytes(key);
  }
  for (const auto& issue : issues)
    d.bytes(issue);
  return d.h;
}

// The rate uses processor time, not wall time. A span too short for the clock to register prints 0
// instead of dividing by zero.
void report(const char* stage, size_t files, Span span) {
  std::printf("%-8s wall %7.3f s  cpu %7.3f s  %10.0f files/s (cpu)\n", stage, span.wall, span.cpu,
              span.cpu > 0 ? static_cast<double>(files) / span.cpu : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: workspace_bench [PAGES [BYTES_PER_PAGE [LINT_REPEATS]]]\n"
      "  Walk, graph and lint a generated Markdown workspace of PAGES pages (default 5000) of\n"
      "  about BYTES_PER_PAGE bytes (default 10000); with LINT_REPEATS above 1 (default 1), the\n"
      "  lint runs that many times and its least processor time is printed too.\n");
  usage.answer_help(argc, argv);
  if (argc > 4) usage.fail();
  const size_t pages = argc > 1 ? usage.count(argv[1], "PAGES", 1) : 5000;
  const size_t bytes_per_page = argc > 2 ? usage.count(argv[2], "BYTES_PER_PAGE", 1) : 10000;
  const size_t lint_repeats = argc > 3 ? usage.count(argv[3], "LINT_REPEATS", 1) : 1;

  // A writable array, because mkdtemp replaces the X's in place; root below must be built after
  // that call.
  char tmpl[] = "/tmp/kelvarin-workspace-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const size_t total_bytes = kelvarin::bench::write_markdown_workspace(root, pages, bytes_per_page);
  std::printf("workspace: %zu pages, %.1f MB\n", pages + 1, static_cast<double>(total_bytes) / 1e6);

  // Starts both the walk and the total; writing the workspace is already done and not counted.
  const Stamp start;
  auto corpus = kelvarin::workspace::adapters::markdown::build_markdown_corpus(
      root, 5'000'000, 50'000, 20, 100'000'000);
  // Taken before the result is examined, so the span holds just the walk.
  const Span walk_s = since(start);
  if (!corpus.ok()) {
    std::fprintf(stderr, "walk failed: %s\n", corpus.error().to_string().c_str());
    return 1;
  }
  // Read now because the corpus is moved into the graph below. All stages use this count for their
  // rate.
  const size_t files = corpus->pages.size();

  Stamp t;
  kelvarin::workspace::graph::Graph graph =
      kelvarin::workspace::graph::Graph::from_corpus(std::move(corpus).value());
  const Span graph_s = since(t);

  // A fresh Stamp restarts the clock for the lint.
  t = Stamp();
  std::vector<std::string> issues;
  kelvarin::workspace::rules::orphan_pages::check_orphans(graph, issues);
  // Both checks append to the same list, so its size at this point marks the border: 12 here and
  // 40 at the end mean 28 missing cross-references.
  const size_t structure_issues = issues.size();
  kelvarin::workspace::rules::cross_refs::check_cross_refs(graph, issues,
                                                           kelvarin::workspace::config::Config{});
  const Span lint_s = since(t);
  // Measured from the start of the walk and before the repeats, so extra lint runs do not raise
  // the total.
  const Span total_s = since(start);

  // The first lint counts as one of the runs, which is why the loop starts at 1: LINT_REPEATS of 3
  // adds two more.
  double lint_min_cpu = lint_s.cpu;
  for (size_t r = 1; r < lint_repeats; ++r) {
    const Stamp again;
    // A new list for each run, so every run does the same work and the issues kept for the summary
    // and the digest are not doubled.
    std::vector<std::string> more;
    kelvarin::workspace::rules::orphan_pages::check_orphans(graph, more);
    kelvarin::workspace::rules::cross_refs::check_cross_refs(graph, more,
                                                             kelvarin::workspace::config::Config{});
    lint_min_cpu = std::min(lint_min_cpu, since(again).cpu);
  }

  report("walk", files, walk_s);
  report("graph", files, graph_s);
  report("lint", files, lint_s);
  report("total", files, total_s);
  if (lint_repeats > 1)
    std::printf("lint     least cpu of %zu runs %.3f s\n", lint_repeats, lint_min_cpu);
  std::printf("graph: %u page edges, %zu chunks, %u chunk edges, %u entities, %u entity edges\n",
              graph.page_graph.edge_count(), graph.chunk_nodes.size(),
              graph.chunk_graph.edge_count(), graph.entity_graph.node_count(),
              graph.entity_graph.edge_count());
  std::printf("lint: %zu structure issues, %zu missing cross-references\n", structure_issues,
              issues.size() - structure_issues);

  // Paths hold the temporary folder's name, so the digest is taken relative to it.
  std::printf("digest: %016llx\n",
              static_cast<unsigned long long>(digest(graph, issues, root.native())));

  // With an error code the removal does not throw, so a folder that cannot be deleted does not
  // turn a finished measurement into a failure.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
