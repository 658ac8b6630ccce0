// Structured-fact answers: the claims stored in a user's live memories, the user's relation index
// built by the extractor and cached per user, and the blend of facts with ordinary hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "fakes/fake_relations.hpp"
#include "fakes/use_fake_spacy.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/query_plan.hpp"
#include "records/document.hpp"
#include "records/memory_api/search.hpp"
#include "records/source.hpp"
#include "segments/extractor_daemon.hpp"
#include "segments/relations/index.hpp"
#include "services/memory_service.hpp"
#include "support/memory_service_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tier1/ner_daemon.hpp"

namespace kelvarin::services::facts_testing {
namespace {

using kelvarin::testing::memory_service_of;
using namespace std::chrono_literals;
using index::model::SearchResult;
using pipeline::config::PipelineOptions;
using pipeline::config::Tier1NerProvider;
using records::Claim;
using records::ClaimStatus;
using records::DocRecord;
using records::source::SourceDocument;

// The fixed "now" of every test, in Unix milliseconds.
constexpr std::int64_t kNowMs = 1700000000000;
// Every native question is asked as of this day.
constexpr const char* kReferenceDate = "2024-05-15";

// Participation questions and what their analysis gives as of the reference date.
constexpr const char* kAttended = "Which events I attended?";  // no dates
// Window 2024-05-01 .. 2024-05-15, anchor 2024-05-15.
constexpr const char* kAttendedLately = "Which events I attended in the past two weeks?";
// Seven days back from 2024-05-15 gives the anchor 05-08. Unlike the two-week question this sets
// no window: the date-bonus test still gets an answer from an undated record, which merely earns
// no bonus.
constexpr const char* kAttendedLastWeek = "Which events I attended last week?";  // anchor 05-08
// Event-date order, anchor 2024-05-08.
constexpr const char* kAttendedFirst = "Which events I attended first last week?";
// Asks for events held by a relative of the user, so a participation claim alone is not enough.
// The record must also link the event to a person and that person to the user.
constexpr const char* kAttendedWithCousin = "Which events with my cousin I attended?";
// Acquisition, window 2024-05-01 .. 2024-05-15.
constexpr const char* kBoughtLately = "What did I buy in the past two weeks?";
// No personal relation; a fact question about someone else.
constexpr const char* kNadiaCamping = "Where did Nadia go camping?";

// The default confidence of 0.9 is part of many expected scores: 0.9 * 10 + 100 = 109. Changing it
// breaks those numbers. A missing status is a case of its own, not a synonym for completed, as the
// sofa purchase shows.
Claim claim(std::string subject, std::string predicate, std::string object, float confidence = 0.9f,
            std::optional<ClaimStatus> status = std::nullopt) {
  Claim c;
  c.subject = std::move(subject);
  c.predicate = std::move(predicate);
  c.object = std::move(object);
  c.confidence = confidence;
  c.status = status;
  return c;
}

// A memory's record as document analysis leaves it, with the claims a case needs.
struct Rec {
  // Field order matters because the cases fill this struct by position: id, timestamp, claims,
  // then optionally the user. An empty timestamp means an undated record.
  std::string id;
  std::optional<std::string> timestamp;
  std::vector<Claim> claims;
  std::string user = "alice";
  std::map<std::string, std::string> filters = {};  // besides the owner
};

// Builds the record directly, so no analysis or extractor runs and the claims are exactly those of
// the case. The owner appears both in the source path and in the memory_user_id filter.
DocRecord record(const Rec& r) {
  DocRecord d;
  d.doc_id = r.id;
  d.source = "memory://" + r.user + "/s1/" + r.id;
  d.content = "user: note " + r.id;
  d.doc_length = d.content.size();
  d.timestamp = r.timestamp;
  d.author_agent = "user";
  d.group_id = "s1";
  d.filters = r.filters;
  // Set after the case's own filters are copied, so the owner from r.user wins even if a case
  // supplied this key.
  d.filters["memory_user_id"] = r.user;
  d.probable_topic = "events";
  d.doc_type_guess = "conversation";
  d.top_claims = r.claims;
  d.provenance.source = d.source;
  d.provenance.ner_provider = "heuristic";
  d.provenance.term_ranker = "yake";
  d.provenance.index_version = "v1-memory-hybrid";
  return d;
}

// Makes a service straight from finished records, without a helper process. With default options
// it has no relation index to fall back on, so the answers in these tests come from the stored
// claims.
MemoryService service_of_records(const std::vector<Rec>& recs, PipelineOptions options = {}) {
  std::vector<DocRecord> records;
  for (const Rec& r : recs)
    records.push_back(record(r));
  auto service = MemoryService::from_query_index(
      index::model::MemoryIndex::from_records_internal(records), std::move(options));
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(*service);
}

// The reference date is passed with the question and fixes the date window and anchor. It is
// independent of the fixed clock, which stands in November 2023 and matters for expiry. The limit
// of 10 is above the number of answers any case here expects.
memory_api::SearchRequest question(std::string query, std::string user = "alice",
                                   std::optional<std::string> reference_date = kReferenceDate) {
  memory_api::SearchRequest request;
  request.query = std::move(query);
  request.user_id = std::move(user);
  request.top_k = 10;
  request.reference_date = std::move(reference_date);
  return request;
}

// Superseded ids are passed in rather than read from the service, so a test can mark memories as
// replaced without writing any. The service's own relation cache is used.
std::vector<SearchResult> facts_of(const MemoryService& service,
                                   const memory_api::SearchRequest& request,
                                   const MemoryService::SupersededIds& superseded = {}) {
  return structured_fact_results(service.reads(), service.reads().relations_cache(), superseded,
                                 request);
}

std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const SearchResult& hit : hits)
    out.push_back(hit.doc_id);
  return out;
}

