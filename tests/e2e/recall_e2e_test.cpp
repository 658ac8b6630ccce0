// Recall as its users run it: `kelvarin recall` on a copy of the fixture pages with memories in
// the project's store, `kelvarin recall serve` driven line by line, and both beside a resident
// service that owns the project and holds staged adds, whose files they must leave alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/memory_driver_run.hpp"
#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/forked_owner.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A copy of the fixture pages.
fs::path rc_fixture(const TempDir& dir) {
  const fs::path root = dir.path() / "fix";
  fs::copy(fs::path(KELVARIN_FIXTURES_DIR) / "workspace" / "pages", root,
           fs::copy_options::recursive);
  return root;
}

// Memories of session s1 (a "session_id" filter makes them memories to recall), flushed into
// the store folder `store`.
void rc_seed(const fs::path& scratch, const fs::path& store,
             const std::vector<std::pair<std::string, std::string>>& memories,
             const json& filters = json::object()) {
  json documents = json::array();
  for (const auto& [request_id, text] : memories) {
    json with_session = filters;
    with_session["session_id"] = "s1";
    documents.push_back(provider_memory_document(request_id, text, with_session));
  }
  const std::vector<json> answers =
      drive(scratch, {{{"cmd", "open"}, {"path", store.string()}},
                      {{"cmd", "stage_upsert"}, {"documents", documents}},
                      {{"cmd", "flush"}}});
  for (const json& answer : answers)
    ASSERT_EQ(answer["ok"], true) << answer;
}

std::vector<std::string> rc_keys(const std::string& text) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

TEST(RecallEndToEnd, TheCommandPrintsTheSearchHitsWithTheirPlacesAndExcerpts) {
  TempDir dir("recall-cmd");
  const fs::path root = rc_fixture(dir);
  rc_seed(dir.path(), root / ".kelvarin" / "memory",
          {{"r1", "The heron checks the staging deploy before release."},
           {"r2", "The otter keeps the archive."}});
  fs::create_directory_symlink(root, dir.path() / "link");

  const ProgramRun run =
      kelvarin({"recall", "heron staging deploy", (dir.path() / "link").string(), "--count", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("{\n  \"query\": \"heron staging deploy\",\n", 0), 0u) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(rc_keys(run.out), (std::vector<std::string>{"query", "root", "elapsed_ms", "results"}));
  const json output = json::parse(run.out);
  EXPECT_EQ(output["root"], root.string());
  const json& results = output["results"];
  ASSERT_EQ(results.size(), 3u) << run.out;

  bool memory_seen = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const json& hit = results[i];
    if (i > 0) {
      EXPECT_LE(hit["score"].get<double>(), results[i - 1]["score"].get<double>());
    }
    EXPECT_TRUE(hit["chunk"]["start_line"].is_number_unsigned()) << hit;
    EXPECT_LE(hit["chunk"]["start_line"], hit["chunk"]["end_line"]);
    if (hit["kind"] == "memory") {
      memory_seen = true;
      EXPECT_EQ(hit["doc_id"], ".kelvarin/memory");
      EXPECT_EQ(hit["source"], ".kelvarin/memory");
      EXPECT_EQ(hit["record_id"], "mem-r1");
      EXPECT_EQ(hit["origin"], "memory://u1/s1/r1");
      EXPECT_EQ(hit["session_id"], "s1");
      EXPECT_NE(hit["chunk"]["text"].get<std::string>().find("heron"), std::string::npos);
    } else {
      EXPECT_EQ(hit["kind"], "document");
      EXPECT_EQ(hit["doc_id"], hit["record_id"]);
      EXPECT_FALSE(hit.contains("origin"));
      EXPECT_TRUE(hit["chunk"]["chunk_id"].is_string()) << hit;
    }
  }
  EXPECT_TRUE(memory_seen) << run.out;

  const ProgramRun missing = kelvarin({"recall", "x", (dir.path() / "missing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("unable to resolve project root " + (dir.path() / "missing").string()),
            std::string::npos)
      << missing.err;
}

// Everything the server wrote, line by line, after reading `input` to its end.
struct RcServerRun {
  int status = -1;
  std::vector<json> answers;  // the lines after the ready line
  std::string first_line;
  std::string err;
};

RcServerRun rc_serve_script(const fs::path& root, const fs::path& scratch,
                            const std::vector<std::string>& lines) {
  const fs::path input = scratch / "requests.jsonl";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines)
      out << line << "\n";
  }
  const ProgramRun run = run_program(KELVARIN_BINARY, {"recall", "serve", root.string()}, nullptr,
                                     {}, std::nullopt, input.c_str());
  RcServerRun served{run.status, {}, {}, run.err};
  std::istringstream out(run.out);
  std::getline(out, served.first_line);
  for (std::string line; std::getline(out, line);)
    served.answers.push_back(json::parse(line));
  return served;
}

