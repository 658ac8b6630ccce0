// Golden "query -> ranked hits" cases over a small conversation memory: the query snapshot of
// tests/fixtures/index/query/corpus.json (two sessions of four turns, ungrouped pages), built under
// a judge that grounds two participation claims (confidence 0.35 and 0.34), queried with the
// clock at 2024-06-15. KELVARIN_UPDATE_GOLDEN=1 rewrites the expected hits of golden.test.
//
// golden.test holds one case per block: directive lines, "----", one line per hit
// ("doc_id group score recency"), then a blank line. Directives: query TEXT, top_k N,
// intent count|sum|sequence, relation participation|acquisition, minimum_objects N,
// window START END, hard, explicit, hint past|present|ongoing|mixed, window_days N,
// reference DATE, filter KEY=VALUE..., allow ID...; "#" starts a comment line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "fake_judge.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/filters.hpp"
#include "index/model/query.hpp"
#include "pipeline/build.hpp"
#include "records/source.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::index::model {
namespace {

using query::query_semantics::QueryEvidenceRelation;
using query::query_semantics::QueryRoutingIntent;

// Ends in a slash because file names are appended to it directly.
const std::string kDir = std::string(KELVARIN_FIXTURES_DIR) + "/index/query/";

// Opened in binary so the bytes arrive unconverted. A file that cannot be opened yields an empty
// string, not an error; for golden.test the check that there is at least one case then stops the
// test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A judge that grounds a participation claim wherever one of its evidence texts occurs.
class ParticipationJudge final : public kelvarin::testing::SilentJudge {
 public:
  // The text is matched byte for byte, case included; object and confidence are copied unchanged
  // into the signal it produces.
  struct Evidence {
    std::string text;
    std::string object;
    float confidence;
  };
  explicit ParticipationJudge(std::vector<Evidence> evidence) : evidence_(std::move(evidence)) {}

  // The result has one entry per input text, in the same order, and a text without a match keeps
  // an empty entry. Several evidences may match one text and then appear in the order they were
  // given.
  std::vector<std::vector<text::quiset_query::GroundedEvidenceSignal>> evidence_signals(
      std::span<const std::string_view> texts) override {
    std::vector<std::vector<text::quiset_query::GroundedEvidenceSignal>> out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      for (const Evidence& e : evidence_) {
        // Finds the first occurrence only, so one evidence gives at most one signal per text.
        const size_t at = texts[i].find(e.text);
        if (at == std::string_view::npos) continue;
        text::quiset_query::GroundedEvidenceSignal s;
        s.schema_version = 1;
        s.kind = "relation";
        s.predicate = "participated_in";
        s.subject = "I";
        s.object = e.object;
        s.evidence_text = e.text;
        s.start_byte = at;
        // The end is exclusive: "Chess club night" has 16 bytes, so a match at byte 0 gives the
        // range 0 to 16.
        s.end_byte = at + e.text.size();
        s.polarity = "positive";
        s.confidence = e.confidence;
        out[i].push_back(std::move(s));
      }
    }
    return out;
  }

 private:
  std::vector<Evidence> evidence_;
};

// The snapshot of the fixture corpus, built once with the judge switched on for the build only.
const MemoryIndex& golden_index() {
  // The static is initialised on the first call and shared by both tests, so the corpus is parsed
  // and built once per process.
  static const MemoryIndex index = [] {
    Result<std::vector<records::source::SourceDocument>> docs =
        records::source::documents_from_json(read_file(kDir + "corpus.json"));
    EXPECT_TRUE(docs.ok()) << docs.error().to_string();
    auto judge = std::make_shared<ParticipationJudge>(std::vector<ParticipationJudge::Evidence>{
        {"Chess club night", "chess club", 0.35f}, {"Chess club again", "chess club", 0.34f}});
    // The exchange turns the flag on and hands back its earlier value, which is put back after the
    // build along with the previous judge. Without that, queries run later in the process would
    // still see this judge.
    const bool was_enabled = text::quiset_query::TOVRIN_ENABLED.exchange(true);
    std::shared_ptr<text::quiset_query::JudgeAnalyses> previous =
        text::quiset_query::set_judge_analyses(judge);
    Result<MemoryIndex> built = pipeline::build::build_query_snapshot(*docs, {});
    text::quiset_query::set_judge_analyses(previous);
    text::quiset_query::TOVRIN_ENABLED = was_enabled;
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    return std::move(built).value();
  }();
  return index;
}