// Each fact hit must carry exactly one evidence line. A hit without any adds an empty string, so
// the result stays aligned with the list from ids() and a mismatch points at the right document.
std::vector<std::string> evidence(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const SearchResult& hit : hits) {
    EXPECT_EQ(hit.relation_evidence.size(), 1u) << hit.doc_id;
    out.push_back(hit.relation_evidence.empty() ? "" : hit.relation_evidence.front());
  }
  return out;
}

class NativeFactsTest : public ::testing::Test {
 protected:
  // Declared before the override that refers to it. Members are destroyed in reverse order, so the
  // override ends while the clock still exists.
  common::clock::FixedClock clock_{common::clock::from_unix_millis(kNowMs)};
  common::clock::ScopedClockOverride use_clock_{clock_};
};

// ---- native answers from stored claims ---------------------------------------------------------

// alice's events and purchases, and one event of bob's.
std::vector<Rec> life_records() {
  return {
      {"doc:a",
       "2024-05-08",
       {claim("user", "participated_in", "concert"), claim("concert", "event_of", "Lena"),
        claim("Lena", "relative_of", "user"), claim("user", "participant_role", "guest"),
        claim("concert", "event_type", "music"), claim("concert", "event_time", "evening")}},
      // The relative link must end at the user.
      {"doc:b",
       "2024-05-10",
       {claim("user", "participated_in", "race", 0.8f), claim("race", "event_of", "Tom"),
        claim("Tom", "relative_of", "Sam")}},
      {"doc:c", "2024-05-09", {claim("user", "participated_in", "party", 0.34f)}},
      {"doc:d", std::nullopt, {claim("user", "participated_in", "picnic", 0.95f)}},
      {"doc:e", "2024-05-10", {claim("user", "acquired", "bike", 0.9f, ClaimStatus::kCompleted)}},
      {"doc:f",
       "2024-05-11",
       {claim("user", "acquired", "lamp", 0.9f, ClaimStatus::kOngoing),
        claim("user", "acquired", "sofa", 0.9f)}},
      {"doc:g", "2024-05-08", {claim("user", "participated_in", "concert")}, "bob"},
      {"doc:h", "2024-04-01", {claim("user", "participated_in", "fair", 0.7f)}},
  };
}

