/*
 * Follows relation extraction from source documents to parsed replies. Documents become ordered
 * turns, the turns become a JSON request, and the reply is parsed strictly into relations and key
 * phrases. The later tests run a fake script as a real child process, either as a long-lived
 * daemon or once per call. The model name selects the script's behaviour, and a log in a private
 * directory records each start as "serve" or "once", which shows the route taken. The daemon
 * object is shared by the whole process, so the fixture stops it after each test and checks that
 * no child remains.
 */
#include "segments/relations/exchange.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_relations.hpp"
#include "records/source.hpp"
#include "segments/extractor_daemon.hpp"
#include "segments/relations/extractor.hpp"

namespace kelvarin::segments::relations {
namespace {

using namespace std::chrono_literals;
using extractor_daemon::ExtractorDaemon;
using kelvarin::testing::count_children;
using kelvarin::testing::ScopedEnv;
namespace fs = std::filesystem;

// The timestamp is a fixed free-form text, and the turns are expected to carry it unchanged as
// their session date.
records::source::SourceDocument doc(std::string doc_id, std::string source, std::string content,
                                    std::optional<std::string> group = std::nullopt,
                                    std::optional<std::string> author = std::nullopt) {
  records::source::SourceDocument d;
  d.doc_id = std::move(doc_id);
  d.source = std::move(source);
  d.content = std::move(content);
  d.group_id = std::move(group);
  d.author_agent = std::move(author);
  d.timestamp = "1:56 pm on 8 May, 2023";
  return d;
}

// ---- turns --------------------------------------------------------------------------------------

TEST(RelationTurns, SpeakerTextAndTurnNumber) {
  // One byte over the limit for a speaker name; the table pairs it with a 40-byte name that is
  // still accepted.
  const std::string name41(41, 'a');
  struct Case {
    const char* name;
    records::source::SourceDocument doc;
    std::string speaker;
    std::string text;
    std::uint64_t turn_idx;
    std::string session_id;
  };
  // A prefix counts as a speaker only if it has no digit, is at most 40 bytes long and is followed
  // by a colon and a blank. Otherwise the text stays whole and the author, or an empty string, is
  // the speaker. After a match only leading blanks of the text go, so "   hi " becomes "hi ". The
  // turn number follows the last /turn/, or is the whole source if there is none, as with "+7";
  // anything unreadable or too large gives 0. Without a group the document id serves as the
  // session.
  const std::vector<Case> cases = {
      {"name and sentence", doc("d", "conv/s/turn/7", "Nadia: We went hiking.", "s", "bot"),
       "Nadia", "We went hiking.", 7, "s"},
      {"digit before the colon", doc("d", "+7", "Nadia2: We went hiking.", "s", "bot"), "bot",
       "Nadia2: We went hiking.", 7, "s"},
      {"no space after the colon", doc("d", "x", "Nadia:We went hiking.", "s", "bot"), "bot",
       "Nadia:We went hiking.", 0, "s"},
      {"41-byte name", doc("d", "", name41 + ": hi", "s", "bot"), "bot", name41 + ": hi", 0, "s"},
      {"40-byte name", doc("d", "", std::string(40, 'a') + ":   hi ", "s"), std::string(40, 'a'),
       "hi ", 0, "s"},
      {"name of any script, blanks, apostrophe, hyphen", doc("d", "", "  Zoë O'Neil-Ng : ok", "s"),
       "Zoë O'Neil-Ng", "ok", 0, "s"},
      {"no author, no group", doc("d9", "/turn/", "just text"), "", "just text", 0, "d9"},
      {"number too large", doc("d", "/turn/99999999999999999999", "x", "s"), "", "x", 0, "s"},
      {"last /turn/ counts", doc("d", "a/turn/3/turn/12", "x", "s"), "", "x", 12, "s"},
  };
  for (const Case& c : cases) {
    const std::vector<records::source::SourceDocument> docs = {c.doc};
    const std::vector<RelationTurn> turns = relation_turns_from_docs(docs);
    ASSERT_EQ(turns.size(), 1u) << c.name;
    EXPECT_EQ(turns[0].speaker, c.speaker) << c.name;
    EXPECT_EQ(turns[0].text, c.text) << c.name;
    EXPECT_EQ(turns[0].turn_idx, c.turn_idx) << c.name;
    EXPECT_EQ(turns[0].session_id, c.session_id) << c.name;
    EXPECT_EQ(turns[0].doc_id, c.doc.doc_id) << c.name;
    EXPECT_EQ(turns[0].session_date, c.doc.timestamp) << c.name;
  }
}

TEST(RelationTurns, GroupedBySessionAndOrderedByTurn) {
  // Session b comes first in the input but last in the result, so sessions are sorted, not kept as
  // met. Documents a1 and a1bis tie on session and turn and keep their input order.
  const std::vector<records::source::SourceDocument> docs = {
      doc("b2", "b/turn/2", "x", "b"), doc("a3", "a/turn/3", "x", "a"),
      doc("b1", "b/turn/1", "x", "b"), doc("a1", "a/turn/1", "x", "a"),
      doc("a1bis", "a/turn/1", "x", "a")};
  std::vector<std::string> order;
  for (const RelationTurn& turn : relation_turns_from_docs(docs))
    order.push_back(turn.doc_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a1bis", "a3", "b1", "b2"}));
}

// ---- request and reply --------------------------------------------------------------------------

TEST(ExtractorExchange, RequestKeysInByteOrder) {
  // The struct starts with the speaker, yet the expected objects start with doc_id, so the key
  // order is the writer's own. A missing date is written as null, while an empty speaker stays an
  // empty string.
  const std::vector<RelationTurn> turns = {
      {"Nadia", "We \"went\"", "s1", 2, "d1", "8 May 2023"},
      {"", "x", "s2", 0, "d2", std::nullopt},
  };
  EXPECT_EQ(extractor_request_json(turns, true, "en_core_web_sm"),
            R"({"key_phrases_only":true,"model":"en_core_web_sm","turns":[)"
            R"({"doc_id":"d1","session_date":"8 May 2023","session_id":"s1","speaker":"Nadia",)"
            R"("text":"We \"went\"","turn_idx":2},)"
            R"({"doc_id":"d2","session_date":null,"session_id":"s2","speaker":"","text":"x",)"
            R"("turn_idx":0}]})");
}

TEST(ExtractorExchange, ParseOutput) {
  const std::string full =
      R"({"subject":"Nadia","predicate":"go_to","object":"beach","is_place":true,)"
      R"("object_kind":"place","is_activity":false,"session_id":"s","turn_idx":1,"doc_id":"d",)"
      R"("session_date":"8 May 2023","evidence":"e","confidence":0.5,"coref":"she","extra":1})";
  // Leaves out object_kind, is_activity and coref, the three keys a relation may lack. The case
  // without confidence is made by cutting this text just before that key and closing the object
  // again.
  const std::string minimal =
      R"({"subject":"Nadia","predicate":"go_to","object":"beach","is_place":false,)"
      R"("session_id":"s","turn_idx":1,"doc_id":"d","session_date":null,"evidence":"e",)"
      R"("confidence":0.5})";
  const std::string phrase =
      R"({"text":"beach","kind":"noun_chunk","session_id":"s","doc_id":"d","turn_idx":1})";
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    size_t relations = 0;
    size_t phrases = 0;
  };
  // The array form lists values in field order and may omit only the trailing coref: 12 values
  // pass, 11 lack the confidence and 14 are one more than the 13 fields. An "error" key rejects
  // the reply even when its value is null and both lists are present. Unknown keys are ignored, as
  // "other" and "extra" show.
  const std::vector<Case> cases = {
      {"empty lists", R"(  {"relations":[],"key_phrases":[],"other":3}  )", true},
      {"full relation and a phrase",
       R"({"relations":[)" + full + R"(],"key_phrases":[)" + phrase + "]}", true, 1, 1},
      {"defaults", R"({"relations":[)" + minimal + R"(],"key_phrases":[]})", true, 1},
      {"array forms",
       R"([[["Nadia","go_to","beach",true,"place",true,"s",1,"d",null,"e",0.5]],)"
       R"([["beach","noun_chunk","s","d",1]]])",
       true, 1, 1},
      {"array relation missing a required value",
       R"({"relations":[["Nadia","go_to","beach",true,"place",true,"s",1,"d",null,"e"]],)"
       R"("key_phrases":[]})",
       false},
      {"array relation with a surplus value",
       R"({"relations":[["Nadia","go_to","beach",true,"place",true,"s",1,"d",null,"e",0.5,)"
       R"(null,1]],"key_phrases":[]})",
       false},
      {"error key", R"({"error":null,"relations":[],"key_phrases":[]})", false},
      {"missing key_phrases", R"({"relations":[]})", false},
      {"relation without confidence",
       R"({"relations":[)" + minimal.substr(0, minimal.find(",\"confidence\"")) +
           R"(}],"key_phrases":[]})",
       false},
      {"not JSON", "this is not json", false},
  };
  for (const Case& c : cases) {
    const auto output = parse_extractor_output(c.reply);
    ASSERT_EQ(output.has_value(), c.ok) << c.name;
    // A rejected reply has no lists to count.
    if (!output) continue;
    EXPECT_EQ(output->first.size(), c.relations) << c.name;
    EXPECT_EQ(output->second.size(), c.phrases) << c.name;
  }

