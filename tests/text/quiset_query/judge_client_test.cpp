// The judge client against the fake judge program as a real child process: finding the program,
// the request lines, failures, the retry gate and the reply-line cap.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/daemon.hpp"
#include "fakes/fake_judge.hpp"
#include "fakes/processes.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::text::quiset_query {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeJudgeFiles;
using testing::ScopedEnv;

// Puts the previous value of the global switch back at the end of the scope. Tests that call only
// judge_texts_bulk do without it, since that form doesn't look at the switch.
class ClientSwitch {
 public:
  explicit ClientSwitch(bool on) : was_(TOVRIN_ENABLED.exchange(on)) {}
  ~ClientSwitch() { TOVRIN_ENABLED = was_; }

 private:
  bool was_;
};

// A scratch folder for one test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
    // afterwards the same string holds the real path.
    std::string pattern = (fs::temp_directory_path() / "judge-test-XXXXXX").string();
    // A gtest ASSERT returns from the function, which a constructor doesn't allow, so a failure
    // here ends the run.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code doesn't throw on a failed removal; an exception leaving a
    // destructor would end the process.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // An empty regular file (mode 0644) at `relative`, its folders made.
  fs::path file(const std::string& relative) const {
    const fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    testing::write_text(p, "");
    return p;
  }

 private:
  fs::path path_;
};

// Changes the working folder for a scope.
class ScopedCwd {
 public:
  // The old folder is read in the initialiser, before the change in the body, so the destructor
  // has a place to return to.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Most tests make a handle of their own with fake(), and SetUp stops only the process-wide helper.
// A test whose helper is still running at its end therefore stops it itself, or it would be
// counted among the next test's children.
class JudgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files().clear();
    TovrinDaemon::global().helper().stop();  // so that only this test's helpers run
  }
  static const FakeJudgeFiles& files() { return FakeJudgeFiles::get(); }
  static TovrinDaemon fake(TovrinDaemon::Duration timeout = 10s,
                           TovrinDaemon::Duration retry = 10s) {
    return TovrinDaemon::new_(testing::fake_judge_program(), timeout, retry);
  }
};

// Builds a request of one item that doesn't ask for scope. The item holds only a view of the text,
// so the caller's text must live until the request has been written; the default is a literal and
// always does.
std::vector<JudgeRequestItem> one(std::string id, std::string_view text = "a text") {
  return {{std::move(id), text, false}};
}

TEST_F(JudgeClientTest, ProgramSearch) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the scratch folder
    std::optional<std::string> quiset_bin;
    std::optional<std::string> path;  // "@" stands for the scratch folder
    std::optional<std::string> expected;
  };
  // The rules behind the table: QUISET_BIN wins if it is valid text and names a regular file, and
  // is otherwise passed over without an error. Then PATH is walked folder by folder, with tovrin
  // tried before quiset in each, so an earlier folder beats a preferred name in a later one.
  // Entries that aren't absolute, the empty one and "." included, are skipped.
  const std::vector<Case> cases = {
      {"QUISET_BIN naming a regular file",
       {"bin/judge", "a/tovrin"},
       "@/bin/judge",
       "@/a",
       "@/bin/judge"},
      {"QUISET_BIN naming a folder is ignored",
       {"bin/x", "a/tovrin"},
       "@/bin",
       "@/a",
       "@/a/tovrin"},
      {"QUISET_BIN naming a missing file is ignored",
       {"a/tovrin"},
       "@/bin/none",
       "@/a",
       "@/a/tovrin"},
      {"QUISET_BIN empty is ignored", {"a/tovrin"}, "", "@/a", "@/a/tovrin"},
      {"QUISET_BIN not valid text is ignored",
       {"bin/j\xff", "a/tovrin"},
       "@/bin/j\xff",
       "@/a",
       "@/a/tovrin"},
      {"QUISET_BIN relative is made absolute",
       {"bin/judge"},
       "bin/judge",
       std::nullopt,
       "@/bin/judge"},
      {"quiset in an earlier folder wins",
       {"a/quiset", "b/tovrin"},
       std::nullopt,
       "@/a:@/b",
       "@/a/quiset"},
      {"tovrin before quiset in one folder",
       {"a/quiset", "a/tovrin"},
       std::nullopt,
       "@/a",
       "@/a/tovrin"},
      {"a folder named tovrin is no program",
       {"a/tovrin/x", "b/quiset"},
       std::nullopt,
       "@/a:@/b",
       "@/b/quiset"},
      {"trailing slash", {"a/tovrin"}, std::nullopt, "@/a/", "@/a/tovrin"},
      {"empty entry (the working folder) skipped",
       {"tovrin", "b/quiset"},
       std::nullopt,
       ":@/b",
       "@/b/quiset"},
      {"'.' skipped", {"tovrin", "b/quiset"}, std::nullopt, ".:@/b", "@/b/quiset"},
      {"relative folder skipped",
       {"rel/tovrin", "b/quiset"},
       std::nullopt,
       "rel:@/b::",
       "@/b/quiset"},
      {"only the working folder holds one",
       {"tovrin", "quiset"},
       std::nullopt,
       "::.",
       std::nullopt},
      {"PATH unset", {"tovrin"}, std::nullopt, std::nullopt, std::nullopt},
      {"nothing found", {}, std::nullopt, "@/a:/nonexistent", std::nullopt},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;  // each case in a layout of its own
    const std::string root = scratch.path().string();
    // Replaces each "@" with the scratch folder, so "@/a:@/b" turns into two absolute PATH
    // entries.
    auto expand = [&](const std::string& text) {
      std::string out;
      for (const char ch : text)
        out += ch == '@' ? root : std::string(1, ch);
      return out;
    };
    // The files are created with mode 0644, so the search finds programs that can't be executed;
    // that shows only when one is started.
    for (const std::string& f : c.files)
      scratch.file(f);
    // Some cases put a tovrin right here, which a search through the working folder would wrongly
    // find. The relative QUISET_BIN is also resolved against it. Being declared after the scratch
    // folder, it is destroyed first, so the process has left the folder before it is removed.
    ScopedCwd cwd(scratch.path());
    // No value has to leave the variable unset, which is a different case from the empty string
    // tried in the table.
    ScopedEnv bin("QUISET_BIN", c.quiset_bin ? std::optional(expand(*c.quiset_bin)) : std::nullopt);
    ScopedEnv path("PATH", c.path ? std::optional(expand(*c.path)) : std::nullopt);
    const std::optional<fs::path> found = tovrin_bin();
    // Has to be an ASSERT: if only the search found something, reading c.expected below would
    // access an empty optional.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->string(), expand(*c.expected)) << c.name;
    }
  }
}

