// The Jix Runtime hook runtime, run in process on invocation texts through a scripted transport:
// the tool capture in pieces with its preview, recall at the start of a turn, payload files
// refused by path, size and hash, quiet ends, the sanitizer, the excerpt rule, and the documents,
// filters and requests of turn, run and tool captures (large ones in several requests).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "common/hash.hpp"
#include "integrations/jix_runtime.hpp"
#include "integrations/session_recording.hpp"
#include "integrations/stalled_transport.hpp"
#include "local_ipc/client.hpp"
#include "records/ids.hpp"
#include "support/hook_test_support.hpp"
#include "support/recording_transport.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::jix_runtime {
namespace {

namespace fs = std::filesystem;
using cli::JixRuntimeHook;
using local_ipc::TransportResponse;
using nlohmann::json;

constexpr std::string_view kJixTestToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kJixTestWarning = "warning: Jix Runtime Kelvarin hook failed open: ";

// The invocation text of `event` with `payload`.
std::string jix_test_invocation(std::string_view event, const json& payload,
                                const std::string& run_id = "run-1") {
  return json{{"schemaVersion", 1},
              {"event", event},
              {"runId", run_id},
              {"timestamp", "2026-12-15T10:00:00+00:00"},
              {"payload", payload}}
      .dump();
}

// Writes `bytes` as a payload file of `workspace` and returns its reference.
json jix_test_reference(const fs::path& workspace, const std::string& name,
                        const std::string& bytes) {
  const fs::path path = workspace / ".jix" / "hook-payloads" / name;
  testing::write_test_file(path, bytes);
  return json{{"path", path.string()},
              {"sizeBytes", bytes.size()},
              {"encoding", "json"},
              {"sha256", common::hash::sha256_hex(bytes)}};
}

// A workspace that holds a `.kelvarin` folder.
class JixWorkspace {
 public:
  JixWorkspace() { fs::create_directories(dir_.path() / ".kelvarin"); }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"jix-hook"};
};

class JixHookTest : public ::testing::Test {
 protected:
  testing::HookRun run(JixRuntimeHook event, const std::string& input) {
    return testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_text(event, Result<std::string>(input), out, err, transport_.function());
    });
  }

  // The payload of a tool event in the workspace, with `extra` members.
  json tool_payload(const json& extra = json::object()) const {
    json payload = {{"workspaceRoot", ws_.path().string()},
                    {"toolName", "Read"},
                    {"toolUseId", "use-1"},
                    {"sessionId", "s1"},
                    {"toolInput", {{"file", "a.txt"}}}};
    payload.update(extra);
    return payload;
  }

  testing::TempDir home_{"jix-hook-home"};
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  JixWorkspace ws_;
  testing::HookTransport transport_;
};