// Without an anchor a score is confidence * 10 + 100, so the first case ranks picnic 109.5,
// concert 109, race 108 and fair 107. The cases share one set of records and vary the question or
// the user, which shows that relation, window, kinship, status and owner each filter on their own.
TEST_F(NativeFactsTest, ClaimsOfTheAskedRelationAnswer) {
  const MemoryService service = service_of_records(life_records());
  // The details follow a fixed order: role, type, event_of, relative_of, time. The claims in doc:a
  // are stored in another order, so this string also proves that evidence does not depend on
  // storage order.
  const std::string concert =
      "user participated_in concert; role: guest; event_type: music; event_of: Lena; Lena "
      "relative_of user; event_time: evening";
  // Tom's relative link ends at Sam, so it is left out of the evidence, while event_of stays. The
  // same missing link keeps this record out of the cousin question.
  const std::string race = "user participated_in race; event_of: Tom";
  struct Case {
    const char* name;
    std::string query;
    std::string user;
    std::vector<std::string> ids;
    std::vector<std::string> evidence;
  };
  // In the acquisition case doc:f is dated 2024-05-11, inside the window, so its status alone
  // keeps it out. In the two-week case doc:h of 2024-04-01 has a valid claim and fails on the date
  // alone.
  const std::vector<Case> cases = {
      // 0.34 is below the floor; an undated record still answers without a window.
      {"participation by score",
       kAttended,
       "alice",
       {"doc:d", "doc:a", "doc:b", "doc:h"},
       {"user participated_in picnic", concert, race, "user participated_in fair"}},
      // The undated record and the one before the window are left out.
      {"within the window", kAttendedLately, "alice", {"doc:a", "doc:b"}, {concert, race}},
      {"relatives only", kAttendedWithCousin, "alice", {"doc:a"}, {concert}},
      // Ongoing and status-less purchases are no acquisitions.
      {"completed acquisitions", kBoughtLately, "alice", {"doc:e"}, {"user acquired bike"}},
      // Dated first, earliest first, whatever the scores; the undated picnic scores highest.
      {"event date order",
       kAttendedFirst,
       "alice",
       {"doc:h", "doc:a", "doc:b", "doc:d"},
       {"user participated_in fair", concert, race, "user participated_in picnic"}},
      {"another user's records", kAttended, "bob", {"doc:g"}, {"user participated_in concert"}},
      // Nothing native; the heuristic store builds no relation index either.
      {"no relation asked", kNadiaCamping, "alice", {}, {}},
  };
  for (const Case& c : cases) {
    const memory_api::SearchRequest request = question(c.query, c.user);
    const std::vector<SearchResult> hits = facts_of(service, request);
    // Ids are compared as ordered lists, so a wrong ranking fails as well as a wrong selection.
    EXPECT_EQ(ids(hits), c.ids) << c.name;
    EXPECT_EQ(evidence(hits), c.evidence) << c.name;
    // The search's own plan of the query, handed down, answers the same.
    const kelvarin::query::query_plan::PreparedQuery plan =
        request.reference_date ? kelvarin::query::query_plan::PreparedQuery::new_at(
                                     request.query, *request.reference_date)
                               : kelvarin::query::query_plan::PreparedQuery::new_(request.query);
    // Whole results are compared here, not just ids, so scores and evidence must also agree
    // between a plan made inside the call and one handed in. The plan must use the same reference
    // date, or its window and anchor would differ.
    EXPECT_EQ(structured_fact_results(service.reads(), service.reads().relations_cache(), {},
                                      request, &plan),
              hits)
        << c.name;
  }
}