TEST_F(JudgeClientTest, ProgramThatCannotStart) {
  ScratchDir scratch;
  const fs::path not_executable = scratch.file("bin/quiset");
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    const char* name;
    fs::path program;
    std::string message;
  };
  // Three failures with two wordings: a path that is named but gone is reported as a missing
  // executable along with the path, while an empty path and a file without execute permission give
  // the system's reason for the failed start.
  const std::vector<Case> cases = {
      {"file without execute permission", not_executable,
       "tovrin daemon: failed to spawn: Permission denied\n"},
      {"no program found", fs::path(),
       "tovrin daemon: failed to spawn: No such file or directory\n"},
      {"program removed since", scratch.path() / "bin/gone",
       "tovrin daemon: executable missing: " + (scratch.path() / "bin/gone").string() + "\n"},
  };
  ClientSwitch on(true);
  for (const Case& c : cases) {
    const TovrinDaemon handle = TovrinDaemon::new_(c.program, 2s, 10s);
    // Making the handle neither checks nor starts anything, so even an empty program path gives a
    // complete argument list.
    EXPECT_EQ(handle.helper().argv(), (std::vector<std::string>{c.program.string(), "--serve"}));
    for (int attempt = 0; attempt < 2; ++attempt) {  // every bulk call tries again
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(handle.judge_texts_bulk(one("k:0")).has_value()) << c.name;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.name;
    }
    // judge_texts tries once, then waits for the retry delay: no further message.
    ::testing::internal::CaptureStderr();
    // The first call still prints the message although two bulk calls have just failed, so bulk
    // failures don't close the retry gate. The second call is held back by the first one's
    // failure, and the single message covers both.
    EXPECT_FALSE(handle.judge_texts(one("q")).has_value()) << c.name;
    EXPECT_FALSE(handle.judge_texts(one("q")).has_value()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.name;
    // A failed start must leave no child behind, not even one that has exited and waits to be
    // reaped.
    EXPECT_EQ(testing::count_children(), 0u) << c.name;
  }
}

TEST_F(JudgeClientTest, ExactRequestLines) {
  ClientSwitch on(true);
  // The scope here is an empty object, which must still count as present, unlike a result without
  // the key.
  files().set_replies({{"s:0", R"(reply {"text_results":[{"id":"s:0","scope":{}}]})"}});
  const TovrinDaemon handle = fake();
  const std::vector<JudgeRequestItem> item = {{"s:0", "every weekend we hike", true}};
  // The same item goes through both forms, so the two recorded lines differ only by the form: the
  // bulk line has with_location, the question line leaves the key out.
  const auto bulk = handle.judge_texts_bulk(item);
  const auto question = handle.judge_texts(item);
  ASSERT_TRUE(bulk && question);
  EXPECT_EQ(bulk->size(), 1u);
  EXPECT_TRUE((*question)[0].scope.has_value());
  EXPECT_EQ(files().requests(),
            (std::vector<std::string>{
                R"({"texts":[{"id":"s:0","text":"every weekend we hike","with_activity":true,)"
                R"("with_location":true,"with_scope":true}]})",
                R"({"texts":[{"id":"s:0","text":"every weekend we hike","with_activity":true,)"
                R"("with_scope":true}]})"}));
  EXPECT_EQ(files().starts(), std::vector<std::string>{"--serve"});  // one helper for both
  handle.helper().stop();
}

