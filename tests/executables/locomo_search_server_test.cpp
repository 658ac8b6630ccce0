// The LoCoMo search server: its turn documents, query strings and routes through the library on
// the mini dataset (with the fake relation extractor), its HTTP serving in this process, and the
// built program started on a free loopback port.
#include "evaluation/locomo_benchmark_search_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "evaluation/bench_support.hpp"
#include "fakes/fake_relations.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::locomo_benchmark_search_server {
namespace {

namespace fs = std::filesystem;
namespace http = locomo_search_http;
using kelvarin::testing::CurlAnswer;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::se_curl_url;
using kelvarin::testing::se_free_port;
using kelvarin::testing::ServerProcess;
using kelvarin::testing::TempDir;

// Both macros must expand to string literals, because the paths are built by joining adjacent
// literals at compile time.
const std::string kMini = KELVARIN_FIXTURES_DIR "/datasets/locomo_mini.json";
const std::string kProgram = KELVARIN_PROGRAMS_DIR "/locomo_benchmark_search_server";

// The conversations' maps point into the parsed text, which the dataset keeps.
using Dataset = locomo_dataset::Dataset<LocomoConversation>;

// Keep the returned Result in a variable for as long as its conversations are used: they refer to
// text that the dataset holds.
Result<Dataset> read_conversations(const std::string& text) {
  return locomo_dataset::server::read_conversations(text);
}

// Removes the search fault when the test ends, however it ends.
struct FaultGuard {
  // The fault function is shared by the whole process and captures locals of the test by
  // reference. Left in place after an early return from a failed ASSERT, it would run in the next
  // test with dangling references.
  ~FaultGuard() { set_search_fault_for_testing(nullptr); }
};

// ---- turn documents -------------------------------------------------------------------------

TEST(LocomoSearchServerTest, TurnDocumentsFollowTheFile) {
  const std::string text = R"([{"sample_id": "s", "qa": [], "conversation": {
      "session_10": [{"speaker": "A", "text": "late"}],
      "session_2_date_time": "noon",
      "session_2": [{"speaker": "B", "text": "caf\u00e9!", "blip_caption": "  a cup  ",
                     "query": "   "},
                    {"speaker": "A", "text": "x", "query": " cup "}],
      "session_3_date_time": "only a date"}}])";
  auto conversations = read_conversations(text);
  ASSERT_TRUE(conversations.ok()) << conversations.error().message();
  auto turns = conversation_turns(conversations->conversations.front());
  ASSERT_TRUE(turns.ok()) << turns.error().to_string();
  ASSERT_EQ(turns->documents.size(), 3u);
  ASSERT_EQ(turns->relation_turns.size(), 3u);

  const records::source::SourceDocument& first = turns->documents[0];
  // The turn number counts from zero within its session, and the source path repeats the same
  // three parts.
  EXPECT_EQ(first.doc_id, "s::session_2::turn0");
  EXPECT_EQ(first.source, "locomo/s/session/2/turn/0");
  // The caption is trimmed before it goes into the brackets. The query of this turn is blank after
  // trimming and leaves no trace; in the next turn, which has a query but no caption, it becomes
  // "[image topic: cup]".
  EXPECT_EQ(first.content, "B: café! [image: a cup]");
  EXPECT_EQ(first.concept_, "locomo-turn");
  EXPECT_EQ(first.headings, std::vector<std::string>{"session:s::session_2"});
  EXPECT_EQ(first.group_id, "s::session_2");
  EXPECT_EQ(first.timestamp, "noon");
  // The length covers the spoken text alone; the speaker's name and the image note in the content
  // are not counted.
  EXPECT_EQ(first.doc_length, 6u);  // "café!": five characters, six bytes
  EXPECT_EQ(first.filters,
            (std::map<std::string, std::string>{{"memory_user_id", "locomo-agent"}}));
  // Key phrases are still empty at this stage; conversation_turns hands out the relation turns
  // separately.
  EXPECT_TRUE(first.key_phrases.empty());
  EXPECT_EQ(turns->documents[1].content, "A: x [image topic: cup]");
  EXPECT_EQ(turns->documents[2].doc_id, "s::session_10::turn0");
  EXPECT_EQ(turns->documents[2].timestamp, std::nullopt);

  // The relation turn at an index belongs to the document at the same index, as the shared doc_id
  // shows. It carries the bare text "x" and the speaker as separate fields, without the image note
  // that the document's content has.
  const segments::relations::RelationTurn& relation = turns->relation_turns[1];
  EXPECT_EQ(relation.speaker, "A");
  EXPECT_EQ(relation.text, "x");
  EXPECT_EQ(relation.session_id, "s::session_2");
  EXPECT_EQ(relation.doc_id, "s::session_2::turn1");
  EXPECT_EQ(relation.session_date, "noon");
  EXPECT_EQ(relation.turn_idx, 1u);
}

