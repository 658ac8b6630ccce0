// The session A/B benchmark: follow-up pairs, the retrieval arms against small memory services,
// the metrics and comparisons, the weight tuning, and the built program on the mini dataset.
#include "evaluation/session_ab_benchmark.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::session_ab_benchmark {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::read_whole_file;
using kelvarin::testing::TempDir;

// The build supplies the directory as a string macro, which the compiler joins to the file name.
// The path is passed to the program as it stands, while the extended copy is written to a
// temporary directory and named relative to it.
const std::string kAbMini = KELVARIN_FIXTURES_DIR "/datasets/locomo_mini.json";

// Relative names in args resolve against cwd: a test that passes dir.path() can say "ab.json" or
// "r.json" and then look for the files in that directory. Exit status, stdout and stderr come back
// apart, so they can be checked separately.
ProgramRun run_ab(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/session_ab_benchmark", args,
                                        nullptr, cwd);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a program
// started next reads the whole text. Binary mode keeps the bytes as given on each platform.
void ab_write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mini dataset with three more questions about conversation c1: two that form pairs of
// categories outside 1-5 (one with evidence that drops a part) and one that is a follow-up
// already.
std::string ab_extended_mini() {
  nlohmann::ordered_json data = nlohmann::ordered_json::parse(read_whole_file(kAbMini));
  auto& qa = data.at(0).at("qa");
  // New questions go to the end so that those already there keep their index, which the pair ids
  // carry: c1_q1 stays, and the first two additions become c1_q12 and c1_q13. The inner braces
  // around one string make a JSON array of one element.
  qa.push_back({{"question", "Did Ava's dog bark?"}, {"evidence", {"D10:1"}}, {"category", 7}});
  qa.push_back({{"question", "Did ava go?"}, {"evidence", {"D2:x:5"}}, {"category", 0}});
  qa.push_back({{"question", "Why did Ava move?"}, {"evidence", {"D1:1"}}, {"category", 4}});
  return data.dump();
}

Result<locomo_dataset::Dataset<LocomoConversation>> ab_mini_dataset() {
  return locomo_dataset::read_conversations(read_whole_file(kAbMini));
}

// The defaults describe a question that can form a pair: "D1:3" names a turn (key s1t2) and
// category 4 is accepted, so a test has to spell out just the part it varies.
LocomoQa ab_qa(std::string question, std::vector<std::string> evidence = {"D1:3"},
               std::uint8_t category = 4) {
  // LocomoQa takes the category before the evidence, unlike this helper's parameters.
  return LocomoQa{std::move(question), category, std::move(evidence)};
}

// ---- pairs ----------------------------------------------------------------------------------

