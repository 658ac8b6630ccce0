// The OpenClaw hook command through the built program, with its event on standard input. Against
// the real resident service (which the hook starts): bootstrap hands back the agent's file list
// with a fresh KELVARIN.md of the project's memories, and an agent-end delivered twice leaves one
// outcome document that a later bootstrap recalls. Against a fake resident on the workspace's
// socket: what bootstrap searches (or does not), what the captures send. Without a resident: the
// answers of the lifecycle kinds, skips, input that cannot be decoded, a workspace outside the
// project, and the recording of every kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fake_resident.hpp"
#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "integrations/session_recording.hpp"
#include "local_ipc/paths.hpp"
#include "records/ids.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
namespace recording = integrations::session_recording;
using nlohmann::json;

// The two routes serve twice in the tests with a fake resident: to script its answer and to pick
// out the requests that reached it.
constexpr const char* kOpenClawE2eSearchRoute = "/provider-memory/mcp/tools/call";
constexpr const char* kOpenClawE2eUpsertRoute = "/provider-memory/mcp/documents/upsert";
constexpr const char* kOpenClawE2eRecallPrefix =
    "# KELVARIN.md\n\nKelvarin recalled memories (automatic):\n\n- Source: ";

// Runs `--openclaw-hook {kind} {root}` in `root` with `input` on standard input.
ProgramRun openclaw_e2e_hook(const std::string& kind, const fs::path& root,
                             const std::string& input) {
  // The folder lives until this function returns, which is after the program has ended, so the
  // input file is there for the whole run.
  TempDir dir("openclaw-hook-e2e-input");
  const fs::path stdin_path = dir.path() / "stdin";
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file before the program opens it; a named stream would need an explicit close.
  std::ofstream(stdin_path, std::ios::binary) << input;
  return run_program(KELVARIN_BINARY, {"--openclaw-hook", kind, root.string()}, nullptr, root,
                     std::chrono::minutes(2), stdin_path.c_str());
}

// Calls one tool of the OpenClaw MCP front end of `root` (which reaches the resident service) and
// returns the JSON text of its answer, parsed.
json openclaw_e2e_tool(const fs::path& root, const std::string& tool, const json& arguments) {
  // One request goes in as a single line, and the end of the file then ends the front end's input.
  // The output is parsed as one JSON value, so the server must print the one reply and nothing
  // else.
  TempDir dir("openclaw-hook-e2e-mcp");
  const fs::path stdin_path = dir.path() / "stdin";
  const json request{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}};
  std::ofstream(stdin_path, std::ios::binary) << request.dump() << "\n";
  const ProgramRun run = run_program(KELVARIN_BINARY, {"--openclaw-serve", root.string()}, nullptr,
                                     root, std::chrono::minutes(2), stdin_path.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  // With exceptions off, unreadable output gives a discarded value, which is not an object. It
  // then reaches the failure below, which shows the tool, its arguments and both output streams.
  const json reply = json::parse(run.out, nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) {
    ADD_FAILURE() << tool << " " << arguments.dump() << ": " << run.out << run.err;
    return json();
  }
  // Two layers of JSON: the reply is parsed above, and the text inside its first content item is
  // itself a JSON document that has to be parsed again.
  return json::parse(reply["result"]["content"][0]["text"].get<std::string>());
}

// Waits until the resident has published everything it accepted.
void openclaw_e2e_flush(const fs::path& root) {
  const CurlAnswer answer =
      se_curl_url("POST", "http://localhost/flush",
                  {"--unix-socket", se_resident_socket(root).string(), "-H",
                   "content-type: application/json", "--data-binary", "null"});
  EXPECT_EQ(answer.status, 204) << answer.headers << answer.body;
}

// Stops the residents started in the project when the test ends, however it ends.
struct OpenClawE2eResidents {
  fs::path root;
  // A local of the test body is destroyed before the fixture's members, so the residents stop
  // while the project folder still exists. A failed ASSERT returns from the body early and still
  // runs this.
  ~OpenClawE2eResidents() { se_stop_residents(root); }
};

