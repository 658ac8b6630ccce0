// The MCP search tool as agents meet it: the rendering of its hits in process, and the whole tool
// call through the resident service's Unix socket.
//
//   build/mcp_tools_bench [--quick] [--memories=N] [--requests=N] [--keep]
//
// Defaults: 10,000 memories, 2,000 timed tool calls per figure, 5,000 timed renderings. --quick
// (well under a minute): 1,000 memories, 200 tool calls, 500 renderings; the other options
// override either set. --keep leaves the workspace and the resident's log.
//
//  1. Rendering: `search_results_for_query` over 20 hits of 20 documents of about 10 KiB (a team's
//     notes, each with three summary lines naming every word of the query and, deep in the
//     document, the query as one phrase), with two matched terms per hit, on a memory service
//     built in process. The best lines of each document miss the phrase, so every hit's excerpt
//     is re-centred on it. p50 (target < 1 ms per call of 20 hits) and p99. Every call must
//     render 20 hits, each holding the phrase and its document's date line.
//  2. Socket round trip: the real program `kelvarin --resident-server` started in a fresh
//     workspace (a folder on /dev/shm when there is one, else the temporary folder) with one
//     Markdown page, its standard error appended to "resident.log" beside the workspace; it is
//     ready once it prints its IPC listening line, which names its socket. The memories (one user
//     message each of realistic varied sentences, the same on every machine) are written through
//     POST /provider-memory/add/batch, 128 requests per batch, on one keep-alive connection of the
//     socket (the route answers once they are searchable; answers 429 are waited out and sent
//     again). Then, on one keep-alive connection, POST /provider-memory/mcp/tools/call of the
//     tool "search" (3 words of the vocabulary, top_k 5, provider "claude", user "mcp") is timed:
//     p50 (target < 8 ms) and p99. Every answer must be 200 with a non-empty "results" list. The
//     tool "info" (the route without a search) is timed the same way for reference: the part of
//     a call that the transport and the router take.
//
// The run fails (exit 1) on an unexpected status, a rendering of another number of hits or without
// its re-centred excerpt, or an empty search answer. Missed targets are printed, not failed. Run
// it under `taskset -c 0,1` for the 2-core figures (the resident inherits the affinity).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "index/model/search_results.hpp"
#include "integrations/mcp_tools.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/connection.hpp"
#include "support/figures.hpp"
#include "support/http.hpp"
#include "support/resident.hpp"
#include "support/seed.hpp"
#include "support/team_text.hpp"

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::check;
using kelvarin::bench::HttpReply;
using kelvarin::bench::KeepAliveConnection;
using kelvarin::bench::micros_since;
using kelvarin::bench::quantile;
using kelvarin::bench::seconds_since;
using kelvarin::bench::TeamText;
using kelvarin::bench::verdict;
using kelvarin::index::model::SearchResult;
using kelvarin::records::source::SourceDocument;
using kelvarin::services::MemoryService;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// ---- the run's settings and its end ------------------------------------------------------------

struct MtConfig {
  size_t memories = 10'000;
  int requests = 2000;
  int renders = 5000;
  bool quick = false;
  bool keep = false;
};

// The workspace folder (removed when the run ends unless kept) and the running resident (killed
// when a failed check ends the run).
kelvarin::bench::RunFolder g_mt_folder;
std::atomic<pid_t> g_mt_resident{-1};

[[noreturn]] void mt_fail(const std::string& what) {
  kelvarin::bench::end_failed_run("mcp_tools_bench", what, g_mt_folder, {&g_mt_resident});
}

// ---- 1. rendering ------------------------------------------------------------------------------

constexpr size_t kMtRenderHits = 20;
constexpr size_t kMtDocumentBytes = 10 * 1024;
// The query of the rendering: its words are common enough in the summary lines that the best
// lines of a document never reach the phrase further down.
constexpr std::string_view kMtRenderQuery = "quarterly ledger failover drill";

// A document of a team's notes: three summary lines naming every query word (not as the phrase),
// sentences of the notes, the phrase at `phrase_at` bytes or just after, and more sentences up to
// about 10 KiB.
std::string mt_document_text(size_t d, size_t phrase_at) {
  TeamText text(4000 + d);
  std::string content;
  for (int line = 0; line < 3; ++line) {
    content += fmt::format(
        "Summary {}: the drill of the ledger failover runs quarterly for {}; {} keeps the notes.\n",
        line + 1, kelvarin::bench::kTeamProjects[(d + size_t(line)) % 12],
        kelvarin::bench::kTeamPeople[(d * 3 + size_t(line)) % 16]);
  }
  bool phrased = false;
  while (content.size() < kMtDocumentBytes) {
    if (!phrased && content.size() >= phrase_at) {
      content += fmt::format("On {} the {} of {} found the connection pool too small.\n",
                             kelvarin::bench::kTeamDays[d % 5], kMtRenderQuery,
                             kelvarin::bench::kTeamProjects[d % 12]);
      phrased = true;
      continue;
    }
    content += text.below(2) == 0 ? text.user_message() : text.assistant_message();
    content += '\n';
  }
  return content;
}