TEST_F(JudgeClientTest, SwitchOffStopsOnlyTheQuestionForm) {
  files().set_replies({{"*", R"(reply {"text_results":[{"id":"x"}]})"}});
  const TovrinDaemon handle = fake();
  ClientSwitch off(false);
  EXPECT_FALSE(handle.judge_texts(one("q")).has_value());
  // Checked before the bulk call below, since that one does start the program.
  EXPECT_FALSE(files().marker_exists());
  // The bulk form leaves the switch to its callers.
  EXPECT_TRUE(handle.judge_texts_bulk(one("k:0")).has_value());
  handle.helper().stop();
}

TEST_F(JudgeClientTest, FailedExchangesGiveNothing) {
  struct Case {
    const char* name;
    std::string action;
    bool helper_kept;  // a reply line that is no reading leaves the helper running
  };
  const std::vector<Case> cases = {
      {"line that is not JSON", "garbage", true},
      {"reply without text_results", R"(reply {"results":[]})", true},
      {"helper exits", "exit", false},
      {"no answer within the time-out", "sleep 5000", false},
  };
  for (const Case& c : cases) {
    // Forgets the starts and requests of the previous case, so the counts below belong to this
    // case alone.
    files().clear();
    files().set_replies({{"k:0", c.action}});
    // One second is well short of the 5000 ms sleep, so that case ends by the time-out and not by
    // a late reply.
    const TovrinDaemon handle = fake(1s);
    EXPECT_FALSE(handle.judge_texts_bulk(one("k:0")).has_value()) << c.name;
    // A helper that exited or was stopped for being too slow must also have been reaped, or it
    // would still count as a child.
    EXPECT_EQ(testing::count_children(), c.helper_kept ? 1u : 0u) << c.name;
    // No reply is set for k:1, so the fake's default answer is enough to show that the next
    // exchange works.
    EXPECT_TRUE(handle.judge_texts_bulk(one("k:1")).has_value()) << c.name;  // restarts if need be
    // One start if the helper survived the bad line; two if the second call had to bring up a new
    // one.
    EXPECT_EQ(files().starts().size(), c.helper_kept ? 1u : 2u) << c.name;
    handle.helper().stop();
  }
}

TEST_F(JudgeClientTest, RetryGateAfterAStoppedHelper) {
  ClientSwitch on(true);
  // Every request except "q" would be answered properly, so a later question that gets nothing was
  // held back by the gate and not by the helper.
  files().set_replies({{"q", "exit"}, {"*", R"(reply {"text_results":[{"id":"ok"}]})"}});
  // The gate stays closed for the whole test, however long its helper starts take on a busy
  // machine: each call ends by its 2 s time-out, far within the delay.
  const TovrinDaemon handle = fake(2s, TovrinDaemon::kRetryDelay);
  EXPECT_FALSE(handle.judge_texts(one("q")).has_value());
  EXPECT_EQ(files().starts().size(), 1u);
  EXPECT_FALSE(handle.judge_texts(one("ok")).has_value());  // gated: no attempt at all
  EXPECT_EQ(files().starts().size(), 1u);
  EXPECT_EQ(files().requests().size(), 1u);
  // The bulk form has no gate: every call tries.
  EXPECT_FALSE(handle.judge_texts_bulk(one("q")).has_value());
  EXPECT_TRUE(handle.judge_texts_bulk(one("ok")).has_value());
  // The three starts are the first question, the bulk "q", whose helper exits again, and the bulk
  // "ok", whose helper stays up.
  EXPECT_EQ(files().starts().size(), 3u);
  // A successful bulk call doesn't open the gate: a working helper is running at this point, and
  // the question still isn't sent, as the request count of 3 confirms.
  EXPECT_FALSE(handle.judge_texts(one("ok")).has_value());  // still within the delay
  EXPECT_EQ(files().requests().size(), 3u);
  handle.helper().stop();
}