  // The checks from here on pick replies by position, 2 for the defaults and 1 for the full
  // relation, so new cases belong after those.
  const auto defaults = parse_extractor_output(cases[2].reply);
  ASSERT_TRUE(defaults);
  const RawRelation& r = defaults->first.at(0);
  EXPECT_EQ(r.object_kind, "thing");
  EXPECT_TRUE(r.is_activity);
  EXPECT_FALSE(r.session_date.has_value());
  EXPECT_FALSE(r.coref.has_value());

  const auto with_all = parse_extractor_output(cases[1].reply);
  ASSERT_TRUE(with_all);
  EXPECT_EQ(with_all->first.at(0).object_kind, "place");
  EXPECT_FALSE(with_all->first.at(0).is_activity);
  EXPECT_EQ(with_all->first.at(0).session_date, "8 May 2023");
  EXPECT_EQ(with_all->first.at(0).coref, "she");
  // Exact comparison works because 0.5 has an exact binary form.
  EXPECT_EQ(with_all->first.at(0).confidence, 0.5f);
  EXPECT_EQ(with_all->second.at(0), (RawKeyPhrase{"beach", "noun_chunk", "s", "d", 1}));
}

TEST(ExtractorExchange, InterpreterAndScriptFromTheEnvironment) {
  {
    // PYTHON_EXECUTABLE wins over PYTHON and is trimmed. The next block shows that a value of
    // blanks counts as unset, and the one after it that python3 is the last resort. Each block
    // ends its own settings before the next begins.
    ScopedEnv a("PYTHON_EXECUTABLE", "  /opt/py  ");
    ScopedEnv b("PYTHON", "/usr/bin/other");
    EXPECT_EQ(python_executable(), "/opt/py");
  }
  {
    ScopedEnv a("PYTHON_EXECUTABLE", "   ");
    ScopedEnv b("PYTHON", "/usr/bin/other");
    EXPECT_EQ(python_executable(), "/usr/bin/other");
  }
  {
    ScopedEnv a("PYTHON_EXECUTABLE", std::nullopt);
    ScopedEnv b("PYTHON", std::nullopt);
    EXPECT_EQ(python_executable(), "python3");
  }
  {
    ScopedEnv a("QUISET_RELATIONS", " /x/y.py ");
    EXPECT_EQ(extractor_script_path(), "/x/y.py");
  }
  {
    // A test program runs from the build tree: the source tree's script.
    ScopedEnv a("QUISET_RELATIONS", std::nullopt);
    EXPECT_EQ(extractor_script_path(),
              std::string(KELVARIN_SOURCE_DIR) + "/scripts/spacy_relations");
  }
}

