// The case classifier: the decision records and their files, the stored bank text, the neighbour
// vote, the calibration figures, and runs of the built program on the fixture bank.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program.hpp"
#include "evaluation/kopbench_cases.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::kopbench_cases {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using records::memory_api::SearchMemory;
using Strings = std::vector<std::string>;

// The macro expands to a string literal, so the compiler joins it to "/datasets". The path serves
// both as the working directory of the fixture run and as a prefix where a test runs elsewhere.
const std::string kDatasets = KELVARIN_FIXTURES_DIR "/datasets";

// Binary mode keeps the "\r\n" and "\t\n" sequences of the loader tests byte for byte. The
// temporary stream closes at the end of the statement, so the text is on disk before the next call
// reads it, and a second write to the same path replaces the first.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// For lines that must parse. It goes through the same two steps, parse_line then from_raw, so a
// test can check the derived fields from one line of JSON.
Decision decision_of(const std::string& line) {
  Result<RawDecision> raw = parse_line(line);
  EXPECT_TRUE(raw.ok()) << line << ": " << raw.error().to_string();
  return Decision::from_raw(std::move(raw).value());
}

// ---- records --------------------------------------------------------------------------------

TEST(KopbenchCaseClassifierTest, FromRawAndBankText) {
  // The record carries an unknown key, a nested state with its keys out of order, a repeated label
  // and a criterion that is not a string. None of these may make the parse fail.
  const Decision d =
      decision_of(R"({"id":"d1","family":"f","state":{"b":2,"a":[1,2.5,true,null]},"extra":1,)"
                  R"("question":{"type":"t","instructions":"Decide.","criteria":["fast",3]},)"
                  R"("labels":["no","yes","no"],"expected":"yes"})");
  EXPECT_EQ(d.id, "d1");
  EXPECT_EQ(d.family, "f");
  EXPECT_EQ(d.qtype, "t");
  EXPECT_EQ(d.options, (Strings{"no", "yes", "no"}));
  EXPECT_EQ(d.decided, "yes");
  // The state becomes compact JSON with sorted keys, so b before a in the input comes out as a
  // before b. Array order is kept.
  EXPECT_EQ(d.situation, R"({"a":[1,2.5,true,null],"b":2})");
  // Array criteria are numbered from 0 by position. The number 3 is not text, so its slot stays
  // but is empty, and later criteria would keep their numbers.
  EXPECT_EQ(d.rubric, "Decide. [option0: fast] [option1: ]");
  EXPECT_EQ(d.bank_text(),
            "Past decision (labeled example).\nSituation: {\"a\":[1,2.5,true,null],\"b\":2}\n"
            "Rubric: Decide. [option0: fast] [option1: ]\nOptions: no, yes, no\nDecided: yes");

  // Each fragment starts inside the question object and closes it itself. Together the rows fix
  // the text rule: a string is used bare, null becomes empty, and other values become compact
  // JSON. Criteria in an object are listed by sorted key, while an empty array, a plain string or
  // null adds nothing to the rubric.
  const struct {
    std::string fragment;  // the question's criteria, state and expected
    std::string rubric;
    std::string situation;
    std::string decided;
  } cases[] = {
      {R"("instructions":"R"},"state":null,"expected":7)", "R", "", "7"},
      {R"("instructions":"R","criteria":{"b":"y","a":"x","c":5}},"state":"s","expected":true)",
       "R [a: x] [b: y] [c: ]", "s", "true"},
      {R"("instructions":"R","criteria":[]},"state":"s","expected":{"z":1,"k":"v"})", "R", "s",
       R"({"k":"v","z":1})"},
      {R"("instructions":"R","criteria":"text"},"state":[],"expected":null)", "R", "[]", ""},
      {R"("instructions":"R","criteria":null},"state":1.5,"expected":-2)", "R", "1.5", "-2"},
  };
  for (const auto& c : cases) {
    // The opening part leaves two braces open, the record's and the question's. The fragment
    // closes the question, and the brace added here closes the record.
    const Decision e = decision_of(R"({"id":"x","family":"f","labels":[],"question":{"type":"t",)" +
                                   c.fragment + "}");
    EXPECT_EQ(e.rubric, c.rubric) << c.fragment;
    EXPECT_EQ(e.situation, c.situation) << c.fragment;
    EXPECT_EQ(e.decided, c.decided) << c.fragment;
    // With no labels the Options line is still written, empty after its space, so the text keeps
    // the same sections for every decision.
    EXPECT_TRUE(e.bank_text().find("\nOptions: \nDecided: ") != std::string::npos);
  }
}