// The file itself reads without error, since a session may hold any value there; building the
// index is what parses the turns and fails. The empty session_1 is no problem, the null session_2
// is. message() gives the outer message alone, without the cause.
TEST(LocomoSearchServerTest, ASessionThatIsNoListOfTurnsFailsTheConversation) {
  auto conversations = read_conversations(
      R"([{"sample_id": "c1", "qa": [], "conversation": {"session_1": [], "session_2": null}}])");
  ASSERT_TRUE(conversations.ok());
  auto built = build_conv_index(conversations->conversations.front());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "failed to parse turns for session_2");
}

// ---- query strings --------------------------------------------------------------------------

TEST(LocomoSearchServerTest, ReadsSearchParams) {
  struct Case {
    std::string query;
    std::string conv;
    std::string q;
    std::optional<std::uint64_t> k;
  };
  // An empty q is present and therefore accepted. The plus of "+0" has to be sent as %2B, since a
  // bare plus means a space. The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose three
  // bytes are the expected string.
  const Case cases[] = {
      {"conv=c1&q=where", "c1", "where", std::nullopt},
      {"q=a+b%21&conv=c%31&k=3&other=1&other=2", "c1", "a b!", 3},
      {"conv=c1&q=&k=%2B0", "c1", "", 0},
      {"conv=c1&q=%FF", "c1", "\xEF\xBF\xBD", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<SearchParams> params = read_search_params(c.query);
    ASSERT_TRUE(params.ok()) << c.query << ": " << params.error().message();
    EXPECT_EQ(params->conv, c.conv) << c.query;
    EXPECT_EQ(params->q, c.q) << c.query;
    EXPECT_EQ(params->k, c.k) << c.query;
  }
  // With several fields missing, conv is the one named. A repeated known name is an error, unlike
  // a repeated unknown one. "k=" is a present but empty number and fails, so it does not fall back
  // to the default count.
  const std::pair<std::string, std::string> errors[] = {
      {"conv=c1", "missing field `q`"},
      {"q=x", "missing field `conv`"},
      {"", "missing field `conv`"},
      {"conv=c1&q=x&k=1&k=2", "duplicate field `k`"},
      {"conv=c1&q=x&q=y", "duplicate field `q`"},
      {"conv=c1&q=x&k=-1", "invalid digit found in string"},
      {"conv=c1&q=x&k=", "cannot parse integer from empty string"},
  };
  for (const auto& [query, message] : errors) {
    Result<SearchParams> params = read_search_params(query);
    ASSERT_FALSE(params.ok()) << query;
    EXPECT_EQ(params.error().message(), message) << query;
  }
}

// Without k the count is 5; otherwise k is brought into the range 1 to 20, so 0 becomes 1 and 21
// becomes 20.
TEST(LocomoSearchServerTest, EffectiveCount) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 5}, {0, 1}, {1, 1}, {3, 3}, {20, 20}, {21, 20}, {50, 20}};
  for (const auto& [k, count] : cases)
    EXPECT_EQ(effective_count(k), count) << (k ? std::to_string(*k) : "none");
}