// ---- running the extractor ----------------------------------------------------------------------

std::string read_file(const std::string& path) {
  // A file that can't be opened reads as an empty string, so a log nobody wrote compares as no
  // starts at all.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private directory (mode 0700) with a copy of the fake script and a start log.
class ScriptDir {
 public:
  ScriptDir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/kelvarin-relations-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    script_ = dir_ + "/extractor.py";
    // Copying carries the source file's permissions along. The mode is then set explicitly,
    // because a script writable by others is refused and the tests would depend on how the tree
    // was checked out.
    fs::copy_file(kelvarin::testing::fake_relations_script(), script_);
    ::chmod(script_.c_str(), 0644);
  }
  ~ScriptDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  const std::string& script() const { return script_; }
  std::string log() const { return dir_ + "/starts.log"; }

 private:
  std::string dir_;
  std::string script_;
};

class RunExtractorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelvarin::testing::use_fake_relations(); }
  // Set before a test starts any child, since a child gets its environment when it starts and
  // needs the log path then.
  void SetUp() override { log_env_.emplace("FAKE_RELATIONS_LOG", dir_.log()); }
  void TearDown() override {
    // A daemon left running would serve the next test while still writing to this test's log, and
    // it would be counted as a child below. The one-shot limit is process-wide too and goes back
    // to its default.
    ExtractorDaemon::global().daemon().stop();
    set_one_shot_limit_for_testing(std::nullopt);
    EXPECT_EQ(count_children(), 0u);
  }

  // One turn with a date and one without. The fake script answers these two with two relations and
  // two key phrases, which the tests below count.
  std::vector<RelationTurn> turns() const {
    return {{"Nadia", "We went to the beach", "s1", 1, "d1", "8 May 2023"},
            {"Tom", "I made bread", "s2", 3, "d3", std::nullopt}};
  }

  // run_extractor with what it printed on standard error.
  std::optional<ExtractorOutput> run(const std::optional<std::string>& script, std::string model,
                                     std::string& err, bool key_phrases_only = false) {
    ::testing::internal::CaptureStderr();
    auto out = run_extractor(turns(), key_phrases_only, script, 20s, model);
    err = ::testing::internal::GetCapturedStderr();
    return out;
  }

  // The directory is declared before the setting that points into it, so it is destroyed after it,
  // and TearDown has stopped the daemon before either goes.
  ScriptDir dir_;
  std::optional<ScopedEnv> log_env_;
};