TEST(KopbenchCaseClassifierTest, LoadsJsonLines) {
  TempDir dir("kop-load");
  const std::string good =
      R"({"id":"a","family":"f","state":"s","question":{"type":"t","instructions":"i"},)"
      R"("labels":["x"],"expected":"x"})";
  // Five lines: an empty one, blanks ending in "\r\n", a record ending in "\r\n", a tab, and a
  // record with trailing blanks and no newline. Only the two records count. They share an id and
  // both are kept, since repeats are resolved later, in bank_requests and bank_index.
  write_text(dir.path() / "mixed.jsonl", "\n  \r\n" + good + "\r\n\t\n" + good + "  ");
  Result<std::vector<Decision>> loaded = load_jsonl((dir.path() / "mixed.jsonl").string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->size(), 2u);

  // A file with only blank lines is a success with no decisions, not an error.
  write_text(dir.path() / "blank.jsonl", "\n \n\r\n");
  loaded = load_jsonl((dir.path() / "blank.jsonl").string());
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());

  const struct {
    std::string text;
    // Text looked for anywhere in the full error. An empty cause is found in any string, so that
    // row checks only that the load fails with the right outer message.
    std::string cause;
  } bad[] = {
      {R"({"id":"a","state":"s","question":{"type":"t","instructions":"i"},)"
       R"("labels":[],"expected":"x"})",
       "missing field `family`"},
      {good + " {}", "trailing"},
      {R"({"id":"a","id":"b","family":"f","state":"s","question":{"type":"t","instructions":"i"},)"
       R"("labels":[],"expected":"x"})",
       "duplicate field `id`"},
      {R"({"id":"a","family":"f","state":"s","question":{"type":"t"},"labels":[],"expected":1})",
       "missing field `instructions`"},
      {R"({"id":"a","family":"f","state":"s","question":{"type":"t","instructions":"i"},)"
       R"("labels":[1],"expected":"x"})",
       "invalid type"},
      {"not json", ""},
  };
  for (const auto& c : bad) {
    const fs::path path = dir.path() / "bad.jsonl";
    // The bad line sits between two good ones, so the load must fail as a whole instead of
    // skipping the line and returning two decisions.
    write_text(path, good + "\n" + c.text + "\n" + good + "\n");
    const Result<std::vector<Decision>> r = load_jsonl(path.string());
    ASSERT_FALSE(r.ok()) << c.text;
    // The front of the chain is the outermost message and names the file. The parser's own reason
    // sits deeper and shows up through to_string.
    EXPECT_EQ(r.error().chain().front(), "bad line in " + path.string());
    EXPECT_NE(r.error().to_string().find(c.cause), std::string::npos) << r.error().to_string();
  }

  const Result<std::vector<Decision>> missing = load_jsonl((dir.path() / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain().front(), "failed to read " + (dir.path() / "none").string());
}