// The cousin question leaves doc:a alone, and that record holds six claims. This shows which
// values come from the record and which from the participation claim that answered.
TEST_F(NativeFactsTest, AHitCarriesTheRecordAndItsPrimaryClaim) {
  const MemoryService service = service_of_records(life_records());
  const std::vector<SearchResult> hits = facts_of(service, question(kAttendedWithCousin));
  ASSERT_EQ(hits.size(), 1u);
  const SearchResult& hit = hits[0];
  EXPECT_EQ(hit.doc_id, "doc:a");
  EXPECT_EQ(hit.source, "memory://alice/s1/doc:a");
  EXPECT_EQ(hit.group_id, "s1");
  // Written with the same float operations as the expected formula, because the comparison is
  // exact and a rounded literal could differ in the last bit.
  EXPECT_EQ(hit.score, 0.9f * 10.0f + 100.0f);  // no anchor: no date bonus
  EXPECT_EQ(hit.score_breakdown, index::model::ScoreBreakdown{});
  // Just the object of the participation claim counts as matched. Lena appears in the evidence
  // text but not here.
  EXPECT_EQ(hit.matched_entities, std::vector<std::string>{"concert"});
  EXPECT_TRUE(hit.matched_terms.empty());
  EXPECT_EQ(hit.probable_topic, "events");
  EXPECT_EQ(hit.doc_type_guess, "conversation");
  // The claim's confidence is passed on unscaled; the factor of 10 and the base of 100 apply to
  // the score alone.
  EXPECT_EQ(hit.relation_confidence, 0.9f);
  EXPECT_FALSE(hit.semantic_status.has_value());
  EXPECT_FALSE(hit.superseded_by.has_value());
}

// All four claims have the same confidence, so the base is 109 throughout and the order depends on
// dates and ids. The bonus is 5 on the anchor day and 5/3 at two days' distance, which fits 5 / (1
// + days).
TEST_F(NativeFactsTest, TheDateBonusFallsWithTheDistanceToTheAnchor) {
  // The question's anchor is 2024-05-08.
  const MemoryService service = service_of_records({
      {"doc:later", "2024-05-10", {claim("user", "participated_in", "race")}},
      {"doc:on-the-day", "2024-05-08", {claim("user", "participated_in", "concert")}},
      {"doc:earlier", "2024-05-06T09:00:00Z", {claim("user", "participated_in", "fair")}},
      {"doc:undated", std::nullopt, {claim("user", "participated_in", "picnic")}},
  });
  const std::vector<SearchResult> hits = facts_of(service, question(kAttendedLastWeek));
  // doc:earlier and doc:later tie, since distance counts the same in both directions, and the
  // smaller id goes first. The 09:00 time in doc:earlier does not shorten its distance: it counts
  // as two whole days.
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"doc:on-the-day", "doc:earlier", "doc:later",
                                                 "doc:undated"}));
  EXPECT_EQ(hits[0].score, 114.0f);
  const float two_days = 0.9f * 10.0f + 100.0f + 5.0f / 3.0f;
  EXPECT_EQ(hits[1].score, two_days);
  EXPECT_EQ(hits[2].score, two_days);
  // A record without a date is still an answer but gets no bonus, so it keeps the bare 109.
  EXPECT_EQ(hits[3].score, 109.0f);
}

// Expiry is compared with the fixed clock. A memory expiring exactly now is already gone, and one
// millisecond later it still answers. A leading plus sign is accepted as part of the number, while
// a value with a trailing letter is not read as an expiry, so that memory stays.
TEST_F(NativeFactsTest, ExpiredAndSupersededMemoriesAreNotAnswered) {
  struct Case {
    const char* id;
    std::optional<std::string> expires_at_ms;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"doc:no-expiry", std::nullopt, true},        {"doc:expires-now", "1700000000000", false},
      {"doc:expires-later", "1700000000001", true}, {"doc:plus-past", "+1699999999999", false},
      {"doc:plus-later", "+1700000000001", true},   {"doc:letter", "1699999999999x", true},
      {"doc:superseded", std::nullopt, false},      {"doc:superseded-for-bob", std::nullopt, true},
  };
  std::vector<Rec> recs;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // The records are undated, which the question allows because it has no window. Expiry and
    // supersession are then the only reasons for one to be missing.
    Rec r{c.id, std::nullopt, {claim("user", "participated_in", "concert")}};
    if (c.expires_at_ms) r.filters["expires_at_ms"] = *c.expires_at_ms;
    recs.push_back(r);
    if (c.answered) expected.push_back(c.id);
  }
  std::sort(expected.begin(), expected.end());  // equal scores: by id
  const MemoryService service = service_of_records(recs);
  // Entries pair a user with a document id. The second entry names a document of alice's under
  // bob, so it must not hide that document from her.
  const MemoryService::SupersededIds superseded = {{"alice", "doc:superseded"},
                                                   {"bob", "doc:superseded-for-bob"}};
  EXPECT_EQ(ids(facts_of(service, question(kAttended), superseded)), expected);
}

