// The corpus validator, run as the built program on the mini dataset with the fake relation
// extractor: its report, the optional sections and files, and each way it stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "fakes/fake_relations.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::validate_corpus {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::read_whole_file;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;

const std::string kMini = KELVARIN_FIXTURES_DIR "/datasets/locomo_mini.json";
const std::string kGolden = KELVARIN_FIXTURES_DIR "/datasets/locomo_mini_validate.txt";

// The program with the fake extractor and a home of its own.
class ValidateCorpusTest : public ::testing::Test {
 protected:
  // The four guards are locals, so they are still alive while run_program runs. Home and config
  // sit inside the test's own directory, which keeps the settings of whoever runs the tests out of
  // the result. A test swaps the extractor by passing another script path.
  ProgramRun validate(const std::vector<std::string>& args,
                      const std::string& script = kelvarin::testing::fake_relations_script()) {
    ScopedEnv home("HOME", dir_.path().c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").c_str());
    ScopedEnv extractor("QUISET_RELATIONS", script.c_str());
    ScopedEnv python("PYTHON_EXECUTABLE", "/usr/bin/python3");
    return kelvarin::testing::run_program(KELVARIN_PROGRAMS_DIR "/validate_corpus", args);
  }
  // The stream is a temporary destroyed at the end of its statement, so the text is flushed and
  // the file closed before the program opens it. Binary mode keeps the bytes as given, and a
  // repeated name overwrites the earlier file.
  fs::path file(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  TempDir dir_{"validate-corpus"};
};

TEST_F(ValidateCorpusTest, PrintsTheGoldenReportAndDumpsThingObjects) {
  const fs::path dump = dir_.path() / "things.txt";
  const ProgramRun run =
      validate({kMini, "--sample-zero", "--dump-thing-objects", dump.string(), "--sample-thing"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The golden text holds {dump} where the report names the dump path, since that path is only
  // known at run time. One occurrence is replaced; if the golden file lost it, find would return
  // npos and replace would throw std::out_of_range.
  std::string expected = read_whole_file(kGolden);
  const std::string placeholder = "{dump}";
  expected.replace(expected.find(placeholder), placeholder.size(), dump.string());
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(read_whole_file(dump), "pottery class\nrescue dog\ncustard tarts\n");
  EXPECT_EQ(run.err.find("warning:"), std::string::npos) << run.err;
}

TEST_F(ValidateCorpusTest, DumpFileIsCreatedWithTheUsualModeEvenWithoutThings) {
  const fs::path input = file("one.json", R"([{"sample_id": "x", "conversation": {
      "session_1": [{"speaker": "A", "text": "hello there"}]}}])");
  const fs::path dump = dir_.path() / "empty.txt";
  // The child inherits the umask, so it is fixed for the run: a file asked for with 0666 comes out
  // as 0644 under 022, the mode checked below. The old mask is put back before the first
  // assertion, because a failed ASSERT returns from the test at once.
  const mode_t old_mask = ::umask(022);
  const ProgramRun run = validate({input.string(), "--dump-thing-objects", dump.string()});
  ::umask(old_mask);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(fs::exists(dump));
  EXPECT_EQ(fs::file_size(dump), 0u);
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_NE(run.out.find("Dumped thing objects to " + dump.string() + "\n"), std::string::npos);
}

TEST_F(ValidateCorpusTest, EmptyCorpusPrintsNaN) {
  const fs::path input = file("empty.json", "[]");
  const ProgramRun run = validate({input.string(), "--sample-zero"});
  ASSERT_EQ(run.status, 0) << run.err;
  // With no turns both the average and the percentage are 0 divided by 0, and the run still exits
  // with 0. The whole output is compared, so a heading, its place or a blank line cannot change
  // unnoticed; the sample heading is printed even with nothing below it.
  EXPECT_EQ(run.out,
            "=== CORPUS STATS ===\n"
            "Total turns: 0\n"
            "Unique speakers: 0\n"
            "Unique sessions: 0\n"
            "\n=== RUNNING SPACY EXTRACTION ===\n"
            "\n=== SPACY HEALTH ===\n"
            "Relations extracted: 0\n"
            "Key phrases extracted: 0\n"
            "Avg relations per turn: NaN\n"
            "Turns with ≥1 relation: 0\n"
            "Turns with 0 relations: 0 (NaN%)\n"
            "\n=== PREDICATE DISTRIBUTION (top 20) ===\n"
            "\n=== QUISET KIND DISTRIBUTION ===\n"
            "\n=== RELATIONS PER PERSON (top 20) ===\n"
            "Total unique persons in relations: 0\n"
            "\n=== PLACE/EVENT OBJECTS (potential answer candidates) ===\n"
            "Place/event relations: 0\n"
            "\n=== VALIDATION COMPLETE ===\n"
            "\n=== ZERO-RELATION TURN SAMPLES (first 20) ===\n");
}

TEST_F(ValidateCorpusTest, WalksSessionsInKeyOrderWithPlaceholdersAndCutsLongTexts) {
  // A missing speaker counts as "?", "session_10" comes before "session_2", a non-object turn
  // still counts, and a sample text stops after 120 characters without splitting a character.
  const std::string long_text = std::string(119, 'a') + "\xc3\xa9" + "tail";
  const fs::path input = file("order.json", R"([{"conversation": {
      "session_2": [{"speaker": "B", "text": "two"}],
      "session_10": [{"text": ")" + long_text + R"("}, 7],
      "session_3_date_time": "x", "session_4": []}}])");
  const ProgramRun run = validate({input.string(), "--sample-zero", "--dump-thing-objects"});
  ASSERT_EQ(run.status, 0) << run.err;
  // session_10 gives two turns and session_2 one, so three. The speakers are "?" and B. The empty
  // session_4 and the session_3_date_time string add no session, which leaves two.
  EXPECT_NE(run.out.find("Total turns: 3\nUnique speakers: 2\nUnique sessions: 2\n"),
            std::string::npos)
      << run.out;
  // 119 letters plus the two-byte é make 120 characters in 121 bytes, so a cut at 120 bytes would
  // leave half a character; the é stays and "tail" goes. The missing sample_id also prints as "?",
  // and the bare 7 gives a line with no text. Keys compare as text, where "1" sorts before "2".
  EXPECT_NE(run.out.find("=== ZERO-RELATION TURN SAMPLES (first 20) ===\n"
                         "[?::session_10] ?: " +
                         std::string(119, 'a') +
                         "\xc3\xa9\n[?::session_10] ?: \n"
                         "[?::session_2] B: two\n"),
            std::string::npos)
      << run.out;
  // The dump flag without a path after it writes nothing.
  EXPECT_EQ(run.out.find("Dumped"), std::string::npos);
}

