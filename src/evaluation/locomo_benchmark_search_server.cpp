/*
 * Builds a searchable memory service for each conversation of a LoCoMo file, then serves ranked
 * hits from them over HTTP. At start, main turns each conversation into turn documents, attaches
 * its sessions' key phrases, fills and flushes the service, and only then binds the socket. A
 * request passes through route, which refuses bad ones at once and returns the real work as a
 * deferred call; that call runs run_search and renders the hits. Searches lock only their own
 * conversation, so different conversations can be searched side by side. The test hook has its own
 * lock, taken inside the conversation's lock.
 */
#include "evaluation/locomo_benchmark_search_server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "common/json.hpp"
#include "common/process_arguments.hpp"
#include "common/unicode.hpp"
#include "evaluation/bench_support.hpp"
#include "integrations/mcp_tools.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/fact_question.hpp"
#include "query/question_focus.hpp"
#include "records/memory_api/url_query.hpp"
#include "segments/relations/extractor.hpp"
#include "services/memory_service.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::evaluation::locomo_benchmark_search_server {

namespace json = common::json;
namespace http = locomo_search_http;
using records::source::SourceDocument;
using segments::relations::RelationTurn;

namespace {

constexpr std::string_view kSearchUser = "benchmark";
// This key and value are stamped on each turn document by conversation_turns and asked for again
// as the filter in run_search. The two uses must stay equal, or the filter no longer matches the
// documents.
constexpr std::string_view kMemoryUserKey = "memory_user_id";
constexpr std::string_view kMemoryUser = "locomo-agent";
// Counted separately for each conversation, from the moment its extractor run starts, so ten slow
// conversations may hold up the start for about twenty minutes.
constexpr std::chrono::seconds kExtractorLimit{120};
constexpr std::string_view kExtractorModel = "en_core_web_sm";
constexpr std::uint64_t kRoutedSegments = 5;
constexpr std::uint64_t kDefaultCount = 5;
constexpr std::uint64_t kMostCount = 20;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

// The conversations' own mutexes cannot guard the hook, because searches on two conversations hold
// different ones.
std::mutex g_fault_mutex;
std::function<Status(std::string_view)> g_search_fault;  // guarded by g_fault_mutex

// The order of the options is a contract with parse_args, which reads the values by position: 0 is
// "--locomo" and 1 is "--bind". A new option belongs at the end, or the indexes there must change
// too.
const bench_command_line::CommandSpec& lss_command() {
  static const bench_command_line::CommandSpec kCommand = {
      .name = "kelvarin",
      .about = "",
      .options = {
          {.name = "--locomo",
           .value_name = "LOCOMO",
           .help = "Path to locomo10.json from snap-research/locomo",
           .required = true},
          {.name = "--bind", .value_name = "BIND"},
      }};
  return kCommand;
}

// The text of an optional caption or query, trimmed; none when it is missing or blank.
std::optional<std::string_view> lss_trimmed_extra(const std::optional<std::string>& text) {
  // The result is a view into the caller's string, not a copy, so it must be used while the turn
  // is still alive.
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

pipeline::config::PipelineOptions lss_store_options() {
  pipeline::config::PipelineOptions options;
  // Nothing is kept between runs: each start builds its indexes again from the dataset file.
  options.index_location = pipeline::config::IndexLocation::in_memory();
  // One segment per session; "gated-coverage-local" routing to a fixed five of them.
  options.index_mode = pipeline::config::IndexMode::segmented(
      segments::routing::SegmentRoutingStrategy::TypedEvidenceMultiplicative, kRoutedSegments);
  // Upserts are stored as they are; no background key-phrase work.
  options.key_phrase_extraction = false;
  return options;
}

http::Response lss_text(unsigned status, std::string body) {
  return http::Response{status, std::string(kTextType), std::move(body), {}};
}

http::Response lss_json(std::string body) {
  return http::Response{200, std::string(kJsonType), std::move(body), {}};
}

// The error's outermost message, as a 500.
http::Response lss_failure(const Error& error) {
  return lss_text(500, error.message());
}

// A key-ordered object of the trace: the writer's keys must be given in byte order.
void lss_write_string_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& item : items)
    w.string(item);
  w.end_array();
}