TEST_F(RunExtractorTest, TheDaemonAnswers) {
  std::string err;
  const auto out = run(std::nullopt, "en_core_web_sm", err);
  ASSERT_TRUE(out) << err;
  EXPECT_EQ(err, "");
  ASSERT_EQ(out->first.size(), 2u);
  EXPECT_EQ(out->first[0].subject, "Nadia");
  EXPECT_EQ(out->first[0].predicate, "go_to");
  EXPECT_EQ(out->first[0].session_date, "8 May 2023");
  EXPECT_EQ(out->first[1].object, "bread");
  EXPECT_EQ(out->second.size(), 2u);
  // A single "serve" means the daemon gave the answer and no one-shot run followed.
  EXPECT_EQ(read_file(dir_.log()), "serve\n");
}

TEST_F(RunExtractorTest, TheOneShotRunAnswersWhenTheDaemonGivesNothing) {
  std::string err;
  // This model makes only the daemon fail. The log then shows both starts in order, and standard
  // error stays empty because falling back isn't reported.
  const auto out = run(std::nullopt, "mode:daemon-error", err);
  ASSERT_TRUE(out) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(out->first.size(), 2u);
  EXPECT_EQ(read_file(dir_.log()), "serve\nonce\n");
}

TEST_F(RunExtractorTest, AGivenScriptNeverStartsTheDaemon) {
  std::string err;
  // Naming a script selects the one-shot route directly. With key_phrases_only the relations come
  // back empty while both phrases remain.
  const auto out = run(dir_.script(), "en_core_web_sm", err, /*key_phrases_only=*/true);
  ASSERT_TRUE(out) << err;
  EXPECT_TRUE(out->first.empty());
  EXPECT_EQ(out->second.size(), 2u);
  EXPECT_EQ(read_file(dir_.log()), "once\n");

  ::testing::internal::CaptureStderr();
  const auto phrases = try_extract_key_phrases_via_spacy(turns(), dir_.script(), 20s, "m");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(phrases);
  EXPECT_EQ(phrases->at(0), (RawKeyPhrase{"we", "word", "s1", "d1", 1}));
  // The log is appended to, so the second "once" belongs to the key phrase call, which also starts
  // a child of its own.
  EXPECT_EQ(read_file(dir_.log()), "once\nonce\n");
}

