// Memory searches and boards as a client makes them: the memory driver
// (tests/tools/memory_driver.cpp) writes, searches, quits and reopens a store in a project's
// .kelvarin directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/memory_driver_run.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds an "add" command holding one user message. The session is derived from the user, so "u1"
// always writes to "s-u1", and `extra` supplies further fields of the message, not of the request.
json remember(const std::string& user, const std::string& request, const std::string& text,
              json extra = json::object()) {
  json message = {{"role", "user"}, {"timestamp", nullptr}, {"content", text}};
  // Keys in `extra` replace those of the same name, so an `expires_at_ms` passed here ends up
  // beside `content`.
  message.update(extra);
  return json{{"cmd", "add"},
              {"request",
               {{"request_id", request},
                {"messages", json::array({message})},
                {"user_id", user},
                {"session_id", "s-" + user}}}};
}

// Without `session` the request has no "session_id" key at all, rather than a null one.
json search(const std::string& user, const std::string& query,
            std::optional<std::string> session = std::nullopt) {
  json request = {{"query", query}, {"user_id", user}, {"top_k", 10}};
  if (session) request["session_id"] = *session;
  return json{{"cmd", "search"}, {"request", request}};
}

// A set drops order and duplicates, so comparisons check which memories came back, not their
// ranking. A failed answer without "result" makes `at` throw, which fails the test.
std::set<std::string> contents(const json& answer) {
  std::set<std::string> out;
  for (const json& memory : answer.at("result").at("data"))
    out.insert(memory.at("content").get<std::string>());
  return out;
}

// Two driver runs share one store path, so whatever the second run finds was read back from disk.
TEST(MemorySearchEndToEnd, AUserFindsOnlyTheirOwnLiveMemories) {
  TempDir project("memory-search-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  const json open = {{"cmd", "open"}, {"path", store.string()}};
  // Answers line up with commands: "open" is 0, the list is 5 and the blank search is 6. Both
  // users send request id "r1", which must not make one memory replace the other.
  const std::vector<json> first =
      drive(project.path(),
            {open,
             remember("u1", "r1", "my kayak trip on the lake"),
             remember("u1", "r2", "the kayak paddle broke on the lake"),
             remember("u1", "r3", "kayak rental near the lake", {{"expires_at_ms", 1000}}),
             remember("u2", "r1", "the kayak club meets at the lake"),
             {{"cmd", "list"}, {"user_id", "u1"}, {"include_inactive", true}},
             search("u1", "   ", "chat-1")});
  ASSERT_EQ(first.size(), 7u);
  for (const json& answer : first)
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
  // A blank query answers nothing and leaves no conversation state.
  EXPECT_TRUE(first[6].at("result").at("data").empty());
  // This has to be checked before the second run, whose session searches create the directory.
  EXPECT_FALSE(fs::exists(store / "conversation_state"));

  // The trip (r1) is superseded by the paddle (r2).
  std::map<std::string, std::string> ids;
  // The store assigns the ids, so they are looked up by content, which carries the role as a
  // "user: " prefix.
  for (const json& memory : first[5].at("result").at("data"))
    ids[memory.at("content").get<std::string>()] = memory.at("id").get<std::string>();
  const std::string trip = ids.at("user: my kayak trip on the lake");
  const std::string paddle = ids.at("user: the kayak paddle broke on the lake");
  // The supersede command must come before the searches, since they expect the trip to be hidden
  // already.
  const std::vector<json> answers = drive(
      project.path(),
      {open,
       {{"cmd", "supersede"}, {"user_id", "u1"}, {"replacement_id", paddle}, {"old_id", trip}},
       search("u1", "kayak lake"),
       search("u2", "kayak lake"),
       search("u1", "kayak lake", "chat-1"),
       search("u1", "what about the paddle?", "chat-1")});
  ASSERT_EQ(answers.size(), 6u);
  for (const json& answer : answers)
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
  ASSERT_EQ(answers[1].at("result"), true);

  // The superseded and the expired memories are hidden; the other user's never shows.
  EXPECT_EQ(contents(answers[2]),
            std::set<std::string>{"user: the kayak paddle broke on the lake"});
  EXPECT_EQ(contents(answers[3]), std::set<std::string>{"user: the kayak club meets at the lake"});
  // Session searches work and are remembered.
  EXPECT_EQ(contents(answers[4]), contents(answers[2]));
  // The follow-up question shares "chat-1" with the search before it; only a non-empty answer is
  // required, not particular memories.
  EXPECT_FALSE(answers[5].at("result").at("data").empty());
  EXPECT_TRUE(fs::exists(store / "conversation_state"));
}

// Posting again with a known request id must return the first post's result, both within a run and
// after reopening the store.
TEST(MemorySearchEndToEnd, BoardsKeepTheirOrderAndRequestIdsAcrossRestarts) {
  TempDir project("memory-boards-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  const json open = {{"cmd", "open"}, {"path", store.string()}};
  const json board = {{"owner", "agent"}, {"workspace", "ws"}};
  // Takes the command by value and adds the owner and workspace, so every command addresses the
  // same board owner.
  auto with = [&](json command) {
    command.update(board);
    return command;
  };
  auto post = [&](const std::string& content, const std::string& request) {
    return with({{"cmd", "board_post"},
                 {"session_id", "chat-9"},
                 {"author_agent_id", "a1"},
                 {"provider", "codex"},
                 {"content", content},
                 {"request_id", request}});
  };
  const std::vector<json> first =
      drive(project.path(), {open, post("tests pass", "q1"), post("docs written", "q2"),
                             post("release tagged", "q3"), post("tests pass", "q1")});
  ASSERT_EQ(first.size(), 5u);
  // Sequences start at 1 and "open" takes index 0, so each post's sequence equals its index.
  for (size_t i = 1; i < 4; ++i)
    EXPECT_EQ(first[i].at("result").at("sequence").get<uint64_t>(), i) << first[i].dump();
  EXPECT_EQ(first[4].at("result"), first[1].at("result"));

  const std::vector<json> second = drive(
      project.path(),
      {open, post("tests pass", "q1"), post("benchmarks run", "q4"),
       with({{"cmd", "board_read"}, {"session_id", "chat-9"}, {"after_sequence", 2}, {"limit", 1}}),
       with({{"cmd", "board_info"}, {"board_id", "default"}}),
       with({{"cmd", "board_open"}, {"key", "session:x"}, {"title", "t"}})});
  // The last two commands are meant to fail, so "ok" is not checked for all answers; `drive` still
  // expects the driver to exit with 0.
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[1].at("result"), first[1].at("result"));
  // The repeated "q1" used up no number: after 1, 2 and 3 the new post gets 4.
  EXPECT_EQ(second[2].at("result").at("sequence"), 4);
  // `after_sequence` is exclusive: past 2 come posts 3 and 4, and the limit of 1 keeps the older,
  // "release tagged".
  ASSERT_EQ(second[3].at("result").size(), 1u);
  EXPECT_EQ(second[3].at("result")[0].at("content"), "release tagged");
  // The "default" alias needs a session to resolve, and this command deliberately sends none.
  EXPECT_EQ(second[4].at("error"), "no session_id: cannot resolve the default board alias");
  EXPECT_EQ(second[5].at("error"),
            "board key namespace \"session:\" is reserved for session boards");
}

}  // namespace
}  // namespace kelvarin::testing
