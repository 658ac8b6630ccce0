// The refresh scaling benchmark: its command line and checks, the synthetic and LongMemEval
// documents, the table, one size measured through the library, and the built program end to end
// with its timings masked.
#include "evaluation/refresh_scaling_benchmark.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "e2e/program.hpp"
#include "executables/command_line_cases.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::refresh_scaling_benchmark {
namespace {

using kelvarin::testing::ProgramRun;
using kelvarin::testing::run_program;
using kelvarin::testing::TempDir;
using records::source::SourceDocument;

// The titles follow the row columns of 8, 9, 18 and 22 characters with a space between them,
// except that the last title is 23 characters long and so ends one place beyond its column.
const std::string kHeader = "    docs  segments    cold_refresh_ms single_write_refresh_ms\n";

std::string fixture_path() {
  return std::string(KELVARIN_FIXTURES_DIR) + "/datasets/lme_mini.json";
}

// Binary mode keeps the bytes exactly as given, which matters where a test expects a parse error
// with its line and column. The stream closes on return, so the text is on disk before a program
// is started on it.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs the built executable, so tests that use it see an exit status and two output streams
// instead of returned values.
ProgramRun run_benchmark(const std::vector<std::string>& args) {
  return run_program(std::string(KELVARIN_PROGRAMS_DIR) + "/refresh_scaling_benchmark", args);
}

// Splits at single spaces. A trailing space adds no empty word, so "a b " gives "a" and "b", but
// two spaces in a row would give an empty word between them and upset the counts in the tests.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    // The last word may have no space after it; it then runs to the end of the text, and the next
    // start lies past the end, which stops the loop.
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// ---- command line -----------------------------------------------------------------------------

TEST(RefreshScalingBenchmarkTest, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<uint64_t> sizes;
    std::optional<std::string> longmemeval;
    uint64_t docs_per_session;
    uint64_t reps;
  };
  // The first case pins the defaults. Giving --sizes replaces the default list instead of adding
  // to it: the second case yields 5, 2, 100, 2 with none of the default sizes in front.
  const std::vector<Case> cases = {
      {{}, {1000, 2500, 5000, 10000}, std::nullopt, 25, 3},
      // Every occurrence adds its list, in the order given, repeats kept.
      {{"--sizes", "5,2", "--sizes", "100", "--sizes=2"}, {5, 2, 100, 2}, std::nullopt, 25, 3},
      {{"--longmemeval", "lme.json", "--docs-per-session", "4", "--reps", "+2"},
       {1000, 2500, 5000, 10000},
       "lme.json",
       4,
       2},
      // The checks come later: zeros parse.
      {{"--sizes", "0", "--docs-per-session", "0", "--reps", "0"}, {0}, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Args args = testing::parsed_args(parse_args, "refresh_scaling_benchmark", c.args);
    EXPECT_EQ(args.sizes, c.sizes);
    EXPECT_EQ(args.longmemeval, c.longmemeval);
    EXPECT_EQ(args.docs_per_session, c.docs_per_session);
    EXPECT_EQ(args.reps, c.reps);
  }
}

TEST(RefreshScalingBenchmarkTest, UsageErrorsAndHelp) {
  const std::string hint = "\nRun with --help for more information.\n";
  // Usage errors exit with 2 and end with the hint. The value 18446744073709551616 is 2^64, one
  // more than a uint64_t can hold. An empty list entry is an error too, but its message lacks the
  // explanation about digits. In the last case help exits with 0, although validation would refuse
  // a size of 0, because parsing does not look at that.
  const std::vector<testing::ExitCase> cases = {
      {{"--sizes", "10,x"},
       2,
       "--sizes: 'x' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--sizes", "1,,2"}, 2, "--sizes: '' is not a decimal number" + hint},
      {{"--sizes", "-5"},
       2,
       "--sizes: '-5' is not a decimal number (digits 0-9, optionally after '+')" + hint},
      {{"--reps", "18446744073709551616"},
       2,
       "--reps: '18446744073709551616' is too large (the largest value is 18446744073709551615)" +
           hint},
      {{"--docs-per-session", "2.5"},
       2,
       "--docs-per-session: '2.5' is not a decimal number (digits 0-9, optionally after '+')" +
           hint},
      {{"--sizes", "10", "20"}, 2, "The following argument was not expected: 20" + hint},
      {{"--bogus"}, 2, "The following argument was not expected: --bogus" + hint},
      // Only "--sizes" may be repeated.
      {{"--reps", "1", "--reps", "7"}, 2, "--reps: At Most 1 required but received 2" + hint},
      {{"--sizes", "0", "--help"}, 0, ""},
  };
  testing::expect_exits(parse_args, "refresh_scaling_benchmark", cases);
}