TEST_F(RunExtractorTest, FailuresAreOneMessageAndNoResult) {
  struct Case {
    const char* name;
    // A function rather than a string, because preparing a script changes file modes and that must
    // happen right before its case runs, not while the table is built.
    std::function<std::string()> script;  // prepares and names the script
    std::string model;
    std::function<std::string()> message;
  };
  const std::string missing = dir_.dir() + "/missing.py";
  // The order of the cases matters, as they share one directory. The second makes the script
  // writable by others, the third restores the script and opens the directory, and the fourth
  // restores the directory. Only then can the remaining four get past the checks and reach the
  // child. They differ in model name alone: a non-zero exit, text that isn't JSON, an error object
  // and output beyond the size limit.
  const std::vector<Case> cases = {
      {"missing script", [&] { return missing; }, "m",
       [&] { return "relations: extractor script missing: " + missing + "\n"; }},
      {"script writable by others",
       [&] {
         ::chmod(dir_.script().c_str(), 0646);
         return dir_.script();
       },
       "m",
       [&] {
         return "relations: refusing to run extractor script " + dir_.script() +
                ": it is writable by others\n";
       }},
      {"directory writable by others",
       [&] {
         ::chmod(dir_.script().c_str(), 0644);
         ::chmod(dir_.dir().c_str(), 0777);
         return dir_.script();
       },
       "m",
       [&] {
         return "relations: refusing to run extractor script " + dir_.script() +
                ": its directory " + dir_.dir() + " is writable by others\n";
       }},
      {"not a regular file",
       [&] {
         ::chmod(dir_.dir().c_str(), 0700);
         return dir_.dir();
       },
       "m",
       [&] {
         return "relations: refusing to run extractor script " + dir_.dir() +
                ": it is not a regular file\n";
       }},
      {"exit 1", [&] { return dir_.script(); }, "mode:exit",
       [] { return std::string("relations: extractor failed: No module named 'spacy'\n"); }},
      {"not JSON", [&] { return dir_.script(); }, "mode:not-json",
       [] { return std::string("relations: bad extractor output: this is not json\n"); }},
      {"error object", [&] { return dir_.script(); }, "mode:error",
       [] {
         return std::string(
             "relations: bad extractor output: {\"error\": \"model failed\", \"relations\": [], "
             "\"key_phrases\": []}\n");
       }},
      {"output past 64 MiB", [&] { return dir_.script(); }, "mode:too-much",
       [] { return std::string("relations: bad extractor output: output exceeds 64 MiB\n"); }},
  };
  for (const Case& c : cases) {
    const std::string script = c.script();
    std::string err;
    EXPECT_FALSE(run(script, c.model, err)) << c.name;
    EXPECT_EQ(err, c.message()) << c.name;
    // Checked after each case, so a child left behind is blamed on the case that started it.
    EXPECT_EQ(count_children(), 0u) << c.name;
  }
  // Refused and missing scripts never ran; the other four ran once each; no daemon started.
  EXPECT_EQ(read_file(dir_.log()), "once\nonce\nonce\nonce\n");
}

TEST_F(RunExtractorTest, AChildWritingMuchBeforeReadingStillAnswers) {
  // The parent has to take in the child's output while it is still sending the request. If it
  // wrote everything first, both sides could end up waiting on full pipes.
  ScopedEnv flood("FAKE_RELATIONS_START", "flood");
  std::string err;
  const auto out = run(dir_.script(), "m", err);
  // Cut to 200 characters so that a flood on standard error doesn't swamp the failure report.
  ASSERT_TRUE(out) << err.substr(0, 200);
  EXPECT_EQ(out->first.size(), 2u);
}