// Without a working extractor the report still completes; the extractor's own one line says why
// and the program adds nothing to it.
TEST_F(ValidateCorpusTest, WithoutAnExtractorTheReportStillCompletes) {
  // An extractor whose Python has no spaCy, as the real script answers then (serving or not).
  const fs::path no_spacy = file("no_spacy.py",
                                 "import sys\n"
                                 "sys.stderr.write(\"spaCy is not available: No module named "
                                 "'spacy'\\n\")\n"
                                 "sys.exit(1)\n");
  struct Case {
    const char* name;
    std::string script;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing script", "/nonexistent/relations.py",
       "relations: extractor script missing: /nonexistent/relations.py\n"},
      {"no spaCy", no_spacy.string(),
       "relations: extractor failed: spaCy is not available: No module named 'spacy'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = validate({kMini}, c.script);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_NE(run.out.find("Relations extracted: 0\nKey phrases extracted: 0\n"),
              std::string::npos);
    // The mini dataset has 16 turns, and with no relations found 16 of 16 is 100.0%.
    EXPECT_NE(run.out.find("Turns with 0 relations: 16 (100.0%)\n"), std::string::npos) << run.out;
  }
}

TEST_F(ValidateCorpusTest, StopsWithItsMessages) {
  const fs::path object = file("object.json", R"({"sample_id": "c1"})");
  const fs::path broken = file("broken.json", "[{");
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  };
  // The first argument is taken as the input path even when it looks like a flag, so --sample-zero
  // in front ends in a read failure. The truncated [{ fails while parsing, whereas the object is
  // well-formed JSON and fails on the demand for an array. In the last case the parent directory
  // "no" does not exist, so the dump file cannot be created.
  const Case cases[] = {
      {{}, "Error: usage: validate_corpus <locomo10.json>\n"},
      {{"--sample-zero", kMini}, "Error: failed to read file\n"},
      {{(dir_.path() / "missing.json").string()}, "Error: failed to read file\n"},
      {{broken.string()}, "Error: parse as Value\n"},
      {{object.string()}, "Error: expected array\n"},
      {{kMini, "--dump-thing-objects", (dir_.path() / "no" / "dir.txt").string()},
       "Error: create dump file\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = validate(c.args);
    EXPECT_EQ(run.status, 1) << c.error_start;
    EXPECT_TRUE(run.err.starts_with(c.error_start)) << run.err;
  }
  // The dump failure comes after the report.
  const ProgramRun late = validate({kMini, "--dump-thing-objects", "/nonexistent/dir/t.txt"});
  EXPECT_NE(late.out.find("=== VALIDATION COMPLETE ===\n"), std::string::npos);
  EXPECT_NE(late.err.find("Caused by:"), std::string::npos) << late.err;
}

// The help, wherever it is asked for, reads nothing and runs no extractor.
TEST_F(ValidateCorpusTest, PrintsItsHelp) {
  // The first element spells out its type because the list's element type is deduced from it. The
  // third set has a readable input before --help, and the help still wins.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {kMini, "--sample-zero", "--help"}}) {
    // An extractor started from this path would leave its "script missing" line on stderr, as an
    // earlier test shows, so the empty stderr checked below stands for no extractor run.
    const ProgramRun run = validate(args, "/nonexistent/relations.py");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: validate_corpus <locomo10.json>\n")) << run.out;
    EXPECT_NE(run.out.find("--dump-thing-objects PATH"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace kelvarin::evaluation::validate_corpus