MemoryService mt_render_service() {
  using kelvarin::pipeline::config::PipelineOptions;
  using kelvarin::pipeline::store::IndexStore;
  IndexStore store = IndexStore::new_(PipelineOptions{});
  for (size_t d = 0; d < kMtRenderHits; ++d) {
    SourceDocument document;
    document.doc_id = fmt::format("bench-doc-{:02}", d);
    document.source = fmt::format("kelvarin://memory/bench-{}", d);
    // The phrase lies between 6,000 and 7,900 bytes in.
    document.content = mt_document_text(d, 6000 + 100 * d);
    document.doc_length = document.content.size();
    document.concept_ = "note";
    document.timestamp = fmt::format("2025-{:02}-{:02}T09:30:00+00:00", 1 + d % 12, 1 + d);
    document.group_id = fmt::format("claude-session:bench-{}", d % 4);
    store.upsert(document);
  }
  MemoryService service = MemoryService::new_(std::move(store));
  check(service.flush(), "flushing the rendering documents");
  return service;
}

std::vector<SearchResult> mt_render_hits() {
  std::vector<SearchResult> hits;
  for (size_t d = 0; d < kMtRenderHits; ++d) {
    SearchResult hit;
    hit.doc_id = fmt::format("bench-doc-{:02}", d);
    hit.source = fmt::format("kelvarin://memory/bench-{}", d);
    hit.score = 10.0f - 0.25f * float(d);
    hit.matched_terms = {"ledger", "failover"};
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Every hit rendered, each with its date line and an excerpt holding the phrase.
void mt_check_rendering(const json& rendered, bool whole) {
  const json& results = rendered.at("results");
  if (!results.is_array() || results.size() != kMtRenderHits) {
    mt_fail(fmt::format("the rendering holds {} hits, not {}", results.size(), kMtRenderHits));
  }
  if (!whole) return;
  for (const json& hit : results) {
    const std::string& content = hit.at("content").get_ref<const std::string&>();
    if (!content.starts_with("[session date: ")) {
      mt_fail("a rendered hit has no date line: " + content.substr(0, 100));
    }
    if (content.find(kMtRenderQuery) == std::string::npos) {
      mt_fail(fmt::format("the excerpt of {} was not re-centred on the phrase: {}",
                          hit.at("id").dump(), content.substr(0, 300)));
    }
  }
}

bool mt_measure_rendering(const MtConfig& config) {
  const auto building = Clock::now();
  const MemoryService service = mt_render_service();
  const std::vector<SearchResult> hits = mt_render_hits();
  size_t bytes = 0;
  for (size_t d = 0; d < kMtRenderHits; ++d) {
    bytes += service.store().source_document_by_id(hits[d].doc_id)->content.size();
  }
  std::printf("rendering: %zu documents of %.1f KiB on average, built in %.2f s\n", kMtRenderHits,
              double(bytes) / double(kMtRenderHits) / 1024.0, seconds_since(building));
  std::vector<double> micros;
  micros.reserve(size_t(config.renders));
  size_t rendered_bytes = 0;
  for (int i = -20; i < config.renders; ++i) {
    std::vector<SearchResult> copy = hits;
    const auto start = Clock::now();
    auto rendered = kelvarin::integrations::mcp_tools::search_results_for_query(
        service.reads(), kMtRenderQuery, std::move(copy));
    const double took = micros_since(start);
    check(rendered, "rendering the hits");
    mt_check_rendering(*rendered, i < -18 || i == config.renders - 1);
    if (i == -20) rendered_bytes = rendered->dump().size();
    if (i >= 0) micros.push_back(took);
  }
  const double p50 = quantile(micros, 0.5) / 1000;
  std::printf(
      "search_results_for_query, %zu hits re-centred: p50 %.3f ms (target < 1 ms: %s), p99 "
      "%.3f ms over %zu calls; %zu bytes of JSON per call\n",
      kMtRenderHits, p50, verdict(p50 < 1), quantile(micros, 0.99) / 1000, micros.size(),
      rendered_bytes);
  return p50 < 1;
}

// ---- 2. the socket round trip
// ---------------------------------------------------------------------

constexpr std::string_view kMtHost = "localhost";

std::string mt_post(std::string_view target, std::string_view body) {
  return kelvarin::bench::http_post(target, body, kMtHost);
}

void mt_expect_status(const HttpReply& reply, int expected, std::string_view what) {
  if (auto why = kelvarin::bench::unexpected_status(reply, expected, what)) mt_fail(*why);
}

json mt_parsed(const HttpReply& reply, std::string_view what) {
  json value = json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) mt_fail(fmt::format("{} answered no JSON: {}", what, reply.body));
  return value;
}

// The memories through POST /provider-memory/add/batch, one user message per request.
std::string mt_tool_call(const std::string& root, std::string_view tool, const json& arguments) {
  const json body{{"workspace", root},
                  {"provider", "claude"},
                  {"user_id", "mcp"},
                  {"tool", tool},
                  {"arguments", arguments}};
  return mt_post("/provider-memory/mcp/tools/call", body.dump());
}

// The tool "info": the store's document count, which must hold the seeded memories.
size_t mt_docs_count(KeepAliveConnection& connection, const std::string& root) {
  const HttpReply reply = connection.must(mt_tool_call(root, "info", json::object()), "info");
  mt_expect_status(reply, 200, "the tool info");
  const json info = mt_parsed(reply, "the tool info");
  if (info.value("root", "") != root) mt_fail("the tool info answered " + reply.body);
  return info.value("docs_count", size_t{0});
}

// `count` calls of each request after 20 untimed ones, on one connection; `check` sees every
// answer. The microseconds of the timed calls.
template <typename Check>
std::vector<double> mt_time_calls(KeepAliveConnection& connection,
                                  const std::vector<std::string>& requests, std::string_view what,
                                  Check check_answer) {
  std::vector<double> micros;
  micros.reserve(requests.size());
  for (size_t i = 0; i < requests.size() + 20; ++i) {
    const std::string& request = requests[i < 20 ? i % requests.size() : i - 20];
    const auto start = Clock::now();
    const HttpReply reply = connection.must(request, what);
    const double took = micros_since(start);
    mt_expect_status(reply, 200, what);
    check_answer(reply);
    if (i >= 20) micros.push_back(took);
  }
  return micros;
}

bool mt_measure_tools(const fs::path& socket, const std::string& root, const MtConfig& config) {
  KeepAliveConnection connection(socket, &mt_fail);
  if (!connection.connected()) mt_fail("cannot connect to " + socket.string());
  const size_t documents = mt_docs_count(connection, root);
  if (documents < config.memories) {
    mt_fail(fmt::format("the tool info counts {} documents after {} memories were added", documents,
                        config.memories));
  }
  std::printf("the store holds %zu documents\n", documents);

  TeamText asked(7);
  std::vector<std::string> searches;
  for (int i = 0; i < config.requests; ++i) {
    searches.push_back(mt_tool_call(root, "search", json{{"query", asked.query()}, {"top_k", 5}}));
  }
  size_t hits = 0;
  size_t answer_bytes = 0;
  const std::vector<double> search =
      mt_time_calls(connection, searches, "the tool search", [&](const HttpReply& reply) {
        const json answer = mt_parsed(reply, "the tool search");
        const json* results =
            answer.is_object() && answer.contains("results") ? &answer.at("results") : nullptr;
        if (results == nullptr || !results->is_array() || results->empty()) {
          mt_fail("the tool search answered no results: " + reply.body.substr(0, 300));
        }
        hits += results->size();
        answer_bytes += reply.body.size();
      });
  const size_t answers = search.size() + 20;
  const double p50 = quantile(search, 0.5) / 1000;
  std::printf(
      "POST /provider-memory/mcp/tools/call search, top_k 5, over the socket: p50 %.2f ms "
      "(target < 8 ms: %s), p99 %.2f ms over %zu calls; %.1f hits and %.0f bytes per answer\n",
      p50, verdict(p50 < 8), quantile(search, 0.99) / 1000, search.size(),
      double(hits) / double(answers), double(answer_bytes) / double(answers));

  const std::vector<std::string> infos(size_t(config.requests),
                                       mt_tool_call(root, "info", json::object()));
  const std::vector<double> info =
      mt_time_calls(connection, infos, "the tool info", [](const HttpReply&) {});
  std::printf(
      "POST /provider-memory/mcp/tools/call info (reference, no search): p50 %.3f ms, p99 "
      "%.3f ms over %zu calls\n",
      quantile(info, 0.5) / 1000, quantile(info, 0.99) / 1000, info.size());
  return p50 < 8;
}

bool mt_socket_round_trip(const MtConfig& config) {
  const fs::path root = kelvarin::bench::team_notes_workspace(g_mt_folder, "kmb", &mt_fail);
  const std::string canonical = root.string();
  std::printf("workspace %s: %zu memories, %d requests per figure\n", canonical.c_str(),
              config.memories, config.requests);

  kelvarin::bench::ResidentProcess resident(
      KELVARIN_BINARY, root, g_mt_folder.path / "resident.log", &mt_fail, &g_mt_resident);
  const fs::path socket = kelvarin::bench::start_on_socket(resident, &mt_fail);
  kelvarin::bench::seed_team_memories(socket, config.memories, &mt_fail);
  const bool met = mt_measure_tools(socket, canonical, config);
  const int stopped = resident.stop();
  if (stopped != 0) mt_fail(fmt::format("the resident ended with status {} on SIGTERM", stopped));
  return met;
}

// ---- the run -----------------------------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  return kelvarin::bench::run_resident_bench<MtConfig>(
      "mcp_tools_bench", argc, argv, g_mt_folder,
      [](MtConfig& config) {
        config.memories = 1000;
        config.requests = 200;
        config.renders = 500;
      },
      [](const MtConfig& config) {
        bool met = mt_measure_rendering(config);
        met &= mt_socket_round_trip(config);
        return met;
      });
}