TEST(SessionAbPairsTest, PairTable) {
  // The category comes last and has a default, so a row that does not care about it can leave it
  // out.
  struct Case {
    std::string question;
    std::string speaker_a;
    std::string speaker_b;
    std::optional<std::string> followup;  // none: no pair
    std::string target;
    std::uint8_t category = 4;
  };
  // Straight and typographic apostrophes both give "their", and case is ignored. In "Did  Ava
  // call Ben?" only speaker_a is replaced although both are named, and runs of spaces shrink to
  // one. An empty speaker name matches nothing, so with "" as speaker_a the search goes on to Ben.
  // The last row differs from "Did ava go?" in more than the letter case: category 5 alone is
  // enough to refuse the pair.
  const std::vector<Case> cases = {
      {"What did Ava's mom say?", "Ava", "Ben", "What did their mom say?", "Ava"},
      {"What did Ava\u2019s mom say?", "Ava", "Ben", "What did their mom say?", "Ava"},
      {"When did Ben paint a sunrise?", "Ava", "Ben", "When did they paint a sunrise?", "Ben"},
      {"Did ava go?", "Ava", "Ben", "Did they go?", "Ava"},
      {"Did  Ava   call Ben?", "Ava", "Ben", "Did they call Ben?", "Ava"},
      {"Did Ben go?", "", "Ben", "Did they go?", "Ben"},
      {"Did Ava go?", "", "", std::nullopt, ""},
      {"Why did Ava move?", "Ava", "Ben", std::nullopt, ""},
      {"When did Ava go to the new pottery class downtown?", "Ava", "Ben", std::nullopt, ""},
      {"Who helped Ava?", "Ava", "Ben", std::nullopt, ""},
      {"Did Cleo go?", "Ava", "Ben", std::nullopt, ""},
      {"Did Ava go?", "Ava", "Ben", std::nullopt, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    // Evidence and question index are the same for all rows, which is why the loop can expect the
    // constants 3 and s1t2. Evidence counts turns from 1 and keys count from 0, hence "D1:3" gives
    // s1t2.
    const std::optional<Pair> pair =
        build_pair("c1", 3, ab_qa(c.question, {"D1:3"}, c.category), c.speaker_a, c.speaker_b);
    // This must be a fatal check: past it both optionals are set or both are empty, so after the
    // skip below c.followup can be dereferenced.
    ASSERT_EQ(pair.has_value(), c.followup.has_value());
    if (!pair) continue;
    EXPECT_EQ(pair->question_followup, *c.followup);
    EXPECT_EQ(pair->question_full, c.question);
    EXPECT_EQ(pair->target_speaker, c.target);
    EXPECT_EQ(pair->conversation, "c1");
    EXPECT_EQ(pair->qi, 3u);
    EXPECT_EQ(pair->relevant_turns, std::vector<std::string>{"s1t2"});
  }
}

TEST(SessionAbPairsTest, PronounsKeepTrailingPunctuation) {
  struct Case {
    std::string question;
    std::optional<std::string> expected;
  };
  // The name is passed in lower case here, while mentions_name gets it as written. Only the
  // matching word changes: "for they" shows that grammar is not adjusted. For a possessive the
  // suffix goes and the marks after it stay, so "Ava’s?!……" becomes "their?!……". "Avalon" merely
  // starts with the name and does not count.
  const std::vector<Case> cases = {
      {"Is that for Ava?", "Is that for they?"},
      {"Is that Ava\u2026", "Is that they\u2026"},
      {"Was it Ava\u2019s?!\u2026\u2026", "Was it their?!\u2026\u2026"},
      {"Ask AVA's mom.", "Ask their mom."},
      {"Ask (Ava about it", std::nullopt},  // leading punctuation stays: no replacement
      {"Ask Avalon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(pronominalize(c.question, "ava"), c.expected);
  }
  // Mentioning is looser than replacing: the opening bracket is ignored here, though the same
  // question gave no replacement in the table above. A question can therefore mention a speaker
  // and still have no follow-up form.
  EXPECT_TRUE(mentions_name("Ask (Ava about it", "Ava"));
  // Case is folded beyond ASCII (É matches é), and the quotation marks and the possessive suffix
  // are stripped before the comparison. Without an apostrophe, as in "Avas", the s belongs to the
  // word and there is no match.
  EXPECT_TRUE(mentions_name("\u00ab\u00c9LISE\u2019s\u00bb cat", "\u00c9lise"));
  EXPECT_FALSE(mentions_name("Avas cat", "Ava"));
}

TEST(SessionAbPairsTest, EvidenceTurns) {
  struct Case {
    std::vector<std::string> evidence;
    std::vector<std::string> keys;
  };
  // A reference is cut at its colons; the first part gives the session and the last part the turn.
  // "D2:x:5" is thus session 2, turn 5, key s2t4. References are separated by semicolons, not
  // spaces: "D9:1 D4:4" is a single one with the parts "D9", "1 D4" and "4", which gives s9t3.
  // Turn 0 has no key because 0 - 1 is no index, and a lower-case d is refused.
  const std::vector<Case> cases = {
      {{"D1:3"}, {"s1t2"}},
      {{"D1:0"}, {}},
      {{"D1"}, {}},
      {{"D2:x:5"}, {"s2t4"}},
      {{"d1:3"}, {}},
      {{"D1:3; D2:1"}, {"s1t2", "s2t0"}},
      {{" D +10 : 2 ", "D2:1"}, {"s10t1", "s2t0"}},
      {{"D9:1 D4:4"}, {"s9t3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence.front());
    const RelevantSet keys = parse_evidence_turns(c.evidence);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), c.keys);
  }
  // A question whose evidence names no turn forms no pair.
  EXPECT_FALSE(build_pair("c1", 0, ab_qa("Did Ava go?", {"D1:0"}), "Ava", "Ben"));
}

TEST(SessionAbPairsTest, TurnKeysReadBack) {
  EXPECT_EQ(turn_key(10, 0), "s10t0");
  EXPECT_EQ(parse_turn_key("s10t0"), (std::pair<std::uint64_t, std::uint64_t>{10, 0}));
  // A plus sign before either number is accepted; the minus in "s-1t2" below is not, as both
  // numbers are unsigned.
  EXPECT_EQ(parse_turn_key("s+2t+3"), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  // Each string breaks one part of the form: a missing letter or number, a wrong separator, or
  // text left after the turn number. The result has to be empty then, not a key with a zero in it.
  for (const std::string_view bad : {"", "s", "st1", "s1t", "s1x2", "s-1t2", "s1t2t3"}) {
    EXPECT_FALSE(parse_turn_key(bad)) << bad;
  }
}

TEST(SessionAbPairsTest, IndexesAConversation) {
  auto dataset = ab_mini_dataset();
  ASSERT_TRUE(dataset.ok()) << dataset.error().to_string();
  Result<ConversationIndex> index = index_conversation(dataset->conversations[0]);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  EXPECT_EQ(index->session_count, 3u);  // sessions 1, 2 and 10; session 3 has a date only
  EXPECT_EQ(index->speaker_a, "Ava");
  // Requests are in numeric session order, so index 2 is session 10. Sorting the names as text
  // would put session 10 before session 2.
  ASSERT_EQ(index->requests.size(), 3u);
  const records::memory_api::AddRequest& last = index->requests[2];
  EXPECT_EQ(last.request_id, "ab-c1-s10");
  EXPECT_EQ(last.session_id, "c1::session_10");
  EXPECT_EQ(last.user_id, "ab-user");
  ASSERT_EQ(last.messages.size(), 4u);
  EXPECT_EQ(last.messages[0].role, "user");
  EXPECT_EQ(last.messages[1].role, "assistant");
  // The speaker's name is put in front of the text that is indexed, whereas turn_texts keeps the
  // speaker and the bare text apart, as the last check of this test shows.
  EXPECT_EQ(last.messages[1].content, "Ben: Congratulations! What breed is Biscuit?");
  // Turns are spaced one minute apart from the start of the session: the fourth message is 3 *
  // 60,000 ms later, 1,700,000,180,000.
  EXPECT_EQ(last.messages[0].timestamp, 1'700'000'000'000);
  EXPECT_EQ(last.messages[3].timestamp, 1'700'000'180'000);
  EXPECT_EQ(index->doc_turns.size(), 14u);
  // Keys in turn_texts count turns from 0, so {2, 4} is the fifth turn of session 2, the one that
  // the evidence "D2:x:5" refers to.
  EXPECT_EQ(index->turn_texts.at({2, 4}).second,
            "My first pottery bowl cracked in the kiln, so I'm trying again.");
}

// ---- arms -----------------------------------------------------------------------------------

pipeline::config::PipelineOptions ab_options() {
  pipeline::config::PipelineOptions options;
  options.tier1_ner_provider = pipeline::config::Tier1NerProvider::Heuristic;
  return options;
}

// Keeps the index next to the services opened from it, because a hit carries a document id and
// only doc_turns can turn that into a turn key.
struct AbServices {
  ConversationIndex index;
  ConversationServices opened;
};

// The checks are EXPECT and not ASSERT because a fatal gtest assertion returns without a value,
// which a function with a result cannot do.
AbServices ab_open_c1() {
  auto dataset = ab_mini_dataset();
  EXPECT_TRUE(dataset.ok());
  Result<ConversationIndex> index = index_conversation(dataset->conversations[0]);
  EXPECT_TRUE(index.ok());
  Result<ConversationServices> opened = open_services(*index, ab_options());
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  // The index is moved out only now, since open_services above still had to read it.
  return AbServices{std::move(*index), std::move(*opened)};
}

TEST(SessionAbArmsTest, EveryHitMapsBackToATurn) {
  AbServices s = ab_open_c1();
  records::memory_api::SearchRequest request;
  request.query = "pottery class";
  // The user must be the one the conversation was indexed under, "ab-user", for the search to
  // reach its turns.
  request.user_id = "ab-user";
  request.top_k = 20;
  auto hits = s.opened.local->search(request);
  ASSERT_TRUE(hits.ok());
  // Fatal because hits->front() is read further down.
  ASSERT_FALSE(hits->empty());
  for (const records::memory_api::SearchMemory& hit : *hits)
    EXPECT_TRUE(s.index.doc_turns.contains(hit.id)) << hit.id;

  // Two documents of one turn: the turn is kept once, at its first rank.
  DocTurns one_turn;
  // Mapping each document to s1t0 makes all hits duplicates of one turn, so 20 possible results
  // have to shrink to one.
  for (const auto& [doc, key] : s.index.doc_turns)
    one_turn.emplace(doc, "s1t0");
  auto mapped = search_turn_hits(*s.opened.local, one_turn, "pottery class", std::nullopt, 20);
  ASSERT_TRUE(mapped.ok());
  ASSERT_EQ(mapped->hits.size(), 1u);
  // Keeping the first rank means keeping the score of the best hit. The comparison relies on the
  // repeated query giving the same top score as the direct search above.
  EXPECT_EQ(mapped->hits[0].score, hits->front().score);
  EXPECT_GE(mapped->latency_ms, 0.0);
}

TEST(SessionAbArmsTest, SixArmsInSessionsOfTheirOwn) {
  AbServices s = ab_open_c1();
  auto dataset = ab_mini_dataset();
  // Index 1 is passed along with qa[1] and returns at the end of the conversation ids checked
  // below, such as "abq-c1-1". Changing one means changing the other.
  const std::optional<Pair> pair =
      build_pair("c1", 1, dataset->conversations[0].qa[1], s.index.speaker_a, s.index.speaker_b);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->question_followup, "When does their pottery class start?");
  Result<ArmRuns> runs = run_arms(s.opened, s.index, *pair);
  ASSERT_TRUE(runs.ok()) << runs.error().to_string();
  for (size_t arm = 0; arm < kArmCount; ++arm) {
    SCOPED_TRACE(kArmNames[arm]);
    EXPECT_LE((*runs)[arm].keys.size(), 20u);
    EXPECT_FALSE((*runs)[arm].keys.empty());
    EXPECT_GE((*runs)[arm].latency_ms, 0.0);
  }
  // The session arms each leave one conversation of two queries; the stateless arms none.
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto& local = s.opened.local->reads().conversation_state()->store;
  auto& production = s.opened.production->reads().conversation_state()->store;
  // Three session arms share the local service and one uses the production service. Separate
  // conversation ids keep them from seeing each other's queries; with a shared id the count here
  // would be lower and recent_queries longer than 2.
  EXPECT_EQ(local.cached_count(), 3u);
  EXPECT_EQ(production.cached_count(), 1u);
  for (const std::string_view id : {"abq-c1-1", "abq-sp-c1-1", "abq-cv-c1-1"}) {
    const auto* state = local.get("ab-user", id, now);
    // Fatal because state is dereferenced on the next line.
    ASSERT_NE(state, nullptr) << id;
    EXPECT_EQ(state->recent_queries.size(), 2u) << id;
  }
  ASSERT_NE(production.get("ab-user", "abq-prod-c1-1", now), nullptr);
}

TEST(SessionAbArmsTest, SessionPrior) {
  // Sharing a session with the 0.9 hit does not lift s1t4 from 0.2 past the 0.8 of s2t3: the
  // session adds to a hit's own score but does not replace it.
  EXPECT_EQ(rerank_session_prior({{"s1t4", 0.2f}, {"s2t3", 0.8f}, {"s1t0", 0.9f}}),
            (std::vector<std::string>{"s1t0", "s2t3", "s1t4"}));
  // Equal scores are ordered by key as text, not by session number: "s10t1" comes before "s2t1"
  // because '1' sorts before '2'.
  EXPECT_EQ(rerank_session_prior({{"s2t1", 0.5f}, {"s10t1", 0.5f}}),
            (std::vector<std::string>{"s10t1", "s2t1"}));
  // A key that does not read back keeps its own score; NaN scores tie and fall back to keys.
  EXPECT_EQ(rerank_session_prior({{"x", 0.7f}, {"s1t0", 0.4f}}),
            (std::vector<std::string>{"s1t0", "x"}));
  // Only the size is checked: a NaN score must neither lose a hit nor upset the sort, and its
  // place in the order is left open.
  EXPECT_EQ(rerank_session_prior({{"s3t0", NAN}, {"s1t0", 0.4f}, {"s1t1", 0.3f}}).size(), 3u);
  HitList many;
  for (int i = 0; i < 30; ++i)
    many.push_back({turn_key(1, i), static_cast<float>(i)});
  // The list is cut to 20 after sorting. The best hit is the last of the 30 given, so cutting
  // first would drop s1t29.
  const std::vector<std::string> kept = rerank_session_prior(many);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "s1t29");
}

TEST(SessionAbArmsTest, ConversationalCandidates) {
  // Two sessions, so that the test can tell "all turns of a session with a hit" from "all turns".
  // Session 2 has no hit and must stay out.
  const TurnTexts texts = {
      {{1, 0}, {"Ava", "Pottery class starts Tuesday"}},
      {{1, 1}, {"Ben", "Are you coming?"}},
      {{1, 2}, {"Ava", "Sure, why not"}},
      {{1, 3}, {"Ben", "Really?"}},
      {{1, 4}, {"Ava", "The kiln cracked my bowl"}},
      {{2, 0}, {"Ben", "Lisbon trip"}},
  };
  const HitList hits = {{"s1t1", 2.0f}, {"s1t4", 1.0f}};
  // "pottery" is the one word of the question that counts as a token. "ava" has three letters, too
  // few for tokenize_simple, and is in Q because the target speaker is passed separately.
  const ConvCandidates got = conv_candidates(hits, texts, "What did they eat at pottery?", "Ava");
  EXPECT_TRUE(got.wh_question);
  // Fatal because the loop below reads five candidates by index.
  ASSERT_EQ(got.candidates.size(), 5u);  // every turn of session 1, none of session 2
  std::vector<std::string> keys;
  for (const ConvCand& c : got.candidates)
    keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"s1t0", "s1t1", "s1t2", "s1t3", "s1t4"}));
  // base: s1t1 2 -> 1, s1t4 1 -> 0.5, turns that were no hit 0; one session: sess all 0.
  const std::vector<float> base = {0.0f, 1.0f, 0.0f, 0.0f, 0.5f};
  // Q = {pottery, ava}: "pottery" lies in the windows of turns 0 to 2 (turn 0 is in them), "ava"
  // in none; turn 0's window starts at 0, turn 4's ends at 4.
  const std::vector<float> ctx = {1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
  // 1 where the turn was spoken by the target, Ava: turns 0, 2 and 4.
  const std::vector<float> spk = {1.0f, 0.0f, 1.0f, 0.0f, 1.0f};
  // 1 where the turn itself reads as a question. "Are you coming?" and "Really?" do; "Sure, why
  // not" has a question word in the middle, which is not enough.
  const std::vector<float> q = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_FLOAT_EQ(got.candidates[i].base, base[i]);
    EXPECT_EQ(got.candidates[i].sess, 0.0f);
    EXPECT_FLOAT_EQ(got.candidates[i].ctx, ctx[i]);
    EXPECT_EQ(got.candidates[i].spk, spk[i]);
    EXPECT_EQ(got.candidates[i].q, q[i]);
  }
  EXPECT_FALSE(conv_candidates(hits, texts, "Did they eat?", "Ava").wh_question);
  // Candidates come from the sessions of the hits, so without hits there are none, and there is no
  // top score to divide by.
  EXPECT_TRUE(conv_candidates({}, texts, "What?", "Ava").candidates.empty());
}