TEST_F(JudgeClientTest, RetryGateOpensOnceTheDelayHasPassed) {
  ClientSwitch on(true);
  files().set_replies({{"q", "exit"}, {"*", R"(reply {"text_results":[{"id":"ok"}]})"}});
  constexpr auto kDelay = 300ms;
  const TovrinDaemon handle = fake(2s, kDelay);
  EXPECT_FALSE(handle.judge_texts(one("q")).has_value());
  // The delay counts from the end of the failed call.
  std::this_thread::sleep_for(kDelay);
  // This call needs a new helper, since the old one exited; that makes the second start.
  const auto answered = handle.judge_texts(one("ok"));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ((*answered)[0].id, "ok");
  EXPECT_EQ(files().starts().size(), 2u);
  // A reply line, even one that is no reading, keeps the gate open.
  files().set_replies({{"*", "garbage"}});
  EXPECT_FALSE(handle.judge_texts(one("ok")).has_value());
  EXPECT_FALSE(handle.judge_texts(one("ok")).has_value());
  // "q", the answered "ok" and both garbage rounds. Had the first garbage line closed the gate,
  // the last question would be missing and the count would be 3.
  EXPECT_EQ(files().requests().size(), 4u);
  handle.helper().stop();
}

TEST_F(JudgeClientTest, TimeOutOfTheHelperClosesTheGate) {
  ClientSwitch on(true);
  files().set_replies({{"slow", "sleep 5000"}, {"*", R"(reply {"text_results":[]})"}});
  // The helper would sleep ten times as long as the 500 ms allowed, and the 10 s delay keeps the
  // gate closed for the next call.
  const TovrinDaemon handle = fake(500ms, 10s);
  EXPECT_FALSE(handle.judge_texts(one("slow")).has_value());
  EXPECT_EQ(testing::count_children(), 0u);  // stopped
  EXPECT_FALSE(handle.judge_texts(one("fast")).has_value());
  // Only "slow" was ever sent. "fast" has a valid reply waiting, so its failure comes from the
  // gate.
  EXPECT_EQ(files().requests().size(), 1u);
}

TEST_F(JudgeClientTest, WaitingForAnotherCallerLeavesTheGateOpen) {
  ClientSwitch on(true);
  files().set_replies({{"hold", "sleep 1500"}, {"*", R"(reply {"text_results":[{"id":"q"}]})"}});
  // The times have to nest: a question waits 400 ms, the helper is busy for 1500 ms, and the
  // holder allows 5 s. The question then gives up while the helper is still at work, and the
  // holder still gets its reply.
  const TovrinDaemon handle = fake(400ms, 10s);
  auto holder = std::async(std::launch::async, [&] {
    // Goes to the helper directly, because judge_texts would apply the handle's 400 ms and give up
    // on its own request.
    return handle.helper().query_with_status(judge_request_line(one("hold"), true), 5s);
  });
  // Waits up to 2 s (400 times 5 ms) for the held request to be recorded. Without this the
  // question below might reach the helper first and simply be answered.
  for (int i = 0; i < 400 && files().requests().empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(files().requests().size(), 1u);
  EXPECT_FALSE(handle.judge_texts(one("q")).has_value());  // not sent: the helper was busy
  // get() blocks until the holder's exchange has ended, so the helper is free again for the next
  // question.
  EXPECT_TRUE(std::holds_alternative<common::daemon::Reply>(holder.get()));
  const auto answered = handle.judge_texts(one("q"));  // the gate stayed open
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->size(), 1u);
  EXPECT_EQ(files().starts().size(), 1u);  // and the helper was never stopped
  handle.helper().stop();
}

TEST_F(JudgeClientTest, OverlongReplyLineKillsTheHelper) {
  // 65 shifted left by 20 is 65 MiB, or 68,157,440 bytes. The case holds only while that is above
  // kMaxReplyLine, so raising the limit means raising this too.
  files().set_replies({{"huge", "big " + std::to_string((size_t{65} << 20))},
                       {"limit", "big " + std::to_string(common::daemon::kMaxReplyLine)},
                       {"*", R"(reply {"text_results":[]})"}});
  // Tens of megabytes pass through the pipe here, so the time-out is long enough for the length of
  // the line, not the clock, to decide the outcome.
  const TovrinDaemon handle = fake(20s);
  // A line of exactly the limit is taken (and is no JSON); the helper stays.
  EXPECT_FALSE(handle.judge_texts_bulk(one("limit")).has_value());
  EXPECT_EQ(testing::count_children(), 1u);
  EXPECT_FALSE(handle.judge_texts_bulk(one("huge")).has_value());
  EXPECT_EQ(testing::count_children(), 0u);  // killed and reaped
  const auto next = handle.judge_texts_bulk(one("k:0"));
  ASSERT_TRUE(next.has_value());
  // An empty result list is a valid answer and comes back as a value holding nothing, not as a
  // failure.
  EXPECT_TRUE(next->empty());
  // The first helper served both "limit" and "huge"; the second start replaces it after the kill.
  EXPECT_EQ(files().starts().size(), 2u);
  handle.helper().stop();
}

}  // namespace
}  // namespace kelvarin::text::quiset_query