// Holds the process clock at 2024-06-15T12:00:00Z.
class GoldenToday {
 public:
  // The day number times 86400 gives midnight, and 43200 seconds more gives noon: day 19889
  // becomes 1718452800.
  GoldenToday()
      : clock_(common::clock::from_unix_seconds(
            common::date::Date::parse("2024-06-15")->day_number() * 86400 + 43200)),
        use_(clock_) {}

 private:
  // Must stay declared before use_, which is constructed from it. Members are destroyed in reverse
  // order, so the override ends before the clock it was given goes away.
  common::clock::FixedClock clock_;
  common::clock::ScopedClockOverride use_;
};

// Directives are kept as raw lines, "#" comments included, so that rewriting the file preserves
// them.
struct GoldenCase {
  std::vector<std::string> directives;
  std::string expected;  // the hit lines, each ending in a line feed
};

// Reads line by line with one state flag: lines before "----" are directives, lines after it are
// hits, and an empty line closes the case.
std::vector<GoldenCase> parse_cases(const std::string& text) {
  std::vector<GoldenCase> cases;
  std::istringstream in(text);
  std::string line;
  GoldenCase current;
  bool in_hits = false;
  auto finish = [&] {
    // A block without directives is dropped, so repeated blank lines make no empty cases.
    if (!current.directives.empty()) cases.push_back(std::move(current));
    current = {};
    in_hits = false;
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      finish();
    } else if (line == "----") {
      in_hits = true;
    } else if (in_hits) {
      // getline strips the line feed; it is put back so the text compares equal to what run_case
      // prints.
      current.expected += line + "\n";
    } else {
      current.directives.push_back(line);
    }
  }
  // Closes the last case when the file does not end in a blank line.
  finish();
  return cases;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