TEST(SessionAbArmsTest, QuestionWordsAndTokens) {
  // Leading spaces and an opening quotation mark are skipped before the first word is compared.
  EXPECT_TRUE(is_wh_question("  \"What did they eat?"));
  EXPECT_FALSE(is_wh_question("Did they eat?"));
  EXPECT_FALSE(is_wh_question(""));
  // Either sign is enough: a final question mark, with spaces after it ignored, or a first word
  // such as "could" without any mark.
  EXPECT_TRUE(reads_as_question("Are you coming?"));
  EXPECT_TRUE(reads_as_question("Really?  "));
  EXPECT_TRUE(reads_as_question("Could be fun"));
  EXPECT_FALSE(reads_as_question("Sure, why not"));
  EXPECT_FALSE(reads_as_question("Did, maybe"));  // the first word is not stripped
  using Tokens = std::set<std::string, std::less<>>;
  // Words are lower-cased, the possessive suffix is cut and numbers stay. "ok" is too short to be
  // kept.
  EXPECT_EQ(tokenize_simple("The KILN's heat, 2023 caf\u00e9 ok"),
            (Tokens{"kiln", "heat", "2023", "caf\u00e9"}));
  // "ccc" with three bytes is dropped and the four bytes of the next check are kept, which puts
  // the minimum length at four.
  EXPECT_EQ(tokenize_simple("a bb ccc"), Tokens{});
  // Length is measured in bytes: two two-byte letters make a token.
  EXPECT_EQ(tokenize_simple("\u00c9\u00c9"), Tokens{"\u00e9\u00e9"});
}

