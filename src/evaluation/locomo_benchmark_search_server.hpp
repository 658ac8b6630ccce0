// Program body "locomo_benchmark_search_server": the conversation benchmark's HTTP search server.
// It reads a LoCoMo file, builds one in-memory memory service per conversation (one document per
// turn, one segment per session, the sessions' key phrases from the relation extractor), and then
// answers on a socket address, by default the loopback "127.0.0.1:8099":
//
//   GET /health                      {"ok":true}
//   GET /search?conv=c1&q=...&k=3    {"results":[{"session_id","score","text"}, ...]}
//   GET /trace?conv=c1&q=...         the same hits with their sessions' key phrases, and what the
//                                    memory layer makes of the question (focus, tokens, facts)
//
// An outside evaluation script asks each question against its own conversation and scores the
// ranked sessions itself. Each conversation's service keeps its conversation state across
// requests (the conversation is the search session), so a measuring client restarts the server
// for every run. There is no authentication: a non-loopback address is served with a warning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "evaluation/bench_command_line.hpp"
#include "evaluation/locomo_dataset.hpp"
#include "evaluation/locomo_search_http.hpp"
#include "records/source.hpp"
#include "segments/relations/exchange.hpp"

namespace kelvarin::services {
class MemoryService;
}  // namespace kelvarin::services

namespace kelvarin::evaluation::locomo_benchmark_search_server {

using LocomoConversation = locomo_dataset::server::LocomoConversation;
using LocomoTurn = locomo_dataset::server::LocomoTurn;

inline constexpr std::string_view kDefaultBind = "127.0.0.1:8099";

struct Args {
  std::string locomo;
  std::string bind{kDefaultBind};
};

// "--locomo" (required) and "--bind"; "--help" and usage errors end the program.
std::variant<Args, bench_command_line::ParseExit> parse_args(const std::vector<std::string>& argv);

// A session's key phrases as (text, kind), in the extractor's order.
using KeyPhrasePairs = std::vector<std::pair<std::string, std::string>>;

// One conversation's search state, shared by the requests on it.
struct ConvIndex {
  ConvIndex();
  ConvIndex(const ConvIndex&) = delete;
  ConvIndex& operator=(const ConvIndex&) = delete;
  ~ConvIndex();

  // By session id (the turn documents' group id); read-only after the build.
  std::unordered_map<std::string, KeyPhrasePairs> session_key_phrases;

  // Requests on one conversation run one at a time: the service's flush and its conversation
  // state are not safe to share.
  std::mutex mutex;
  std::unique_ptr<services::MemoryService> service;  // guarded by mutex
};

// The conversations by sample id; built before the server listens and never changed after.
struct AppState {
  std::unordered_map<std::string, std::shared_ptr<ConvIndex>> conversations;
};

// The turn documents of a conversation (sessions ascending, turns in order; key phrases still
// empty) and the turns as the relation extractor reads them. A session value that is not an array
// of turns fails with "failed to parse turns for session_{n}".
struct ConversationTurns {
  std::vector<records::source::SourceDocument> documents;
  std::vector<segments::relations::RelationTurn> relation_turns;
};
Result<ConversationTurns> conversation_turns(const LocomoConversation& conversation);

// The conversation's index: its documents with their sessions' key phrases (none when the
// extractor fails, which is warned about on standard error), in a fresh segmented in-memory store.
// A store that cannot be refreshed fails with "failed to build conv index".
Result<std::shared_ptr<ConvIndex>> build_conv_index(const LocomoConversation& conversation);

// The query string of /search and /trace.
struct SearchParams {
  std::string conv;
  std::string q;
  std::optional<std::uint64_t> k;
};

// Reads "conv", "q" and "k" (other keys are ignored): "missing field `q`", "duplicate field `k`",
// or the unsigned-decimal reader's message for a bad k.
Result<SearchParams> read_search_params(std::string_view query);

// The number of hits a request gets: 5 without k, 1 for 0, at most 20.
std::uint64_t effective_count(std::optional<std::uint64_t> k);

struct Hit {
  std::string session_id;
  float score = 0.0f;
  std::string text;
};

struct SearchResp {
  std::vector<Hit> results;
};

// {"results":[{"session_id":…,"score":…,"text":…},…]}, the scores as 32-bit values in their
// shortest form (null when not finite).
std::string search_response_json(const SearchResp& response);

// The conversation's hits for the question, best first: searched as the user "benchmark" in the
// conversation's own session over the documents of "memory_user_id" = "locomo-agent". Any error or
// exception on the way fails with its outermost message; the conversation stays usable.
Result<std::vector<Hit>> run_search(ConvIndex& conv, std::string_view conv_id,
                                    std::string_view question, std::uint64_t count);

// The routes over the state: /health answers at once; /search and /trace answer at once when the
// request is refused (400, 404) and otherwise hand their work to the worker pool; another path is
// 404 "not found", another method 405 "method not allowed" with "Allow: GET".
locomo_search_http::Routed route(const std::shared_ptr<const AppState>& state,
                                 const locomo_search_http::Request& request);

// route() with its deferred work done at once, for callers without a worker pool.
locomo_search_http::Response respond(const std::shared_ptr<const AppState>& state,
                                     std::string_view method, std::string_view target);

// Tests: runs inside every search while the conversation's lock is held, before the service is
// asked; an error (or exception) it gives fails that search. Empty: nothing.
void set_search_fault_for_testing(std::function<Status(std::string_view conv_id)> fault);

// Reads the process arguments itself; serves until the process is killed.
ProgramResult main();

}  // namespace kelvarin::evaluation::locomo_benchmark_search_server