TEST(KopbenchCaseClassifierTest, BankRequestsKeepTheLaterOfARepeatedId) {
  // The ids run a, b, a, a, which separates the position of a repeated id from the content that
  // wins.
  std::vector<Decision> bank(4);
  bank[0].id = "a";
  bank[0].decided = "first";
  bank[1].id = "b";
  bank[2].id = "a";
  bank[2].decided = "second";
  bank[3].id = "a";
  bank[3].decided = "third";
  Strings repeated;
  const auto requests = bank_requests(bank, "u", repeated);
  ASSERT_EQ(requests.size(), 2u);
  // The request for a keeps the place of its first appearance, ahead of b, though its content
  // comes from the last one.
  EXPECT_EQ(requests[0].request_id, "req-a");
  EXPECT_EQ(requests[0].session_id, "a");
  EXPECT_EQ(requests[0].user_id, "u");
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].role, "user");
  EXPECT_TRUE(requests[0].messages[0].content.ends_with("Decided: third"));
  EXPECT_EQ(requests[1].request_id, "req-b");
  // The id occurs three times but is reported once.
  EXPECT_EQ(repeated, Strings{"a"});
  // The index must choose the same decision as the requests. Otherwise a hit on session a would
  // vote with a decision other than the one stored under it.
  EXPECT_EQ(bank_index(bank).at("a")->decided, "third");
}

// ---- voting ---------------------------------------------------------------------------------

Decision labelled(std::string id, Strings options, std::string decided) {
  // Fields not set here stay at their defaults, which is why the report and query tests see an
  // empty situation and rubric.
  Decision d;
  d.id = std::move(id);
  d.options = std::move(options);
  d.decided = std::move(decided);
  return d;
}

SearchMemory hit(std::optional<std::string> session, float score) {
  SearchMemory m;
  m.session_id = std::move(session);
  m.score = score;
  return m;
}

TEST(KopbenchCaseClassifierTest, SelectsNeighbours) {
  const std::vector<Decision> bank = {
      labelled("n1", {"no", "yes"}, "yes"), labelled("n2", {"no", "yes"}, "no"),
      labelled("n3", {"yes", "no"}, "no"), labelled("n4", {"no", "yes"}, "yes"),
      labelled("n5", {"no", "yes"}, "no")};
  const BankIndex index = bank_index(bank);
  const Decision test_case = labelled("t", {"no", "yes"}, "yes");
  // Eight hits shrink to four neighbours. The hit without a session and the one with an unknown id
  // have no decision, n3 is dropped despite its high score, and the two n1 hits become one.
  const std::vector<SearchMemory> hits = {
      hit("n2", 1.0f),      hit("n1", 0.5f),
      hit("n1", 3.0f),      hit(std::nullopt, 9.0f),
      hit("unknown", 8.0f), hit("n3", 7.0f),
      hit("n4", 1.0f),      hit("n5", std::numeric_limits<float>::quiet_NaN())};
  const std::vector<Neighbour> kept = select_neighbours(test_case, hits, index, 10);
  ASSERT_EQ(kept.size(), 4u);  // n3's label list is in another order
  EXPECT_EQ(kept[0].decision->id, "n1");
  // Repeated hits keep the best score: 3, not the earlier 0.5 and not the sum 3.5.
  EXPECT_EQ(kept[0].score, 3.0f);
  EXPECT_EQ(kept[1].decision->id, "n2");  // equal scores by id
  EXPECT_EQ(kept[2].decision->id, "n4");
  EXPECT_EQ(kept[3].decision->id, "n5");  // only NaN hits: never above minus infinity
  // The last argument caps the result, here cutting four neighbours to two.
  EXPECT_EQ(select_neighbours(test_case, hits, index, 2).size(), 2u);
}