// Absent parts are written as null rather than left out, so a reader of the trace finds the same
// five keys for each analysed question. Each key call must be followed by exactly one value on
// both branches.
void lss_write_structured(json::Writer& w,
                          const std::optional<query::fact_question::StructuredFactQuery>& fact) {
  if (!fact) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("directed");
  if (fact->directed) {
    w.begin_object();
    w.key("recipient").string(fact->directed->recipient);
    w.key("speaker").string(fact->directed->speaker);
    w.key("topic_keywords");
    lss_write_string_list(w, fact->directed->topic_keywords);
    w.end_object();
  } else {
    w.null();
  }
  w.key("expect_place").boolean(fact->expect_place);
  w.key("family").string(query::fact_question::predicate_family_name(fact->family));
  w.key("persons");
  lss_write_string_list(w, fact->persons);
  w.key("time_window");
  if (fact->time_window) {
    w.begin_array();
    // The window becomes an array of two dates, first then second, such as
    // [{"day":1,"month":5,"year":2023},{"day":31,"month":5,"year":2023}].
    for (const query::fact_question::Ymd& date :
         {fact->time_window->first, fact->time_window->second}) {
      w.begin_object();
      w.key("day").u64(date.day);
      w.key("month").u64(date.month);
      w.key("year").i64(date.year);
      w.end_object();
    }
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
}

// Takes no lock: from the conversation it reads only the session key phrases, which do not change
// after the build. The question is analysed here afresh, apart from the search that produced the
// hits.
std::string lss_trace_json(const ConvIndex& conv, std::string_view question,
                           const std::vector<Hit>& hits) {
  const query::question_focus::QuestionFocus focus =
      query::question_focus::identify_focus(question);
  const std::vector<std::string> tokenized = text::tokenizer::tokenize(question, false);
  const std::optional<query::fact_question::StructuredFactQuery> fact =
      query::fact_question::analyze_fact_question(question);

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("focus").begin_object();
  // The focus analysis keeps no constraint terms apart from its focus terms.
  w.key("constraint_terms").begin_array().end_array();
  w.key("focus_terms");
  lss_write_string_list(w, focus.focus_terms);
  w.key("question_word");
  if (focus.question_word) {
    w.string(*focus.question_word);
  } else {
    w.null();
  }
  w.key("tokenized");
  lss_write_string_list(w, tokenized);
  w.end_object();
  w.key("question").string(question);
  w.key("results").begin_array();
  for (const Hit& hit : hits) {
    w.begin_object();
    w.key("quiset_phrases").begin_array();
    // Phrases belong to a session, not to a hit, so two hits from one session both carry the full
    // list. A session without phrases gives an empty array.
    if (auto found = conv.session_key_phrases.find(hit.session_id);
        found != conv.session_key_phrases.end()) {
      for (const auto& [text, kind] : found->second) {
        w.begin_object();
        w.key("kind").string(kind);
        w.key("text").string(text);
        w.end_object();
      }
    }
    w.end_array();
    // Widening keeps the float's exact value, and 0.1f is 0.100000001490116... as a double. The
    // trace can therefore show more digits than /search, which writes the same score as a 32-bit
    // value.
    w.key("score").f64(static_cast<double>(hit.score));
    w.key("session_id").string(hit.session_id);
    w.key("text").string(hit.text);
    w.end_object();
  }
  w.end_array();
  w.key("structured");
  lss_write_structured(w, fact);
  w.end_object();
  return out;
}

// The hits of a rendered search response.
std::vector<Hit> lss_hits(const nlohmann::json& rendered) {
  std::vector<Hit> hits;
  auto results = rendered.find("results");
  // A response without a result list counts as no hits, not as an error.
  if (results == rendered.end() || !results->is_array()) return hits;
  for (const nlohmann::json& item : *results) {
    std::string content;
    std::vector<std::string> evidence;
    Hit hit;
    // Fields that are missing or of the wrong type keep their defaults: empty text, empty session
    // id, score 0. The item still yields a hit, so the ones after it keep their rank.
    if (item.is_object()) {
      if (auto c = item.find("content"); c != item.end() && c->is_string()) {
        content = c->get<std::string>();
      }
      if (auto e = item.find("relation_evidence"); e != item.end() && e->is_array()) {
        for (const nlohmann::json& text : *e) {
          if (text.is_string()) evidence.push_back(text.get<std::string>());
        }
      }
      if (auto s = item.find("session_id"); s != item.end() && s->is_string()) {
        hit.session_id = s->get<std::string>();
      }
      if (auto s = item.find("score"); s != item.end() && s->is_number()) {
        hit.score = static_cast<float>(s->get<double>());
      }
    }
    // Evidence goes in front of the content: with evidence "a" and "b" and content "Ann: hi" the
    // text is "[a; b] Ann: hi". The content is moved only on the branch that does not format it.
    hit.text = evidence.empty() ? std::move(content)
                                : fmt::format("[{}] {}", fmt::join(evidence, "; "), content);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

// Defined here and not in the header, where MemoryService is only declared: destroying the
// unique_ptr to it needs the complete type.
ConvIndex::ConvIndex() = default;
ConvIndex::~ConvIndex() = default;

std::variant<Args, bench_command_line::ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto parsed = bench_command_line::parse(lss_command(), argv);
  if (auto* exit = std::get_if<bench_command_line::ParseExit>(&parsed)) return std::move(*exit);
  const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
  Args args;
  // Relies on the parser refusing a command line without the required "--locomo", since back()
  // needs at least one value. When values repeat, the last one counts.
  args.locomo = values[0].back();
  if (!values[1].empty()) args.bind = values[1].back();
  return args;
}

Result<ConversationTurns> conversation_turns(const LocomoConversation& conversation) {
  namespace dataset = locomo_dataset::server;
  ConversationTurns out;
  const std::string& sample = conversation.sample_id;
  for (const std::uint64_t n : dataset::session_numbers(conversation.conversation)) {
    const std::optional<std::string> date =
        locomo_dataset::session_date(conversation.conversation, n);
    KELVARIN_ASSIGN_OR_RETURN(std::vector<LocomoTurn> turns,
                              dataset::session_turns(conversation.conversation, n));
    // For sample "c1" and session 3 this is "c1::session_3", and its first turn is
    // "c1::session_3::turn0". The same string serves as the document's group id and the relation
    // turn's session id, and build_conv_index joins phrases to documents by it, so the spellings
    // must not drift apart.
    const std::string session = fmt::format("{}::session_{}", sample, n);
    for (std::size_t i = 0; i < turns.size(); ++i) {
      const LocomoTurn& turn = turns[i];
      SourceDocument doc;
      doc.doc_id = fmt::format("{}::turn{}", session, i);
      doc.source = fmt::format("locomo/{}/session/{}/turn/{}", sample, n, i);
      // The speaker's name is part of the indexed text, so a question that names the person has
      // something to match.
      doc.content = fmt::format("{}: {}", turn.speaker, turn.text);
      if (auto caption = lss_trimmed_extra(turn.blip_caption)) {
        doc.content += fmt::format(" [image: {}]", *caption);
      }
      if (auto query = lss_trimmed_extra(turn.query)) {
        doc.content += fmt::format(" [image topic: {}]", *query);
      }
      doc.concept_ = "locomo-turn";
      doc.headings = {fmt::format("session:{}", session)};
      doc.group_id = session;
      doc.timestamp = date;
      // Counts only what was said, without the speaker prefix or the image notes: "Ann: hi" has a
      // length of 2.
      doc.doc_length = turn.text.size();
      doc.filters = {{std::string(kMemoryUserKey), std::string(kMemoryUser)}};

      // The extractor gets the bare text, with the speaker in a field of its own and no image
      // notes. It is filled before the document is moved away, because it copies the document's
      // id.
      RelationTurn relation_turn;
      relation_turn.speaker = turn.speaker;
      relation_turn.text = turn.text;
      relation_turn.session_id = session;
      relation_turn.doc_id = doc.doc_id;
      relation_turn.session_date = date;
      relation_turn.turn_idx = i;
      out.relation_turns.push_back(std::move(relation_turn));
      out.documents.push_back(std::move(doc));
    }
  }
  return out;
}

Result<std::shared_ptr<ConvIndex>> build_conv_index(const LocomoConversation& conversation) {
  KELVARIN_ASSIGN_OR_RETURN(ConversationTurns turns, conversation_turns(conversation));

  // The relations are not used here: only the key phrases, grouped by session.
  auto conv = std::make_shared<ConvIndex>();
  segments::relations::BoundedRun run = segments::relations::run_extractor_until(
      turns.relation_turns, false, std::nullopt, std::chrono::steady_clock::now() + kExtractorLimit,
      kExtractorModel);
  if (run.output) {
    // The second part of the output holds the key phrases. Appending in this order keeps the
    // extractor's order within each session.
    for (const segments::relations::RawKeyPhrase& phrase : run.output->second) {
      conv->session_key_phrases[phrase.session_id].emplace_back(phrase.text, phrase.kind);
    }
  } else if (run.timed_out) {
    // The extractor says why it failed, except when its time ran out: a bounded run leaves that
    // to its caller. Any other failure (no spaCy, say) is not this program's to report again.
    fmt::print(stderr, "relations: extractor timed out after {}s\n", kExtractorLimit.count());
  }
  // Each turn gets all phrases of its session, not just its own: a session of 20 turns and 8
  // phrases stores 160. This must happen before the upserts below, which move the documents out.
  // The group id is always set by conversation_turns, so it is read unchecked.
  for (SourceDocument& doc : turns.documents) {
    auto found = conv->session_key_phrases.find(*doc.group_id);
    if (found == conv->session_key_phrases.end()) continue;
    for (const auto& [text, kind] : found->second)
      doc.key_phrases.push_back(records::source::KeyPhrase{text, kind});
  }

  auto service = std::make_unique<services::MemoryService>(
      services::MemoryService::new_(pipeline::store::IndexStore::new_(lss_store_options())));
  for (SourceDocument& doc : turns.documents)
    service->upsert(std::move(doc));
  // Draining and flushing here puts that work into the start and not the first request, and lets a
  // store that cannot be refreshed stop the program before it listens.
  service->drain_enrichment_inbox();
  Status flushed = service->flush();
  if (!flushed.ok()) return std::move(flushed).error().context("failed to build conv index");
  // Set only after a successful flush, so an index that is handed out always has a service.
  // run_search relies on this and does not test for null.
  conv->service = std::move(service);
  return conv;
}

Result<SearchParams> read_search_params(std::string_view query) {
  SearchParams params;
  // Separate flags are needed because an empty value counts as given: "conv=&q=" passes here,
  // while "conv=c1" alone lacks `q`.
  bool seen_conv = false;
  bool seen_q = false;
  for (const records::memory_api::QueryPair& pair : records::memory_api::parse_query(query)) {
    if (pair.key == "conv" || pair.key == "q") {
      bool& seen = pair.key == "conv" ? seen_conv : seen_q;
      if (seen) return Error(fmt::format("duplicate field `{}`", pair.key));
      seen = true;
      (pair.key == "conv" ? params.conv : params.q) = pair.value;
    } else if (pair.key == "k") {
      // No flag is needed for k: a bad number returns at once, so a filled k means it was already
      // read.
      if (params.k) return Error("duplicate field `k`");
      KELVARIN_ASSIGN_OR_RETURN(params.k, records::memory_api::parse_unsigned_decimal(pair.value));
    }
  }
  if (!seen_conv) return Error("missing field `conv`");
  if (!seen_q) return Error("missing field `q`");
  return params;
}

std::uint64_t effective_count(std::optional<std::uint64_t> k) {
  const std::uint64_t wanted = k.value_or(kDefaultCount);
  // Examples: no k gives 5, 0 gives 1, 7 stays 7 and 50 becomes 20.
  if (wanted == 0) return 1;
  return std::min(wanted, kMostCount);
}

std::string search_response_json(const SearchResp& response) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("results").begin_array();
  for (const Hit& hit : response.results) {
    w.begin_object();
    w.key("session_id").string(hit.session_id);
    w.key("score").f32(hit.score);
    w.key("text").string(hit.text);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

Result<std::vector<Hit>> run_search(ConvIndex& conv, std::string_view conv_id,
                                    std::string_view question, std::uint64_t count) {
  const services::MemoryService::FilterMap filters = {
      {std::string(kMemoryUserKey), std::string(kMemoryUser)}};
  // A placeholder, needed because the value is assigned inside the try block and read after it. A
  // search that gets through replaces it.
  Result<nlohmann::json> rendered = Error("no search ran");
  try {
    // Held until the response is rendered, since rendering reads the service as well. It is
    // released at the end of the try block or on any early return, and the conversion to hits runs
    // without it.
    std::lock_guard lock(conv.mutex);
    std::function<Status(std::string_view)> fault;
    {
      // The hook is copied and this lock released before the hook is called, so a slow hook does
      // not block searches on other conversations.
      std::lock_guard fault_lock(g_fault_mutex);
      fault = g_search_fault;
    }
    if (fault) KELVARIN_TRY_STATUS(fault(conv_id));
    services::MemoryService& service = *conv.service;
    service.backfill_key_phrases();
    // Runs before each search; if it fails, the search ends here and no hits are read.
    KELVARIN_TRY_STATUS(service.flush());
    KELVARIN_ASSIGN_OR_RETURN(
        std::vector<index::model::SearchResult> hits,
        service.reads().search_with_filters_cached_and_allowed_doc_ids(
            question, kSearchUser, conv_id, count, filters, std::nullopt, nullptr));
    rendered = integrations::mcp_tools::search_results_for_query(service.reads(), question,
                                                                 std::move(hits));
  } catch (const std::exception& e) {
    // Turned into an error so that the caller answers with a 500 and the exception does not leave
    // the deferred call.
    return Error(e.what());
  }
  if (!rendered.ok()) return std::move(rendered).error();
  return lss_hits(*rendered);
}

http::Routed route(const std::shared_ptr<const AppState>& state, const http::Request& request) {
  const std::string_view target = request.target;
  const std::size_t mark = target.find('?');
  // Without a '?' the mark is npos, and substr then gives the whole target. "/search?conv=c1&q=x"
  // splits into "/search" and "conv=c1&q=x".
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  const bool trace = path == "/trace";
  // The path is checked before the method, so a POST to an unknown path is a 404 and a POST to
  // /search a 405.
  if (path != "/health" && path != "/search" && !trace) return lss_text(404, "not found");
  if (request.method != "GET") {
    http::Response refused = lss_text(405, "method not allowed");
    refused.headers.emplace_back("Allow", "GET");
    return refused;
  }
  if (path == "/health") return lss_json(R"({"ok":true})");

  Result<SearchParams> params = read_search_params(query);
  if (!params.ok()) {
    return lss_text(
        400, fmt::format("Failed to deserialize query string: {}", params.error().message()));
  }
  auto found = state->conversations.find(params->conv);
  if (found == state->conversations.end()) {
    return lss_text(404, fmt::format("unknown conv {}", params->conv));
  }
  // The deferred call may run after the request is gone, so it owns all it needs: the moved
  // parameters and shared pointers to the state and the conversation. It must not capture the
  // views `target`, `path` or `query`, which point into the request.
  return http::Deferred([state, conv = found->second, params = std::move(*params), trace]() {
    const std::uint64_t count = effective_count(params.k);
    if (trace) {
      // The question's analyses (in lss_trace_json) are made outside the conversation's lock.
      Result<std::vector<Hit>> hits = run_search(*conv, params.conv, params.q, count);
      if (!hits.ok()) return lss_failure(hits.error());
      return lss_json(lss_trace_json(*conv, params.q, *hits));
    }
    Result<std::vector<Hit>> hits = run_search(*conv, params.conv, params.q, count);
    if (!hits.ok()) return lss_failure(hits.error());
    return lss_json(search_response_json(SearchResp{std::move(*hits)}));
  });
}

http::Response respond(const std::shared_ptr<const AppState>& state, std::string_view method,
                       std::string_view target) {
  http::Routed routed = route(state, http::Request{std::string(method), std::string(target)});
  // Runs on the calling thread, so it waits there if another search holds the conversation.
  if (auto* deferred = std::get_if<http::Deferred>(&routed)) return (*deferred)();
  return std::get<http::Response>(std::move(routed));
}

void set_search_fault_for_testing(std::function<Status(std::string_view conv_id)> fault) {
  std::lock_guard lock(g_fault_mutex);
  // Applies to searches that have not yet copied the hook; one that has will still run the old
  // hook. An empty function removes it.
  g_search_fault = std::move(fault);
}

ProgramResult main() {
  std::variant<Args, bench_command_line::ParseExit> parsed =
      parse_args(common::process_arguments::get());
  if (auto* exit = std::get_if<bench_command_line::ParseExit>(&parsed)) {
    return bench_command_line::finish(*exit);
  }
  const Args& args = std::get<Args>(parsed);

  bench_support::progress("loading LoCoMo data...\n");
  Result<locomo_dataset::Dataset<LocomoConversation>> dataset =
      locomo_dataset::server::load_conversations(args.locomo);
  if (!dataset.ok()) return std::move(dataset).error();
  bench_support::progress(
      fmt::format("building {} conversation snapshots...\n", dataset->conversations.size()));

  auto state = std::make_shared<AppState>();
  for (const LocomoConversation& conversation : dataset->conversations) {
    Result<std::shared_ptr<ConvIndex>> conv = build_conv_index(conversation);
    if (!conv.ok()) {
      return std::move(conv).error().context(
          fmt::format("failed to index {}", conversation.sample_id));
    }
    bench_support::progress(fmt::format("  indexed {}\n", conversation.sample_id));
    // If a sample id occurs twice in the file, the later conversation replaces the earlier one.
    state->conversations.insert_or_assign(conversation.sample_id, std::move(*conv));
  }

  Result<http::SocketAddress> address = http::parse_socket_address(args.bind);
  if (!address.ok()) return std::move(address).error().context("bad --bind");
  if (!address->is_loopback) {
    fmt::print(stderr, "warning: serving without authentication on {}\n", address->to_string());
  }
  // From here on the map is const, which lets handlers look up conversations without a lock. The
  // ConvIndex objects behind the pointers stay mutable, and their service needs its mutex.
  std::shared_ptr<const AppState> shared = std::move(state);
  // The handler holds its own shared pointer, so the state lives at least as long as the handler
  // does.
  KELVARIN_ASSIGN_OR_RETURN(std::unique_ptr<http::Server> server,
                            http::Server::bind(*address, [shared](const http::Request& request) {
                              return route(shared, request);
                            }));
  // The port the system chose when the address asked for port 0.
  http::SocketAddress listening = *address;
  listening.port = server->port();
  bench_support::progress(fmt::format("listening on {}\n", listening.to_string()));
  // Blocks while serving; an error from it becomes the program's result.
  KELVARIN_TRY_STATUS(server->run());
  return 0;
}

}  // namespace kelvarin::evaluation::locomo_benchmark_search_server