// The score is written with the shortest digits that identify the float: 0.1, not the
// 0.10000000149011612 of the same value as a double. A whole number keeps its ".0". JSON has no
// NaN, so that score becomes null.
TEST(LocomoSearchServerTest, SearchResponseWritesShortScoresAndNullForNonFinite) {
  const SearchResp response{{{"c1::session_1", 0.1f, "[x] y"},
                             {"c1::session_2", std::numeric_limits<float>::quiet_NaN(), ""},
                             {"", 2.0f, "\"q\""}}};
  // The body is compared as text, which also fixes the key order: session_id, score, text.
  EXPECT_EQ(search_response_json(response),
            R"({"results":[{"session_id":"c1::session_1","score":0.1,"text":"[x] y"},)"
            R"({"session_id":"c1::session_2","score":null,"text":""},)"
            R"({"session_id":"","score":2.0,"text":"\"q\""}]})");
}

// ---- routes over the mini dataset -----------------------------------------------------------

class LocomoSearchRoutesTest : public ::testing::Test {
 protected:
  // Runs once for the suite, and the tests share the indexes it builds. state_ is assigned last,
  // so a failed step leaves it empty instead of half filled.
  static void SetUpTestSuite() {
    // This must come before the first build_conv_index, because building an index runs the
    // relation extractor.
    kelvarin::testing::use_fake_relations();
    Result<std::string> text = bench_support::read_dataset_text(kMini);
    ASSERT_TRUE(text.ok());
    auto conversations = read_conversations(*text);
    ASSERT_TRUE(conversations.ok());
    auto state = std::make_shared<AppState>();
    for (const LocomoConversation& conversation : conversations->conversations) {
      auto conv = build_conv_index(conversation);
      ASSERT_TRUE(conv.ok()) << conv.error().message();
      // The map is keyed by sample_id, and a later conversation with the same id would replace the
      // earlier one.
      state->conversations[conversation.sample_id] = *conv;
    }
    // From here on the state is shared as const, so a test cannot add or replace a conversation
    // through it.
    state_ = state;
  }
  // Frees the indexes when the suite ends and not during the destruction of statics at program
  // exit.
  static void TearDownTestSuite() { state_.reset(); }

  // Calls the routing directly with method and target; no socket is involved.
  static http::Response get(const std::string& target) { return respond(state_, "GET", target); }
  // The checks are EXPECTs because an ASSERT returns without a value and cannot be used in a
  // function that returns one. If the body is no JSON, parse throws and gtest reports that as a
  // failure.
  static nlohmann::json get_json(const std::string& target) {
    const http::Response response = get(target);
    EXPECT_EQ(response.status, 200u) << target << ": " << response.body;
    EXPECT_EQ(response.content_type, "application/json");
    return nlohmann::json::parse(response.body);
  }

  static inline std::shared_ptr<const AppState> state_;
};

TEST_F(LocomoSearchRoutesTest, HealthAnswersOk) {
  const http::Response health = get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"ok":true})");
  // Also without any conversation.
  EXPECT_EQ(respond(std::make_shared<AppState>(), "GET", "/health").body, R"({"ok":true})");
}

// The prefix of each session_id shows that hits stay within the conversation asked for. The last
// check reads the raw body, since a parsed object would not show that session_id is written first.
TEST_F(LocomoSearchRoutesTest, SearchReturnsRankedSessionsOfTheConversation) {
  const nlohmann::json found = get_json("/search?conv=c1&q=pottery+class&k=3");
  const nlohmann::json& results = found["results"];
  ASSERT_FALSE(results.empty());
  EXPECT_LE(results.size(), 3u);
  for (const nlohmann::json& hit : results) {
    EXPECT_TRUE(hit["session_id"].get<std::string>().starts_with("c1::session_")) << hit;
    EXPECT_TRUE(hit["text"].get<std::string>().starts_with("[session date: ")) << hit;
  }
  EXPECT_TRUE(get("/search?conv=c1&q=pottery&k=1")
                  .body.starts_with(R"({"results":[{"session_id":"c1::session_)"));
}

// The limits are those of effective_count: 0 gives 1, 50 gives 20 and no k gives 5. They are upper
// bounds, as a search may find fewer sessions, but the question is broad enough to find at least
// one.
TEST_F(LocomoSearchRoutesTest, HitCountFollowsK) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"&k=0", 1}, {"&k=50", 20}, {"", 5}, {"&k=2", 2}};
  for (const auto& [k, most] : cases) {
    const nlohmann::json found = get_json("/search?conv=c1&q=what+did+Ava+and+Ben+do" + k);
    EXPECT_LE(found["results"].size(), most) << k;
    EXPECT_FALSE(found["results"].empty()) << k;
  }
}