TEST(KopbenchCaseClassifierTest, Votes) {
  const Decision yes = labelled("y", {"no", "yes"}, "yes");
  const Decision no = labelled("n", {"no", "yes"}, "no");
  const Decision outside = labelled("o", {"no", "yes"}, "maybe");
  // The label list differs from the neighbours' lists on purpose: vote counts over the test case's
  // labels and does not filter by list, which is the work of select_neighbours.
  const Decision test_case = labelled("t", {"yes", "no", "yes"}, "yes");

  // Scores 2 and 1: e / (e + 1) and 1 / (e + 1).
  std::vector<Neighbour> kept = {{&yes, 2.0f}, {&no, 1.0f}};
  // The weights are a softmax over the scores, so they sum to 1 and depend only on score
  // differences.
  std::vector<double> w = vote_weights(kept);
  EXPECT_NEAR(w[0], 0.7311, 5e-5);
  EXPECT_NEAR(w[1], 0.2689, 5e-5);
  // The last argument is the least number of neighbours needed for an answer; two are just enough
  // here.
  std::optional<Prediction> p = vote(test_case, kept, w, 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "yes");
  EXPECT_NEAR(p->confidence, 0.7311, 5e-5);
  EXPECT_EQ(p->votes.size(), 2u);  // repeated labels give one entry

  // Equal scores: 0.5 each, the tie to the later label.
  kept = {{&no, 1.0f}, {&yes, 1.0f}};
  p = vote(test_case, kept, vote_weights(kept), 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "yes");
  // Exact comparison works because equal scores give one term over twice that term, which is 0.5
  // without rounding.
  EXPECT_EQ(p->confidence, 0.5);
  EXPECT_EQ(p->votes.at("no"), 0.5);

  // Too few neighbours abstain; min-votes 0 votes with nothing.
  EXPECT_FALSE(vote(test_case, kept, vote_weights(kept), 3));
  p = vote(test_case, {}, {}, 0);
  ASSERT_TRUE(p);
  // Without neighbours every label ties at 0, so the tie rule alone picks the answer.
  EXPECT_EQ(p->label, "yes");
  EXPECT_EQ(p->confidence, 0.0);
  EXPECT_FALSE(vote(labelled("e", {}, ""), {}, {}, 0));  // no labels

  // A decision outside the labels keeps its weight in the normaliser but adds no vote.
  kept = {{&outside, 1.0f}, {&no, 1.0f}};
  p = vote(test_case, kept, vote_weights(kept), 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "no");
  EXPECT_EQ(p->confidence, 0.5);
  // at() throws for an absent key, so this also shows that a label nobody voted for still has an
  // entry.
  EXPECT_EQ(p->votes.at("yes"), 0.0);
}

TEST(KopbenchCaseClassifierTest, BrierAndCalibration) {
  Agg agg;
  const auto prediction = [](std::string label, double confidence,
                             std::map<std::string, double> votes) {
    return std::optional<Prediction>(Prediction{std::move(label), confidence, std::move(votes)});
  };
  agg.record(prediction("yes", 0.75, {{"no", 0.25}, {"yes", 0.75}}), "yes");
  agg.record(prediction("no", 0.6, {{"no", 0.6}, {"yes", 0.4}}), "yes");
  // The expected label has no vote entry. The Brier sum runs over the entries present, giving 0 +
  // 1 rather than 2.
  agg.record(prediction("yes", 1.0, {{"no", 0.0}, {"yes", 1.0}}), "other");
  // An abstention raises n but not covered. It lowers coverage, while Brier, ECE and accuracy
  // divide by covered.
  agg.record(std::nullopt, "yes");
  EXPECT_EQ(agg.n, 4u);
  EXPECT_EQ(agg.covered, 3u);
  EXPECT_EQ(agg.correct, 1u);
  // Bins are a tenth wide: 0.75 falls in bin 7 and 0.6 in bin 6. A confidence of 1.0 would give
  // index 10, so it goes into the last bin, 9.
  EXPECT_EQ(agg.bin_count[7], 1u);
  EXPECT_EQ(agg.bin_count[6], 1u);
  EXPECT_EQ(agg.bin_count[9], 1u);  // confidence 1.0
  const nlohmann::json s = summarize(agg);
  // Brier: (0.0625 + 0.0625) + (0.36 + 0.36) + (0 + 1) = 1.845 over 3.
  EXPECT_NEAR(s["brier"].get<double>(), 1.845 / 3, 1e-12);
  // ECE: 1/3 x |1 - 0.75| + 1/3 x |0 - 0.6| + 1/3 x |0 - 1| = 1.85 / 3.
  EXPECT_NEAR(s["ece"].get<double>(), 1.85 / 3, 1e-12);
  EXPECT_NEAR(s["accuracy_covered"].get<double>(), 1.0 / 3, 1e-12);
  EXPECT_EQ(s["coverage"].get<double>(), 0.75);
  EXPECT_EQ(s.dump(), R"({"accuracy_covered":0.3333333333333333,"brier":0.615,"coverage":0.75,)"
                      R"("covered":3,"ece":0.6166666666666667,"n":4})");
  // Nothing recorded must give zeros. An unguarded 0/0 would be NaN, which the JSON library writes
  // as null.
  EXPECT_EQ(summarize(Agg{}).dump(),
            R"({"accuracy_covered":0.0,"brier":0.0,"coverage":0.0,"covered":0,"ece":0.0,"n":0})");
}