// The query stands beside the event, not inside it. The session id is always s1, which the
// recording test counts on to find all events in one folder.
json openclaw_e2e_bootstrap(const fs::path& root, const json& files, const std::string& query) {
  return json{
      {"event",
       {{"type", "agent"},
        {"action", "bootstrap"},
        {"sessionKey", "agent:main"},
        {"context",
         {{"workspaceDir", root.string()}, {"sessionId", "s1"}, {"bootstrapFiles", files}}}}},
      {"query", query}};
}

// The run id is passed as JSON so that a null can leave the member out altogether, which is what
// the "missing runId" cases need.
json openclaw_e2e_agent_end(const fs::path& root, const json& run_id, const json& messages) {
  json event = {{"messages", messages}, {"success", true}};
  if (!run_id.is_null()) event["runId"] = run_id;
  return json{{"event", event},
              {"ctx", {{"sessionId", "s1"}, {"workspaceDir", root.string()}, {"channel", "cli"}}}};
}

std::string openclaw_e2e_project_id(const fs::path& root) {
  return records::ids::stable_doc_id_from_source(root.string()).substr(4);
}

// The second entry is the stale file that the hook takes out. The third differs from it only in
// letter case and belongs to the agent, so it must survive.
const json kOpenClawE2eFiles = json::array({
    {{"name", "AGENTS.md"}, {"path", "/w/AGENTS.md"}, {"content", "rules"}, {"missing", false}},
    {{"name", "KELVARIN.md"}, {"path", "/w/KELVARIN.md"}, {"content", "stale"}, {"missing", false}},
    {{"name", "kelvarin.md"}, {"path", "/w/kelvarin.md"}, {"content", "mine"}, {"missing", false}},
});

class OpenClawHookE2eTest : public ::testing::Test {
 protected:
  // Canonical, because the tests compare this path as text with what the program prints and derive
  // the project id from it. A symbolic link in the temporary folder's path would break both.
  fs::path root() const { return fs::canonical(project_.path()); }