TEST(SessionAbArmsTest, RankingWeighsTheFields) {
  // The numbers after the key are base, sess, ctx, spk and q, the same order as in TuneWeights.
  // s2t0 scores by session and speaker, s1t0 by base alone, and s1t1 by context while also being a
  // question.
  const std::vector<ConvCand> cands = {
      {"s1t0", 1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      {"s1t1", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f},
      {"s2t0", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f},
  };
  const TuneWeights weights{1.0f, 1.0f, 1.0f, 1.0f, 0.5f};
  EXPECT_EQ(rank_conv_cands(cands, weights, false),
            (std::vector<std::string>{"s2t0", "s1t0", "s1t1"}));
  // For a wh-question the q weight is subtracted: s2t0 has 1 + 1 = 2, s1t0 has 1 and s1t1 has 1 -
  // 0.5 = 0.5. As a bonus it would give s1t1 1.5 and second place.
  EXPECT_EQ(rank_conv_cands(cands, weights, true),
            (std::vector<std::string>{"s2t0", "s1t0", "s1t1"}));
  EXPECT_EQ(rank_conv_cands(cands, TuneWeights{1.0f, 0.0f, 1.0f, 0.0f, 0.5f}, false),
            (std::vector<std::string>{"s1t0", "s1t1", "s2t0"}));
  EXPECT_EQ(rank_conv_cands(cands, TuneWeights{1.0f, 0.0f, 1.0f, 0.0f, 0.5f}, true),
            (std::vector<std::string>{"s1t0", "s1t1", "s2t0"}));
  // The penalty decides here: s1t0 has 0.5 and s1t1 has 1 - 0.6 = 0.4. Without the subtraction
  // s1t1 would lead with 1.
  EXPECT_EQ(rank_conv_cands(cands, TuneWeights{0.5f, 0.0f, 1.0f, 0.0f, 0.6f}, true),
            (std::vector<std::string>{"s1t0", "s1t1", "s2t0"}));
  // With base lowered to 0.3, s1t1 at 0.4 passes s1t0. Session and speaker weigh nothing, so s2t0
  // stays at 0.
  EXPECT_EQ(rank_conv_cands(cands, TuneWeights{0.3f, 0.0f, 1.0f, 0.0f, 0.6f}, true),
            (std::vector<std::string>{"s1t1", "s1t0", "s2t0"}));
  EXPECT_TRUE(rank_conv_cands({}, weights, true).empty());
}

// ---- metrics and report ---------------------------------------------------------------------

TEST(SessionAbReportTest, MetricTable) {
  struct Case {
    std::string name;
    RelevantSet relevant;
    std::vector<std::string> keys;
    ArmMetrics expected;
  };
  std::vector<std::string> twelve;
  RelevantSet twelve_set;
  for (int i = 0; i < 12; ++i) {
    twelve.push_back(turn_key(1, i));
    twelve_set.insert(turn_key(1, i));
  }
  std::vector<std::string> late;
  for (int i = 0; i < 20; ++i)
    late.push_back(turn_key(3, i));
  // Index 15 is rank 16, outside the top 10 but inside the 20 results that are kept.
  late[15] = "s1t2";
  // "half found" has an ideal gain of 1 + 1/log2(3) = 1.6309, so its nDCG is 1/1.6309 = 0.6131.
  // With twelve relevant turns recall@10 is limited to 10/12, but nDCG still reaches 1 because the
  // ideal list also ends at 10. "position 15" shows that the reciprocal rank looks past 10 while
  // the other figures do not. An empty relevant set gives zeros instead of a division by zero.
  const std::vector<Case> cases = {
      {"second place", {"s1t2"}, {"s3t0", "s1t2", "s3t1"}, {1, 1, 1, 0.5, 1 / std::log2(3.0), 7}},
      {"half found", {"s1t2", "s1t3"}, {"s1t3"}, {0.5, 0.5, 1, 1, 1 / (1 + 1 / std::log2(3.0)), 7}},
      {"twelve relevant", twelve_set, twelve, {5 / 12.0, 10 / 12.0, 1, 1, 1, 7}},
      {"position 15", {"s1t2"}, late, {0, 0, 0, 1 / 16.0, 0, 7}},
      {"empty relevant set", {}, {"s1t2"}, {0, 0, 0, 0, 0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArmMetrics m = score_arms(c.keys, c.relevant, 7.0);
    EXPECT_DOUBLE_EQ(m.recall_at_5, c.expected.recall_at_5);
    EXPECT_DOUBLE_EQ(m.recall_at_10, c.expected.recall_at_10);
    EXPECT_DOUBLE_EQ(m.recall_any_at_10, c.expected.recall_any_at_10);
    EXPECT_DOUBLE_EQ(m.mrr, c.expected.mrr);
    EXPECT_NEAR(m.ndcg_at_10, c.expected.ndcg_at_10, 1e-12);
    EXPECT_EQ(m.latency_ms, 7.0);
  }
  // The same two rankings again with the figures written out, so the expected values do not depend
  // on the formula used in the table.
  EXPECT_NEAR(score_arms(std::vector<std::string>{"s3t0", "s1t2"}, {"s1t2"}, 0).ndcg_at_10, 0.6309,
              1e-4);
  EXPECT_NEAR(score_arms(std::vector<std::string>{"s1t3"}, {"s1t2", "s1t3"}, 0).ndcg_at_10, 0.6131,
              1e-4);
}

TEST(SessionAbReportTest, PairedComparisons) {
  // Equal deltas have no variance, and t is then reported as 0 instead of infinity.
  const DeltaSummary same = delta_summary(std::vector<double>{0.5, 0.5, 0.5});
  EXPECT_EQ(same.mean_delta, 0.5);
  EXPECT_EQ(same.paired_t, 0.0);
  EXPECT_EQ(same.improved, 3u);
  EXPECT_EQ(same.tied, 0u);
  // One delta has no sample variance, since n - 1 is 0; t is 0 here as well.
  const DeltaSummary one = delta_summary(std::vector<double>{0.8});
  EXPECT_EQ(one.mean_delta, 0.8);
  EXPECT_EQ(one.paired_t, 0.0);
  // NaN is neither above nor below zero, so it counts as tied together with 0.0. The three counts
  // still add up to the number of deltas.
  const DeltaSummary mixed = delta_summary(std::vector<double>{1.0, 0.0, -0.5, NAN});
  EXPECT_EQ(mixed.improved, 1u);
  EXPECT_EQ(mixed.degraded, 1u);
  EXPECT_EQ(mixed.tied, 2u);
  const DeltaSummary spread = delta_summary(std::vector<double>{1.0, 0.0});
  EXPECT_DOUBLE_EQ(spread.paired_t, 1.0);  // 0.5 / sqrt(0.5 / 2)
  // No deltas at all: the mean has to be 0, not 0/0.
  const DeltaSummary none = delta_summary({});
  EXPECT_EQ(none.mean_delta, 0.0);
  EXPECT_EQ(none.improved + none.tied + none.degraded, 0u);
}

// Gives all arms the same recall@10 except the one at index 2, followup_session, which gets one
// more. Comparisons with that arm then have a known delta of 1 and those between other arms are
// ties. The value may exceed 1, as only differences and means are read.
PairResult ab_result(std::string id, std::uint8_t category, double recall) {
  PairResult r;
  r.id = std::move(id);
  r.category = category;
  for (ArmMetrics& m : r.metrics)
    m.recall_at_10 = recall;
  r.metrics[2].recall_at_10 = recall + 1;
  return r;
}

TEST(SessionAbReportTest, CategoriesAndOrder) {
  // Categories 0, 7 and 250 share "unknown", whose mean recall is (0.5 + 0 + 1) / 3 = 0.5. The
  // pairs are given out of order so that the sorting is visible.
  const Report report = build_report({ab_result("c_q2", 0, 0.5), ab_result("c_q10", 7, 0.0),
                                      ab_result("c_q3", 2, 1.0), ab_result("c_q4", 250, 1.0)},
                                     pipeline::config::Tier1NerProvider::Heuristic, 1);
  // Every number outside 1-5 lands in "unknown".
  ASSERT_EQ(report.by_category.size(), 2u);
  EXPECT_EQ(report.by_category.at("unknown")[0].pairs, 3u);
  EXPECT_DOUBLE_EQ(report.by_category.at("unknown")[0].recall_at_10, 0.5);
  EXPECT_EQ(report.by_category.at("temporal")[0].pairs, 1u);
  // Ids sort as text, which puts "c_q10" before "c_q2".
  EXPECT_EQ(report.per_pair[0].id, "c_q10");
  EXPECT_EQ(report.per_pair[1].id, "c_q2");
  // session_vs_stateless, recall_at_10: followup_session is one better on every pair.
  EXPECT_DOUBLE_EQ(report.comparisons[0][1].mean_delta, 1.0);
  EXPECT_EQ(report.comparisons[0][1].improved, 4u);
  // Index 4 is prod_vs_local. Neither of its arms is the improved one, so all four deltas are 0.
  EXPECT_EQ(report.comparisons[4][1].tied, 4u);

  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // change in the layout.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(report_json(report));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ner_provider", "dataset", "commit", "conversations", "pairs", "top_k",
                      "arms", "session_vs_stateless", "session_vs_full", "sessionprior_vs_session",
                      "conv_vs_session", "prod_vs_local", "by_category", "per_pair"}));
  EXPECT_EQ(json.at("ner_provider"), "Heuristic");
  EXPECT_EQ(json.at("commit"), "0.6.0");
  std::vector<std::string> pair_keys;
  for (const auto& [key, value] : json.at("per_pair").at(0).items())
    pair_keys.push_back(key);
  EXPECT_EQ(pair_keys.size(), 18u);
  EXPECT_EQ(pair_keys[6], "retrieved_full");
  EXPECT_EQ(pair_keys[17], "conv_rerank_prod");
}