// The same records and question give four answers when the option is on, so an empty result here
// comes from the option. A query of nothing but whitespace is treated like an empty one.
TEST_F(NativeFactsTest, TheOptionOffOrABlankQueryAnswersNothing) {
  PipelineOptions off;
  off.structured_fact_retrieval = false;
  const MemoryService disabled = service_of_records(life_records(), off);
  EXPECT_TRUE(facts_of(disabled, question(kAttended)).empty());

  const MemoryService service = service_of_records(life_records());
  for (const char* blank : {"", "  \t\n"})
    EXPECT_TRUE(facts_of(service, question(blank)).empty()) << "'" << blank << "'";
}

// ---- blending facts with ordinary hits ---------------------------------------------------------

SearchResult scored(std::string id, float score) {
  SearchResult hit;
  hit.doc_id = std::move(id);
  hit.score = score;
  return hit;
}

// With top_k 5, three facts leave two places. The hit f2 is skipped without using one, so h1 and
// h2 fill them. With top_k 3, 2 or 0 no hit fits, yet all three facts remain. With no facts the
// hits are simply cut to top_k, and f2 is then an ordinary hit.
TEST(BlendStructuredFirstTest, FactsLeadAndAreNeverCut) {
  // Facts in their own order, not by score; the hit "f2" repeats a fact's document.
  const std::vector<SearchResult> facts = {scored("f1", 101.0f), scored("f2", 109.0f),
                                           scored("f3", 105.0f)};
  const std::vector<SearchResult> hits = {scored("h1", 4.0f), scored("f2", 3.0f),
                                          scored("h2", 2.0f), scored("h3", 1.0f)};
  using Ranked = std::vector<std::pair<std::string, float>>;
  struct Case {
    std::vector<SearchResult> facts;
    uint64_t top_k;
    Ranked expected;
  };
  const std::vector<Case> cases = {
      {facts, 5, {{"f1", 101.0f}, {"f2", 109.0f}, {"f3", 105.0f}, {"h1", 4.0f}, {"h2", 2.0f}}},
      {facts,
       10,
       {{"f1", 101.0f}, {"f2", 109.0f}, {"f3", 105.0f}, {"h1", 4.0f}, {"h2", 2.0f}, {"h3", 1.0f}}},
      {facts, 3, {{"f1", 101.0f}, {"f2", 109.0f}, {"f3", 105.0f}}},
      {facts, 2, {{"f1", 101.0f}, {"f2", 109.0f}, {"f3", 105.0f}}},
      {facts, 0, {{"f1", 101.0f}, {"f2", 109.0f}, {"f3", 105.0f}}},
      {{}, 2, {{"h1", 4.0f}, {"f2", 3.0f}}},
  };
  for (const Case& c : cases) {
    // The score is kept beside the id to show which copy of f2 survived: the fact with 109, not
    // the hit with 3.
    Ranked got;
    for (const SearchResult& hit : blend_structured_first(c.facts, hits, c.top_k))
      got.emplace_back(hit.doc_id, hit.score);
    EXPECT_EQ(got, c.expected) << "facts " << c.facts.size() << ", top_k " << c.top_k;
  }
}

// ---- the per-user relation index
// -----------------------------------------------------------------

using segments::extractor_daemon::ExtractorDaemon;

// Compared with the whole of standard error, so any wording change or extra output during the
// query fails the test. The text says 120s even while a test shortens the deadline.
constexpr const char* kTimeOutMessage =
    "relations: extractor timed out after 120s; structured-fact path disabled for this query (not "
    "cached, will retry)\n";