TEST(KopbenchCaseClassifierTest, ReportLines) {
  Decision d = labelled("c1", {"no", "yes"}, "yes");
  d.family = "f";
  d.qtype = "t";
  // An abstained case keeps all its keys with null values, so report lines have the same shape
  // whether or not there was a prediction.
  EXPECT_EQ(report_line(d, std::nullopt),
            R"({"confidence":null,"expected":"yes","family":"f","id":"c1","predicted":null,)"
            R"("probs":null,"qtype":"t"})");
  EXPECT_EQ(report_line(d, Prediction{"yes", 0.75, {{"no", 0.25}, {"yes", 0.75}}}),
            R"({"confidence":0.75,"expected":"yes","family":"f","id":"c1","predicted":"yes",)"
            R"("probs":{"no":0.25,"yes":0.75},"qtype":"t"})");
  // The query has the same sections as the bank text but leaves out the Decided line, so the known
  // answer does not enter the search. The flag drops the Options line as well.
  EXPECT_EQ(query_text(d, false), "Situation: \nRubric: \nOptions: no, yes");
  EXPECT_EQ(query_text(d, true), "Situation: \nRubric: ");
}

// ---- the built program ----------------------------------------------------------------------

ProgramRun run_classifier(const Strings& args, const fs::path& cwd) {
  // A fresh home keeps the user's own settings out of the run. The environment guards are declared
  // after the directory, so they restore the variables before it is removed.
  TempDir home("kop-home");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "config").string());
  return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/kopbench_case_classifier", args,
                                        nullptr, cwd);
}