TEST(SessionAbReportTest, NoPairs) {
  const Report report = build_report({}, pipeline::config::Tier1NerProvider::Spacy, 0);
  // A mean over no pairs has to be written as a number: nlohmann writes NaN as null, and the
  // comparison with 0.0 below would then fail.
  const nlohmann::json json = nlohmann::json::parse(report_json(report));
  EXPECT_EQ(json.at("pairs"), 0);
  EXPECT_EQ(json.at("top_k"), 20);
  EXPECT_TRUE(json.at("by_category").empty());
  EXPECT_TRUE(json.at("per_pair").empty());
  EXPECT_EQ(json.at("arms").at("conv_rerank").at("mrr"), 0.0);
  EXPECT_EQ(json.at("prod_vs_local").at("ndcg_at_10").at("tied"), 0);
}

// ---- tuning ---------------------------------------------------------------------------------

TEST(SessionAbTuningTest, Grid) {
  const std::vector<TuneWeights> grid = tune_grid();
  ASSERT_EQ(grid.size(), 324u);
  auto as_vector = [](const TuneWeights& t) {
    return std::vector<float>{t.w_base, t.w_sess, t.w_ctx, t.w_spk, t.w_q};
  };
  // The order of the grid matters because ties keep the earliest entry. The last weight moves
  // fastest: w_q changes at index 1, and after its three values w_spk moves on at index 3.
  EXPECT_EQ(as_vector(grid[0]), (std::vector<float>{0.25f, 0.25f, 1.0f, 0.4f, 0.25f}));
  EXPECT_EQ(as_vector(grid[1]), (std::vector<float>{0.25f, 0.25f, 1.0f, 0.4f, 0.5f}));
  EXPECT_EQ(as_vector(grid[3]), (std::vector<float>{0.25f, 0.25f, 1.0f, 0.8f, 0.25f}));
  EXPECT_EQ(as_vector(grid[323]), (std::vector<float>{1.0f, 1.0f, 2.5f, 1.2f, 1.0f}));
}