// These requests go through respond, so the statuses and plain text bodies are those of the
// routing itself. A query that cannot be read gives 400, an unknown conversation or path 404, and
// a method other than GET on a known path 405.
TEST_F(LocomoSearchRoutesTest, RefusesBadRequests) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/search?conv=c1", 400, "Failed to deserialize query string: missing field `q`"},
      {"GET", "/trace?conv=c1&q=x&k=1&k=2", 400,
       "Failed to deserialize query string: duplicate field `k`"},
      {"GET", "/search?conv=c1&q=x&k=ten", 400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"GET", "/search?conv=zz&q=x", 404, "unknown conv zz"},
      {"GET", "/trace?conv=zz&q=Where+did+Ava+go%3F", 404, "unknown conv zz"},
      {"GET", "/nowhere", 404, "not found"},
      {"POST", "/search?conv=c1&q=x", 405, "method not allowed"},
      {"DELETE", "/health", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    const http::Response response = respond(state_, c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8") << c.target;
    // A 405 must name the permitted method in an Allow header. It is the one entry in headers,
    // because the content type is a field of its own.
    if (c.status == 405) {
      ASSERT_EQ(response.headers.size(), 1u);
      EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Allow", "GET"}));
    }
  }
}

// The trace writes its keys in byte order, unlike the search response with its fixed field order.
// The first request is a bare phrase, for which "structured" is null; the second is a question
// with a person in it, which fills "structured".
TEST_F(LocomoSearchRoutesTest, TraceShowsTheAnalysesAndKeyPhrases) {
  const http::Response plain = get("/trace?conv=c1&q=pottery+class&k=2");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  // Keys in byte order at every level.
  EXPECT_TRUE(plain.body.starts_with(R"({"focus":{"constraint_terms":[],"focus_terms":[)"))
      << plain.body;
  const nlohmann::json trace = nlohmann::json::parse(plain.body);
  EXPECT_EQ(trace["question"], "pottery class");
  EXPECT_TRUE(trace["structured"].is_null());
  // The plus in the query was decoded to a space before the question was split into its tokens.
  EXPECT_EQ(trace["focus"]["tokenized"], nlohmann::json({"pottery", "class"}));
  ASSERT_FALSE(trace["results"].empty());
  for (const nlohmann::json& hit : trace["results"]) {
    const nlohmann::json& phrases = hit["quiset_phrases"];
    ASSERT_FALSE(phrases.empty()) << hit;
    // The fake extractor's key phrase of each turn: its first word, lower case, kind "word".
    EXPECT_EQ(phrases[0]["kind"], "word");
  }
  // text_at is the position of the session_id key. The comma in the pattern means that another key
  // stands before it in the hit, and the comparison below expects quiset_phrases to come earlier,
  // as q sorts before s.
  const std::size_t text_at = plain.body.find(R"(,"session_id":)");
  const std::size_t quiset_at = plain.body.find(R"("quiset_phrases":[{"kind":"word","text":")");
  EXPECT_NE(quiset_at, std::string::npos);
  EXPECT_LT(quiset_at, text_at);

  // "Where did Ava go?" is recognised as a question about a person and a place, so the persons,
  // the family and the question word can be checked.
  const nlohmann::json fact = get_json("/trace?conv=c1&q=Where+did+Ava+go%3F");
  ASSERT_TRUE(fact["structured"].is_object()) << fact;
  EXPECT_EQ(fact["structured"]["persons"], nlohmann::json({"Ava"}));
  EXPECT_EQ(fact["structured"]["family"], "PlacePresence");
  EXPECT_EQ(fact["focus"]["question_word"], "where");
  const std::string body = get("/trace?conv=c1&q=Where+did+Ava+go%3F").body;
  EXPECT_NE(body.find(R"("structured":{"directed":null,"expect_place":true,"family":)"),
            std::string::npos)
      << body;
}