  // The order of these members matters. The home folder exists before the variables are pointed at
  // it, and as members are destroyed in reverse, the variables are restored before the folder
  // goes.
  TempDir home_{"openclaw-hook-e2e-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  TempDir project_{"openclaw-hook-e2e"};
};

TEST_F(OpenClawHookE2eTest, BootstrapRecallsTheProjectsMemoriesAndAgentEndStoresTheTurn) {
  // The local hides the method of the same name, hence the explicit this.
  const fs::path root = this->root();
  OpenClawE2eResidents residents{root};
  // The first two share words with the query below and must be recalled. The third shares none and
  // only gives the search something else to pass over.
  const std::vector<std::string> memories = {
      "We chose PostgreSQL over MySQL because the billing ledger needs serializable transactions",
      "The PostgreSQL ledger tables are partitioned by month",
      "The heron nests by the old mill every spring",
  };
  // Each memory has its own request id, m0 to m2. With a shared id the later ones would be the
  // same request with different content.
  for (std::size_t i = 0; i < memories.size(); ++i) {
    const json added = openclaw_e2e_tool(
        root, "add_memory",
        {{"content", memories[i]}, {"request_id", "m" + std::to_string(i)}, {"session_id", "s0"}});
    ASSERT_EQ(added.value("success", false), true) << added.dump();
  }
  // An accepted memory is not necessarily searchable yet, so the flush has to come between the
  // adds and the bootstrap that should find them.
  openclaw_e2e_flush(root);

  ProgramRun run = openclaw_e2e_hook(
      "bootstrap", root,
      openclaw_e2e_bootstrap(root, kOpenClawE2eFiles, "PostgreSQL billing ledger").dump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  json answer = json::parse(run.out);
  ASSERT_EQ(answer.size(), 1u) << run.out;
  json files = answer.at("bootstrapFiles");
  // Three files in and three out, but not the same three: the stale KELVARIN.md is dropped, the
  // two others keep their order, and the fresh one is appended last with a path in the project
  // root.
  ASSERT_EQ(files.size(), 3u) << run.out;
  EXPECT_EQ(files[0], kOpenClawE2eFiles[0]);
  EXPECT_EQ(files[1], kOpenClawE2eFiles[2]);
  EXPECT_EQ(files[2]["name"], "KELVARIN.md");
  EXPECT_EQ(files[2]["path"], (root / "KELVARIN.md").string());
  EXPECT_EQ(files[2]["missing"], false);
  std::string content = files[2]["content"];
  // The prefix runs up to the first source, so this fixes the heading and also that at least one
  // memory was listed.
  EXPECT_TRUE(content.starts_with(kOpenClawE2eRecallPrefix)) << content;
  EXPECT_NE(content.find("serializable transactions"), std::string::npos) << content;
  EXPECT_NE(content.find("partitioned by month"), std::string::npos) << content;

  // The same turn delivered twice.
  const json turn = openclaw_e2e_agent_end(
      root, "run-1",
      json::array(
          {{{"role", "user"}, {"content", "Where do the kestrels roost?"}},
           {{"role", "assistant"},
            {"content", json::array({{{"type", "text"},
                                      {"text", "The kestrels roost in the water tower."}}})}}}));
  for (int i = 0; i < 2; ++i) {
    run = openclaw_e2e_hook("agent-end", root, turn.dump());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"ok\":true}\n");
    EXPECT_EQ(run.err, "");
  }
  // This context has no workspace folder; the project is known from the root on the command line.
  // The reset stores a session summary, which must not be mistaken for a second outcome.
  run = openclaw_e2e_hook("before-reset", root,
                          json{{"event", json::object()}, {"ctx", {{"sessionId", "s1"}}}}.dump());
  EXPECT_EQ(run.out, "{\"ok\":true}\n");
  EXPECT_EQ(run.err, "");
  openclaw_e2e_flush(root);

  const std::string source = "openclaw://" + openclaw_e2e_project_id(root) + "/s1/outcome";
  const json found =
      openclaw_e2e_tool(root, "search", {{"query", "kestrels roost water tower"}, {"top_k", 20}});
  // Hits are counted by their exact source, which leaves out the three memories and the session
  // summary. Two deliveries of run-1 must end as one document, so the count is 1 and not 2.
  int outcomes = 0;
  for (const json& hit : found.at("results")) {
    if (hit.value("source", "") != source) continue;
    ++outcomes;
    EXPECT_NE(hit.value("content", "").find("The kestrels roost in the water tower."),
              std::string::npos)
        << hit.dump();
  }
  EXPECT_EQ(outcomes, 1) << found.dump();

  // A later bootstrap recalls the turn.
  run =
      openclaw_e2e_hook("bootstrap", root,
                        openclaw_e2e_bootstrap(root, json::array(), "where kestrels roost").dump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  answer = json::parse(run.out);
  ASSERT_EQ(answer["bootstrapFiles"].size(), 1u) << run.out;
  content = answer["bootstrapFiles"][0]["content"];
  EXPECT_NE(content.find("- Source: " + source + "\n"), std::string::npos) << content;
  EXPECT_NE(content.find("kestrels roost in the water tower"), std::string::npos) << content;
}

// ---- against a fake resident --------------------------------------------------------------------

class OpenClawHookFakeE2eTest : public OpenClawHookE2eTest {
 protected:
  void SetUp() override {
    // The fake listens on the socket path that belongs to this project, so a hook started with the
    // same root reaches it in place of the real service.
    Result<fs::path> socket = local_ipc::socket_path(root());
    ASSERT_TRUE(socket.ok()) << socket.error().to_string();
    resident_ = std::make_unique<FakeResident>(*socket);
  }
  void TearDown() override {
    // A hook that found no service would have started one, which writes its log here.
    EXPECT_FALSE(fs::exists(root() / ".kelvarin" / "runtime" / "resident.log"));
    // Runs even when the check above failed, because EXPECT goes on. A resident started by mistake
    // would otherwise outlive the test.
    se_stop_residents(root());
  }

  // Matches the whole target and keeps the order in which the fake lists its requests. The list
  // grows over the test, so the counts below cover every hook run so far.
  std::vector<json> bodies(const std::string& route) const {
    std::vector<json> found;
    for (const FakeRequest& request : resident_->requests()) {
      if (request.target == route) found.push_back(json::parse(request.body));
    }
    return found;
  }

  // A pointer, because the socket path comes from a call that can fail and is checked in SetUp. It
  // is destroyed before the base fixture's members, and so before the project folder is removed.
  std::unique_ptr<FakeResident> resident_;
};

TEST_F(OpenClawHookFakeE2eTest, BootstrapSearchesOnlyWithMemoryOnAndInjectsOnlyHits) {
  // The list without the stale KELVARIN.md and with no new one in its place. This is expected both
  // with memory off and when a search finds nothing.
  const json kept = json{{"bootstrapFiles", {kOpenClawE2eFiles[0], kOpenClawE2eFiles[2]}}};
  ASSERT_TRUE(
      recording::set_kelvarin_state(recording::RecordingProvider::OpenClaw, root(), false).ok());
  ProgramRun run = openclaw_e2e_hook(
      "bootstrap", root(), openclaw_e2e_bootstrap(root(), kOpenClawE2eFiles, "ledger").dump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kept.dump() + "\n");
  EXPECT_EQ(run.err, "");
  // No request at all: with memory off the hook decides from the project's state and does not
  // contact the service.
  EXPECT_TRUE(resident_->requests().empty());

  ASSERT_TRUE(
      recording::set_kelvarin_state(recording::RecordingProvider::OpenClaw, root(), true).ok());
  resident_->script(kOpenClawE2eSearchRoute, {{200, json{{"results", json::array()}}.dump()}});
  // A query of blanks counts as no query. The hook still searches, but with its own fixed words
  // and a limit of five, as the arguments below show.
  run = openclaw_e2e_hook("bootstrap", root(),
                          openclaw_e2e_bootstrap(root(), kOpenClawE2eFiles, "  ").dump());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kept.dump() + "\n");
  EXPECT_EQ(run.err, "");
  const std::vector<json> searches = bodies(kOpenClawE2eSearchRoute);
  // One search in total, although two bootstraps have run: the first was made with memory off.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["provider"], "openclaw");
  EXPECT_EQ(
      searches[0]["arguments"],
      json({{"query", "decisions unresolved work failures implemented changes"}, {"top_k", 5}}));

  // A refused search hands the list back as received.
  resident_->script(kOpenClawE2eSearchRoute, {{500, R"({"detail":"index closed"})"}});
  run = openclaw_e2e_hook("bootstrap", root(),
                          openclaw_e2e_bootstrap(root(), kOpenClawE2eFiles, "ledger").dump());
  ASSERT_EQ(run.status, 0) << run.err;
  // On a failure the list returns whole, with the stale KELVARIN.md still in it. That differs from
  // an empty search, where the stale entry is removed.
  EXPECT_EQ(run.out, json({{"bootstrapFiles", kOpenClawE2eFiles}}).dump() + "\n");
  EXPECT_TRUE(run.err.starts_with("warning: Kelvarin OpenClaw hook failed open: ")) << run.err;
  // The first newline is also the last character, so the warning is exactly one line, whatever
  // detail the service's refusal carried.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

TEST_F(OpenClawHookFakeE2eTest, CapturesSendTheirDocuments) {
  resident_->script(kOpenClawE2eUpsertRoute, {{200, "{}"}});
  const json turn =
      openclaw_e2e_agent_end(root(), "run-1", json::array({{{"role", "user"}, {"content", "hi"}}}));
  // The hook keeps no memory of what it has sent. Both deliveries reach the service, and both are
  // acknowledged in the same way.
  for (int i = 0; i < 2; ++i) {
    const ProgramRun run = openclaw_e2e_hook("agent-end", root(), turn.dump());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"ok\":true}\n");
    EXPECT_EQ(run.err, "");
  }
  const ProgramRun reset =
      openclaw_e2e_hook("before-reset", root(),
                        json{{"event", json::object()}, {"ctx", {{"sessionId", "s1"}}}}.dump());
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "{\"ok\":true}\n");
  EXPECT_EQ(reset.err, "");