// A pair whose relevant turn is first only when w_ctx outweighs w_base.
TunePair ab_tune_pair(bool ctx_wins) {
  TunePair p;
  // s1t0 scores exactly w_base and s1t1 exactly w_ctx, as the other fields are 0. The larger of
  // the two weights alone decides the order.
  p.candidates = {{"s1t0", 1.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {"s1t1", 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}};
  p.relevant = {ctx_wins ? "s1t1" : "s1t0"};
  return p;
}

TEST(SessionAbTuningTest, FoldsAndTies) {
  std::vector<TunePair> seven;
  for (int i = 0; i < 7; ++i)
    seven.push_back(ab_tune_pair(true));
  const TuneReport report = run_tune(seven);
  ASSERT_EQ(report.folds.size(), 5u);
  // Seven pairs over five folds leave two over, and these go to the first two folds.
  const std::vector<std::uint64_t> sizes = {2, 2, 1, 1, 1};
  for (size_t f = 0; f < 5; ++f) {
    EXPECT_EQ(report.folds[f].fold, f);
    EXPECT_EQ(report.folds[f].test_pairs, sizes[f]);
    EXPECT_EQ(report.folds[f].test_mrr, 1.0);
  }
  // Every entry ranks s1t1 first (w_ctx >= 1 > w_base): ties on both figures keep entry 0.
  EXPECT_EQ(report.full_data_best_weights.w_base, 0.25f);
  EXPECT_EQ(report.full_data_best_weights.w_q, 0.25f);
  EXPECT_EQ(report.full_data_best_mrr, 1.0);
  EXPECT_EQ(report.cv_mean_test_mrr, 1.0);
  // The baseline weighs base 1 over ctx 0.6: recall@10 1 (two candidates) but MRR 1/2.
  EXPECT_EQ(report.baseline_full_recall_at_10, 1.0);
  EXPECT_EQ(report.baseline_full_mrr, 0.5);

  // Two pairs: the folds without test pairs report zeros, and the means still divide by 5.
  const std::vector<TunePair> two = {ab_tune_pair(true), ab_tune_pair(true)};
  const TuneReport small = run_tune(two);
  EXPECT_EQ(small.folds[2].test_pairs, 0u);
  EXPECT_EQ(small.folds[2].test_mrr, 0.0);
  // Two folds score 1 and three score 0, so the mean is 2/5 = 0.4.
  EXPECT_DOUBLE_EQ(small.cv_mean_test_mrr, 0.4);

  // A later entry wins only by a strictly better figure.
  const std::vector<TuneWeights> grid = {{1.0f, 0.0f, 0.5f, 0.0f, 0.0f},
                                         {1.0f, 0.0f, 0.5f, 0.0f, 1.0f},
                                         {0.25f, 0.0f, 1.0f, 0.0f, 0.0f}};
  const TunePair pair = ab_tune_pair(true);
  // Only addresses are passed on, so pair has to outlive this vector and both calls.
  const std::vector<const TunePair*> pointers = {&pair};
  // Both candidates fit in the top 10, so recall@10 is 1 for each entry and the MRR decides. The
  // first two weigh base 1 over context 0.5, which puts the relevant turn second (1/2); the third
  // weighs 0.25 against 1 and puts it first (1).
  const TuneChoice best = best_tune_weights(pointers, grid);
  EXPECT_EQ(best.weights.w_base, 0.25f);
  // The first two entries differ only in w_q, and the candidates have q = 0, so they tie and the
  // earlier one stays.
  const TuneChoice tied = best_tune_weights(pointers, std::span(grid).first(2));
  EXPECT_EQ(tied.weights.w_q, 0.0f);
}

TEST(SessionAbTuningTest, NoPairs) {
  const TuneReport report = run_tune({});
  EXPECT_EQ(report.pairs, 0u);
  EXPECT_EQ(report.grid_size, 324u);
  for (const TuneFoldReport& f : report.folds) {
    EXPECT_EQ(f.test_pairs, 0u);
    // With nothing to score no entry is better than another, so the first of the grid remains the
    // choice in each fold.
    EXPECT_EQ(f.best_weights.w_base, 0.25f);
    EXPECT_EQ(f.best_weights.w_spk, 0.4f);
    EXPECT_EQ(f.train_recall_at_10, 0.0);
  }
  EXPECT_EQ(report.full_data_best_weights.w_ctx, 1.0f);
  Result<std::string> json = tune_report_json(report);
  ASSERT_TRUE(json.ok());
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(*json);
  EXPECT_EQ(parsed.at("mode"), "tune");
  // Compares as double without tolerance: 0.6f widened to double is about 0.60000002, so the
  // report has to contain the short form 0.6.
  EXPECT_EQ(parsed.at("baseline_weights").at("w_ctx").get<double>(), 0.6);
  EXPECT_EQ(parsed.at("folds").size(), 5u);
  EXPECT_EQ(parsed.at("folds").at(0).begin().key(), "fold");
}

// ---- the program ----------------------------------------------------------------------------

TEST(SessionAbProgramTest, RunsTheArmsOnTheMiniDataset) {
  const TempDir dir("session-ab");
  ab_write(dir.path() / "ab.json", ab_extended_mini());
  const ProgramRun run = run_ab({"--locomo", "ab.json", "--ner-provider", "heuristic"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Progress goes to stderr, which leaves stdout as pure JSON for the parser below. The pair count
  // runs across conversations: c2 adds none and the total remains 3. The third added question is
  // missing from the count because it is a follow-up already.
  EXPECT_EQ(run.err,
            "processing 2 conversations...\nconversation c1 indexed (3 sessions)\n"
            "conversation c1 done (3 pairs so far)\nconversation c2 indexed (1 sessions)\n"
            "conversation c2 done (3 pairs so far)\n");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report.at("pairs"), 3);
  EXPECT_EQ(report.at("conversations"), 2);
  EXPECT_EQ(report.at("top_k"), 20);
  EXPECT_EQ(report.at("arms").size(), 6u);
  EXPECT_EQ(report.at("arms").begin().key(), "full_stateless");
  for (const char* comparison : {"session_vs_stateless", "session_vs_full",
                                 "sessionprior_vs_session", "conv_vs_session", "prod_vs_local"}) {
    EXPECT_EQ(report.at(comparison).size(), 5u) << comparison;
  }
  // The added categories 7 and 0 both fall under "unknown", which explains its two pairs; c1_q1
  // supplies the other category.
  EXPECT_EQ(report.at("by_category").size(), 2u);
  EXPECT_EQ(report.at("by_category").at("unknown").at("conv_rerank").at("pairs"), 2);
  const auto& pairs = report.at("per_pair");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].at("id"), "c1_q1");
  EXPECT_EQ(pairs[1].at("id"), "c1_q12");
  EXPECT_EQ(pairs[2].at("id"), "c1_q13");
  EXPECT_EQ(pairs[0].at("question_followup"), "When does their pottery class start?");
  EXPECT_EQ(pairs[2].at("question_followup"), "Did they go?");
  // The evidence "D2:x:5" comes through the whole program as turn index 4 of session 2.
  EXPECT_EQ(pairs[2].at("relevant_turns"), nlohmann::json({"s2t4"}));
  for (const auto& pair : pairs) {
    for (const char* list :
         {"retrieved_full", "retrieved_followup_stateless", "retrieved_followup_session",
          "retrieved_session_prior", "retrieved_conv_rerank", "retrieved_conv_rerank_prod"}) {
      EXPECT_TRUE(pair.at(list).is_array()) << list;
      EXPECT_LE(pair.at(list).size(), 20u) << list;
    }
  }

  // --out writes the same report without a final line end.
  const ProgramRun written =
      run_ab({"--locomo", "ab.json", "--ner-provider", "heuristic", "--out", "r.json"}, dir.path());
  ASSERT_EQ(written.status, 0) << written.err;
  // With --out stdout carries this one line instead of the report, and the path is repeated as it
  // was given.
  EXPECT_EQ(written.out, "wrote session A/B report to r.json\n");
  const std::string file = read_whole_file(dir.path() / "r.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '}');
  EXPECT_EQ(nlohmann::json::parse(file).at("per_pair").size(), 3u);
}

TEST(SessionAbProgramTest, TuneMode) {
  const TempDir dir("session-ab-tune");
  ab_write(dir.path() / "ab.json", ab_extended_mini());
  const ProgramRun run =
      run_ab({"--locomo", "ab.json", "--ner-provider", "heuristic", "--tune", "--out", "r.json"},
             dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Tune mode writes its report to stdout even when --out is given, and the named file is not
  // created.
  EXPECT_FALSE(fs::exists(dir.path() / "r.json"));
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report.at("mode"), "tune");
  EXPECT_EQ(report.at("pairs"), 3);
  EXPECT_EQ(report.at("grid_size"), 324);
  EXPECT_EQ(report.at("folds").size(), 5u);
  // Three pairs fill folds 0 to 2; folds 3 and 4 are still listed, with no test pairs.
  EXPECT_EQ(report.at("folds").at(3).at("test_pairs"), 0);

  const ProgramRun none = run_ab(
      {"--locomo", kAbMini, "--ner-provider", "heuristic", "--tune", "--limit-conversations", "0"});
  // A limit of 0 is a valid run, not an error: the status is 0 and the complete report is written.
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, "processing 0 conversations...\n");
  const nlohmann::json empty = nlohmann::json::parse(none.out);
  EXPECT_EQ(empty.at("pairs"), 0);
  // These are the weights of grid entry 0, kept because no pair can favour another. The exact
  // match also needs 0.4 to be written in its short form, as with the baseline weights.
  EXPECT_EQ(
      empty.at("full_data_best_weights"),
      nlohmann::json(
          {{"w_base", 0.25}, {"w_sess", 0.25}, {"w_ctx", 1.0}, {"w_spk", 0.4}, {"w_q", 0.25}}));
}