// A conversation turn of `user` that the fake extractor knows (session "s1", turns 1 and 2).
SourceDocument turn_doc(const std::string& user, const std::string& id, int turn,
                        std::string text) {
  SourceDocument d;
  d.doc_id = id;
  d.source = "memory://" + user + "/s1/turn/" + std::to_string(turn);
  d.concept_ = "memory";
  d.content = std::move(text);
  d.doc_length = d.content.size();
  d.group_id = "s1";
  d.author_agent = "user";
  d.timestamp = "1:56 pm on 8 May, 2023";
  d.filters = {{"memory_user_id", user}};
  return d;
}

// The two turns each supply one part of the answer, beach and park. The user's name is in the ids,
// so several users can share a store without their documents colliding.
std::vector<SourceDocument> camping_docs(const std::string& user) {
  return {turn_doc(user, "doc:" + user + ":1", 1, "Nadia: We went to the beach."),
          turn_doc(user, "doc:" + user + ":2", 2, "Nadia: We camped in the park.")};
}

PipelineOptions spacy_options() {
  PipelineOptions options;
  // The relation index depends on this provider; with the heuristic one the extractor is never
  // started.
  options.tier1_ner_provider = Tier1NerProvider::Spacy;
  // No background key-phrase runs: the extractor runs only for fact questions.
  options.key_phrase_extraction = false;
  return options;
}

// Both daemons are global to the process and outlive a single test. Stopping them makes the next
// use start a fresh process, which picks up the environment variables set by then.
void stop_helpers() {
  ExtractorDaemon::global().daemon().stop();
  tier1::ner_daemon::NerDaemon::global()->daemon().stop();
}