TEST(KopbenchCaseClassifierTest, ClassifiesTheFixtureCases) {
  TempDir out("kop-out");
  const std::string items = (out.path() / "items.jsonl").string();
  // The bank and test paths are relative and resolve against the datasets directory, and the blank
  // after the comma must be trimmed. The report path is absolute, so nothing is written among the
  // fixtures.
  const ProgramRun run = run_classifier(
      {"--bank", "bank1.jsonl, bank2.jsonl", "--test", "cases.jsonl", "--out", items}, kDatasets);
  ASSERT_EQ(run.status, 0) << run.err;
  // 6 + 7 = 13 decisions are read, but rollout-4 occurs twice, so 12 are indexed. Progress goes to
  // stderr, leaving stdout as pure JSON.
  EXPECT_TRUE(run.err.starts_with(
      "bank bank1.jsonl: 6 items\nbank bank2.jsonl: 7 items\ntest cases.jsonl: 4 items\n"
      "warning: bank decision id rollout-4 appears more than once; the later one is used\n"
      "indexed 12 bank decisions\n--- trace case-1 (expected yes)\n    retr "))
      << run.err;
  std::size_t traces = 0;
  // Searching again from at + 1 moves past the match just found, so the loop ends.
  for (std::size_t at = run.err.find("--- trace "); at != std::string::npos;
       at = run.err.find("--- trace ", at + 1)) {
    ++traces;
  }
  EXPECT_EQ(traces, 2u) << run.err;
  // rollout-4 answers with its later decision.
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(R"(\n    retr rollout-4 score=[0-9.]+ w=[0-9.]+ label=no\n)")))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("per-item report -> " + items + "\n")) << run.err;

  const nlohmann::json summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary.dump(2) + "\n", run.out);  // pretty, keys in byte order
  // Counts the decisions as read, before the repeated id is merged, hence 13 and not 12.
  EXPECT_EQ(summary["bank_items"], 13);
  EXPECT_EQ(summary["test_items"], 4);
  // Neither --min-votes nor --vote-k was passed, so these two values are the defaults.
  EXPECT_EQ(summary["min_votes"], 3);
  EXPECT_EQ(summary["vote_k"], 10);
  EXPECT_EQ(summary["overall"]["n"], 4);
  EXPECT_EQ(summary["overall"]["covered"], 3);  // case-4's label list matches no decision
  EXPECT_EQ(summary["by_qtype"].size(), 3u);

  const std::string report = kelvarin::testing::read_whole_file(items);
  std::vector<nlohmann::json> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json parsed = nlohmann::json::parse(line);
    // Writing the parsed line back must give the same bytes: compact, with sorted keys.
    EXPECT_EQ(parsed.dump(), line);
    lines.push_back(parsed);
  }
  // The case without a prediction still gets its line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["id"], "case-1");
  EXPECT_EQ(lines[0]["predicted"], "yes");
  EXPECT_EQ(lines[1]["predicted"], "high");
  EXPECT_EQ(lines[2]["predicted"], "7");
  EXPECT_EQ(lines[2]["expected"], "7");  // a number in the file
  EXPECT_TRUE(lines[3]["probs"].is_null());
  EXPECT_EQ(lines[3]["expected"], R"({"choice":"no","why":"errors"})");
}

TEST(KopbenchCaseClassifierTest, EmptyTestFileAndFailures) {
  TempDir dir("kop-empty");
  write_text(dir.path() / "empty.jsonl", "\n");
  const std::string items = (dir.path() / "items.jsonl").string();
  // The bank path is absolute because the run starts in the temporary directory. A --vote-k below
  // --min-votes is accepted, although two neighbours could never reach three votes.
  ProgramRun run = run_classifier({"--bank", kDatasets + "/bank1.jsonl", "--test", "empty.jsonl",
                                   "--out", items, "--vote-k", "2", "--min-votes", "3"},
                                  dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // A report with no items is a single newline, not an empty file.
  EXPECT_EQ(kelvarin::testing::read_whole_file(items), "\n");
  const nlohmann::json summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary["overall"]["n"], 0);
  EXPECT_EQ(summary["overall"]["coverage"], 0.0);
  EXPECT_TRUE(summary["by_qtype"].empty());
  EXPECT_EQ(summary["vote_k"], 2);

  write_text(dir.path() / "bad.jsonl", "{\"id\":\"x\"}\n");
  run = run_classifier({"--bank", "bad.jsonl", "--test", "empty.jsonl"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("bad line in bad.jsonl"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("missing field `family`"), std::string::npos) << run.err;
  // A failed run leaves stdout empty, so a reader never gets a partial summary.
  EXPECT_EQ(run.out, "");

  // The trailing comma leaves an empty second path. It is not dropped but tried as a file, and
  // reading it fails.
  run =
      run_classifier({"--bank", kDatasets + "/bank1.jsonl,", "--test", "empty.jsonl"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("failed to read "), std::string::npos) << run.err;

  // Leaving out --bank is a usage error with status 2, apart from status 1 for input that cannot
  // be read or parsed.
  run = run_classifier({"--test", "empty.jsonl"}, dir.path());
  EXPECT_EQ(run.status, 2);
  // Help succeeds without the required --bank and prints to stdout.
  run = run_classifier({"--help"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("Usage: kelvarin [OPTIONS]\n\nOptions:\n")) << run.out;
  EXPECT_NE(run.out.find("--no-options"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::evaluation::kopbench_cases