TEST(SessionAbProgramTest, NoConversations) {
  const ProgramRun run =
      run_ab({"--locomo", kAbMini, "--ner-provider", "heuristic", "--limit-conversations", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "processing 0 conversations...\n");
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report.at("conversations"), 0);
  EXPECT_EQ(report.at("pairs"), 0);
  EXPECT_EQ(report.at("arms").at("followup_session").at("recall_at_10"), 0.0);
  EXPECT_TRUE(report.at("by_category").empty());
}

TEST(SessionAbProgramTest, Failures) {
  const TempDir dir("session-ab-failures");
  const std::string missing = dir / "missing.json";
  const std::string empty_turns = dir / "no-turns.json";
  // This text parses as a dataset, so the run fails only at indexing, after the progress line. An
  // empty session yields no request, and an empty batch is refused.
  ab_write(
      empty_turns,
      R"([{"sample_id": "c9", "qa": [], "conversation": {"speaker_a": "A", "session_1": []}}])");
  const std::string bad = dir / "bad.json";
  // The expected message names column 30, which is the brace closing the conversation object. Any
  // change to this text moves that number.
  ab_write(bad, R"([{"sample_id": "c9", "qa": []}])");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 stands for a run that failed and 2 for a wrong command line. The last row also names
  // a file that does not exist but expects 2, so the options are checked before the dataset is
  // opened.
  const std::vector<Case> cases = {
      {"missing file",
       {"--locomo", missing, "--ner-provider", "heuristic"},
       1,
       "Error: failed to read " + missing + "\n\nCaused by:\n    No such file or directory\n"},
      {"no conversation field",
       {"--locomo", bad, "--ner-provider", "heuristic"},
       1,
       "Error: failed to parse LoCoMo JSON\n\nCaused by:\n    missing field `conversation` at "
       "line 1 column 30\n"},
      {"a conversation without turns",
       {"--locomo", empty_turns, "--ner-provider", "heuristic"},
       1,
       "processing 1 conversations...\nError: requests must not be empty\n"},
      {"no --locomo",
       {"--ner-provider", "heuristic"},
       2,
       "--locomo is required\nRun with --help for more information.\n"},
      {"a limit that is no number", {"--locomo", missing, "--limit-conversations", "x"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_ab(c.args);
    EXPECT_EQ(run.status, c.status);
    // Nothing may reach stdout on failure, so a caller that reads the report gets no partial JSON.
    EXPECT_EQ(run.out, "");
    // An empty err means that the text is left unchecked, not that stderr has to be empty.
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
  }
  // Help that was asked for goes to stdout with status 0, unlike the usage errors above, which go
  // to stderr with 2.
  const ProgramRun help = run_ab({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("A/B: session-aware vs stateless retrieval on LoCoMo follow-ups"),
            std::string::npos);
  EXPECT_NE(help.out.find("--tune"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::evaluation::session_ab_benchmark