  const std::vector<json> sent = bodies(kOpenClawE2eUpsertRoute);
  // Two agent-end captures and one session summary, in that order, which the indexes below depend
  // on.
  ASSERT_EQ(sent.size(), 3u);
  const std::string project = openclaw_e2e_project_id(root());
  const std::string outcome = "openclaw://" + project + "/s1/outcome";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i]["provider"], "openclaw");
    EXPECT_EQ(sent[i]["session_id"], "s1");
    ASSERT_EQ(sent[i]["documents"].size(), 1u);
    // The id is derived from the outcome source plus the run id, so a repeated delivery names the
    // same document and another run of the session a new one. The source alone would make all runs
    // collide.
    EXPECT_EQ(sent[i]["documents"][0]["doc_id"],
              records::ids::stable_doc_id_from_source(outcome + "/run-1"));
    EXPECT_EQ(sent[i]["documents"][0]["content"], "OpenClaw outcome\nuser: hi");
  }
  const json& summary = sent[2]["documents"][0];
  // The reset event was empty, so the reason is given as unknown. A summary is still written.
  EXPECT_EQ(summary["content"], "OpenClaw session-summary\nSession closed (reason: unknown).");
  EXPECT_EQ(summary["source"], "openclaw://" + project + "/s1/session-summary");

  // A refused capture still acknowledges, with a warning.
  resident_->script(kOpenClawE2eUpsertRoute, {{500, R"({"detail":"store unavailable"})"}});
  // The exit status stays 0 and the output is the usual acknowledgement, so a broken service does
  // not stop the agent. Only standard error tells the difference.
  const ProgramRun refused = openclaw_e2e_hook("agent-end", root(), turn.dump());
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "{\"ok\":true}\n");
  EXPECT_TRUE(
      refused.err.starts_with("warning: Kelvarin OpenClaw hook failed open: resident "
                              "memory server rejected hook capture: "))
      << refused.err;
}