// Runs the real cache and daemon handling against fake helpers. The tests count extractor starts
// through a log file, which works because ask() stops the extractor after every question.
class RelationIndexFactsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kelvarin::testing::use_fake_relations();
    kelvarin::testing::use_fake_spacy();
  }
  void SetUp() override {
    // Must come before the log variable is set: a helper already running would keep the
    // environment it was started with and would not write to this test's log.
    stop_helpers();
    log_env_.emplace("FAKE_RELATIONS_LOG", dir_ / "starts.log");
  }
  void TearDown() override {
    stop_helpers();
    // The deadline is shared by the whole process, so a value left by one test would carry over to
    // the next. An empty value restores the default.
    set_fact_extraction_deadline_for_testing(std::nullopt);
    // Checked after both helpers were stopped, so a remaining child is a leaked process.
    EXPECT_EQ(kelvarin::testing::count_children(), 0u);
  }

  // The fact answers to the question; the extractor is stopped afterwards, so that every
  // extraction starts it once and leaves one line in the log.
  std::vector<SearchResult> ask(const MemoryService& service, const std::string& user,
                                RelationsCache* cache = nullptr) {
    // A test may pass another service's cache; otherwise the service's own is used. Unlike
    // facts_of, this takes the superseded ids from the service itself.
    std::vector<SearchResult> hits = structured_fact_results(
        service.reads(), cache != nullptr ? *cache : service.reads().relations_cache(),
        service.reads().superseded_ids(), question(kNadiaCamping, user));
    ExtractorDaemon::global().daemon().stop();
    return hits;
  }

  // How many extractions ran so far.
  size_t extractions() const {
    // Before the first start the log does not exist. Reading the unopened stream then adds nothing
    // and the count is 0, which the test of the heuristic provider relies on.
    std::ifstream in(dir_ / "starts.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Declared before the environment setting that points into it, so the variable is restored
  // before the directory goes away.
  kelvarin::testing::TempDir dir_{"facts"};
  std::optional<kelvarin::testing::ScopedEnv> log_env_;
  common::clock::FixedClock clock_{common::clock::from_unix_millis(kNowMs)};
  common::clock::ScopedClockOverride use_clock_{clock_};
};

// Follows one user's index through a first build, a cache hit, a rewrite that ends in the same
// content, and a real change. Bob's documents are in the same store to show that neither the
// answers nor the cache take in other users.
TEST_F(RelationIndexFactsTest, AnswersComeFromTheUsersTurnsAndAreCached) {
  std::vector<SourceDocument> docs = camping_docs("alice");
  for (SourceDocument& d : camping_docs("bob"))
    docs.push_back(std::move(d));
  MemoryService service = memory_service_of(docs, spacy_options());

  const std::vector<SearchResult> hits = ask(service, "alice");
  EXPECT_EQ(extractions(), 1u);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"doc:alice:1", "doc:alice:2"}));
  for (const SearchResult& hit : hits) {
    // Both hits carry the same evidence, because the answer is put together from all of the user's
    // turns and each supporting turn is returned with it.
    EXPECT_EQ(evidence({hit}),
              std::vector<std::string>{"place-seeking: Nadia go answers: beach, park"});
    EXPECT_EQ(hit.source, service.store().source_document_by_id(hit.doc_id)->source);
    EXPECT_EQ(hit.group_id, "s1");
    // A fixed score for answers from the relation index, well above the claim-based scores, which
    // reach 114 in these tests.
    EXPECT_EQ(hit.score, 1000.0f);
    EXPECT_EQ(hit.relation_confidence, 1.0f);
    EXPECT_TRUE(hit.matched_entities.empty());
    EXPECT_FALSE(hit.probable_topic.has_value());
  }
  {
    // The mutex guards the map of users. The enclosing block releases it before the next question
    // goes to the same cache.
    std::lock_guard lock(service.reads().relations_cache().mutex);
    const auto& users = service.reads().relations_cache().users;
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.at("alice").user_id, "alice");
    // A built index has a nonzero fingerprint. Zero together with a null index marks an entry for
    // which nothing was built.
    EXPECT_NE(users.at("alice").fingerprint, 0u);
    EXPECT_NE(users.at("alice").index, nullptr);
  }

  // Asked again: the cached index answers.
  EXPECT_EQ(ids(ask(service, "alice")), ids(hits));
  EXPECT_EQ(extractions(), 1u);

  // Rewritten to other content and back later: only the write time differs.
  const std::string recorded_at =
      service.store().source_document_by_id("doc:alice:1")->filters.at("kelvarin_recorded_at");
  // Moves the clock so that the rewrite gets a different recorded time. Without this step the
  // documents could come out identical and the next check would prove nothing.
  clock_.advance(60s);
  SourceDocument first = camping_docs("alice")[0];
  SourceDocument changed = first;
  changed.content = "Nadia: We stayed at home.";
  service.upsert(changed);
  service.upsert(first);
  ASSERT_TRUE(service.flush().ok());
  // Confirms the precondition of the case: the stored document did change in its write time. The
  // unchanged extraction count afterwards then shows that the fingerprint ignores that field.
  ASSERT_NE(
      service.store().source_document_by_id("doc:alice:1")->filters.at("kelvarin_recorded_at"),
      recorded_at);
  EXPECT_EQ(ids(ask(service, "alice")), ids(hits));
  EXPECT_EQ(extractions(), 1u);

  // New content: extracted again.
  service.upsert(changed);
  ASSERT_TRUE(service.flush().ok());
  // The answers are not checked here, only that the changed content causes a second extraction.
  ask(service, "alice");
  EXPECT_EQ(extractions(), 2u);
}

// The cache grows by one user per question until it reaches kMaxUsers and then stays at that size.
// The test requires that the user just asked about is kept, and leaves open which other one is
// dropped.
TEST_F(RelationIndexFactsTest, ANinthUserEvictsOne) {
  std::vector<SourceDocument> docs;
  for (int i = 0; i < 9; ++i) {
    for (SourceDocument& d : camping_docs("u" + std::to_string(i)))
      docs.push_back(std::move(d));
  }
  const MemoryService service = memory_service_of(docs, spacy_options());
  for (int i = 0; i < 9; ++i) {
    const std::string user = "u" + std::to_string(i);
    EXPECT_EQ(ask(service, user).size(), 2u) << user;
    // Held until the end of the iteration, so it is released before the next user's question.
    std::lock_guard lock(service.reads().relations_cache().mutex);
    const auto& users = service.reads().relations_cache().users;
    EXPECT_EQ(users.size(), std::min<size_t>(i + 1, RelationsCache::kMaxUsers)) << user;
    EXPECT_TRUE(users.contains(user)) << user;
  }
  // One extraction for each of the nine users, so filling or evicting an entry does not cause
  // another build.
  EXPECT_EQ(extractions(), 9u);
}