// Both routes report the same float, but the trace writes it as a double. A score of 0.1 in the
// search would read 0.10000000149011612 in the trace. With k=1 there is a single hit, so the two
// scores belong to the same session.
TEST_F(LocomoSearchRoutesTest, TraceWidensTheScoreOfSearch) {
  const std::string query = "conv=c2&q=tomatoes+in+the+garden&k=1";
  const std::string search = get("/search?" + query).body;
  const std::string trace = get("/trace?" + query).body;
  // The 8 is the length of the pattern "score": with its quotes and colon. The number ends at the
  // next comma, which works for both bodies because another key follows the score in each: text in
  // the search, session_id in the trace.
  const auto score_text = [](const std::string& body) {
    const std::size_t at = body.find(R"("score":)") + 8;
    return body.substr(at, body.find(',', at) - at);
  };
  const std::string narrow = score_text(search);
  const std::string wide = score_text(trace);
  ASSERT_FALSE(narrow.empty()) << search;
  // Reading the short text back gives the exact float, so both expected texts can be derived from
  // it with the program's own number writers.
  const float value = std::stof(narrow);
  std::string expected_narrow;
  common::json::append_f32(expected_narrow, value);
  std::string expected_wide;
  common::json::append_f64(expected_wide, static_cast<double>(value));
  EXPECT_EQ(narrow, expected_narrow);
  EXPECT_EQ(wide, expected_wide);
}

// The first search returns an error, the second throws, and both must end as a 500. The two
// requests after them succeed on the same conversation, so neither way out may leave its lock
// held.
TEST_F(LocomoSearchRoutesTest, AFailedSearchLeavesTheConversationUsable) {
  FaultGuard guard;
  std::atomic<int> calls{0};
  // The function is called once per search or trace with the conversation's id, and an empty
  // Status lets the search go on. The counter picks the behaviour, so the order of the requests
  // below matters.
  set_search_fault_for_testing([&](std::string_view conv) -> Status {
    const int call = ++calls;
    if (call == 1) return Error("flush failed").context("search broke");
    if (call == 2) throw std::runtime_error("thrown inside");
    EXPECT_EQ(conv, "c1");
    return {};
  });
  const http::Response failed = get("/search?conv=c1&q=pottery");
  EXPECT_EQ(failed.status, 500u);
  // The body is the outermost message of the chain; the inner "flush failed" does not reach the
  // client. For an exception it is the text of what().
  EXPECT_EQ(failed.body, "search broke");
  const http::Response thrown = get("/trace?conv=c1&q=pottery");
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_EQ(thrown.body, "thrown inside");
  EXPECT_EQ(get("/search?conv=c1&q=pottery").status, 200u);
  EXPECT_EQ(get("/trace?conv=c1&q=pottery").status, 200u);
}

// ---- serving over HTTP in this process ------------------------------------------------------

