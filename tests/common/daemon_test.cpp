#include "common/daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_spacy.hpp"

namespace kelvarin::common::daemon {
namespace {

using namespace std::chrono_literals;
using testing::count_children;

JsonLinesDaemon fake_daemon() {
  return JsonLinesDaemon::new_with_args("fake", testing::fake_spacy_script(), testing::kPython,
                                        {"-I"});
}

std::string request(std::string_view model, std::string_view text = "Alpha beta Gamma") {
  nlohmann::json r = {{"model", model}, {"documents", {{{"id", "d1"}, {"text", text}}}}};
  return r.dump();
}

// The reply line's JSON, or null for no reply.
nlohmann::json reply_json(const DaemonReply& reply) {
  const auto* r = std::get_if<Reply>(&reply);
  if (r == nullptr) return nullptr;
  return nlohmann::json::parse(r->line);
}

bool failed(const DaemonReply& reply) {
  const auto* r = std::get_if<NoReply>(&reply);
  return r != nullptr && r->failed;
}

class DaemonTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(count_children(), 0u) << "a helper outlived its test"; }
};

TEST_F(DaemonTest, CommandLineOfAScriptHelperAndOfAProgram) {
  const auto daemon = JsonLinesDaemon::new_with_args("spacy-ner", "/s/ner.py", "py", {"-I"});
  EXPECT_EQ(daemon.argv(), (std::vector<std::string>{"py", "-I", "/s/ner.py", "--serve"}));
  const JsonLinesDaemon judge("tovrin", "/opt/judge");
  EXPECT_EQ(judge.argv(), (std::vector<std::string>{"/opt/judge", "--serve"}));
  EXPECT_EQ(count_children(), 0u);  // nothing starts before the first request
}

TEST_F(DaemonTest, AnswersAndKeepsTheHelperBetweenRequests) {
  const JsonLinesDaemon daemon = fake_daemon();
  const auto first = reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["documents"][0]["entities"][0]["text"], "Alpha");
  const auto second = reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s));
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(first["pid"], second["pid"]);
  EXPECT_EQ(count_children(), 1u);
  daemon.stop();
}

TEST_F(DaemonTest, ReplyEndedByCrLfLosesBothCharacters) {
  const JsonLinesDaemon daemon = fake_daemon();
  const DaemonReply reply = daemon.query_with_status(request("mode:crlf"), 10s);
  ASSERT_TRUE(std::holds_alternative<Reply>(reply));
  const std::string& line = std::get<Reply>(reply).line;
  EXPECT_EQ(line.back(), '}');
  daemon.stop();
}

TEST_F(DaemonTest, HelperThatDiesIsRestartedByTheNextRequest) {
  const JsonLinesDaemon daemon = fake_daemon();
  const auto before = reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s));
  ASSERT_TRUE(before.is_object());
  EXPECT_TRUE(failed(daemon.query_with_status(request("mode:exit"), 10s)));
  EXPECT_EQ(count_children(), 0u);  // killed and reaped at once
  const auto after = reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s));
  ASSERT_TRUE(after.is_object());
  EXPECT_NE(before["pid"], after["pid"]);
  daemon.stop();
}

TEST_F(DaemonTest, HelperThatExitedBetweenRequestsIsReplacedBeforeTheWrite) {
  const JsonLinesDaemon daemon = fake_daemon();
  const auto before = reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s));
  ASSERT_TRUE(before.is_object());
  const pid_t pid = before["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::this_thread::sleep_for(50ms);  // let it die; it stays a zombie until the daemon reaps it
  const auto after = reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s));
  ASSERT_TRUE(after.is_object());
  EXPECT_NE(after["pid"].get<pid_t>(), pid);
  EXPECT_EQ(count_children(), 1u);
  daemon.stop();
}

TEST_F(DaemonTest, HungHelperIsKilledAtTheDeadline) {
  const JsonLinesDaemon daemon = fake_daemon();
  ASSERT_TRUE(reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s)).is_object());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failed(daemon.query_with_status(request("mode:hang"), 300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(count_children(), 0u);
}

TEST_F(DaemonTest, LateReplyIsNeverTakenForTheNextOne) {
  const JsonLinesDaemon daemon = fake_daemon();
  ASSERT_TRUE(reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s)).is_object());
  EXPECT_TRUE(failed(daemon.query_with_status(request("mode:delay:0.4"), 100ms)));
  std::this_thread::sleep_for(500ms);
  const auto next = reply_json(daemon.query_with_status(request("en_core_web_sm", "Zeta"), 10s));
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next["documents"][0]["entities"][0]["text"], "Zeta");
  daemon.stop();
}