TEST_F(RelationIndexFactsTest, TheHeuristicProviderNeverStartsTheExtractor) {
  const MemoryService service = memory_service_of(camping_docs("alice"), PipelineOptions{});
  EXPECT_TRUE(ask(service, "alice").empty());
  EXPECT_EQ(extractions(), 0u);
  std::lock_guard lock(service.reads().relations_cache().mutex);
  const auto& users = service.reads().relations_cache().users;
  // The user still gets an entry, with zero fingerprint and null index, so the presence of an
  // entry does not mean there is an index to use.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.at("alice").fingerprint, 0u);
  EXPECT_EQ(users.at("alice").index, nullptr);
}

// The second service is given the first one's filled cache. A usable index for the same user and
// documents is therefore at hand, and the empty answer must come from the option. The count of 1
// is the first service's extraction.
TEST_F(RelationIndexFactsTest, TheOptionOffAnswersNothingEvenWithACachedIndex) {
  const MemoryService on = memory_service_of(camping_docs("alice"), spacy_options());
  ASSERT_EQ(ask(on, "alice").size(), 2u);
  PipelineOptions options = spacy_options();
  options.structured_fact_retrieval = false;
  const MemoryService off = memory_service_of(camping_docs("alice"), options);
  EXPECT_TRUE(ask(off, "alice", &on.reads().relations_cache()).empty());
  EXPECT_EQ(extractions(), 1u);
}

TEST_F(RelationIndexFactsTest, AnExtractorPastTheDeadlineIsRetriedNextTime) {
  const MemoryService service = memory_service_of(camping_docs("alice"), spacy_options());
  // The extractor must not be running yet, since a live one would not see the delay variable set
  // below and could answer in time.
  stop_helpers();
  set_fact_extraction_deadline_for_testing(300ms);
  {
    // A daemon started now sleeps before every reply; it goes with the stop at the end.
    kelvarin::testing::ScopedEnv slow("FAKE_RELATIONS_DELAY", "5");
    ::testing::internal::CaptureStderr();
    const std::vector<SearchResult> hits = ask(service, "alice");
    // Capturing ends before the checks, so their own failure messages cannot mix with the text
    // being compared.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(err, kTimeOutMessage);
  }
  // Timing out must not leave the slow helper behind as a child process.
  EXPECT_EQ(kelvarin::testing::count_children(), 0u);
  {
    // The entry left by the time-out has no fingerprint and no index, so the next question cannot
    // mistake it for a finished result and tries again.
    std::lock_guard lock(service.reads().relations_cache().mutex);
    const UserRelations& alice = service.reads().relations_cache().users.at("alice");
    EXPECT_EQ(alice.fingerprint, 0u);
    EXPECT_EQ(alice.index, nullptr);
  }

  // In time now: answered and cached. (Whether the late daemon got as far as logging its start
  // before it was stopped depends on the machine's load, so only this start is counted.) The
  // full deadline again, so that a slow start on a loaded machine is not taken for a time-out.
  set_fact_extraction_deadline_for_testing(std::nullopt);
  const size_t started_before = extractions();
  EXPECT_EQ(ask(service, "alice").size(), 2u);
  EXPECT_EQ(extractions(), started_before + 1);
  std::lock_guard lock(service.reads().relations_cache().mutex);
  EXPECT_NE(service.reads().relations_cache().users.at("alice").index, nullptr);
}

}  // namespace
}  // namespace kelvarin::services::facts_testing