TEST(RefreshScalingBenchmarkTest, HelpText) {
  std::variant<Args, ParseExit> parsed = parse_args({"refresh_scaling_benchmark", "-h"});
  // Fatal, since std::get would throw if the arguments had been accepted. Help arrives as a
  // ParseExit with its text in out, and the usage line says "kelvarin" whatever program name is
  // passed as the first argument.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  EXPECT_EQ(std::get<ParseExit>(parsed).out,
            "Measure refresh() scaling with corpus size\n"
            "\n"
            "Usage: kelvarin [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -h,--help                           Print help\n"
            "  --sizes SIZES                       Corpus sizes (documents) to benchmark\n"
            "  --longmemeval LONGMEMEVAL           Use the LongMemEval-S haystack sessions at "
            "this path as corpus text\n"
            "  --docs-per-session DOCS_PER_SESSION Documents per session segment (synthetic mode "
            "only)\n"
            "  --reps REPS                         Repetitions of the single-write refresh; "
            "median is reported\n");
}

// The first failing check, in the fixed order of the checks.
TEST(RefreshScalingBenchmarkTest, ValidationOrder) {
  const std::string no_sizes = "--sizes must list at least one corpus size";
  const std::string zero_size =
      "--sizes entries must be at least 1 (0 would divide by zero when assigning sessions)";
  const std::string zero_docs = "--docs-per-session must be at least 1";
  const std::string zero_reps = "--reps must be at least 1 (the median of zero runs is undefined)";
  struct Case {
    std::vector<uint64_t> sizes;
    uint64_t docs_per_session;
    uint64_t reps;
    std::string error;  // empty: accepted
  };
  // Each of the first four cases repairs the fault reported before it and leaves the later ones in
  // place, so the message shows which check ran first. {5, 0, 7} proves that a zero is found
  // anywhere in the list, not just at its start.
  const std::vector<Case> cases = {
      {{}, 0, 0, no_sizes},   {{5, 0, 7}, 0, 0, zero_size},
      {{1}, 0, 0, zero_docs}, {{1}, 1, 0, zero_reps},
      {{1}, 1, 1, ""},        {{10000, 1}, 25, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    Args args;
    args.sizes = c.sizes;
    args.docs_per_session = c.docs_per_session;
    args.reps = c.reps;
    const Status status = validate(args);
    // Success is mapped to the empty string, so one comparison covers both the accepted and the
    // refused cases.
    EXPECT_EQ(status.ok() ? std::string() : status.error().message(), c.error);
  }
}

// ---- documents --------------------------------------------------------------------------------

TEST(RefreshScalingBenchmarkTest, SyntheticText) {
  // Four sentences of 60 words, each word followed by a space and each sentence by ". ".
  const std::vector<std::string> words = words_of(synthetic_text(0, 0));
  // The full stop stands between spaces and so counts as a word: 60 + 1 per sentence, 244 in all.
  // Fatal, because the loop below reads up to index 243.
  ASSERT_EQ(words.size(), 4u * 61u);
  for (size_t t = 0; t < 4; ++t)
    EXPECT_EQ(words[t * 61 + 60], ".") << t;

  struct Case {
    uint64_t doc_index;
    uint64_t session;
    std::string start;  // the first words
    // Empty means that the last word is not checked.
    std::string last_word;
  };
  const std::vector<Case> cases = {
      // h, s and i are all 0 for the first word.
      {0, 0, "session timeout document merge endpoint ", "pipeline"},
      {5, 1, "project fallback pipeline ", ""},
      // i x 18581050327 wraps around 2^64 here; without the wrap the words would differ.
      {uint64_t{1} << 40, 7, "retrieval benchmark snapshot context ", "catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc_index);
    const std::string text = synthetic_text(c.doc_index, c.session);
    EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 60);
    EXPECT_TRUE(text.ends_with(". ")) << text;
    if (!c.last_word.empty()) {
      // The closing " . " follows the last word, so this pins the end of the fourth sentence, as
      // the start pins the first.
      EXPECT_TRUE(text.ends_with(" " + c.last_word + " . ")) << text;
    }
  }
  // The generated text is built from this list, so a change in its size or order would alter the
  // benchmark's documents. For document 0 in session 0 the first word is the first entry,
  // "session".
  EXPECT_EQ(std::size(kWords), 38u);
  EXPECT_EQ(kWords[0], "session");
  EXPECT_EQ(kWords[37], "merge");
  // Both the document index and the session must influence the text; otherwise documents would
  // repeat each other.
  EXPECT_NE(synthetic_text(1, 0), synthetic_text(0, 0));
  EXPECT_NE(synthetic_text(0, 1), synthetic_text(0, 0));
}

TEST(RefreshScalingBenchmarkTest, SyntheticDocument) {
  SourceDocument expected;
  // The session comes first, padded to five digits, then the document index, padded to six. The
  // arguments are passed the other way round, as (1234, 42).
  expected.doc_id = "session-recording:gemini-cli:00042:001234";
  expected.source = "gemini-cli://session/00042";
  expected.group_id = "gemini-cli-session:00042";
  expected.content = synthetic_text(1234, 42);
  expected.concept_ = "conversation";
  expected.headings = {"Session notes"};
  expected.doc_length = expected.content.size();
  expected.author_agent = "gemini-cli";
  // Compares whole documents, so a field not set above, such as the timestamp, must have kept its
  // default.
  EXPECT_EQ(make_synthetic_doc(1234, 42, "gemini-cli"), expected);
  // Wider numbers are written whole.
  EXPECT_EQ(make_synthetic_doc(1234567, 123456, "dovi").doc_id,
            "session-recording:dovi:123456:1234567");
  // Comparing the lists as vectors pins the order of the providers as well as their names.
  EXPECT_EQ(std::vector<std::string_view>(std::begin(kProviders), std::end(kProviders)),
            (std::vector<std::string_view>{"claude", "codex", "gemini-cli", "agy", "dovi"}));
}

TEST(RefreshScalingBenchmarkTest, UniqueSessions) {
  // Ids and turn lists are paired by position. The second "a" is dropped along with its turns; "c"
  // has an empty turn list, while "d" has no list at all, and both are kept with empty text. The
  // last entry has turns but no id and adds nothing.
  const std::vector<LmEntry> entries = {
      {{"a", "b", "a"},
       {{{"user", "hi"}, {"assistant", "hello\nthere"}}, {{"user", "b1"}}, {{"user", "again"}}}},
      // "b" again, with other turns: the first occurrence wins; "c" and "d" have no turns.
      {{"b", "c", "d"}, {{{"user", "other"}}, {}}},
      {{}, {{{"user", "no id"}}}},
  };
  // Sessions keep the order in which they were first seen. Turns are written as "role: text" and
  // joined by a newline with none at the end; a newline inside a turn stays as it is.
  const std::vector<SessionText> expected = {
      {"a", "user: hi\nassistant: hello\nthere"},
      {"b", "user: b1"},
      {"c", ""},
      {"d", ""},
  };
  EXPECT_EQ(unique_sessions(entries), expected);
  EXPECT_TRUE(unique_sessions({}).empty());
}

TEST(RefreshScalingBenchmarkTest, LongMemEvalDocument) {
  const SessionText session{"sharegpt_kQ3v9Zd_0", "user: hi\nassistant: héllo"};
  SourceDocument expected;
  expected.doc_id = "longmemeval:sharegpt_kQ3v9Zd_0";
  expected.source = "longmemeval://sharegpt_kQ3v9Zd_0";
  expected.group_id = "longmemeval-session:sharegpt_kQ3v9Zd_0";
  expected.content = session.text;
  expected.concept_ = "conversation";
  expected.headings = {"Conversation"};
  // The first line is 8 bytes, the newline 1, "assistant: " 11 and "héllo" 6, as é takes two bytes
  // in UTF-8. Counting characters would give 25.
  expected.doc_length = 26;  // bytes
  EXPECT_EQ(make_longmemeval_doc(session, 0), expected);
  // Replica 0 bears no mark, so the first pass over the sessions keeps the plain ids. A later
  // replica is marked in the id, the source and the group, while its content is unchanged.
  expected.doc_id += "#r3";
  expected.source += "#r3";
  expected.group_id = *expected.group_id + "#r3";
  EXPECT_EQ(make_longmemeval_doc(session, 3), expected);
}

// Sizes beyond the distinct sessions tile them with replica ids, each replica a group of its own.
TEST(RefreshScalingBenchmarkTest, ReplicaIds) {
  const std::vector<SessionText> sessions = {{"s0", "zero"}, {"s1", "one"}};
  struct Case {
    uint64_t size;
    std::vector<std::string> ids;
  };
  // With two sessions, document i takes session i % 2 and replica i / 2: document 4 is session 0,
  // replica 2, hence "longmemeval:s0#r2".
  const std::vector<Case> cases = {
      {5,
       {"longmemeval:s0", "longmemeval:s1", "longmemeval:s0#r1", "longmemeval:s1#r1",
        "longmemeval:s0#r2"}},
      {1, {"longmemeval:s0"}},
      {2, {"longmemeval:s0", "longmemeval:s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::string> ids;
    std::vector<std::string> groups;
    for (const SourceDocument& doc : longmemeval_corpus(sessions, c.size)) {
      ids.push_back(doc.doc_id);
      // A missing group becomes a visible text, so the comparison below fails with a readable
      // message.
      groups.push_back(doc.group_id.value_or("<none>"));
    }
    EXPECT_EQ(ids, c.ids);
    // Swaps the id's prefix for the group's. The replica mark has to appear in both, or replicas
    // would share a group with their original.
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ("longmemeval-session:" + ids[i].substr(std::string("longmemeval:").size()),
                groups[i]);
  }
  const std::vector<SourceDocument> docs = longmemeval_corpus(sessions, 5);
  // Replicas repeat the text of their session: document 4 is s0 again and document 3 is s1.
  EXPECT_EQ(docs[4].content, "zero");
  EXPECT_EQ(docs[3].content, "one");
}

// ---- table ------------------------------------------------------------------------------------

TEST(RefreshScalingBenchmarkTest, Median) {
  struct Case {
    std::vector<uint64_t> values;
    uint64_t median;
  };
  // The values come unsorted, and the result is the element at index n / 2 after sorting: {8, 2,
  // 1, 2} becomes 1, 2, 2, 8 and gives 2. No case is empty, as the check on --reps guarantees at
  // least one run.
  const std::vector<Case> cases = {
      {{5}, 5},       {{9, 3}, 9},  // the upper of the two middle values
      {{7, 1, 4}, 4}, {{8, 2, 1, 2}, 2}, {{3, 3, 0, 100, 1}, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(median(c.values), c.median) << ::testing::PrintToString(c.values);
}

TEST(RefreshScalingBenchmarkTest, TableLines) {
  EXPECT_EQ(header_line(), kHeader);
  // The four distinct values show which field lands in which column; each is right-aligned, with
  // one space between the columns.
  EXPECT_EQ(format_row({10, 3, 37, 7}),
            "      10         3                 37                      7\n");
  // Wider values are printed whole.
  EXPECT_EQ(format_row({123456789, 1234567890, 0, 12345678901234567890u}),
            "123456789 1234567890                  0   12345678901234567890\n");
}

// ---- one size through the store -------------------------------------------------------------

TEST(RefreshScalingBenchmarkTest, StoreOptions) {
  const pipeline::config::PipelineOptions options = store_options();
  // Starts from default options and changes the index mode alone, so the equality shows that
  // store_options() departs from the defaults nowhere else.
  pipeline::config::PipelineOptions expected;
  expected.index_mode =
      pipeline::config::IndexMode::segmented(segments::routing::SegmentRoutingStrategy::Sparse, 3);
  EXPECT_EQ(options, expected);
  // These three pin the defaults themselves. If one of them changed, both sides of the comparison
  // above would change together and it would still pass.
  EXPECT_EQ(options.index_location, pipeline::config::IndexLocation::in_memory());
  EXPECT_TRUE(options.conversational_rerank);
  EXPECT_FALSE(options.fuse_global);
}

TEST(RefreshScalingBenchmarkTest, MeasuresOneSize) {
  const std::vector<SessionText> sessions = {{"s0", "user: zero"}, {"s1", "user: one"}};
  struct Case {
    std::string name;
    uint64_t size;
    uint64_t docs_per_session;
    bool longmemeval;
    uint64_t segments;
  };
  // Synthetic documents share a segment per session, so the count is the size divided by the
  // session length, rounded up: 10 / 4 gives 3, and 8 / 4 gives exactly 2 with no empty third.
  // LongMemEval documents each form their own group, so 5 documents give 5 segments and the 25 has
  // no effect.
  const std::vector<Case> cases = {
      {"sessions of 4, 4 and 2", 10, 4, false, 3},
      {"one document, default sessions", 1, 25, false, 1},
      {"a size of exactly two sessions", 8, 4, false, 2},
      {"replicas", 5, 25, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.docs_per_session = c.docs_per_session;
    args.reps = 2;
    // An empty session list selects the synthetic documents. The timings in the row differ from
    // run to run, so only the two counts are compared.
    Result<Row> row =
        measure_size(args, c.longmemeval ? sessions : std::vector<SessionText>{}, c.size);
    ASSERT_TRUE(row.ok()) << row.error().to_string();
    EXPECT_EQ(row->docs, c.size);
    EXPECT_EQ(row->segments, c.segments);
  }
}

// ---- the program ------------------------------------------------------------------------------

// The output with the two timing columns of every row replaced by "<ms>", after checking that each
// holds a number right-aligned in its column.
std::string mask_times(const std::string& out) {
  // The first group is the docs and segments columns with their fixed widths; the other two are
  // the timings, whose widths the pattern leaves open and the condition below checks.
  static const std::regex kRow(R"(([ 0-9]{8} [ 0-9]{9}) ( *[0-9]+) ( *[0-9]+)\n)");
  std::string masked;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The line includes its newline, which the pattern requires, so a last row without one is left
    // unmasked and fails the comparison.
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(start, end - start);
    std::smatch m;
    // A timing that is not padded to 18 or 22 characters keeps its row unmasked, so a misaligned
    // column shows up as a difference from the expected text.
    if (line != kHeader && std::regex_match(line, m, kRow) && m[2].length() == 18 &&
        m[3].length() == 22) {
      masked += m[1].str() + " <ms> <ms>\n";
    } else {
      masked += line;
    }
    start = end;
  }
  return masked;
}

TEST(RefreshScalingBenchmarkTest, Program) {
  TempDir dir("refresh-scaling");
  const std::string no_sessions = dir / "no_sessions.json";
  // Both entries are accepted by the parser, one with an empty id list and one without the field,
  // so the run gets as far as finding no sessions.
  write_file(no_sessions, R"([{"question": "q", "haystack_session_ids": []}, {}])");
  const std::string not_a_list = dir / "not_a_list.json";
  // The null ends at character 27 of this text, the column that the expected error names; editing
  // the text moves it.
  write_file(not_a_list, R"([{"haystack_sessions": null}])");
  // Expected on the error stream, which leaves the table alone on standard output. Having 13
  // sessions, the size 15 needs two replicas, and these count as segments of their own, hence 15
  // segments.
  const std::string loaded =
      "loaded 13 unique LongMemEval-S sessions (sizes beyond this tile with replica ids)\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;  // timings masked
    std::string err;  // a prefix when `err_prefix`
    // Set only for the missing file, where the wording after "Error: " is not pinned.
    bool err_prefix = false;
  };
  // Status 1 marks a refused value or a failed run, 2 a command line that does not parse. In the
  // second case the sizes 3, 1, 3 are neither sorted nor merged, and with the default of 25
  // documents per session each fits in one segment. Where two options are zero, only the first
  // failing check is reported.
  const std::vector<Case> cases = {
      {"synthetic",
       {"--sizes", "10", "--docs-per-session", "4", "--reps", "2"},
       0,
       kHeader + "      10         3 <ms> <ms>\n",
       ""},
      {"sizes in the order given",
       {"--sizes", "3,1", "--sizes", "3", "--reps", "1"},
       0,
       kHeader + "       3         1 <ms> <ms>\n       1         1 <ms> <ms>\n"
                 "       3         1 <ms> <ms>\n",
       ""},
      {"longmemeval",
       {"--longmemeval", fixture_path(), "--sizes", "5,15", "--reps", "1"},
       0,
       kHeader + "       5         5 <ms> <ms>\n      15        15 <ms> <ms>\n",
       loaded},
      {"zero size",
       {"--sizes", "0"},
       1,
       "",
       "Error: --sizes entries must be at least 1 (0 would divide by zero when assigning "
       "sessions)\n"},
      {"zero size checked before the file is read",
       {"--longmemeval", dir / "missing.json", "--sizes", "4,0"},
       1,
       "",
       "Error: --sizes entries must be at least 1 (0 would divide by zero when assigning "
       "sessions)\n"},
      {"zero documents per session",
       {"--docs-per-session", "0", "--reps", "0"},
       1,
       "",
       "Error: --docs-per-session must be at least 1\n"},
      {"zero reps",
       {"--reps", "0"},
       1,
       "",
       "Error: --reps must be at least 1 (the median of zero runs is undefined)\n"},
      {"missing file",
       {"--longmemeval", dir / "missing.json", "--sizes", "1"},
       1,
       "",
       "Error: ",
       true},
      {"file that is not LongMemEval",
       {"--longmemeval", not_a_list, "--sizes", "1"},
       1,
       "",
       "Error: failed to parse LongMemEval JSON\n\nCaused by:\n    invalid type: null, expected a "
       "sequence at line 1 column 27\n"},
      {"no sessions",
       {"--longmemeval", no_sessions, "--sizes", "1"},
       1,
       "",
       "Error: --longmemeval contains no unique haystack sessions\n"},
      {"usage error",
       {"--sizes", "ten"},
       2,
       "",
       "--sizes: 'ten' is not a decimal number (digits 0-9, optionally after '+')\nRun with "
       "--help for more information.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_benchmark(c.args);
    EXPECT_EQ(run.status, c.status);
    // Masking leaves empty output and the header as they are, so it can be applied to failing runs
    // too.
    EXPECT_EQ(mask_times(run.out), c.out);
    if (c.err_prefix) {
      EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
      // The search starts at 1 to skip the leading "Error: "; finding another would mean that the
      // error was printed or wrapped twice.
      EXPECT_EQ(run.err.find("Error: ", 1), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

TEST(RefreshScalingBenchmarkTest, ProgramHelp) {
  const ProgramRun run = run_benchmark({"--help"});
  EXPECT_EQ(run.status, 0);
  // Only the beginning is compared, as HelpText already pins the full text; what matters here is
  // that help goes to standard output with status 0 and leaves the error stream empty.
  EXPECT_TRUE(
      run.out.starts_with("Measure refresh() scaling with corpus size\n\nUsage: kelvarin "
                          "[OPTIONS]\n"))
      << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace kelvarin::evaluation::refresh_scaling_benchmark