// ---- without a resident -------------------------------------------------------------------------

TEST_F(OpenClawHookE2eTest, EventsWithoutStoredWorkAnswerAtOnce) {
  const fs::path root = this->root();
  testing::TempDir outside("openclaw-hook-e2e-outside");
  // Canonical for the same reason as the root: the warning expected below quotes both paths.
  const fs::path elsewhere = fs::canonical(outside.path());
  // Three messages, each marked as runtime context in one way only: by its custom type, by a flag
  // in its details, or by the marker its text opens with. If one mark went unrecognised, the turn
  // would have conversation text and not be skipped.
  const json runtime_only = json::array(
      {{{"role", "custom"}, {"customType", "openclaw.runtime-context"}, {"content", "a"}},
       {{"role", "custom"}, {"details", {{"runtimeContextCarrier", true}}}, {"content", "b"}},
       {{"role", "custom"}, {"content", "<<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>\nc"}}});
  const json conversation = json::array({{{"role", "user"}, {"content", "hi"}}});
  struct Case {
    std::string name;
    bool memory_on;
    std::string kind;
    std::string input;
    std::string out;
    std::string err;  // the start of standard error
  };
  const std::string outside_warning = "warning: Kelvarin OpenClaw hook failed open: workspace " +
                                      elsewhere.string() + " is outside configured project root " +
                                      root.string() + "\n";
  // Answers are compared byte for byte, so the order of members counts: they stand alphabetically,
  // "ok" before "skipped" and "error" before "ok".
  const std::string skip_run = R"({"ok":false,"skipped":"missing runId"})";
  const std::string invalid = R"({"error":"invalid hook input","ok":false})";
  // The pair without a run id shows the order of the checks: that skip is reported even with
  // memory off. The oversized input is 8388609 blanks, one byte past the limit of 8388608. Outside
  // the project, bootstrap returns its list unchanged, stale entry included, and agent-end
  // acknowledges, each with a warning.
  const std::vector<Case> cases = {
      {"session-start, memory on", true, "session-start", "{}", R"({"ok":true})", ""},
      {"session-end, memory off", false, "session-end", R"({"ctx":{"sessionId":"s1"}})",
       R"({"ok":true})", ""},
      {"shutdown, memory off", false, "shutdown", R"({"event":{"type":"gateway"}})",
       R"({"ok":true})", ""},
      {"no run id", true, "agent-end", openclaw_e2e_agent_end(root, nullptr, conversation).dump(),
       skip_run, ""},
      {"no run id, memory off", false, "agent-end",
       openclaw_e2e_agent_end(root, nullptr, conversation).dump(), skip_run, ""},
      {"memory off", false, "agent-end", openclaw_e2e_agent_end(root, "r1", conversation).dump(),
       R"({"ok":false,"skipped":"recording disabled"})", ""},
      {"runtime context only", true, "agent-end",
       openclaw_e2e_agent_end(root, "r1", runtime_only).dump(),
       R"({"ok":false,"skipped":"no conversation text"})", ""},
      {"not JSON", true, "agent-end", "{runId", invalid,
       "warning: Kelvarin OpenClaw hook received invalid input: "},
      {"a member twice", true, "bootstrap", R"({"query":"a","query":"b"})", invalid,
       "warning: Kelvarin OpenClaw hook received invalid input: duplicate field `query`"},
      {"over the limit", true, "session-start", std::string(8'388'609, ' '), invalid,
       "warning: Kelvarin OpenClaw hook received invalid input: hook input exceeds 8388608 "
       "bytes\n"},
      {"bootstrap outside the project", true, "bootstrap",
       openclaw_e2e_bootstrap(elsewhere, kOpenClawE2eFiles, "ledger").dump(),
       json({{"bootstrapFiles", kOpenClawE2eFiles}}).dump(), outside_warning},
      {"agent-end outside the project", true, "agent-end",
       openclaw_e2e_agent_end(elsewhere, "r1", conversation).dump(), R"({"ok":true})",
       outside_warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because the switch is stored for the project and would carry over
    // from the case before.
    ASSERT_TRUE(
        recording::set_kelvarin_state(recording::RecordingProvider::OpenClaw, root, c.memory_on)
            .ok());
    const ProgramRun run = openclaw_e2e_hook(c.kind, root, c.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out + "\n");
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    // Every text starts with the empty string, so the check above says nothing when no warning is
    // expected. This one demands that standard error is empty.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
  // Checked once after all cases: none of them may have started a service, not even those with
  // memory on.
  EXPECT_TRUE(se_residents_in(root).empty());
  // The refused workspace must stay untouched, without even a settings folder.
  EXPECT_FALSE(fs::exists(elsewhere / ".kelvarin"));
}

TEST_F(OpenClawHookE2eTest, WithRecordingOnEveryKindIsRecorded) {
  const fs::path root = this->root();
  // Recording and memory are separate switches. With recording on and memory off, events are
  // written to the session's file although nothing is stored.
  ASSERT_TRUE(
      recording::set_recording_state(recording::RecordingProvider::OpenClaw, root, true).ok());
  // Memory off, so that no event reaches a resident service.
  ASSERT_TRUE(
      recording::set_kelvarin_state(recording::RecordingProvider::OpenClaw, root, false).ok());
  // Bootstrap carries its session id in the event's context, the others in ctx. All say s1, so
  // they share one file. The agent-end has no messages and is recorded all the same.
  const std::vector<std::pair<std::string, json>> events = {
      {"bootstrap", openclaw_e2e_bootstrap(root, kOpenClawE2eFiles, "ledger")},
      {"agent-end", openclaw_e2e_agent_end(root, "r1", json::array())},
      {"before-reset", json{{"ctx", {{"sessionId", "s1"}}}}},
      {"session-start", json{{"ctx", {{"sessionId", "s1"}}}}},
      {"session-end", json{{"ctx", {{"sessionId", "s1"}}}}},
      {"shutdown", json{{"ctx", {{"sessionId", "s1"}}}}},
  };
  // Each kind runs in a process of its own, one after the other, so the order of this list fixes
  // the numbers in the event ids.
  for (const auto& [kind, input] : events) {
    const ProgramRun run = openclaw_e2e_hook(kind, root, input.dump());
    EXPECT_EQ(run.status, 0) << kind << run.err;
    EXPECT_EQ(run.err, "") << kind;
  }
  std::istringstream lines(
      read_whole_file(recording::session_root(recording::RecordingProvider::OpenClaw, root) / "s1" /
                      "events.jsonl"));
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    ids.push_back(json::parse(line).at("event_id"));
  }
  // The number at the end counts over the whole session, across kinds and processes, from 1 to 6.
  // The bootstrap id is built from the event's type and action; the others use the kind with
  // underscores.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"s1:agent:bootstrap:1", "s1:agent_end:2", "s1:before_reset:3",
                                      "s1:session_start:4", "s1:session_end:5", "s1:shutdown:6"}));
  EXPECT_TRUE(se_residents_in(root).empty());
}

}  // namespace
}  // namespace kelvarin::testing
