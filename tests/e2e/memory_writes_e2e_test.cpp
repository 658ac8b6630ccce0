// Memory writes as a client makes them: the memory driver (tests/tools/memory_driver.cpp) adds,
// reopens and reads a store in a project's .kelvarin directory, and the built kelvarin program
// reports on what it wrote without changing the files beside it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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

// The timestamp is a fixed null, so two calls with the same role and text build equal JSON. The
// repeated adds below count on that: nothing in a retried request differs from the first.
json message(const char* role, const char* content) {
  return json{{"role", role}, {"timestamp", nullptr}, {"content", content}};
}

json add_request(const char* user, const char* request, const char* session, json messages) {
  return json{{"request_id", request},
              {"messages", std::move(messages)},
              {"user_id", user},
              {"session_id", session}};
}

json add(json request) { return json{{"cmd", "add"}, {"request", std::move(request)}}; }

// Counts records in the store's line files. getline drops the newline and adds no empty entry
// after a final one, so "a\nb\n" gives two lines and the empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST(MemoryWritesEndToEnd, RepeatedAddIsIdempotentAndSurvivesReopening) {
  TempDir project("memory-writes-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  const json open = {{"cmd", "open"}, {"path", store.string()}};
  const json first = add_request("u1", "r1", "s1",
                                 json::array({message("user", "I moved to Oslo last spring."),
                                              message("assistant", "Noted: you live in Oslo.")}));

  // Answers come back in the order of the commands: index 0 is the open, 1 and 2 the same add
  // twice, 3 the reused request id, 4 the other user.
  const std::vector<json> answers = drive(
      project.path(),
      {open, add(first), add(first),
       // The same request id with another session is other content.
       add(add_request("u1", "r1", "s2", first["messages"])),
       // Another user's request with that id is a request of its own.
       add(add_request("u2", "r1", "s1", json::array({message("user", "I like tea.")})))});
  // Fatal on purpose, since the checks below index up to answers[4].
  ASSERT_EQ(answers.size(), 5u);
  ASSERT_TRUE(answers[1]["ok"]) << answers[1].dump();
  // The whole answer is compared, document ids included, so the second add must return the ids of
  // the first and not new ones.
  EXPECT_EQ(answers[2], answers[1]);
  EXPECT_TRUE(answers[1]["result"].contains("adjudication"));
  // Two messages went in, so two document ids come out: each message is stored as a document of
  // its own.
  EXPECT_EQ(answers[1]["result"]["adjudication"]["doc_ids"].size(), 2u);
  EXPECT_EQ(answers[3],
            (json{{"ok", false}, {"error", "request_id was already used with different content"}}));
  ASSERT_TRUE(answers[4]["ok"]) << answers[4].dump();

  // One audit line and one receipts line per request that stored documents; the audit is private.
  const std::vector<std::string> audit = lines_of(read_whole_file(store / "mutations.jsonl"));
  // Four adds leave two lines: one for u1's first add and one for u2's. Neither the repeat nor the
  // refused add writes to the audit.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(json::parse(audit[0])["action"], "add");
  EXPECT_EQ(json::parse(audit[0])["request_id"], "r1");
  EXPECT_EQ(json::parse(audit[0])["memory_ids"], answers[1]["result"]["adjudication"]["doc_ids"]);
  struct stat info {};
  ASSERT_EQ(::stat((store / "mutations.jsonl").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(lines_of(read_whole_file(store / "receipts.jsonl")).size(), 2u);

  // After reopening, the memory reads back and a retried request is still recognised.
  const std::string memory_id = answers[1]["result"]["adjudication"]["doc_ids"][0];
  // This run starts with an open on the same path, so its answers rest on what the first run left
  // in the store. The final add repeats the first request unchanged.
  const std::vector<json> again =
      drive(project.path(), {open,
                             {{"cmd", "get"}, {"user_id", "u1"}, {"memory_id", memory_id}},
                             {{"cmd", "get"}, {"user_id", "u2"}, {"memory_id", memory_id}},
                             add(first)});
  ASSERT_EQ(again.size(), 4u);
  // The document text carries the speaker's role as a prefix, so it differs from the message that
  // was sent.
  EXPECT_EQ(again[1]["result"]["content"], "user: I moved to Oslo last spring.");
  EXPECT_EQ(again[1]["result"]["session_id"], "s1");
  // A memory id belongs to its user. For u2 the same id gives a null result with ok true, as if
  // the memory did not exist, and no error that would reveal it.
  EXPECT_EQ(again[2], (json{{"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(again[3], answers[1]);
  // Still the two lines of the first run: the retry after reopening returned the old answer
  // without a new audit record.
  EXPECT_EQ(lines_of(read_whole_file(store / "mutations.jsonl")).size(), 2u);
}

TEST(MemoryWritesEndToEnd, StatusAndInspectionReportADriverWrittenStore) {
  TempDir project("memory-writes-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  const std::vector<json> answers = drive(
      project.path(),
      {{{"cmd", "open"}, {"path", store.string()}},
       add(add_request("u1", "r1", "s1", json::array({message("user", "My bike is red.")}))),
       add(add_request("u1", "r2", "s1", json::array({message("user", "My bike is blue.")}))),
       add(add_request("u2", "r1", "s9", json::array({message("user", "I play chess.")})))});
  ASSERT_EQ(answers.size(), 4u);
  for (const json& answer : answers)
    ASSERT_TRUE(answer["ok"]) << answer.dump();
  const std::string red = answers[1]["result"]["adjudication"]["doc_ids"][0];
  const std::string blue = answers[2]["result"]["adjudication"]["doc_ids"][0];
  // The later statement replaces the earlier one for the same user. This is done in a second run,
  // after the ids of both documents are known from the first.
  const std::vector<json> marked = drive(
      project.path(), {{{"cmd", "open"}, {"path", store.string()}},
                       {{"cmd", "supersede"}, {"user_id", "u1"}, {"replacement_id", blue},
                        {"old_id", red}}});
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[1], (json{{"ok", true}, {"result", true}}));

  // Both files are read after the supersede, which is the last write, and before the status
  // command. Whatever differs later was changed by the reporting program.
  const std::string receipts = read_whole_file(store / "receipts.jsonl");
  const std::string audit = read_whole_file(store / "mutations.jsonl");
  const ProgramRun status = kelvarin({"status", project.path().string()});
  EXPECT_EQ(status.status, 0) << status.err;
  // Three adds of one message each make three source documents. The superseded one still counts:
  // red, blue and the chess document.
  EXPECT_NE(status.out.find("  Source documents: 3\n"), std::string::npos) << status.out;
  EXPECT_EQ(read_whole_file(store / "receipts.jsonl"), receipts);
  EXPECT_EQ(read_whole_file(store / "mutations.jsonl"), audit);
  // Reporting on the store must not leave a file of pending adds behind either.
  EXPECT_FALSE(fs::exists(store / "pending-adds.jsonl"));

  const ProgramRun inspected =
      kelvarin({"inspect-index", store.string(), "--view", "source-documents"});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  // The view lists the superseded document next to its replacement, so marking a memory as old
  // does not remove its source.
  for (const std::string& id : {red, blue})
    EXPECT_NE(inspected.out.find(id), std::string::npos) << id;
  EXPECT_NE(inspected.out.find("I play chess."), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::testing