TEST_F(JixHookTest, AReferencedToolResultIsStoredInPiecesAndPreviewed) {
  const std::string prefix =
      "Jix Runtime tool result\nTool: Read\nInput: {\"file\":\"a.txt\"}\n"
      "Result: ";
  const std::string result = json(std::string(70'000 - prefix.size() - 2, 'q')).dump();
  const json payload =
      tool_payload({{"payloadReferences",
                     {{"toolResponse", jix_test_reference(ws_.path(), "r1.json", result)}}}});

  const testing::HookRun hook =
      run(JixRuntimeHook::PostToolUse, jix_test_invocation("post_tool_use", payload));

  ASSERT_TRUE(hook.status.ok());
  EXPECT_EQ(hook.err, "");
  const auto requests = transport_.on(testing::kHookUpsertRoute);
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<json> documents = transport_.documents();
  ASSERT_EQ(documents.size(), 3u);
  const std::string source = documents[0]["source"].get<std::string>();
  const std::string capture_id = documents[0]["doc_id"].get<std::string>();
  EXPECT_EQ(capture_id, records::ids::stable_doc_id_from_source(source));
  EXPECT_TRUE(source.ends_with("/run-1/use-1-tool_result")) << source;
  const char* offsets[] = {"0", "32768", "65536"};
  for (std::size_t n = 0; n < documents.size(); ++n) {
    SCOPED_TRACE(n);
    const json& filters = documents[n]["filters"];
    EXPECT_EQ(filters["chunk_offset_bytes"], offsets[n]);
    EXPECT_EQ(filters["capture_size_bytes"], "70000");
    EXPECT_EQ(filters["tool_capture_id"], capture_id);
    EXPECT_EQ(filters["capture_completeness"], "complete_sanitized");
    if (n > 0) {
      EXPECT_EQ(documents[n]["source"], source + "/chunk/" + std::to_string(n));
      EXPECT_EQ(documents[n]["doc_id"],
                records::ids::stable_doc_id_from_source(documents[n]["source"].get<std::string>()));
    }
  }
  std::string content;
  for (const json& document : documents)
    content += document["content"].get<std::string>();
  EXPECT_EQ(content, prefix + result);
  EXPECT_EQ(requests[0]->body["replace_group"],
            (json{{"key", "tool_capture_id"}, {"value", capture_id}}));
  EXPECT_EQ(requests[0]->body["session_id"], "s1");

  ASSERT_FALSE(hook.out.ends_with("\n"));
  const json answer = json::parse(hook.out);
  ASSERT_EQ(answer.size(), 1u);
  const std::string context = answer["additionalContext"].get<std::string>();
  const std::string head =
      "Tool evidence from Kelvarin (partial preview). Tool: Read; call: use-1.\n";
  const std::string tail =
      "\nAdditional evidence is searchable in workspace memory; this preview is not an "
      "exhaustive dataset.";
  ASSERT_TRUE(context.starts_with(head)) << context.substr(0, 200);
  ASSERT_TRUE(context.ends_with(tail));
  EXPECT_EQ(context.size() - head.size() - tail.size(), 7'488u);
  EXPECT_EQ(context.substr(head.size(), 7'488), result.substr(0, 7'488));
}

TEST_F(JixHookTest, ASmallResultIsPreviewedWhole) {
  const testing::HookRun hook =
      run(JixRuntimeHook::PostToolUse,
          jix_test_invocation("post_tool_use", tool_payload({{"toolError", "not found"}})));
  ASSERT_TRUE(hook.status.ok());
  EXPECT_EQ(hook.err, "");
  const json expected = {
      {"additionalContext",
       "Tool evidence from Kelvarin (sanitized result). Tool: Read; call: use-1.\n\"not found\"\n"
       "Additional evidence is searchable in workspace memory; this preview is not an exhaustive "
       "dataset."}};
  EXPECT_EQ(hook.out, expected.dump());
}

TEST_F(JixHookTest, TurnStartSearchesTheMessageAndAnswersBoundedContext) {
  json results = json::array();
  for (int n = 0; n < 5; ++n) {
    results.push_back({{"content", std::string(3'000, 'a' + n) + " kestrel feeder"},
                       {"source", "s" + std::to_string(n)}});
  }
  transport_.search_answer = json{{"results", results}};
  const std::string message = std::string(4'990, 'm') + " kestrel";
  ASSERT_EQ(message.size(), 4'998u);
  const json payload = {
      {"workspaceRoot", ws_.path().string()}, {"userMessage", message}, {"sessionId", "s1"}};

  const testing::HookRun hook =
      run(JixRuntimeHook::AgentTurnStart, jix_test_invocation("agent_turn_start", payload));

  ASSERT_TRUE(hook.status.ok());
  EXPECT_EQ(hook.err, "");
  const auto searches = transport_.on(testing::kHookSearchRoute);
  ASSERT_EQ(searches.size(), 1u);
  const json& arguments = searches[0]->body["arguments"];
  EXPECT_EQ(arguments["query"], message.substr(0, 4'000));
  EXPECT_EQ(arguments["top_k"], 5);
  EXPECT_EQ(arguments["session_id"], "s1");
  EXPECT_EQ(searches[0]->body["provider"], "quorel_runtime");
  const std::string context = json::parse(hook.out)["additionalContext"].get<std::string>();
  EXPECT_TRUE(context.starts_with("Relevant project memory from Kelvarin:\naaaa")) << context;
  EXPECT_LE(context.size(), 8'000u);
  EXPECT_GT(context.size(), 7'000u);
  // The query's first 4,000 bytes hold no word that occurs: each excerpt starts its content.
  EXPECT_NE(context.find("\n\nbbbb"), std::string::npos);
  EXPECT_EQ(context.find("kestrel"), std::string::npos);
  EXPECT_EQ(context.find("eeee"), std::string::npos);
}

// A turn that the follow-up rerank added beside the hits (no source, no relation status) is not
// context; with nothing else the answer is empty.
TEST_F(JixHookTest, TurnStartLeavesOutTurnsTheSearchDidNotFind) {
  const json added = {
      {"source", ""}, {"semantic_status", nullptr}, {"content", "The heron nests."}};
  const json payload = {
      {"workspaceRoot", ws_.path().string()}, {"userMessage", "why deploys"}, {"sessionId", "s1"}};
  transport_.search_answer =
      json{{"results", json::array({added, {{"source", "d.md"}, {"content", "Deploys go out."}}})}};
  const testing::HookRun mixed =
      run(JixRuntimeHook::AgentTurnStart, jix_test_invocation("agent_turn_start", payload));
  ASSERT_TRUE(mixed.status.ok());
  EXPECT_EQ(json::parse(mixed.out)["additionalContext"],
            "Relevant project memory from Kelvarin:\nDeploys go out.");

  transport_.search_answer = json{{"results", json::array({added})}};
  const testing::HookRun alone =
      run(JixRuntimeHook::AgentTurnStart, jix_test_invocation("agent_turn_start", payload));
  ASSERT_TRUE(alone.status.ok());
  EXPECT_EQ(alone.out, "{}");
}

TEST_F(JixHookTest, TurnStartWithoutHitsOrQueryAnswersEmpty) {
  const testing::HookRun no_hits = run(
      JixRuntimeHook::AgentTurnStart,
      jix_test_invocation("agent_turn_start",
                          {{"workspaceRoot", ws_.path().string()}, {"userMessage", "deploys"}}));
  const testing::HookRun blank =
      run(JixRuntimeHook::AgentTurnStart,
          jix_test_invocation("agent_turn_start",
                              {{"workspaceRoot", ws_.path().string()}, {"userMessage", " \n "}}));
  EXPECT_EQ(no_hits.out, "{}");
  EXPECT_EQ(blank.out, "{}");
  EXPECT_EQ(no_hits.err + blank.err, "");
  EXPECT_EQ(transport_.on(testing::kHookSearchRoute).size(), 1u);
}

TEST_F(JixHookTest, RefusedInvocationsWarnAndAnswerEmpty) {
  struct Case {
    std::string name;
    JixRuntimeHook event;
    // Builds the input in the given workspace.
    std::function<std::string(const fs::path&)> input;
    std::string message;
  };
  const auto with_reference = [](std::string name, json change) {
    return [name = std::move(name), change = std::move(change)](const fs::path& ws) {
      json reference = jix_test_reference(ws, "r.json", R"({"ok":true})");
      reference.update(change);
      return jix_test_invocation("post_tool_use", {{"workspaceRoot", ws.string()},
                                                   {"toolName", "Read"},
                                                   {"toolUseId", "u"},
                                                   {"payloadReferences", {{name, reference}}}});
    };
  };
  const std::string good = R"({"ok":true})";
  const Case cases[] = {
      {"schema version 0", JixRuntimeHook::RunStart,
       [](const fs::path& ws) {
         return json{{"event", "run_start"}, {"payload", {{"workspaceRoot", ws.string()}}}}.dump();
       },
       "unsupported Jix Runtime hook schema version 0"},
      {"event mismatch", JixRuntimeHook::RunStart,
       [](const fs::path& ws) {
         return jix_test_invocation("agent_turn_start", {{"workspaceRoot", ws.string()}});
       },
       "Jix Runtime hook event mismatch: expected run_start, got agent_turn_start"},
      {"tool event without workspace", JixRuntimeHook::PreToolUse,
       [](const fs::path&) {
         return jix_test_invocation("pre_tool_use", {{"toolName", "Read"}});
       },
       "Jix tool hook payload is missing workspaceRoot"},
      {"memory event without workspace", JixRuntimeHook::AgentTurnEnd,
       [](const fs::path&) { return jix_test_invocation("agent_turn_end", json::object()); },
       "Jix memory hook payload is missing workspaceRoot"},
      {"not JSON", JixRuntimeHook::RunStart, [](const fs::path&) { return std::string("{"); },
       "failed to parse Jix Runtime hook input: "},
      {"reference userMessage", JixRuntimeHook::PostToolUse,
       with_reference("userMessage", json::object()), "unsupported payload reference field"},
      {"a .. path", JixRuntimeHook::PostToolUse,
       [&](const fs::path& ws) {
         return with_reference(
             "toolResponse",
             {{"path",
               (ws / ".jix" / "hook-payloads" / ".." / "hook-payloads" / "r.json").string()}})(ws);
       },
       "payload reference is outside the host-owned directory"},
      {"a linked payload folder", JixRuntimeHook::PostToolUse,
       [&](const fs::path& ws) {
         fs::create_directories(ws / "elsewhere");
         fs::create_directories(ws / ".jix");
         fs::create_directory_symlink(ws / "elsewhere", ws / ".jix" / "hook-payloads");
         return with_reference("toolResponse", json::object())(ws);
       },
       "hook payload directory must not be a symlink"},
      {"a linked file", JixRuntimeHook::PostToolUse,
       [&](const fs::path& ws) {
         const fs::path dir = ws / ".jix" / "hook-payloads";
         const std::string invocation = with_reference("toolResponse", json::object())(ws);
         fs::create_symlink(dir / "r.json", dir / "link.json");
         json parsed = json::parse(invocation);
         parsed["payload"]["payloadReferences"]["toolResponse"]["path"] =
             (dir / "link.json").string();
         return parsed.dump();
       },
       "payload reference is outside the host-owned directory"},
      {"size over 128 MiB", JixRuntimeHook::PostToolUse,
       with_reference("toolResponse", {{"sizeBytes", 134'217'729}}),
       "unsupported payload reference"},
      {"another encoding", JixRuntimeHook::PostToolUse,
       with_reference("toolResponse", {{"encoding", "base64"}}), "unsupported payload reference"},
      {"size mismatch", JixRuntimeHook::PostToolUse,
       with_reference("toolResponse", {{"sizeBytes", 3}}), "payload reference size mismatch"},
      {"upper-case sha256", JixRuntimeHook::PostToolUse,
       with_reference("toolResponse", {{"sha256",
                                        [&] {
                                          std::string hex = common::hash::sha256_hex(good);
                                          for (char& c : hex)
                                            c = static_cast<char>(
                                                std::toupper(static_cast<unsigned char>(c)));
                                          return hex;
                                        }()}}),
       "payload reference checksum mismatch"},
      {"wrong hash", JixRuntimeHook::PostToolUse,
       with_reference("toolResponse", {{"sha256", common::hash::sha256_hex("{}")}}),
       "payload reference checksum mismatch"},
      {"no hash", JixRuntimeHook::PostToolUse,
       with_reference("toolResponse", {{"sha256", nullptr}}),
       "payload reference checksum is missing"},
      {"missing tool use id", JixRuntimeHook::PreToolUse,
       [](const fs::path& ws) {
         return jix_test_invocation("pre_tool_use",
                                    {{"workspaceRoot", ws.string()}, {"toolName", "Read"}});
       },
       "Jix tool hook payload is missing toolUseId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JixWorkspace ws;
    testing::HookTransport transport;
    const testing::HookRun hook = testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_text(c.event, Result<std::string>(c.input(ws.path())), out, err,
                           transport.function());
    });
    EXPECT_TRUE(hook.status.ok());
    EXPECT_EQ(hook.out, "{}");
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(hook.err.starts_with(std::string(kJixTestWarning) + c.message)) << hook.err;
    } else {
      EXPECT_EQ(hook.err, std::string(kJixTestWarning) + c.message + "\n");
    }
    EXPECT_TRUE(transport.sent().empty());
  }
}

TEST_F(JixHookTest, TheInvocationIsDecodedStrictly) {
  struct Case {
    std::string input;
    std::string cause;
  };
  const Case cases[] = {
      {R"({"schemaVersion":256,"event":"run_start"})",
       "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {R"({"schemaVersion":1,"event":"run_start","event":"run_start"})",
       "duplicate field `event` at line 1 column 46"},
      {R"({"schemaVersion":1})", "missing field `event` at line 1 column 19"},
      {R"({"schemaVersion":1,"event":"run_start","runId":7})",
       "invalid type: integer `7`, expected a string at line 1 column 48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const testing::HookRun hook = run(JixRuntimeHook::RunStart, c.input);
    EXPECT_EQ(hook.out, "{}");
    EXPECT_EQ(hook.err, std::string(kJixTestWarning) +
                            "failed to parse Jix Runtime hook input: " + c.cause + "\n");
  }
  // Unknown members are ignored, and a timestamp may be null.
  const testing::HookRun known =
      run(JixRuntimeHook::RunStart,
          R"({"schemaVersion":1,"event":"run_start","timestamp":null,"extra":[1],"payload":{}})");
  EXPECT_EQ(known.out, "{}");
  EXPECT_EQ(known.err, "");
}

TEST_F(JixHookTest, ReferencesAreCheckedInNameOrder) {
  const json payload =
      tool_payload({{"payloadReferences",
                     {{"toolResponse", {{"path", "/nowhere"}}},
                      {"toolInput", jix_test_reference(ws_.path(), "i.json", "1")}}}});
  json bad_input = payload;
  bad_input["payloadReferences"]["toolInput"]["sizeBytes"] = -1;

  const testing::HookRun hook =
      run(JixRuntimeHook::PostToolUse, jix_test_invocation("post_tool_use", bad_input));
  EXPECT_EQ(hook.err, std::string(kJixTestWarning) + "payload reference size is missing\n");
}

TEST_F(JixHookTest, QuietEndsAnswerEmptyWithoutWarning) {
  JixWorkspace off;
  ASSERT_TRUE(session_recording::set_kelvarin_state(
                  session_recording::RecordingProvider::QuorelRuntime, off.path(), false)
                  .ok());
  testing::TempDir bare("jix-hook-bare");
  // A `.kelvarin` that is a link to a folder elsewhere does not count.
  testing::TempDir linked("jix-hook-linked");
  testing::TempDir elsewhere("jix-hook-elsewhere");
  fs::create_directory_symlink(elsewhere.path(), linked.path() / ".kelvarin");
  struct Case {
    std::string name;
    JixRuntimeHook event;
    std::string input;
  };
  const Case cases[] = {
      {"run start without workspace", JixRuntimeHook::RunStart,
       jix_test_invocation("run_start", {{"sessionId", "s1"}})},
      {"run end without workspace", JixRuntimeHook::RunEnd,
       jix_test_invocation("run_end", json::array())},
      {"workspace without .kelvarin", JixRuntimeHook::PostToolUse,
       jix_test_invocation("post_tool_use", {{"workspaceRoot", bare.path().string()},
                                             {"toolName", "Read"},
                                             {"toolUseId", "u"},
                                             {"toolResponse", "r"},
                                             {"payloadReferences", {{"userMessage", 1}}}})},
      {"a linked .kelvarin", JixRuntimeHook::AgentTurnEnd,
       jix_test_invocation("agent_turn_end",
                           {{"workspaceRoot", linked.path().string()}, {"userMessage", "hi"}})},
      {"memory off", JixRuntimeHook::AgentTurnEnd,
       jix_test_invocation("agent_turn_end",
                           {{"workspaceRoot", off.path().string()}, {"userMessage", "hi"}})},
      {"the memory search tool", JixRuntimeHook::PreToolUse,
       jix_test_invocation("pre_tool_use", tool_payload({{"toolName", "workspace_memory_search"},
                                                         {"payloadReferences", 7}}))},
      {"tool result without result", JixRuntimeHook::PostToolUse,
       jix_test_invocation("post_tool_use", tool_payload())},
      {"blank turn", JixRuntimeHook::AgentTurnEnd,
       jix_test_invocation("agent_turn_end",
                           {{"workspaceRoot", ws_.path().string()}, {"userMessage", "  "}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::HookRun hook = run(c.event, c.input);
    EXPECT_TRUE(hook.status.ok());
    EXPECT_EQ(hook.out, "{}");
    EXPECT_EQ(hook.err, "");
  }
  EXPECT_TRUE(transport_.sent().empty());
  EXPECT_FALSE(fs::exists(bare.path() / ".kelvarin"));
}

// ---- a resident service that never answers ----------------------------------------------------

// Every event that waits on the service fails open when its budget (and for a capture the grace
// after it) has run out: the answer "{}" and Jix Runtime's warning, the request still unanswered.
TEST_F(JixHookTest, AServiceThatNeverAnswersFailsOpenAtTheBudget) {
  struct Case {
    JixRuntimeHook event;
    std::string input;
    std::string_view route;
    std::string reason;
  };
  const std::string budget = "hook operation exceeded 300ms budget";
  const std::string grace =
      "hook capture did not finish within its grace period: timed out waiting on channel";
  const json turn = {{"workspaceRoot", ws_.path().string()},
                     {"userMessage", "why does the feeder jam?"},
                     {"assistantResponse", "the auger stalls"},
                     {"sessionId", "s1"}};
  const std::vector<Case> cases = {
      {JixRuntimeHook::AgentTurnStart, jix_test_invocation("agent_turn_start", turn),
       testing::kHookSearchRoute, budget},
      {JixRuntimeHook::AgentTurnEnd, jix_test_invocation("agent_turn_end", turn),
       testing::kHookUpsertRoute, grace},
      {JixRuntimeHook::RunEnd, jix_test_invocation("run_end", turn), testing::kHookUpsertRoute,
       grace},
      {JixRuntimeHook::PreToolUse, jix_test_invocation("pre_tool_use", tool_payload()),
       testing::kHookUpsertRoute, grace},
      {JixRuntimeHook::PostToolUse,
       jix_test_invocation("post_tool_use", tool_payload({{"toolResponse", "42 lines"}})),
       testing::kHookUpsertRoute, grace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(event_name(c.event));
    const testing::StalledTransport stalled;
    JixHookRunOptions options;
    options.transport = stalled.function();
    options.budget_ms = 300;
    options.grace = std::chrono::milliseconds(200);
    const testing::HookRun r = testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_text(c.event, Result<std::string>(c.input), out, err, options);
    });
    ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
    EXPECT_EQ(r.out, "{}");
    EXPECT_EQ(r.err, std::string(kJixTestWarning) + c.reason + "\n");
    EXPECT_EQ(stalled.routes(), std::vector<std::string>{std::string(c.route)});
  }
}

TEST(JixSanitizeTest, CredentialsAreRedacted) {
  const std::string token(kJixTestToken);
  struct Case {
    std::string name;
    json value;
    std::string text;
  };
  const Case cases[] = {
      {"an Authorization object",
       {{"Authorization", {{"x", 1}}}, {"note", "hi"}},
       R"({"Authorization":"[REDACTED]","note":"hi"})"},
      {"X-Api-Key by value",
       {{"X-Api-Key", token}, {"Y-Api-Key", "plain"}},
       R"({"X-Api-Key":"[REDACTED]","Y-Api-Key":"plain"})"},
      {"a ghp_ string in an array", json::array({"see " + token, 1.5, nullptr, true}),
       R"(["[REDACTED]",1.5,null,true])"},
      {"nested keys in any case",
       {{"a", {{"DB_PASSWORD", 3}, {"b", {{"x", "y"}}}}}},
       R"({"a":{"DB_PASSWORD":"[REDACTED]","b":{"x":"y"}}})"},
      {"members in byte order", {{"b", 1}, {"B", 2}, {"a", "é"}}, R"({"B":2,"a":"é","b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json value = c.value;
    EXPECT_EQ(sanitize_tool_value(value), c.text);
  }
}

TEST(JixExcerptTest, TheLongestOccurringWordAnchors) {
  const std::string filler(300, '.');
  struct Case {
    std::string name;
    std::string content;
    std::string query;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"db and x never anchor", filler + "db x", "db x", 10, std::string(10, '.')},
      {"no word occurs", "alpha beta", "gamma", 5, "alpha"},
      {"the longest word first", filler + "kestrel" + filler + "feeder", "feeder kestrel", 100,
       std::string(25, '.') + "kestrel" + std::string(68, '.')},
      {"ASCII case ignored", filler + "KesTrel jams", "KESTREL", 400,
       std::string(64, '.') + "KesTrel jams"},
      {"a match inside the lead-in", "ab kestrel", "kestrel", 12, "ab kestrel"},
      {"the start moved back to a character", filler + "éé kestrel", "kestrel", 16, "éé kestrel"},
      {"the end cut back to a character", "kestrel é", "kestrel", 9, "kestrel "},
      {"empty content", "", "kestrel", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relevant_excerpt(c.content, c.query, c.max), c.expected);
  }
}

// ---- captures through the recording transport -------------------------------------------------

class JixCaptureTest : public ::testing::Test {
 protected:
  HookInvocation invocation(json payload, std::string run_id = "run-1") {
    HookInvocation invocation;
    invocation.schema_version = 1;
    invocation.run_id = std::move(run_id);
    invocation.timestamp = "2026-12-15T10:00:00+00:00";
    invocation.payload = std::move(payload);
    return invocation;
  }
  std::string root_id() const {
    return records::ids::stable_doc_id_from_source(ws_.path().string());
  }

  JixWorkspace ws_;
  testing::HookTransport transport_;
};

TEST_F(JixCaptureTest, ATurnIsStoredRedactedWithItsFilters) {
  const HookInvocation turn =
      invocation({{"userMessage", "Why does it jam?"},
                  {"assistantResponse", "The auger stalls.\ntoken " + std::string(kJixTestToken)},
                  {"turnId", "t7"},
                  {"sessionId", " s1 "}});
  ASSERT_TRUE(capture(ws_.path(), turn, "turn", transport_.function()).ok());

  const auto requests = transport_.on(testing::kHookUpsertRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->body["session_id"], " s1 ");
  EXPECT_FALSE(requests[0]->body.contains("replace_group"));
  const json document = requests[0]->body["documents"][0];
  EXPECT_EQ(document["source"], "jix-runtime://" + root_id() + "/t7-turn");
  EXPECT_EQ(document["content"],
            "Jix Runtime completed turn\n\nUser: Why does it jam?\n\nAssistant: The auger "
            "stalls.\n[REDACTED]\n\nStatus: unknown");
  EXPECT_EQ(document["concept"], "turn");
  EXPECT_EQ(document["group_id"], "quorel_runtime:" + ws_.path().string() + ": s1 ");
  EXPECT_EQ(document["author_agent"], "quorel_runtime");
  EXPECT_EQ(document["timestamp"], "2026-12-15T10:00:00+00:00");
  EXPECT_EQ(document["filters"], (json{{"provider", "quorel_runtime"},
                                       {"project_root", ws_.path().string()},
                                       {"run_id", "run-1"},
                                       {"capture_type", "turn"},
                                       {"session_id", " s1 "},
                                       {"turn_id", "t7"}}));
}

TEST_F(JixCaptureTest, ARunWithoutSessionUsesTheGroupAsSession) {
  ASSERT_TRUE(
      capture(ws_.path(), invocation({{"sessionId", "  "}}), "run", transport_.function()).ok());
  ASSERT_TRUE(capture(ws_.path(), invocation({{"userMessage", "hi"}}, "run-2"), "turn",
                      transport_.function())
                  .ok());
  const std::vector<json> documents = transport_.documents();
  ASSERT_EQ(documents.size(), 2u);
  const std::string group = "quorel_runtime:" + ws_.path().string() + ":run-1";
  EXPECT_EQ(documents[0]["content"], "Jix Runtime run run-1 ended with status: unknown");
  EXPECT_EQ(documents[0]["source"], "jix-runtime://" + root_id() + "/run-1-run");
  EXPECT_EQ(documents[0]["group_id"], group);
  EXPECT_EQ(documents[0]["filters"]["session_id"], group);
  EXPECT_EQ(transport_.sent()[0].body["session_id"], group);
  EXPECT_EQ(documents[1]["source"], "jix-runtime://" + root_id() + "/run-2-turn");
  EXPECT_FALSE(documents[1]["filters"].contains("turn_id"));
}

TEST_F(JixCaptureTest, AToolCallKeepsItsNameCutAndTheResultText) {
  const std::string long_name(300, 'n');
  HookInvocation call = invocation({{"toolName", long_name},
                                    {"toolUseId", "use-9"},
                                    {"toolInput", {{"password", "hunter2"}}},
                                    {"toolResponse", nullptr},
                                    {"workspaceId", "w1"},
                                    {"sessionId", "s1"}});
  ASSERT_TRUE(capture_tool_event(ws_.path(), call, "tool_call", transport_.function()).ok());

  const std::vector<json> documents = transport_.documents();
  ASSERT_EQ(documents.size(), 1u);
  const std::string name(256, 'n');
  const json& document = documents[0];
  EXPECT_EQ(document["content"], "Jix Runtime tool result\nTool: " + name +
                                     "\nInput: {\"password\":\"[REDACTED]\"}\nResult: null");
  EXPECT_EQ(document["concept"], "tool_call: " + name);
  EXPECT_EQ(document["headings"], json::array({name}));
  EXPECT_EQ(document["source"], "jix-runtime://" + root_id() + "/run-1/use-9-tool_call");
  const json& filters = document["filters"];
  EXPECT_EQ(filters["tool_name"], name);
  EXPECT_EQ(filters["tool_use_id"], "use-9");
  EXPECT_EQ(filters["workspace_id"], "w1");
  EXPECT_EQ(filters["capture_type"], "tool_call");
  EXPECT_EQ(filters["tool_capture_id"], document["doc_id"]);
  EXPECT_EQ(filters["chunk_offset_bytes"], "0");
  EXPECT_EQ(filters["capture_size_bytes"],
            std::to_string(document["content"].get<std::string>().size()));
}

TEST_F(JixCaptureTest, MissingToolMembersAreRefused) {
  struct Case {
    json payload;
    std::string run_id;
    std::string message;
  };
  const Case cases[] = {
      {{{"toolUseId", "u"}}, "r", "Jix tool hook payload is missing toolName"},
      {{{"toolName", " "}, {"toolUseId", "u"}}, "r", "Jix tool hook payload is missing toolName"},
      {{{"toolName", "Read"}, {"toolUseId", 3}}, "r", "Jix tool hook payload is missing toolUseId"},
      {{{"toolName", "Read"}, {"toolUseId", "u"}}, " ", "Jix tool hook payload is missing runId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HookInvocation call = invocation(c.payload, c.run_id);
    const Status stored = capture_tool_event(ws_.path(), call, "tool_call", transport_.function());
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().to_string(), c.message);
  }
  EXPECT_TRUE(transport_.sent().empty());
}

TEST_F(JixCaptureTest, ACaptureOverEightMebibytesGoesInSeveralRequests) {
  // Quotes double in a request: 5 MiB of them make about 10 MiB of request text.
  std::string text(20 << 20, 'x');
  for (std::size_t i = 0; i < 5u << 20; ++i)
    text[i * 4] = '"';
  HookInvocation call =
      invocation({{"toolName", "Read"}, {"toolUseId", "u"}, {"toolResponse", std::move(text)}});
  std::optional<std::string> context;
  ASSERT_TRUE(
      capture_tool_event(ws_.path(), call, "tool_result", transport_.function(), &context).ok());

  const auto requests = transport_.on(testing::kHookUpsertRoute);
  ASSERT_GE(requests.size(), 4u);
  std::string capture_id;
  std::uint64_t next_offset = 0;
  std::size_t pieces = 0;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    SCOPED_TRACE(r);
    const json& body = requests[r]->body;
    EXPECT_LT(body.dump().size(), kToolCaptureRequestBytes);
    EXPECT_EQ(body.contains("replace_group"), r == 0);
    for (const json& document : body["documents"]) {
      if (capture_id.empty()) capture_id = document["doc_id"];
      EXPECT_EQ(document["filters"]["tool_capture_id"], capture_id);
      EXPECT_EQ(document["filters"]["chunk_offset_bytes"], std::to_string(next_offset));
      next_offset += document["content"].get<std::string>().size();
      ++pieces;
    }
  }
  EXPECT_EQ(requests[0]->body["replace_group"]["value"], capture_id);
  // The replace, which the service answers once it is searchable, carries the first piece alone.
  EXPECT_EQ(requests[0]->body["documents"].size(), 1u);
  EXPECT_EQ(std::to_string(next_offset),
            transport_.documents()[0]["filters"]["capture_size_bytes"].get<std::string>());
  EXPECT_EQ(pieces, (next_offset + kToolCapturePieceBytes - 1) / kToolCapturePieceBytes);
  ASSERT_TRUE(context.has_value());
  EXPECT_NE(context->find("(partial preview)"), std::string::npos);
}

TEST_F(JixCaptureTest, AFailureAfterTheFirstRequestEndsTheCapture) {
  testing::RecordingTransport transport(std::vector<Result<TransportResponse>>{
      TransportResponse{"ipc", 200, json::object()},
      TransportResponse{"ipc", 500, json{{"detail", "disk full"}}}});
  HookInvocation call = invocation(
      {{"toolName", "Read"}, {"toolUseId", "u"}, {"toolResponse", std::string(20 << 20, 'x')}});
  const Status stored = capture_tool_event(ws_.path(), call, "tool_result", transport.function());
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().to_string().find("disk full"), std::string::npos);
  EXPECT_EQ(transport.sent().size(), 2u);
}

}  // namespace
}  // namespace kelvarin::integrations::jix_runtime