// The helper writes its extra line together with its reply, before it reads the next request.
TEST_F(DaemonTest, SurplusLineIsDrainedBeforeTheNextRequest) {
  const JsonLinesDaemon daemon = fake_daemon();
  const auto first = reply_json(daemon.query_with_status(request("mode:surplus"), 10s));
  ASSERT_TRUE(first.is_object());
  EXPECT_FALSE(first.contains("surplus"));
  const auto second = reply_json(daemon.query_with_status(request("en_core_web_sm", "Zeta"), 10s));
  ASSERT_TRUE(second.is_object());
  EXPECT_FALSE(second.contains("surplus"));
  EXPECT_EQ(second["documents"][0]["entities"][0]["text"], "Zeta");
  EXPECT_EQ(first["pid"], second["pid"]);
  daemon.stop();
}

TEST_F(DaemonTest, ReplyThatIsNotUtf8FailsAndKillsTheHelper) {
  const JsonLinesDaemon daemon = fake_daemon();
  EXPECT_TRUE(failed(daemon.query_with_status(request("mode:invalid-utf8"), 10s)));
  EXPECT_EQ(count_children(), 0u);
  EXPECT_TRUE(reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s)).is_object());
  daemon.stop();
}

// A helper that never reads its input cannot hold a large request's write past the deadline.
TEST_F(DaemonTest, RequestWriteIsBoundedByTheDeadline) {
  testing::ScopedEnv start("FAKE_SPACY_START", "ignore-input");
  const JsonLinesDaemon daemon = fake_daemon();
  const std::string big = request("en_core_web_sm", std::string(4 << 20, 'a'));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failed(daemon.query_with_status(big, 300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(count_children(), 0u);
}

TEST_F(DaemonTest, LockWaitPastTheDeadlineLeavesTheHelperAlone) {
  const JsonLinesDaemon daemon = fake_daemon();
  auto slow = std::async(std::launch::async,
                         [&] { return daemon.query_with_status(request("mode:delay:0.5"), 10s); });
  std::this_thread::sleep_for(150ms);
  const DaemonReply waited = daemon.query_with_status(request("en_core_web_sm"), 50ms);
  ASSERT_TRUE(std::holds_alternative<NoReply>(waited));
  EXPECT_FALSE(std::get<NoReply>(waited).failed);
  EXPECT_TRUE(reply_json(slow.get()).is_object());  // the helper was not touched
  daemon.stop();
}

TEST_F(DaemonTest, StartFailuresPrintTheirMessageOnEveryAttempt) {
  struct Case {
    std::vector<std::string> argv_head;  // program and extra arguments
    std::string expected;
    std::optional<std::string> reason;  // NoReply::start_error: what a direct start would say
  };
  const std::vector<Case> cases = {
      {{"/nonexistent/python3"},
       "fake daemon: executable missing: /nonexistent/python3\n",
       "No such file or directory"},
      {{"/tmp"}, "fake daemon: executable missing: /tmp\n", "Permission denied"},
      {{""}, "fake daemon: empty command line\n", std::nullopt},
      {{"kelvarin-no-such-interpreter"},
       "fake daemon: failed to spawn: No such file or directory\n",
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto daemon =
        JsonLinesDaemon::new_with_args("fake", testing::fake_spacy_script(), c.argv_head[0], {});
    for (int attempt = 0; attempt < 2; ++attempt) {
      ::testing::internal::CaptureStderr();
      const DaemonReply reply = daemon.query_with_status(request("en_core_web_sm"), 2s);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
      EXPECT_TRUE(failed(reply)) << c.expected;
      const auto* none = std::get_if<NoReply>(&reply);
      ASSERT_NE(none, nullptr);
      ASSERT_EQ(none->start_error.has_value(), c.reason.has_value()) << c.expected;
      if (c.reason) {
        EXPECT_EQ(none->start_error->message(), *c.reason);
      }
      EXPECT_FALSE(none->exit.has_value());
    }
  }
}

// A daemon that keeps its helper's standard error tells how a helper that went away ended; one
// that discards it, or a helper that was killed, tells nothing.
TEST_F(DaemonTest, KeptErrorOutputTellsHowTheHelperEnded) {
  struct Case {
    std::string name;
    const char* start;  // FAKE_SPACY_START
    std::string model;
    ErrorOutputMode mode;
    std::chrono::milliseconds timeout;
    std::optional<int> code;  // the exit status, when told
    std::string error_output;
  };
  const std::vector<Case> cases = {
      {"exits before reading", "exit", "en_core_web_sm", ErrorOutputMode::kKeep, 10s, 1,
       "   No module named 'spacy'  \n"},
      {"exits on the request", nullptr, "mode:exit", ErrorOutputMode::kKeep, 10s, 3,
       "exiting on request\n"},
      {"stderr discarded", nullptr, "mode:exit", ErrorOutputMode::kDiscard, 10s, std::nullopt, ""},
      {"killed at the deadline", nullptr, "mode:hang", ErrorOutputMode::kKeep, 300ms, std::nullopt,
       ""},
      {"reply that is not text", nullptr, "mode:invalid-utf8", ErrorOutputMode::kKeep, 10s,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<testing::ScopedEnv> start;
    if (c.start) start.emplace("FAKE_SPACY_START", c.start);
    const auto daemon = JsonLinesDaemon::new_with_args("fake", testing::fake_spacy_script(),
                                                       testing::kPython, {"-I"}, c.mode);
    const auto started = std::chrono::steady_clock::now();
    const DaemonReply reply = daemon.query_with_status(request(c.model), c.timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    const auto* none = std::get_if<NoReply>(&reply);
    ASSERT_NE(none, nullptr) << c.name;
    EXPECT_TRUE(none->failed) << c.name;
    EXPECT_FALSE(none->start_error.has_value()) << c.name;
    ASSERT_EQ(none->exit.has_value(), c.code.has_value()) << c.name;
    if (c.code) {
      EXPECT_TRUE(none->exit->status.exited) << c.name;
      EXPECT_EQ(none->exit->status.code, *c.code) << c.name;
      EXPECT_EQ(none->exit->error_output, c.error_output) << c.name;
    }
    EXPECT_EQ(count_children(), 0u) << c.name;
  }
}

// Kept standard error is read as it comes: a helper that writes 1 MiB there before it reads a
// 4 MiB request still answers, and only the beginning is kept.
TEST_F(DaemonTest, KeptErrorOutputNeverStallsTheHelper) {
  testing::ScopedEnv start("FAKE_SPACY_START", "flood-stderr");
  const auto daemon = JsonLinesDaemon::new_with_args(
      "fake", testing::fake_spacy_script(), testing::kPython, {"-I"}, ErrorOutputMode::kKeep);
  const std::string big = request("en_core_web_sm", "Zeta " + std::string(4 << 20, 'a'));
  const auto reply = reply_json(daemon.query_with_status(big, 10s));
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["documents"][0]["entities"][0]["text"], "Zeta");
  EXPECT_TRUE(reply_json(daemon.query_with_status(request("en_core_web_sm"), 10s)).is_object());

  // The same helper ending now says so with the beginning of what it wrote.
  const DaemonReply ended = daemon.query_with_status(request("mode:exit"), 10s);
  const auto* none = std::get_if<NoReply>(&ended);
  ASSERT_NE(none, nullptr);
  ASSERT_TRUE(none->exit.has_value());
  EXPECT_EQ(none->exit->status.code, 3);
  EXPECT_EQ(none->exit->error_output, std::string(kMaxErrorOutput, 'x'));
}

TEST_F(DaemonTest, PrewarmStartsAndDroppingTheLastHandleReaps) {
  {
    const JsonLinesDaemon daemon = fake_daemon();
    daemon.prewarm();
    EXPECT_EQ(count_children(), 1u);
    const JsonLinesDaemon copy = daemon;
    daemon.prewarm();  // already running: nothing new
    EXPECT_EQ(count_children(), 1u);
    EXPECT_TRUE(reply_json(copy.query_with_status(request("en_core_web_sm"), 10s)).is_object());
  }
  EXPECT_EQ(count_children(), 0u);
}

}  // namespace
}  // namespace kelvarin::common::daemon