// The routes served on a free loopback port by a thread of the test.
class ServedRoutes {
 public:
  // Port 0 lets the system choose a free port, which url() later asks the server for. The handler
  // holds its own reference to the state. A constructor cannot use ASSERT, hence the EXPECT
  // followed by a return.
  explicit ServedRoutes(std::shared_ptr<const AppState> state) {
    auto address = http::parse_socket_address("127.0.0.1:0");
    auto server = http::Server::bind(
        *address, [state](const http::Request& request) { return route(state, request); });
    EXPECT_TRUE(server.ok());
    if (!server.ok()) return;
    server_ = std::move(*server);
    // The thread uses server_, so it starts after the member has been set.
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  // After a failed bind there is neither server nor thread, and joining a thread that was not
  // started would throw. Otherwise stop must precede join, as run() has to return first.
  // Destroying the thread without joining it would end the process.
  ~ServedRoutes() {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The even clients search c1 and the odd ones trace c2, four of each, so requests compete for one
// conversation's lock while the other is in use.
TEST_F(LocomoSearchRoutesTest, EightConcurrentClientsOnTwoConversationsAllGetAnswers) {
  ServedRoutes served(state_);
  std::vector<std::future<CurlAnswer>> answers;
  for (int i = 0; i < 8; ++i) {
    const std::string target =
        i % 2 == 0 ? "/search?conv=c1&q=pottery+class&k=3" : "/trace?conv=c2&q=garden+tomatoes&k=2";
    // The async policy is needed because the default may put off the call until get(), and the
    // requests would then run one after another. The target is copied, since the loop's variable
    // is gone before the request may have been sent.
    answers.push_back(std::async(
        std::launch::async, [&served, target] { return se_curl_url("GET", served.url(target)); }));
  }
  for (auto& answer : answers) {
    const CurlAnswer got = answer.get();
    EXPECT_EQ(got.status, 200) << got.headers << got.body;
    EXPECT_TRUE(nlohmann::json::parse(got.body)["results"].is_array());
  }
}

// Shows that the lock belongs to a conversation and not to the server. A search on c1 is stopped
// inside the lock; health and a search on c2 must still answer, while a second search on c1 must
// not.
TEST_F(LocomoSearchRoutesTest, HealthAnswersWhileASearchHoldsTheLock) {
  ServedRoutes served(state_);
  FaultGuard guard;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  set_search_fault_for_testing([&](std::string_view) -> Status {
    // exchange returns true for the first search alone. The later ones must not enter this branch,
    // because setting the promise a second time would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return {};
  });
  auto held = std::async(std::launch::async,
                         [&] { return se_curl_url("GET", served.url("/search?conv=c1&q=bowl")); });
  // Waits until the first search is inside the lock. Without this, the requests below could arrive
  // before it and prove nothing.
  entered.get_future().wait();
  // The conversation's lock is taken: another request on it waits, but health does not.
  auto waiting = std::async(std::launch::async,
                            [&] { return se_curl_url("GET", served.url("/search?conv=c1&q=x")); });
  const CurlAnswer health = se_curl_url("GET", served.url("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  const CurlAnswer other = se_curl_url("GET", served.url("/search?conv=c2&q=garden"));
  EXPECT_EQ(other.status, 200);
  // A wait of zero just asks whether the answer is there yet. By now two other requests have been
  // answered, and this one is still pending.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // This has to come before the two get() calls; otherwise both would wait for a search that
  // cannot finish.
  release.set_value();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(waiting.get().status, 200);
}

// Checks what only shows on the wire: the Allow header, the 404 and the limit on header size. A
// header value of 9 * 1024 = 9216 bytes is over that limit and gives 431.
TEST_F(LocomoSearchRoutesTest, ServesTheFrameworkAnswersOverHttp) {
  ServedRoutes served(state_);
  const CurlAnswer post = se_curl_url("POST", served.url("/search?conv=c1&q=x"));
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.headers.find("Allow: GET"), std::string::npos) << post.headers;
  EXPECT_EQ(se_curl_url("GET", served.url("/other")).status, 404);
  const CurlAnswer big =
      se_curl_url("GET", served.url("/health"), {"-H", "X-Big: " + std::string(9 * 1024, 'b')});
  EXPECT_EQ(big.status, 431);
  // The server goes on serving.
  EXPECT_EQ(se_curl_url("GET", served.url("/health")).status, 200);
}

// ---- the built program ----------------------------------------------------------------------

// The program's environment: a home of its own and the fake extractor (or the given script).
class ProgramEnv {
 public:
  // Members are set up in the order of their declaration, so dir_ exists before its path goes into
  // HOME. They are destroyed in reverse, so the directory goes last. Create this object before
  // starting the program, which takes these variables from the test's environment.
  explicit ProgramEnv(const std::string& script = kelvarin::testing::fake_relations_script())
      : home_("HOME", dir_.path().c_str()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").c_str()),
        script_("QUISET_RELATIONS", script.c_str()),
        python_("PYTHON_EXECUTABLE", "/usr/bin/python3") {}
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"locomo-search"};
  ScopedEnv home_;
  ScopedEnv config_;
  ScopedEnv script_;
  ScopedEnv python_;
};

// The port is picked beforehand because the expected output contains it. Waiting for the
// "listening" line ensures that the server accepts requests and that the error output is complete
// up to there, so it can be compared as a whole.
TEST(LocomoSearchServerProgramTest, StartsAndServesOnALoopbackPort) {
  ProgramEnv env;
  const std::string port = std::to_string(se_free_port());
  ServerProcess server({"--locomo", kMini, "--bind", "127.0.0.1:" + port}, kProgram.c_str());
  ASSERT_TRUE(server.wait_for("listening on 127.0.0.1:" + port + "\n")) << server.err();
  EXPECT_EQ(server.err(),
            "loading LoCoMo data...\n"
            "building 2 conversation snapshots...\n"
            "  indexed c1\n"
            "  indexed c2\n"
            "listening on 127.0.0.1:" +
                port + "\n");
  const std::string base = "http://127.0.0.1:" + port;
  const CurlAnswer health = se_curl_url("GET", base + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  const CurlAnswer search = se_curl_url("GET", base + "/search?conv=c1&q=marathon&k=3");
  EXPECT_EQ(search.status, 200);
  const nlohmann::json results = nlohmann::json::parse(search.body)["results"];
  EXPECT_FALSE(results.empty());
  EXPECT_LE(results.size(), 3u);
  const CurlAnswer missing = se_curl_url("GET", base + "/search?conv=c1");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `q`");
  // Here the spaces are sent as %20, where the route tests use a plus; both decode to the same
  // question.
  const CurlAnswer trace = se_curl_url("GET", base + "/trace?conv=c1&q=Where%20did%20Ava%20go%3F");
  EXPECT_EQ(trace.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(trace.body)["structured"].is_object()) << trace.body;
  EXPECT_EQ(se_curl_url("POST", base + "/health").status, 405);
}

TEST(LocomoSearchServerProgramTest, ServesOnIpv6AndWarnsOffLoopback) {
  ProgramEnv env;
  const std::string port = std::to_string(se_free_port());
  ServerProcess server({"--locomo", kMini, "--bind", "[::1]:" + port}, kProgram.c_str());
  ASSERT_TRUE(server.wait_for("listening on [::1]:" + port + "\n")) << server.err();
  // The option -g turns off curl's URL globbing, which would otherwise take the square brackets of
  // the IPv6 address for a range.
  EXPECT_EQ(se_curl_url("GET", "http://[::1]:" + port + "/health", {"-g"}).status, 200);

  const std::string any_port = std::to_string(se_free_port());
  ServerProcess open({"--locomo", kMini, "--bind", "0.0.0.0:" + any_port}, kProgram.c_str());
  ASSERT_TRUE(open.wait_for("listening on 0.0.0.0:" + any_port + "\n")) << open.err();
  EXPECT_NE(
      open.err().find("warning: serving without authentication on 0.0.0.0:" + any_port + "\n"),
      std::string::npos);
}

// A missing extractor does not stop the start: the conversations are indexed without key phrases,
// and the trace shows empty lists. Compare a session that cannot be parsed, which does end the
// program.
TEST(LocomoSearchServerProgramTest, StartsWithoutAnExtractor) {
  ProgramEnv env("/nonexistent/relations.py");
  const std::string port = std::to_string(se_free_port());
  ServerProcess server({"--locomo", kMini, "--bind", "127.0.0.1:" + port}, kProgram.c_str());
  ASSERT_TRUE(server.wait_for("listening on")) << server.err();
  // The extractor says why, once per conversation; the server adds nothing to it.
  const std::string& err = server.err();
  const std::string said = "relations: extractor script missing: /nonexistent/relations.py\n";
  // The message stands directly before the "indexed" line of its conversation, so this one prefix
  // fixes both the number of messages and their place.
  EXPECT_TRUE(err.starts_with("loading LoCoMo data...\nbuilding 2 conversation snapshots...\n" +
                              said + "  indexed c1\n" + said + "  indexed c2\nlistening on "))
      << err;
  const CurlAnswer trace =
      se_curl_url("GET", "http://127.0.0.1:" + port + "/trace?conv=c1&q=pottery");
  ASSERT_EQ(trace.status, 200);
  const nlohmann::json answer = nlohmann::json::parse(trace.body);
  for (const nlohmann::json& hit : answer["results"])
    EXPECT_TRUE(hit["quiset_phrases"].empty()) << hit;
}

// An empty list is a valid file: the server starts with no conversations, health answers as usual,
// and any id is unknown.
TEST(LocomoSearchServerProgramTest, EmptyFilesAndRepeatedSampleIds) {
  ProgramEnv env("/nonexistent/relations.py");
  const fs::path empty = env.dir() / "empty.json";
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the program opens it.
  std::ofstream(empty) << "[]";
  const std::string port = std::to_string(se_free_port());
  {
    // The block ends this server before the second one is started on the other file.
    ServerProcess server({"--locomo", empty.string(), "--bind", "127.0.0.1:" + port},
                         kProgram.c_str());
    ASSERT_TRUE(server.wait_for("listening on")) << server.err();
    EXPECT_EQ(server.err(),
              "loading LoCoMo data...\nbuilding 0 conversation snapshots...\n"
              "listening on 127.0.0.1:" +
                  port + "\n");
    const std::string base = "http://127.0.0.1:" + port;
    EXPECT_EQ(se_curl_url("GET", base + "/health").body, R"({"ok":true})");
    EXPECT_EQ(se_curl_url("GET", base + "/search?conv=c1&q=x").body, "unknown conv c1");
  }
  // The later of two conversations with one sample id answers.
  const fs::path twice = env.dir() / "twice.json";
  std::ofstream(twice) << R"([
    {"sample_id": "c1", "qa": [], "conversation": {
      "session_1": [{"speaker": "A", "text": "the zebra crossing is closed"}]}},
    {"sample_id": "c1", "qa": [], "conversation": {
      "session_1": [{"speaker": "B", "text": "the giraffe enclosure is open"}]}}])";
  const std::string other_port = std::to_string(se_free_port());
  ServerProcess server({"--locomo", twice.string(), "--bind", "127.0.0.1:" + other_port},
                       kProgram.c_str());
  ASSERT_TRUE(server.wait_for("listening on")) << server.err();
  const std::string& err = server.err();
  // The first and last positions differ only if the line occurs twice, so both conversations were
  // indexed before the later one replaced the earlier. If the line were missing, both calls would
  // return npos and the check would fail.
  EXPECT_NE(err.find("  indexed c1\n"), err.rfind("  indexed c1\n")) << err;
  // k=20 is the highest count the server uses, so a missing "zebra" cannot be explained by a short
  // result list.
  const CurlAnswer found =
      se_curl_url("GET", "http://127.0.0.1:" + other_port + "/search?conv=c1&q=giraffe&k=20");
  EXPECT_NE(found.body.find("giraffe"), std::string::npos) << found.body;
  EXPECT_EQ(found.body.find("zebra"), std::string::npos) << found.body;
}

// Errors in the data or the address end the program with status 1, a missing required option with
// status 2.
TEST(LocomoSearchServerProgramTest, StartUpFailures) {
  ProgramEnv env("/nonexistent/relations.py");
  const fs::path null_session = env.dir() / "null.json";
  std::ofstream(null_session)
      << R"([{"sample_id": "c1", "qa": [], "conversation": {"session_1": [], "session_2": null}}])";
  const fs::path not_json = env.dir() / "bad.json";
  std::ofstream(not_json) << "[";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // The expected texts are searched for within the output. "failed to read" stops before the path,
  // which changes with the temporary directory. "localhost:8099" is refused because --bind takes a
  // numeric address and does not resolve names.
  const Case cases[] = {
      {{"--locomo", null_session.string()}, 1, "Error: failed to index c1\n"},
      {{"--locomo", kMini, "--bind", "localhost:8099"}, 1, "Error: bad --bind\n"},
      {{"--locomo", (env.dir() / "missing.json").string()}, 1, "Error: failed to read "},
      {{"--locomo", not_json.string()}, 1, "Error: failed to parse LoCoMo JSON\n"},
      {{}, 2, "--locomo is required"},
  };
  for (const Case& c : cases) {
    const kelvarin::testing::ProgramRun run =
        kelvarin::testing::run_program(kProgram, c.args, nullptr, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  // The same failure again, this time for its cause: the program prints the inner message with the
  // session as well as the outer "failed to index c1".
  const kelvarin::testing::ProgramRun null_run =
      kelvarin::testing::run_program(kProgram, {"--locomo", null_session.string()});
  EXPECT_NE(null_run.err.find("failed to parse turns for session_2"), std::string::npos)
      << null_run.err;
}

}  // namespace
}  // namespace kelvarin::evaluation::locomo_benchmark_search_server