// Runs one case's directives and prints its hits.
std::string run_case(const MemoryIndex& index, const std::vector<std::string>& directives) {
  std::string query;
  size_t top_k = 10;
  query::TemporalQueryContext context;
  std::optional<std::string> reference;
  FilterMap filters;
  std::optional<query::DocIdSet> allowed;
  for (const std::string& line : directives) {
    if (line.starts_with("#")) continue;
    // "top_k 5" splits at index 5 into "top_k" and "5". A bare word such as "hard" has no space,
    // so the whole line is the name and the rest is empty.
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const std::vector<std::string> args = words(rest);
    if (name == "query") {
      // Takes the rest of the line and not the split words, so spacing inside the query survives.
      query = rest;
    } else if (name == "top_k") {
      top_k = std::stoull(rest);
    } else if (name == "intent") {
      context.query_routing_intent = rest == "count" ? QueryRoutingIntent::Count
                                     : rest == "sum" ? QueryRoutingIntent::Sum
                                                     : QueryRoutingIntent::Sequence;
    } else if (name == "relation") {
      context.evidence_requirements.relation = rest == "participation"
                                                   ? QueryEvidenceRelation::PersonalParticipation
                                                   : QueryEvidenceRelation::PersonalAcquisition;
    } else if (name == "minimum_objects") {
      context.evidence_requirements.minimum_distinct_objects = std::stoull(rest);
    } else if (name == "window") {
      // at() throws when a date is missing, which fails the test instead of reading past the end.
      context.window_start = args.at(0);
      context.window_end = args.at(1);
    } else if (name == "hard") {
      context.hard_temporal_filter = true;
    } else if (name == "explicit") {
      context.explicit_temporal = true;
    } else if (name == "hint") {
      context.time_hint = rest == "past"      ? query::TemporalQueryHint::Past
                          : rest == "present" ? query::TemporalQueryHint::Present
                          : rest == "ongoing" ? query::TemporalQueryHint::Ongoing
                                              : query::TemporalQueryHint::Mixed;
    } else if (name == "window_days") {
      context.window_days = std::stoull(rest);
    } else if (name == "reference") {
      reference = rest;
    } else if (name == "filter") {
      for (const std::string& pair : args) {
        const size_t eq = pair.find('=');
        // Splits at the first "=", so a value may itself contain one: "a=b=c" gives key "a" and
        // value "b=c". Pairs from several filter lines add up, and a repeated key keeps its last
        // value.
        filters[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
    } else if (name == "allow") {
      // A second allow line replaces the earlier set instead of extending it.
      allowed.emplace(args.begin(), args.end());
    } else {
      ADD_FAILURE() << "unknown directive: " << line;
    }
  }
  // The store's dispatch turns filters into the allowed bitmap.
  const std::optional<query::DocBitmap> bitmap = doc_bitmap_matching_filters(index, filters);
  // The context only points at bitmap and allowed, so both must stay alive until the query
  // returns.
  if (bitmap) context.allowed_doc_bitmap = &*bitmap;
  if (allowed) context.allowed_doc_ids = &*allowed;

  const QueryOutput out = index.query(
      {.query = query, .top_k = top_k, .context = &context, .reference_date = reference});
  std::string text;
  for (const SearchResult& hit : out.results) {
    // Four decimals are the precision of the comparison: score changes that vanish in rounding do
    // not fail a case. A hit without a group prints "-".
    text += fmt::format("{} {} {:.4f} {:.4f}\n", hit.doc_id, hit.group_id.value_or("-"), hit.score,
                        hit.score_breakdown.recency_score);
  }
  return text;
}

TEST(QueryGoldenTest, FixtureHasParticipationClaimsOnBothSidesOfTheThreshold) {
  const MemoryIndex& index = golden_index();
  auto confidences = [&](const std::string& id) {
    std::vector<float> out;
    // Other claims on the same turn are skipped, so the expected lists hold only the confidences
    // of participation claims.
    for (const records::Claim& c : index.docs().map().at(id).top_claims) {
      if (c.predicate == "participated_in") out.push_back(c.confidence);
    }
    return out;
  };
  EXPECT_EQ(confidences("conv:s1-t1"), (std::vector<float>{0.35f}));
  EXPECT_EQ(confidences("conv:s1-t2"), (std::vector<float>{0.34f}));
  EXPECT_EQ(index.docs().map().at("page:incident").doc_type_guess, "incident");
  EXPECT_EQ(index.docs().map().at("page:runbook").doc_type_guess, "runbook");
}

TEST(QueryGoldenTest, RankedHits) {
  // Must live until the last case has run, as the override ends with it.
  const GoldenToday today;
  const MemoryIndex& index = golden_index();
  const std::string path = kDir + "golden.test";
  const std::vector<GoldenCase> cases = parse_cases(read_file(path));
  // Without this, a missing or empty golden file would pass with nothing compared.
  ASSERT_FALSE(cases.empty());
  std::string rewritten;
  for (const GoldenCase& c : cases) {
    const std::string got = run_case(index, c.directives);
    for (const std::string& d : c.directives)
      rewritten += d + "\n";
    // The hits already end in a line feed, so the extra one forms the blank line that parse_cases
    // needs between cases.
    rewritten += "----\n" + got + "\n";
    // EXPECT, not ASSERT, lets the loop go on after a mismatch, so the rewritten text covers every
    // case. A rewriting run still reports the differences it found.
    EXPECT_EQ(got, c.expected) << "case:\n" << ::testing::PrintToString(c.directives);
  }
  // Only the presence of the variable counts, so setting it to 0 also rewrites the file.
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr)
    std::ofstream(path, std::ios::binary) << rewritten;
}

}  // namespace
}  // namespace kelvarin::index::model