TEST(RecallEndToEnd, TheServerAnswersAScriptLineByLine) {
  TempDir dir("recall-srv");
  const fs::path root = rc_fixture(dir);
  const std::string text = "The heron nests by the old mill.";
  rc_seed(dir.path(), root / ".kelvarin" / "memory", {{"r1", text}}, {{"branch", "root"}});
  rc_seed(dir.path(), root / "nested" / ".kelvarin" / "memory", {{"r1", text}},
          {{"branch", "nested"}});
  rc_seed(dir.path(), root / "node_modules" / "pkg" / ".kelvarin" / "memory", {{"r1", text}},
          {{"branch", "dependency"}});

  const RcServerRun served = rc_serve_script(
      root, dir.path(),
      {"", "   ", R"({"query":"deploy"})", R"({"query":"heron mill","session_provider":"codex"})",
       R"({"query":"deploy","result_count":0})",
       R"({"query":"deploy","result_count":18446744073709551615})",
       R"({"query":"deploy","result_count":1000})",
       R"({"query":"deploy","session_provider":"codex","source":"codex"})",
       R"({"query":"never answered"})"});
  EXPECT_EQ(served.status, 1);
  EXPECT_NE(served.err.find("duplicate field `source`"), std::string::npos) << served.err;
  EXPECT_EQ(served.first_line, R"({"ready":true})");
  ASSERT_EQ(served.answers.size(), 5u);

  const json& documents = served.answers[0];
  EXPECT_EQ(documents["root"], root.string());
  EXPECT_FALSE(documents["results"].empty());
  EXPECT_LE(documents["results"].size(), 20u);
  for (const json& hit : documents["results"])
    EXPECT_EQ(hit["kind"], "document") << hit;

  const json& memories = served.answers[1]["results"];
  ASSERT_EQ(memories.size(), 2u) << served.answers[1];
  EXPECT_EQ(memories[0]["branch"], "root");
  EXPECT_EQ(memories[1]["branch"], "nested");
  EXPECT_EQ(memories[0]["score"], memories[1]["score"]);

  EXPECT_EQ(served.answers[2]["results"], json::array());
  // The largest count asks for no more than the store holds: the same answer as 1000.
  EXPECT_EQ(served.answers[3]["results"], served.answers[4]["results"]);
  EXPECT_GE(served.answers[3]["results"].size(), documents["results"].size());
}

