/*
 * Drives the spaCy entity ranker against a scripted fake helper: request text goes out, a JSON
 * reply comes back and is turned into an entity map. SpacyKeyEntityRanker sends batches for the
 * default script to one long-lived helper held by NerDaemon and falls back to a one-shot run when
 * that helper fails a batch; another script gets a one-shot run directly. Model names starting
 * with "mode:" and the FAKE_SPACY_START variable choose how the fake behaves. The tests share
 * process-wide state (the default script path, environment variables, the global helper), so the
 * fixture sets the fake up before each test and stops the global helper after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_probe_memory.hpp"
#include "fakes/python_without_spacy.hpp"
#include "fakes/use_fake_spacy.hpp"
#include "support/temp_dir.hpp"
#include "tier1/ner_daemon.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::tier1 {
namespace {

using namespace std::chrono_literals;
using testing::count_children;
using testing::count_starts;
using testing::FakeProbeMemory;
using testing::kNoSpacyReason;
using testing::python_without_spacy;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

records::Tier1DocInput spacy_doc(std::string id, std::string content) {
  records::Tier1DocInput input;
  input.id = std::move(id);
  // Built from input.id because the parameter has already been moved from; "a" gives "notes/a.md".
  input.source = "notes/" + input.id + ".md";
  input.content = std::move(content);
  return input;
}

// Built once and shared by reference. Assertions below depend on the text of "a": Alpha starts at
// 0 and Beta at 10, after "Alpha " (6) and "met " (4).
const std::vector<records::Tier1DocInput>& two_docs() {
  static const std::vector<records::Tier1DocInput> docs = {spacy_doc("a", "Alpha met Beta"),
                                                           spacy_doc("b", "nothing here")};
  return docs;
}

// A private directory (mode 0700) holding a copy of the fake helper.
class ScriptDir {
 public:
  ScriptDir() {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a string
    // literal. The directory must exist before script_ is built from it and the copy is made.
    char pattern[] = "/tmp/kelvarin-spacy-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    script_ = dir_ + "/helper.py";
    fs::copy_file(testing::fake_spacy_script(), script_);
  }
  ~ScriptDir() {
    // The error_code overload does not throw, which a destructor needs; by now a test may have
    // changed modes or owners, or removed the script itself.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  const std::string& script() const { return script_; }

 private:
  // The object owns this directory on disk. Pass a ScriptDir by reference: a copy would hold the
  // same path and remove the directory at the end of its own life.
  std::string dir_;
  std::string script_;
};

// Every test starts with the fake as the default script and must end without a child process, so a
// leaked helper is blamed on the test that left it.
class SpacyTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_fake_spacy(); }
  void TearDown() override {
    // The global helper stays up between batches, so it has to stop before the count. A NerDaemon
    // that a test creates itself is not reached from here; a test that leaves one running must
    // stop it.
    tier1::ner_daemon::NerDaemon::global()->daemon().stop();
    EXPECT_EQ(count_children(), 0u) << "a helper outlived its test";
  }
};

TEST_F(SpacyTest, RequestIsCompactWithKeysInOrder) {
  // The second text holds 0xFF, which cannot occur in UTF-8. The request must still be valid JSON
  // text, so that byte becomes U+FFFD (EF BF BD), while é passes through unescaped.
  const std::vector<records::Tier1DocInput> inputs = {spacy_doc("a", "say \"hi\"\n\tnow é"),
                                                      spacy_doc("b", std::string("bad \xff byte"))};
  EXPECT_EQ(spacy_request_json("en_core_web_sm", inputs),
            "{\"model\":\"en_core_web_sm\",\"documents\":[{\"id\":\"a\",\"text\":\"say "
            "\\\"hi\\\"\\n\\tnow é\"},{\"id\":\"b\",\"text\":\"bad \xEF\xBF\xBD byte\"}]}");
  EXPECT_EQ(spacy_request_json("m", {}), "{\"model\":\"m\",\"documents\":[]}");
}

TEST_F(SpacyTest, ReplyReading) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The messages are compared whole, so the columns matter. The prefix up to `"start":` is 68
  // characters long, so `-1` ends at column 70 and `1.5` at 71: a bad number is reported at its
  // last character. A repeated key is reported at its closing quote (27), and a missing field at
  // the closing brace of its object (24). The first three rows are also read by index below, so
  // keep them in front.
  const std::vector<Case> cases = {
      {R"( {"documents":[{"id":"a","entities":[{"text":"X","label":"ORG","start":0,"end":1,)"
       R"("score":0.5,"extra":1}],"more":[]}],"other":{}} )",
       ""},
      {R"({"documents":[{"id":"a","entities":[{"text":"X","label":"L","start":0,"end":1}]}]})", ""},
      {R"({"documents":[{"id":"a","entities":[{"text":"X","label":"L","start":0,"end":1,)"
       R"("score":null}]}]})",
       ""},
      {R"({"documents":[]})", ""},
      {R"({"documents":[{"id":"a","entities":[{"text":"X","label":"L","start":-1,"end":1}]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 70"},
      {R"({"documents":[{"id":"a","entities":[{"text":"X","label":"L","start":1.5,"end":2}]}]})",
       "invalid value: floating point `1.5`, expected u64 at line 1 column 71"},
      {R"({"documents":[],"documents":[]})", "duplicate field `documents` at line 1 column 27"},
      {R"({"documents":[{"id":"a"}]})", "missing field `entities` at line 1 column 24"},
      {R"({"error":"x"})", "missing field `documents` at line 1 column 13"},
      {R"({"documents":[]} {})", "trailing characters at line 1 column 18"},
      {R"([1])", "invalid type: integer `1`, expected a sequence at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct SpacyBatchOutput at line 1 column 3"},
      {R"({"documents":[7]})",
       "invalid type: integer `7`, expected struct SpacyDocOutput at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto reply = read_spacy_reply(c.text);
    if (c.error.empty()) {
      // error() is reached only on a failed reply, as the streamed text is evaluated just when the
      // expectation fails and the condition guards it there.
      EXPECT_TRUE(reply.ok()) << c.text << ": " << (reply.ok() ? "" : reply.error().message());
    } else {
      ASSERT_FALSE(reply.ok()) << c.text;
      EXPECT_EQ(reply.error().message(), c.error) << c.text;
    }
  }
  auto scored = read_spacy_reply(cases[0].text);
  ASSERT_TRUE(scored.ok());
  EXPECT_EQ(scored->documents[0].entities[0].score, 0.5f);
  // An absent score and an explicit null both read as no score, rather than as zero.
  EXPECT_FALSE(read_spacy_reply(cases[1].text)->documents[0].entities[0].score.has_value());
  EXPECT_FALSE(read_spacy_reply(cases[2].text)->documents[0].entities[0].score.has_value());

  // Only the long-lived helper's replies treat the key "error" as a failure.
  const std::string both = R"({"error":null,"documents":[]})";
  // Even a null under "error" fails the long-lived helper's reply, so the presence of the key
  // decides, not its value. The one-shot reader passes over it like any unknown key.
  EXPECT_TRUE(read_spacy_reply(both).ok());
  EXPECT_FALSE(read_spacy_daemon_reply(both).ok());
}

// Documents are keyed by id: the second "a" replaces the first instead of adding to it, so "One"
// is gone and three documents give two entries. An id that was never requested ("zz") is kept,
// with an empty list.
TEST_F(SpacyTest, ResultMapTakesTheReplyAsItIs) {
  SpacyBatchOutput reply;
  reply.documents.push_back({"a", {{"One", "ORG", 3, 6, 0.25f}}});
  reply.documents.push_back({"zz", {}});
  reply.documents.push_back({"a", {{"Two", "GPE", 9, 4, std::nullopt}}});
  const EntityMap map = spacy_entity_map(reply);
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at("a").size(), 1u);
  const records::Tier1Entity& e = map.at("a")[0];
  EXPECT_EQ(e.text, "Two");
  EXPECT_EQ(e.label, "GPE");
  EXPECT_EQ(e.start, 9u);
  EXPECT_EQ(e.end, 4u);  // offsets pass through unchecked
  EXPECT_FALSE(e.score.has_value());
  EXPECT_EQ(e.source, "spacy");
  EXPECT_TRUE(map.at("zz").empty());
}

TEST_F(SpacyTest, OneShotRun) {
  struct Case {
    std::string name;
    std::string model;
    const char* start;  // FAKE_SPACY_START
    std::string error;  // empty: entities of document "a"
  };
  // The stderr flood comes before the fake reads its input, so the runner has to drain stderr
  // while it is still writing the request; otherwise a full pipe could leave both sides waiting.
  // Failures come in two kinds: a run that ends badly is reported as "spaCy subprocess failed"
  // with the helper's words, and output that cannot be read gives the reader's own message without
  // that prefix.
  const std::vector<Case> cases = {
      {"canned", "en_core_web_sm", nullptr, ""},
      {"floods stderr before reading", "en_core_web_sm", "flood-stderr", ""},
      {"error key beside documents", "mode:error-with-documents", nullptr, ""},
      {"spaCy missing", "en_core_web_sm", "exit",
       "spaCy subprocess failed: No module named 'spacy'"},
      {"model missing", "xx_missing", nullptr,
       "spaCy subprocess failed: Can't find model 'xx_missing'"},
      {"exit without reason", "mode:exit", nullptr, "spaCy subprocess failed: exiting on request"},
      {"failure object", "mode:error", nullptr, "missing field `documents` at line 1 column 15"},
      {"two objects", "mode:two-objects", nullptr, "trailing characters"},
      {"nothing written", "mode:nothing", nullptr, "EOF while parsing a value at line 1 column 0"},
      {"negative start", "mode:negative-start", nullptr, "invalid value: integer `-1`"},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so a start mode set for one row is gone before the next.
    std::optional<ScopedEnv> start;
    if (c.start) start.emplace("FAKE_SPACY_START", c.start);
    auto map = run_spacy_one_shot(c.model, testing::fake_spacy_script(), two_docs(), 10s);
    if (c.error.empty()) {
      ASSERT_TRUE(map.ok()) << c.name << ": " << map.error().message();
      ASSERT_EQ(map->size(), 2u) << c.name;
      const auto& a = map->at("a");
      ASSERT_EQ(a.size(), 2u) << c.name;
      EXPECT_EQ(a[0].text, "Alpha");
      EXPECT_EQ(a[0].score, 0.75f);
      EXPECT_EQ(a[1].text, "Beta");
      // "b" has no entities yet counts towards the map's size of 2; a document without a match
      // still gets an entry.
      EXPECT_EQ(a[1].start, 10u);
      EXPECT_FALSE(a[1].score.has_value());
      EXPECT_EQ(a[1].source, "spacy");
    } else {
      ASSERT_FALSE(map.ok()) << c.name;
      // Only the beginning is compared, since some rows leave out the position that follows, as in
      // "trailing characters".
      EXPECT_EQ(map.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
    // Checked per row, so that a child left by a failed run is pinned to the case that caused it.
    EXPECT_EQ(count_children(), 0u) << c.name;
  }
}

// The lower bound on the elapsed time shows that the run was given its whole second, and the child
// count shows that the process was killed and also reaped, as an unreaped one would still be a
// child.
TEST_F(SpacyTest, OneShotRunThatNeverEndsIsKilledAtTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto map = run_spacy_one_shot("mode:hang", testing::fake_spacy_script(), two_docs(), 1s);
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message(), "spaCy subprocess timed out after 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(count_children(), 0u);
}

TEST_F(SpacyTest, OneShotRunWithoutInterpreter) {
  // The start itself fails here, so the caller sees the plain system error text and not the "spaCy
  // subprocess failed" prefix, which belongs to a child that did run.
  ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  auto map = run_spacy_one_shot("en_core_web_sm", testing::fake_spacy_script(), two_docs(), 10s);
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message(), "No such file or directory");
}

TEST_F(SpacyTest, DefaultScriptGoesThroughTheLongLivedHelper) {
  // The path equals the default script set up by the fixture, which is what selects the long-lived
  // helper. A single child after the batch tells this route from a one-shot run, which would leave
  // none.
  const SpacyKeyEntityRanker ranker{"en_core_web_sm", default_script_path()};
  auto map = ranker.rank_docs(two_docs());
  ASSERT_TRUE(map.ok()) << map.error().message();
  EXPECT_EQ(map->at("a")[0].text, "Alpha");
  EXPECT_EQ(map->at("a")[0].source, "spacy");
  EXPECT_EQ(count_children(), 1u);  // the helper stays up for the next batch

  // An empty batch is still sent, and an empty reply is an empty map.
  auto empty = ranker.rank_docs({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(SpacyTest, ErrorFromTheLongLivedHelperFallsBackToAOneShotRun) {
  // The one-shot run accepts the same object that the long-lived helper's reply fails with.
  auto accepted =
      SpacyKeyEntityRanker{"mode:error-with-documents", default_script_path()}.rank_docs(
          two_docs());
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->at("a")[0].text, "Alpha");
  // An object with only "error" fails both ways; the caller gets the one-shot run's error.
  auto failed = SpacyKeyEntityRanker{"mode:error", default_script_path()}.rank_docs(two_docs());
  ASSERT_FALSE(failed.ok());
  // The same text that a direct one-shot run gives for this model in OneShotRun, which shows whose
  // error came back.
  EXPECT_EQ(failed.error().message(), "missing field `documents` at line 1 column 15");
}

TEST_F(SpacyTest, OtherScriptsNeverTouchTheLongLivedHelper) {
  // The copy has the same content as the default script but another path, so the path alone
  // decides which route is taken.
  const ScriptDir dir;
  auto map = SpacyKeyEntityRanker{"en_core_web_sm", dir.script()}.rank_docs(two_docs());
  ASSERT_TRUE(map.ok()) << map.error().message();
  EXPECT_EQ(map->at("a")[0].text, "Alpha");
  EXPECT_EQ(count_children(), 0u);  // the one-shot child is gone and no helper was started
}

// Each row damages a fresh ScriptDir in one way, and both the check itself and the ranker must
// give the same refusal. Reasons are functions because they may name the directory, whose path is
// random.
TEST_F(SpacyTest, UntrustedScriptsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const ScriptDir&)> spoil;
    std::function<std::string(const ScriptDir&)> reason;
  };
  // 0646 adds the write bit for others to the script alone, and 0777 does so for the directory. In
  // chown, -1 leaves the group as it is. ASSERT_EQ works inside these lambdas because they return
  // void, but a failure there leaves only the lambda and not the test.
  const std::vector<Case> cases = {
      {"writable by others", [](const ScriptDir& d) { ::chmod(d.script().c_str(), 0646); },
       [](const ScriptDir&) { return std::string("it is writable by others"); }},
      {"directory writable by others", [](const ScriptDir& d) { ::chmod(d.dir().c_str(), 0777); },
       [](const ScriptDir& d) { return "its directory " + d.dir() + " is writable by others"; }},
      {"owned by another user",
       [](const ScriptDir& d) { ASSERT_EQ(::chown(d.script().c_str(), 12345, -1), 0); },
       [](const ScriptDir&) { return std::string("it is owned by another user (uid 12345)"); }},
      {"directory owned by another user",
       [](const ScriptDir& d) { ASSERT_EQ(::chown(d.dir().c_str(), 12345, -1), 0); },
       [](const ScriptDir& d) {
         return "its directory " + d.dir() + " is owned by another user (uid 12345)";
       }},
      {"missing", [](const ScriptDir& d) { fs::remove(d.script()); },
       [](const ScriptDir&) { return std::string("No such file or directory"); }},
  };
  // Stands before the loop, so an ordinary user skips the rows that only change modes and the link
  // check as well.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  for (const Case& c : cases) {
    const ScriptDir dir;
    // The untouched copy has to pass first; otherwise a later refusal would prove nothing about
    // the damage done by the row.
    EXPECT_TRUE(check_script_trusted(dir.script()).ok()) << c.name;
    c.spoil(dir);
    const std::string expected =
        "refusing to run spaCy script " + dir.script() + ": " + c.reason(dir);
    Status checked = check_script_trusted(dir.script());
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message(), expected) << c.name;
    auto map = SpacyKeyEntityRanker{"en_core_web_sm", dir.script()}.rank_docs(two_docs());
    ASSERT_FALSE(map.ok()) << c.name;
    EXPECT_EQ(map.error().message(), expected) << c.name;
  }
  // A symbolic link is judged by what it points to.
  const ScriptDir dir;
  // On Linux a link's own mode reads as 0777, so judging the link itself would refuse it as
  // writable by others.
  const std::string link = dir.dir() + "/link.py";
  fs::create_symlink(dir.script(), link);
  EXPECT_TRUE(check_script_trusted(link).ok());
}

TEST_F(SpacyTest, InterpreterDetection) {
  // Used only as a private directory. Its only-python tree has bin/python but no bin/python3, and
  // the file is empty and not executable, so its presence is enough to be chosen.
  const ScriptDir venv;
  fs::create_directories(venv.dir() + "/only-python/bin");
  { std::ofstream(venv.dir() + "/only-python/bin/python") << ""; }
  struct Case {
    std::optional<std::string> spacy, executable, python, virtual_env;
    std::string expected;
  };
  // The order is SPACY_PYTHON, PYTHON_EXECUTABLE, PYTHON, VIRTUAL_ENV, then plain "python3".
  // Values are trimmed and a blank one counts as unset: "   " passes on to "/x", and a tab passes
  // on to " /y ", which gives "/y". An environment directory without an interpreter falls through
  // to "python3".
  const std::vector<Case> cases = {
      {"  /opt/py/bin/python3 \n", "/x", "/y", std::nullopt, "/opt/py/bin/python3"},
      {"   ", "/x", "/y", std::nullopt, "/x"},
      {std::nullopt, "\t", " /y ", std::nullopt, "/y"},
      {std::nullopt, std::nullopt, std::nullopt, venv.dir() + "/only-python",
       venv.dir() + "/only-python/bin/python"},
      {std::nullopt, std::nullopt, std::nullopt, venv.dir() + "/nothing", "python3"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "python3"},
  };
  for (const Case& c : cases) {
    // All four are controlled for each row, so a virtual environment active on the developer's
    // machine cannot decide the result.
    ScopedEnv a("SPACY_PYTHON", c.spacy), b("PYTHON_EXECUTABLE", c.executable),
        p("PYTHON", c.python), v("VIRTUAL_ENV", c.virtual_env);
    EXPECT_EQ(detect_python_executable(), c.expected);
  }
}

TEST_F(SpacyTest, LongLivedHelperIsRestartedAndKilledAtItsDeadline) {
  // A holder of its own, apart from the global one, so the test ends by stopping it. Python's -I
  // runs isolated: PYTHON* variables and the user's site directory are ignored.
  const tier1::ner_daemon::NerDaemon holder(testing::fake_spacy_script(), testing::kPython);
  EXPECT_EQ(
      holder.daemon().argv(),
      (std::vector<std::string>{testing::kPython, "-I", testing::fake_spacy_script(), "--serve"}));
  // This model makes the helper exit in the middle of a batch. The batch fails, but the same
  // holder must start a new process for the next one.
  EXPECT_FALSE(holder.rank("mode:exit", two_docs()).ok());
  auto map = holder.rank("en_core_web_sm", two_docs());  // a fresh helper
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at("a")[0].text, "Alpha");

  const auto started = std::chrono::steady_clock::now();
  // 300ms is the batch's deadline; the 3s bound leaves room for a slow machine while still showing
  // that the wait was cut short. No child is left, so the next rank call has to start the helper
  // once more.
  EXPECT_FALSE(holder.rank("mode:hang", two_docs(), 300ms).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(count_children(), 0u);
  EXPECT_FALSE(holder.rank("mode:negative-start", two_docs()).ok());
  holder.daemon().stop();
}

// No row changes an owner, so unlike UntrustedScriptsAreRefused this runs without root.
TEST_F(SpacyTest, PrewarmRefusesAnUntrustedScriptAndStartsNothing) {
  struct Case {
    std::string name;
    std::function<void(const ScriptDir&)> spoil;
    std::function<std::string(const ScriptDir&)> reason;  // empty: the helper starts
  };
  const std::vector<Case> cases = {
      {"trusted", [](const ScriptDir&) {}, [](const ScriptDir&) { return std::string(); }},
      {"writable by others", [](const ScriptDir& d) { ::chmod(d.script().c_str(), 0646); },
       [](const ScriptDir&) { return std::string("it is writable by others"); }},
      {"directory writable by others", [](const ScriptDir& d) { ::chmod(d.dir().c_str(), 0777); },
       [](const ScriptDir& d) { return "its directory " + d.dir() + " is writable by others"; }},
      {"missing", [](const ScriptDir& d) { fs::remove(d.script()); },
       [](const ScriptDir&) { return std::string("No such file or directory"); }},
  };
  for (const Case& c : cases) {
    const ScriptDir dir;
    // The damage comes before the holder is made and prewarmed, so the check done by prewarm sees
    // the changed file.
    c.spoil(dir);
    const tier1::ner_daemon::NerDaemon holder(dir.script(), testing::kPython);
    Status prewarmed = holder.prewarm();
    const std::string reason = c.reason(dir);
    if (reason.empty()) {
      ASSERT_TRUE(prewarmed.ok()) << c.name << ": " << prewarmed.error().message();
      EXPECT_EQ(count_children(), 1u) << c.name;
      holder.daemon().stop();
    } else {
      ASSERT_FALSE(prewarmed.ok()) << c.name;
      EXPECT_EQ(prewarmed.error().message(),
                "refusing to run spaCy script " + dir.script() + ": " + reason)
          << c.name;
    }
    // Holds for both outcomes: a refused script started nothing, and a started helper has just
    // been stopped.
    EXPECT_EQ(count_children(), 0u) << c.name;
  }
}

#ifdef KELVARIN_SOURCE_DIR
TEST_F(SpacyTest, DefaultScriptPathIsTheSourceTreeCopyInADeveloperBuild) {
  // Clears the fixture's override so that the real lookup runs. The fake is put back right after
  // the path is read, before any check, so a failed check cannot leave the real script as the
  // default.
  set_default_script_path_for_testing(std::nullopt);
  const std::string path = default_script_path();
  testing::use_fake_spacy();
  EXPECT_EQ(path, std::string(KELVARIN_SOURCE_DIR) + "/scripts/spacy_ner.py");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(check_script_trusted(path).ok());
}
#else
// Built without the source-tree fallback: only the installed location beside the program counts,
// and with nothing there the ranker is refused rather than pointed anywhere else.
TEST_F(SpacyTest, DefaultScriptPathIsOnlyTheInstalledCopy) {
  // The override is lifted only for this one lookup and restored before the assertions, one of
  // which can end the test early.
  set_default_script_path_for_testing(std::nullopt);
  const std::string path = default_script_path();
  testing::use_fake_spacy();
  // On Linux this link names the running program. The script is looked for one level above its
  // directory: /opt/k/bin/prog gives /opt/k/share/kelvarin/scripts/spacy_ner.py.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(path,
            (exe.parent_path().parent_path() / "share/kelvarin/scripts/spacy_ner.py").native());
  ASSERT_FALSE(fs::exists(path));
  EXPECT_FALSE(check_script_trusted(path).ok());
}
#endif

// Without spaCy (as on the build machines) the real helper script ends at once with its reason,
// so callers fall back to the heuristic ranker.
TEST_F(SpacyTest, RealScriptExplainsAMissingSpacy) {
  const std::string script =
      (fs::path(KELVARIN_TESTS_DIR).parent_path() / "scripts" / "spacy_ner.py").native();
  auto map = run_spacy_one_shot("en_core_web_sm", script, two_docs(), 10s);
  if (map.ok()) GTEST_SKIP() << "spaCy and its model are installed here";
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open because it depends on what the machine lacks.
  EXPECT_EQ(map.error().message().rfind("spaCy subprocess failed: spacy_ner: ", 0), 0u)
      << map.error().message();
}

}  // namespace
}  // namespace kelvarin::tier1

namespace kelvarin::tier1 {
namespace {

// ---- an interpreter that cannot run the helper ------------------------------------------------

TEST_F(SpacyTest, UnavailableIsToldFromTheStartOrTheExit) {
  using common::daemon::HelperExit;
  using common::daemon::NoReply;
  auto exited = [](int code, std::string err) {
    NoReply reply;
    common::child_process::ExitStatus status;
    status.exited = true;
    status.code = code;
    reply.exit = HelperExit{status, std::move(err)};
    return reply;
  };
  auto start_failed = [](Error error) {
    NoReply reply;
    reply.start_error = std::move(error);
    return reply;
  };
  NoReply killed;
  // The text names the import failure, yet exited is false, so it must not count: only a process
  // that ended by itself gives a reason.
  killed.exit = HelperExit{{false, 0, 9}, "spacy_ner: cannot import spaCy (x)\n"};
  const std::string import_line =
      "spacy_ner: cannot import spaCy (No module named 'spacy'); install it with `pip install "
      "spacy`";
  struct Case {
    std::string name;
    NoReply reply;
    std::optional<std::string> expected;
  };
  // Of the start errors only ENOENT is final; EACCES and EAGAIN are not. An exit with status 1
  // counts only with the import line in its words, even after a warning, while the same line with
  // status 3 does not. 127 is the shell's status for a command not found, and its text is taken as
  // it is. Surrounding white space is trimmed from the quoted words.
  const std::vector<Case> cases = {
      {"no interpreter", start_failed(Error::from_errno(ENOENT)), "No such file or directory"},
      {"interpreter not executable", start_failed(Error::from_errno(EACCES)), std::nullopt},
      {"no process left", start_failed(Error::from_errno(EAGAIN)), std::nullopt},
      {"spaCy missing", exited(1, import_line + "\n"), "spaCy subprocess failed: " + import_line},
      {"spaCy missing after a warning", exited(1, "  a warning\n" + import_line + "\n"),
       "spaCy subprocess failed: a warning\n" + import_line},
      {"shim without its interpreter", exited(127, "pyenv: python3: command not found\n"),
       "spaCy subprocess failed: pyenv: python3: command not found"},
      {"another failure of the script", exited(1, "spacy_ner: cannot read the request\n"),
       std::nullopt},
      {"import words with another status", exited(3, import_line), std::nullopt},
      {"exit without words", exited(1, ""), std::nullopt},
      {"killed", killed, std::nullopt},
      {"no reply in time", NoReply{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ner_daemon::unavailable_reason_of(c.reply), c.expected) << c.name;
  }
}

// The failure belongs to the interpreter and not to the model, so the second and third model must
// be answered from what the first one found out.
TEST_F(SpacyTest, HelperWithoutSpacyIsStartedOnceForEveryModel) {
  const TempDir dir("spacy");
  const ScopedEnv starts("FAKE_PYTHON_STARTS", dir / "starts");
  const ner_daemon::NerDaemon holder(testing::fake_spacy_script(), python_without_spacy());
  EXPECT_FALSE(holder.unavailable_reason());
  for (const char* model : {"en_core_web_sm", "es_core_news_sm", "ko_core_news_sm"}) {
    auto map = holder.rank(model, two_docs());
    ASSERT_FALSE(map.ok()) << model;
    EXPECT_EQ(map.error().code(), ErrorCode::kUnavailable) << model;
    EXPECT_EQ(map.error().message(), kNoSpacyReason) << model;
  }
  EXPECT_EQ(count_starts(dir / "starts"), 1u);
  EXPECT_EQ(holder.unavailable_reason(), kNoSpacyReason);
  // Known to fail: a prewarm starts nothing either.
  EXPECT_TRUE(holder.prewarm().ok());
  // The prewarm above reported success although it started nothing, so the count is still the
  // single start of the first batch.
  EXPECT_EQ(count_starts(dir / "starts"), 1u);
  EXPECT_EQ(count_children(), 0u);
}

TEST_F(SpacyTest, MissingInterpreterIsTriedOnce) {
  const ner_daemon::NerDaemon holder(testing::fake_spacy_script(), "/nonexistent/python3");
  // One pass per expected stderr text: the first batch prints the line about the interpreter, the
  // second prints nothing, while both return the same error.
  for (const char* said : {"spacy-ner daemon: executable missing: /nonexistent/python3\n", ""}) {
    ::testing::internal::CaptureStderr();
    auto map = holder.rank("en_core_web_sm", two_docs());
    // The capture is closed before the first ASSERT, which could otherwise leave the test with
    // stderr still redirected.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().code(), ErrorCode::kUnavailable);
    EXPECT_EQ(map.error().message(), "No such file or directory");
  }
}

// A helper that runs but fails a batch is asked again next time, and nothing is remembered.
TEST_F(SpacyTest, FailedBatchOfAWorkingHelperIsNotRemembered) {
  const ner_daemon::NerDaemon holder(testing::fake_spacy_script(), testing::kPython);
  // Declared const, yet it counts its calls: its members are mutable because the ranker is handed
  // a pointer to a const memory.
  const FakeProbeMemory memory;
  for (const char* model :
       {"mode:exit", "mode:error", "mode:invalid-utf8", "mode:negative-start"}) {
    auto failed = holder.rank(model, two_docs(), 10s, &memory);
    ASSERT_FALSE(failed.ok()) << model;
    // Any code but kUnavailable leaves the way open for another attempt; kUnavailable would settle
    // the matter for this holder.
    EXPECT_NE(failed.error().code(), ErrorCode::kUnavailable) << model;
  }
  EXPECT_FALSE(holder.rank("mode:hang", two_docs(), 300ms, &memory).ok());
  auto map = holder.rank("en_core_web_sm", two_docs(), 10s, &memory);
  ASSERT_TRUE(map.ok()) << map.error().message();
  EXPECT_EQ(map->at("a")[0].text, "Alpha");
  EXPECT_FALSE(holder.unavailable_reason());
  // The helper had to be started several times in this test, but the memory is not asked again at
  // each restart.
  EXPECT_EQ(memory.recalls, 1);  // once, before the first start
  EXPECT_EQ(memory.remembers, 0);
  holder.daemon().stop();
}

TEST_F(SpacyTest, ProbeMemoryIsAskedBeforeTheFirstStartAndToldOfAFailure) {
  const TempDir dir("spacy");
  const ScopedEnv starts("FAKE_PYTHON_STARTS", dir / "starts");
  // Taken up front, to be compared with the key under which the holder stores the failure.
  const std::optional<InterpreterIdentity> identity = interpreter_identity(python_without_spacy());
  ASSERT_TRUE(identity.has_value());

  // Nothing remembered: one start, and the failure is handed on once.
  const FakeProbeMemory memory;
  const ner_daemon::NerDaemon first(testing::fake_spacy_script(), python_without_spacy());
  for (int batch = 0; batch < 3; ++batch) {
    auto map = first.rank("en_core_web_sm", two_docs(), 10s, &memory);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().message(), kNoSpacyReason);
  }
  // Three batches, one start, one question and one report: batches two and three are answered by
  // the holder itself.
  EXPECT_EQ(count_starts(dir / "starts"), 1u);
  EXPECT_EQ(memory.recalls, 1);
  EXPECT_EQ(memory.remembers, 1);
  ASSERT_TRUE(memory.held.has_value());
  EXPECT_EQ(memory.held->first, *identity);
  EXPECT_EQ(memory.held->second, kNoSpacyReason);

  // Remembered: another holder (as in a later process) starts nothing and says the same.
  const ner_daemon::NerDaemon second(testing::fake_spacy_script(), python_without_spacy());
  for (const char* model : {"en_core_web_sm", "ko_core_news_sm"}) {
    auto map = second.rank(model, two_docs(), 10s, &memory);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().code(), ErrorCode::kUnavailable);
    EXPECT_EQ(map.error().message(), kNoSpacyReason);
  }
  EXPECT_EQ(count_starts(dir / "starts"), 1u);
  // The second holder asked once for its two batches, which makes 2 in all. It did not store the
  // failure again, since that came from the memory in the first place.
  EXPECT_EQ(memory.recalls, 2);
  EXPECT_EQ(memory.remembers, 1);

  // A failure remembered for another interpreter is no answer for this one.
  const FakeProbeMemory other;
  // Same path and time but one byte larger, as if the interpreter had been replaced. The identity
  // no longer matches, so the third holder starts the interpreter (start 2) and its finding
  // replaces the old entry.
  other.held.emplace(InterpreterIdentity{identity->path, identity->size + 1, identity->modified_ns},
                     "remembered elsewhere");
  const ner_daemon::NerDaemon third(testing::fake_spacy_script(), python_without_spacy());
  auto map = third.rank("en_core_web_sm", two_docs(), 10s, &other);
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message(), kNoSpacyReason);
  EXPECT_EQ(count_starts(dir / "starts"), 2u);
  EXPECT_EQ(other.held->first, *identity);
}

// Through the ranker, the shared helper of the default script follows SPACY_PYTHON: without spaCy
// no one-shot run follows the helper's failure, and no later batch starts the interpreter.
TEST_F(SpacyTest, RankerTriesNoOneShotRunWhereSpacyCannotRun) {
  const TempDir dir("spacy");
  const ScopedEnv starts("FAKE_PYTHON_STARTS", dir / "starts");
  {
    // Ends with the inner block, which brings back the earlier SPACY_PYTHON for the last part of
    // the test.
    const ScopedEnv python("SPACY_PYTHON", python_without_spacy());
    for (const char* model : {"en_core_web_sm", "es_core_news_sm", "ko_core_news_sm"}) {
      auto map = SpacyKeyEntityRanker{model, default_script_path()}.rank_docs(two_docs());
      ASSERT_FALSE(map.ok()) << model;
      EXPECT_EQ(map.error().message(), kNoSpacyReason) << model;
    }
    // If each of the three batches had started both a helper and a one-shot run, this would be 6.
    EXPECT_EQ(count_starts(dir / "starts"), 1u);
    // Another script still gets its one-shot run.
    const ScriptDir other;
    auto map = SpacyKeyEntityRanker{"en_core_web_sm", other.script()}.rank_docs(two_docs());
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().message(), kNoSpacyReason);
    // The one-shot run does not consult what the shared helper learned, so it starts the
    // interpreter once more and reports the same reason itself.
    EXPECT_EQ(count_starts(dir / "starts"), 2u);
  }
  // Back to an interpreter that runs the helper: a new shared holder, which answers.
  auto map = SpacyKeyEntityRanker{"en_core_web_sm", default_script_path()}.rank_docs(two_docs());
  ASSERT_TRUE(map.ok()) << map.error().message();
  EXPECT_EQ(map->at("a")[0].text, "Alpha");
}

TEST_F(SpacyTest, InterpreterIdentity) {
  const TempDir dir("spacy");
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "other");
  const fs::path program = dir.path() / "bin" / "kelvarin-python";
  { std::ofstream(program) << "#!/bin/sh\n"; }
  fs::permissions(program, fs::perms::owner_all);
  // Moved an hour back so that the append at the end changes the time as well as the size, even on
  // a file system with coarse time stamps.
  fs::last_write_time(program, fs::file_time_type::clock::now() - 1h);
  // Not executable: a search passes it by, as starting the name would.
  { std::ofstream(dir.path() / "other" / "kelvarin-python") << "no"; }
  fs::create_directories(dir.path() / "dir" / "kelvarin-python");

  // `struct` is needed because a function of the same name hides the type.
  struct stat st;
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // "#!/bin/sh" and its newline make 10 bytes. The time is in nanoseconds, multiplied in 64 bits:
  // 2 s and 5 ns give 2'000'000'005.
  const InterpreterIdentity expected{
      program.string(), 10, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};

  // The two unusable candidates come first: a directory bearing the name, then a file without the
  // execute bit. The lookup must step over both to reach bin.
  const std::string search = (dir.path() / "dir").string() + ":" + (dir.path() / "other").string() +
                             ":" + (dir.path() / "bin").string();
  const ScopedEnv path("PATH", search);
  EXPECT_EQ(interpreter_identity("kelvarin-python"), expected);
  // A path and a bare name that lead to the same file give equal identities, since the found path
  // is what is stored.
  EXPECT_EQ(interpreter_identity(program.string()), expected);
  EXPECT_FALSE(interpreter_identity("kelvarin-no-such-python"));
  EXPECT_FALSE(interpreter_identity((dir.path() / "missing").string()));
  EXPECT_FALSE(interpreter_identity((dir.path() / "dir" / "kelvarin-python").string()));
  EXPECT_FALSE(interpreter_identity(""));

  // Any change of the file is another identity.
  { std::ofstream(program, std::ios::app) << "# more\n"; }
  // The append makes the file 17 bytes long and gives it a new time, so a failure remembered for
  // the old file no longer applies.
  EXPECT_NE(interpreter_identity("kelvarin-python"), expected);
}

}  // namespace
}  // namespace kelvarin::tier1