TEST_F(RunExtractorTest, AHangingChildIsKilledAtTheLimit) {
  // Shortens the limit for this test only; TearDown resets it. The message expected below still
  // says 120s, because its text is fixed and doesn't follow the override.
  set_one_shot_limit_for_testing(500ms);
  std::string err;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(dir_.script(), "mode:hang", err));
  // A generous bound: the run should end soon after 500 ms, but a busy machine must not fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(err, "relations: one-shot extractor timed out after 120s; killing child\n");
  EXPECT_EQ(count_children(), 0u);
}

TEST_F(RunExtractorTest, ABoundedRunEndsByItsDeadlineWithoutAMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: the daemon first
  };
  // With a script the deadline hits a one-shot child, without one it hits a request to the daemon.
  // Both must report a time-out and print nothing.
  for (const Case& c : {Case{"one-shot", dir_.script()}, Case{"daemon", std::nullopt}}) {
    const auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    // The deadline is a point in time, not a duration, so whatever is spent on starting a child
    // counts against the 700 ms.
    const BoundedRun run =
        run_extractor_until(turns(), false, c.script, started + 700ms, "mode:hang");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(run.output) << c.name;
    EXPECT_TRUE(run.timed_out) << c.name;
    EXPECT_EQ(err, "") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
  }
  // A running daemon is itself a child of this process, so it has to be stopped before the count
  // can be zero.
  ExtractorDaemon::global().daemon().stop();
  EXPECT_EQ(count_children(), 0u);

  // In time it answers as run_extractor does; a failure is no time-out.
  const BoundedRun answered = run_extractor_until(turns(), false, dir_.script(),
                                                  std::chrono::steady_clock::now() + 20s, "m");
  ASSERT_TRUE(answered.output);
  EXPECT_EQ(answered.output->first.size(), 2u);
  ::testing::internal::CaptureStderr();
  const BoundedRun failed = run_extractor_until(
      turns(), false, dir_.script(), std::chrono::steady_clock::now() + 20s, "mode:exit");
  ::testing::internal::GetCapturedStderr();
  // No output together with timed_out false is how a caller tells a failed extractor from one that
  // ran out of time.
  EXPECT_FALSE(failed.output);
  EXPECT_FALSE(failed.timed_out);
}

TEST_F(RunExtractorTest, OneDaemonForEveryThread) {
  std::vector<const ExtractorDaemon*> seen(8, nullptr);
  std::vector<bool> answered(8, false);
  std::vector<std::thread> threads;
  const std::vector<RelationTurn> request = turns();
  for (size_t i = 0; i < 8; ++i) {
    // The index is captured by value because the loop moves on while the thread runs; everything
    // else is shared by reference and outlives the join.
    threads.emplace_back([&, i] {
      // Fetched inside the thread, so the first use of the global object may come from several
      // threads at once. The addresses compared later must all be the same.
      const ExtractorDaemon& daemon = ExtractorDaemon::global();
      seen[i] = &daemon;
      answered[i] = daemon.extract(request, false, 20s, "en_core_web_sm").has_value();
    });
  }
  for (std::thread& t : threads)
    t.join();
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]) << i;
    EXPECT_TRUE(answered[i]) << i;
  }
  // The global object has to have picked up the fake script, and its command line adds --serve,
  // the switch that separates the daemon from a one-shot run.
  EXPECT_EQ(seen[0]->script(), kelvarin::testing::fake_relations_script());
  EXPECT_EQ(seen[0]->daemon().name(), "extractor");
  EXPECT_EQ(seen[0]->daemon().argv(),
            (std::vector<std::string>{"/usr/bin/python3",
                                      kelvarin::testing::fake_relations_script(), "--serve"}));
  // One helper served all eight requests.
  EXPECT_EQ(read_file(dir_.log()), "serve\n");
}

}  // namespace
}  // namespace kelvarin::segments::relations