// A program driven over pipes: one line in, one line out.
class RcLineProcess {
 public:
  explicit RcLineProcess(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{KELVARIN_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KELVARIN_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  RcLineProcess(const RcLineProcess&) = delete;
  RcLineProcess& operator=(const RcLineProcess&) = delete;
  ~RcLineProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  bool send(const std::string& line) {
    const std::string bytes = line + "\n";
    return ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // The next line, or nothing when the output ends or 60 seconds pass.
  std::optional<std::string> read_line() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      pollfd ready{out_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || ::poll(&ready, 1, 1000) < 0) return {};
      if (ready.revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  std::optional<json> ask(const std::string& line) {
    if (!send(line)) return {};
    std::optional<std::string> answer = read_line();
    if (!answer) return {};
    return json::parse(*answer);
  }
  // Closes standard input and waits for the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::vector<std::string> rc_record_ids(const json& answer) {
  std::vector<std::string> ids;
  for (const json& hit : answer["results"])
    ids.push_back(hit["record_id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> rc_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = read_whole_file(entry.path());
  }
  return files;
}

// The paths added, removed or changed between two listings.
std::vector<std::string> rc_changed(const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : before) {
    auto found = after.find(path);
    if (found == after.end() || found->second != bytes) changed.push_back(path);
  }
  for (const auto& [path, bytes] : after) {
    if (!before.contains(path)) changed.push_back(path);
  }
  return changed;
}

// How often `text` holds `part`.
std::size_t rc_count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// Whether `done` holds within 20 seconds.
template <typename F>
bool rc_eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The hits of the two memories the resident staged.
std::size_t rc_staged_hits(const json& answer) {
  std::size_t found = 0;
  for (const json& hit : answer["results"]) {
    if (hit["chunk"]["text"] == "user: The heron fishes at dawn.") ++found;
  }
  return found;
}

// A server started while another process holds the project's owner lock (a resident, or
// another server for a moment) indexes the pages in memory: a resident keeps only its own page
// store current, so the server's own is empty or stale. Nothing is written.
TEST(RecallEndToEnd, AServerStartedBesideAResidentAnswersFromThePages) {
  TempDir dir("rc-owned");
  const fs::path root = rc_fixture(dir);
  ForkedOwner resident(root);
  const std::map<std::string, std::string> before = rc_files(root);

  RcLineProcess server({"recall", "serve", root.string()});
  ASSERT_EQ(server.read_line(), R"({"ready":true})");
  const std::optional<json> pages = server.ask(R"({"query":"deploy"})");
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(server.finish(), 0);
  EXPECT_FALSE((*pages)["results"].empty()) << *pages;
  EXPECT_EQ(rc_changed(before, rc_files(root)), std::vector<std::string>{});
}

TEST(RecallEndToEnd, RecallBesideAResidentAnswersWithItsStagedAddsAndWritesNothing) {
  TempDir dir("rc");
  const fs::path root = rc_fixture(dir);
  const fs::path store = root / ".kelvarin" / "memory";
  rc_seed(dir.path(), store, {{"r1", "The heron nests by the old mill."}});

  // Two servers started together while no one owns the project: the first opens its memory
  // stores now, the second only once the resident holds the project. Both open the page index
  // at the same moment, and the first searches it only once the resident holds the project.
  RcLineProcess early({"recall", "serve", root.string()});
  RcLineProcess late({"recall", "serve", root.string()});
  ASSERT_EQ(early.read_line(), R"({"ready":true})");
  ASSERT_EQ(late.read_line(), R"({"ready":true})");
  const std::optional<json> before = early.ask(R"({"query":"heron","source":"claude"})");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(rc_record_ids(*before), (std::vector<std::string>{"mem-r1"}));

  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  for (const char* id : {"a1", "a2"}) {
    const json body{
        {"request_id", id},
        {"messages", json::array({{{"role", "user"}, {"content", "The heron fishes at dawn."}}})},
        {"user_id", "u1"},
        {"session_id", "s1"}};
    const ProgramRun added = run_program(KELVARIN_IPC_CLIENT, {root.string(), "/add", body.dump()});
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_NE(added.out.find("\n200\n"), std::string::npos) << added.out;
  }
  // The resident publishes the adds 250 ms after the first, writing the new segment's files and
  // the receipts itself; recall must write nothing, so the files are taken once the resident
  // has published both and its files stay the same for half a second (its checkpoint, which
  // empties the journal, comes only after 30 seconds).
  ASSERT_TRUE(rc_eventually([&] {
    const ProgramRun found = run_program(
        KELVARIN_IPC_CLIENT, {root.string(), "/v1/memories/search",
                              R"({"query":"heron fishes dawn","user_id":"u1","top_k":10})"});
    return rc_count(found.out, "heron fishes") == 2;
  }));
  ASSERT_TRUE(rc_eventually([&] {
    const std::map<std::string, std::string> first = rc_files(store);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return rc_files(store) == first;
  }));
  const std::string journal = read_whole_file(store / "pending-adds.jsonl");
  ASSERT_NE(journal, "");
  const std::map<std::string, std::string> files = rc_files(store);

  const ProgramRun command = kelvarin({"recall", "heron", root.string(), "--count", "10"});
  ASSERT_EQ(command.status, 0) << command.err;
  const json recalled = json::parse(command.out);
  const std::optional<json> from_late = late.ask(R"({"query":"heron","source":"codex"})");
  const std::optional<json> from_early = early.ask(R"({"query":"heron","source":"codex"})");
  const std::optional<json> documents = early.ask(R"({"query":"deploy"})");
  ASSERT_TRUE(from_late && from_early && documents);
  EXPECT_EQ(late.finish(), 0);
  EXPECT_EQ(early.finish(), 0);

  // The staged memories are found by the command and by the server that opened its stores
  // while the resident held them.
  EXPECT_EQ(rc_staged_hits(recalled), 2u) << command.out;
  EXPECT_EQ(rc_staged_hits(*from_late), 2u) << *from_late;
  EXPECT_FALSE(rc_record_ids(*from_early).empty());
  EXPECT_FALSE((*documents)["results"].empty());

  EXPECT_EQ(read_whole_file(store / "pending-adds.jsonl"), journal);
  EXPECT_EQ(rc_changed(files, rc_files(store)), std::vector<std::string>{});

  // The resident's next checkpoint still succeeds and keeps every memory.
  const ProgramRun flushed = run_program(KELVARIN_IPC_CLIENT, {root.string(), "/flush", "{}"});
  ASSERT_EQ(flushed.status, 0) << flushed.err;
  EXPECT_NE(flushed.out.find("\n204\n"), std::string::npos) << flushed.out;
  EXPECT_EQ(read_whole_file(store / "pending-adds.jsonl"), "");
  const ProgramRun listed = run_program(
      KELVARIN_IPC_CLIENT,
      {root.string(), "/v1/memories/search", R"({"query":"heron","user_id":"u1","top_k":10})"});
  EXPECT_NE(listed.out.find("heron fishes"), std::string::npos) << listed.out;
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
}

}  // namespace
}  // namespace kelvarin::testing
