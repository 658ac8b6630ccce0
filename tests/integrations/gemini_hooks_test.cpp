// The Gemini CLI hook runtime, run in process on input texts through a scripted transport: the
// queries and context blocks of retrieval, session start's notice, the fail-open cases (event
// mismatch, memory switched off, a refused capture, a transcript that is no regular file), the
// session document a capture sends, the capture text and its redaction, and the input and root
// errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/gemini_cli/hooks.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"
#include "integrations/stalled_transport.hpp"
#include "local_ipc/client.hpp"
#include "pipeline/config.hpp"
#include "records/ids.hpp"
#include "services/memory_service.hpp"
#include "support/hook_test_support.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::gemini_cli::hooks {
namespace {

namespace fs = std::filesystem;
using cli::GeminiCliHook;
using local_ipc::TransportResponse;
using nlohmann::json;
using session_recording::RecordingProvider;

// Runs the Gemini hook entry point against a temporary project and checks what it leaves behind:
// its status, its output line, its warnings and the requests it sent. Test inputs start from a
// minimal valid object, are serialized, and go through the same text entry that malformed inputs
// use. Retrieval events end in a search request, capture events in an upsert. The transport and
// the notice belong to the fixture, so requests from several runs in one test add up. Tests that
// need another transport or shorter limits call the entry point directly.
class GeminiHookTest : public ::testing::Test {
 protected:
  testing::HookRun run_text(GeminiCliHook event, std::string_view input_text) {
    GeminiHookRunOptions options;
    options.transport = transport_.function();
    // Reads notice_ when the hook asks for it, so a test can change the notice between two runs.
    options.update_notice = [this] { return notice_; };
    return testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_text(event, input_text, root_.path(), out, err, options);
    });
  }
  testing::HookRun run(GeminiCliHook event, const json& input) {
    return run_text(event, input.dump());
  }

  // The working directory is the project root itself, so the root check passes. The session id
  // reappears in the document sources, group ids and event paths that the tests expect.
  json input(std::string_view event_name) const {
    return json{{"session_id", "sess-1"},
                {"cwd", root_.path().string()},
                {"hook_event_name", std::string(event_name)}};
  }

  // The documents of the upserts sent so far, in order.
  std::vector<json> upserted() const {
    std::vector<json> documents;
    for (const kelvarin::testing::SentRequest& sent : transport_.sent()) {
      // Searches go through the same transport and have no documents, so they are skipped before
      // the body is read.
      if (sent.route != testing::kHookUpsertRoute) continue;
      for (const json& document : sent.body.at("documents"))
        documents.push_back(document);
    }
    return documents;
  }

  testing::TempDir root_{"gemini-hooks"};
  testing::HookTransport transport_;
  std::optional<std::string> notice_;
};

// Written by hand because nlohmann's default object sorts its keys and would put additionalContext
// before hookEventName. The strings still go through dump(), which escapes the newlines inside a
// context.
std::string gemini_test_context_line(std::string_view event, std::string_view context) {
  return "{\"hookSpecificOutput\":{\"hookEventName\":" + json(event).dump() +
         ",\"additionalContext\":" + json(context).dump() + "}}\n";
}

// ---- retrieval --------------------------------------------------------------------------------

TEST_F(GeminiHookTest, BeforeAgentRendersHitsAsSourceAndExcerptBlocks) {
  // Three hits for three rules: the first has ten lines and is cut to eight, the second is blank
  // and yields no block, and the third has a number as its source, which is rendered as an empty
  // source while its content stays.
  transport_.search_answer = json::parse(R"({"results": [
    {"content": "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10", "source": "notes/a.md",
     "score": 0.9, "document_type": "note"},
    {"content": "   \n  ", "source": "notes/blank.md"},
    {"content": "Parser decision", "source": 7}
  ]})");
  json in = input("BeforeAgent");
  in["prompt"] = "parser decision";

  const testing::HookRun r = run(GeminiCliHook::BeforeAgent, in);

  ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
  // A block starts and ends with a newline, so two blocks have an empty line between them. The
  // two-space indent stands before the first content line; the lines after it begin at the margin.
  EXPECT_EQ(r.out, gemini_test_context_line("BeforeAgent",
                                            "\n- Source: notes/a.md\n  l1\nl2\nl3\nl4\nl5\nl6\nl7"
                                            "\nl8\n\n- Source: \n  Parser decision\n"));
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(transport_.sent().size(), 1u);
  const kelvarin::testing::SentRequest& sent = transport_.sent()[0];
  EXPECT_EQ(sent.route, testing::kHookSearchRoute);
  EXPECT_EQ(sent.body["provider"], "gemini-cli");
  EXPECT_EQ(sent.body["tool"], "search");
  // The prompt becomes the query, with a limit of five results and the session id from the input.
  EXPECT_EQ(sent.body["arguments"],
            json({{"query", "parser decision"}, {"top_k", 5}, {"session_id", "sess-1"}}));
}

// A turn that the follow-up rerank added beside the hits (no source, no relation status) is not
// context.
TEST_F(GeminiHookTest, TurnsTheSearchDidNotFindAreLeftOut) {
  // The second entry has an empty source and a null semantic_status. The numeric-source hit in the
  // test above carries no semantic_status member at all and is kept, so a source that renders
  // empty does not by itself drop a hit.
  transport_.search_answer = json::parse(R"({"results": [
    {"content": "Parser decision", "source": "notes/a.md", "semantic_status": "current"},
    {"content": "The heron nests by the mill", "source": "", "semantic_status": null, "score": 0}
  ]})");
  json in = input("BeforeAgent");
  in["prompt"] = "why the parser decision";

  const testing::HookRun r = run(GeminiCliHook::BeforeAgent, in);

  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out,
            gemini_test_context_line("BeforeAgent", "\n- Source: notes/a.md\n  Parser decision\n"));
}

// The walk stops after the block with which the context passes 8,000 bytes; that block stays.
TEST_F(GeminiHookTest, ResultsPastEightThousandBytesStopAfterTheEntryThatPassesIt) {
  const std::string big(3'000, 'x');
  // A block is 3,016 bytes: 15 before the content, 3,000 of content and the closing newline. Three
  // blocks make 9,048, so the size is tested after a block is added, and a block is not cut to
  // fit. The fourth and fifth hits are left out.
  const std::string block = "\n- Source: s\n  " + big + "\n";
  json results = json::array();
  for (int i = 0; i < 5; ++i)
    results.push_back({{"content", big}, {"source", "s"}});
  transport_.search_answer = json{{"results", results}};
  json in = input("BeforeModel");
  in["prompt"] = "x";

  const testing::HookRun r = run(GeminiCliHook::BeforeModel, in);

  ASSERT_TRUE(r.status.ok());
  // Two blocks hold 6,032 bytes, the third passes 8,000 and is the last.
  EXPECT_EQ(r.out, gemini_test_context_line("BeforeModel", block + block + block));
}

// A prompt that is a string decides alone, even a blank one: it hides the tool name and no search
// is made. The tool name becomes the query when the input has no prompt. Blankness is judged on
// the trimmed text, but the query is sent as it came, so "  padded  " keeps its spaces.
TEST(GeminiHookEvents, EventsSearchWithThePromptOrTheToolName) {
  struct Case {
    const char* name;
    GeminiCliHook event;
    json members;
    std::optional<std::string> query;  // none: no search
  };
  const Case cases[] = {
      {"blank prompt", GeminiCliHook::BeforeAgent, {{"prompt", " \n\t"}}, std::nullopt},
      {"no prompt, no tool", GeminiCliHook::BeforeAgent, json::object(), std::nullopt},
      {"null prompt", GeminiCliHook::BeforeAgent, {{"prompt", nullptr}}, std::nullopt},
      {"before tool without prompt",
       GeminiCliHook::BeforeTool,
       {{"tool_name", "read_file"}},
       "read_file"},
      {"the prompt comes first",
       GeminiCliHook::AfterTool,
       {{"prompt", "why"}, {"tool_name", "read_file"}},
       "why"},
      {"a blank prompt hides the tool name",
       GeminiCliHook::BeforeToolSelection,
       {{"prompt", " "}, {"tool_name", "read_file"}},
       std::nullopt},
      {"before model", GeminiCliHook::BeforeModel, {{"prompt", "  padded  "}}, "  padded  "},
      {"session start never searches",
       GeminiCliHook::SessionStart,
       {{"prompt", "x"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root and transport for each case keep the request counts below from including earlier
    // cases.
    testing::TempDir root("gemini-hooks-case");
    testing::HookTransport transport;
    testing::run_hook_case<GeminiHookRunOptions>(
        c.event, event_name(c.event), c.members, root.path(), transport,
        [](auto&&... args) { return run_hook_text(args...); });
    EXPECT_EQ(testing::searched_queries(transport),
              c.query ? std::vector<std::string>{*c.query} : std::vector<std::string>{});
    EXPECT_EQ(transport.sent().size(), c.query ? 1u : 0u);  // nothing but that search
  }
}

TEST_F(GeminiHookTest, SessionStartAnswersOnlyThePendingNotice) {
  testing::HookRun r = run(GeminiCliHook::SessionStart, input("SessionStart"));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");

  // The first run had no notice and answered an empty object; the same event now carries the
  // notice as systemMessage.
  notice_ = "Kelvarin 9.9.9 is available";
  r = run(GeminiCliHook::SessionStart, input("SessionStart"));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{\"systemMessage\":\"Kelvarin 9.9.9 is available\"}\n");
  EXPECT_EQ(r.err, "");

  // Other events never carry the notice.
  json in = input("BeforeAgent");
  // The notice is still pending for this run, and the transport's default answer gives no context,
  // so a bare {} shows that the notice was held back.
  in["prompt"] = "x";
  r = run(GeminiCliHook::BeforeAgent, in);
  EXPECT_EQ(r.out, "{}\n");
}

// ---- fail-open cases ---------------------------------------------------------------------------

TEST_F(GeminiHookTest, EventMismatchWarnsAnswersEmptyAndIsRecordedUnderTheCommandLineEvent) {
  // Turned on so that the hook leaves an events.jsonl for the session, which is read at the end of
  // the test.
  ASSERT_TRUE(
      session_recording::set_recording_state(RecordingProvider::GeminiCli, root_.path(), true)
          .ok());
  json in = input("AfterAgent");
  in["prompt"] = "remember the parser";

  // The command line says BeforeAgent while the input says AfterAgent. The hook neither searches
  // nor captures, although the input holds a usable prompt.
  const testing::HookRun r = run(GeminiCliHook::BeforeAgent, in);

  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "warning: Kelvarin Gemini hook failed open: Gemini hook event mismatch\n");
  EXPECT_TRUE(transport_.sent().empty());
  const fs::path events =
      session_recording::session_root(RecordingProvider::GeminiCli, root_.path()) / "sess-1" /
      "events.jsonl";
  std::ifstream lines(events);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << events;
  const json event = json::parse(line);
  // The event id joins the session id, the command line's event and a number. The payload keeps
  // the name the input gave, so both sides of the mismatch can be read from the record.
  EXPECT_EQ(event.at("event_id"), "sess-1:BeforeAgent:1") << line;
  EXPECT_EQ(event.at("provider"), "gemini-cli");
  EXPECT_EQ(event.at("payload").at("hook_event_name"), "AfterAgent");
}

TEST_F(GeminiHookTest, MemoryOffAnswersEmptyAndSessionEndStillDeactivates) {
  const fs::path shared = root_.path() / ".kelvarin" / "memory";
  fs::create_directories(shared);
  ASSERT_TRUE(
      session_recording::set_kelvarin_state(RecordingProvider::GeminiCli, root_.path(), false)
          .ok());
  // Holds text that a capture could store, so the empty request list at the end is due to memory
  // being off and not to a lack of content.
  const fs::path transcript = root_.path() / "transcript.txt";
  testing::write_test_file(transcript, "something worth keeping\n");

  json prompt = input("BeforeAgent");
  prompt["prompt"] = "parser";
  testing::HookRun r = run(GeminiCliHook::BeforeAgent, prompt);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  {
    // The block ends this service's lifetime before the SessionEnd hook runs, so the test holds no
    // open service while the hook updates the same memory.
    auto service = services::MemoryService::at_path(shared, pipeline::config::PipelineOptions{});
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    // Switching memory off stops the search but not the session tracking: the prompt still made
    // this session the provider's current one.
    EXPECT_EQ(service->reads().current_session_id("gemini-cli"), "sess-1");
  }

  json end = input("SessionEnd");
  end["transcript_path"] = transcript.string();
  r = run(GeminiCliHook::SessionEnd, end);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(transport_.sent().empty());
  auto service = services::MemoryService::at_path(shared, pipeline::config::PipelineOptions{});
  ASSERT_TRUE(service.ok());
  // SessionEnd cleared the current session although it sent no capture. Skipping the deactivation
  // along with the capture would leave an ended session marked as current.
  EXPECT_EQ(service->reads().current_session_id("gemini-cli"), std::nullopt);
}

TEST_F(GeminiHookTest, SearchAndCaptureFailuresFailOpen) {
  json prompt = input("BeforeAgent");
  prompt["prompt"] = "parser";
  GeminiHookRunOptions options;
  // The transport call itself succeeds and returns a reply with status 500. The hook has to look
  // at the status, not just at whether the request went through.
  options.transport = [](const fs::path&, std::string_view,
                         const json&) -> Result<TransportResponse> {
    return TransportResponse{"ipc", 500, json{{"detail", "down"}}};
  };
  options.update_notice = [] { return std::optional<std::string>(); };
  // One retrieval event and one capture event, since the two take different paths and report
  // different reasons. The lambda adds the text without which the capture would have nothing to
  // send.
  for (const auto& [event, in] : {std::pair{GeminiCliHook::BeforeAgent, prompt},
                                  std::pair{GeminiCliHook::AfterAgent, [&] {
                                              json after = input("AfterAgent");
                                              after["tool_response"] = "stored text";
                                              return after;
                                            }()}}) {
    SCOPED_TRACE(event_name(event));
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(run_hook_text(event, in.dump(), root_.path(), out, err, options).ok());
    EXPECT_EQ(testing::read_stream(out), "{}\n");
    const std::string warning = testing::read_stream(err);
    // rfind with position 0 can match at the very start and nowhere else, so this tests a prefix.
    // The reason that follows is checked separately.
    EXPECT_EQ(warning.rfind("warning: Kelvarin Gemini hook failed open: ", 0), 0u) << warning;
    EXPECT_NE(warning.find(event == GeminiCliHook::BeforeAgent ? "resident search failed"
                                                               : "rejected hook capture"),
              std::string::npos)
        << warning;
    std::fclose(out);
    std::fclose(err);
  }
}

// ---- capture -----------------------------------------------------------------------------------

TEST_F(GeminiHookTest, AfterAgentTwiceLeavesOneOutcomeDocumentWithTheLaterTranscript) {
  const fs::path transcript = root_.path() / "chat.json";
  json in = input("AfterAgent");
  in["transcript_path"] = transcript.string();

  // The text sits in an object inside an array and is trimmed on the way out. "messages" is not
  // among the members that are read, so its string does not reach the document.
  testing::write_test_file(transcript,
                           R"({"messages":"ignored","content":[{"text":" first turn "}]})");
  ASSERT_TRUE(run(GeminiCliHook::AfterAgent, in).status.ok());
  // The same file now holds a bare array with one entry under "content" and one under "text"; both
  // are collected, in array order.
  testing::write_test_file(transcript, R"([{"content":"first turn"},{"text":"second turn"}])");
  const testing::HookRun r = run(GeminiCliHook::AfterAgent, in);

  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  const std::vector<json> documents = upserted();
  ASSERT_EQ(documents.size(), 2u);
  // The id is derived from the source, which is made of provider, session and document type.
  // Nothing in it changes between runs, so the later capture addresses the same document as the
  // earlier one.
  EXPECT_EQ(documents[0].at("doc_id"), documents[1].at("doc_id"));
  EXPECT_EQ(documents[0].at("content"), "gemini-cli outcome\nfirst turn");

  const json& later = documents[1];
  const std::string source = "gemini-cli://sess-1/outcome";
  EXPECT_EQ(later.at("source"), source);
  EXPECT_EQ(later.at("doc_id"), records::ids::stable_doc_id_from_source(source));
  EXPECT_EQ(later.at("content"), "gemini-cli outcome\nfirst turn\nsecond turn");
  // The length leaves out the heading line: "first turn", a newline and "second turn" make 22
  // bytes, while the content is 41 with "gemini-cli outcome" and its newline in front.
  EXPECT_EQ(later.at("doc_length"), std::string("first turn\nsecond turn").size());
  EXPECT_EQ(later.at("concept"), "outcome");
  EXPECT_EQ(later.at("headings"), json::array({"outcome"}));
  EXPECT_EQ(later.at("group_id"), "gemini-cli-session:sess-1");
  EXPECT_EQ(later.at("author_agent"), "gemini-cli");
  EXPECT_EQ(later.at("filters"), json({{"document_type", "outcome"},
                                       {"provider", "gemini-cli"},
                                       {"session_id", "sess-1"},
                                       {"source_type", "session-memory"}}));
  const std::string timestamp = later.at("timestamp");
  // Length and suffix together pin the form: 25 characters ending in a numeric UTC offset, which
  // leaves no room for fractions of a second or a "Z".
  EXPECT_EQ(timestamp.size(), std::string("2026-01-01T00:00:00+00:00").size()) << timestamp;
  EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;
  ASSERT_EQ(transport_.sent().size(), 2u);
  EXPECT_EQ(transport_.sent()[1].body["provider"], "gemini-cli");
}

TEST_F(GeminiHookTest, EachCaptureEventHasItsDocumentType) {
  const struct {
    GeminiCliHook event;
    const char* type;
  } cases[] = {{GeminiCliHook::AfterAgent, "outcome"},
               {GeminiCliHook::PreCompress, "checkpoint"},
               {GeminiCliHook::SessionEnd, "session-summary"}};
  for (const auto& c : cases) {
    json in = input(event_name(c.event));
    // The response is an object here, so its text has to be found under "output".
    in["tool_response"] = {{"output", "done"}};
    ASSERT_TRUE(run(c.event, in).status.ok());
  }
  const std::vector<json> documents = upserted();
  ASSERT_EQ(documents.size(), 3u);
  // The runs were made in table order on one transport, so document i belongs to case i.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(documents[i].at("source"), std::string("gemini-cli://sess-1/") + cases[i].type);
    EXPECT_EQ(documents[i].at("content"), std::string("gemini-cli ") + cases[i].type + "\ndone");
  }
}

TEST_F(GeminiHookTest, TextTranscriptIsStoredAsItsRedactedLines) {
  const fs::path transcript = root_.path() / "chat.log";
  const std::string long_line(9'000, 'w');
  // Covers the line rules in one text that is not JSON: the padded line loses its spaces and its
  // carriage return, the empty line goes, the Authorization line is replaced as a whole, and the
  // long one is cut from 9,000 to 8,000 characters.
  testing::write_test_file(transcript,
                           "  user: fix the parser  \r\n\n"
                           "Authorization: Bearer abc\n" +
                               long_line + "\nassistant: done\n");
  json in = input("PreCompress");
  in["transcript_path"] = transcript.string();

  const testing::HookRun r = run(GeminiCliHook::PreCompress, in);

  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.err, "");
  const std::vector<json> documents = upserted();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].at("content"),
            "gemini-cli checkpoint\nuser: fix the parser\n[REDACTED]\n" + std::string(8'000, 'w') +
                "\nassistant: done");
}

// A transcript path that names no regular file is warned about; the input's members are stored.
TEST_F(GeminiHookTest, TranscriptThatIsNoRegularFileFallsBackToTheInput) {
  fs::create_directories(root_.path() / "folder");
  testing::write_test_file(root_.path() / "real.txt", "from the file\n");
  fs::create_symlink(root_.path() / "real.txt", root_.path() / "link.txt");
  struct Case {
    const char* name;
    fs::path path;
    bool warned;
    std::string content;
  };
  const Case cases[] = {
      {"missing", root_.path() / "gone.json", true, "gemini-cli outcome\nthe response\nresult"},
      {"a folder", root_.path() / "folder", true, "gemini-cli outcome\nthe response\nresult"},
      // The link is resolved first: its target is a regular file.
      {"a link to a file", root_.path() / "link.txt", false, "gemini-cli outcome\nfrom the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Local to the case, so the check for exactly one request also shows that a warned run still
    // sends its capture.
    testing::HookTransport transport;
    GeminiHookRunOptions options;
    options.transport = transport.function();
    json in = input("AfterAgent");
    in["transcript_path"] = c.path.string();
    // The input has both tool_response and response. The text under response is the one stored,
    // and it comes before result, whatever their order in the input.
    in["tool_response"] = "ignored: replaced by the extra response";
    in["response"] = "the response";
    // An object is searched by known member names: the inner "result" is read, "other" is not. The
    // same holds for "note" at the top level.
    in["result"] = {{"result", "result"}, {"other", "not read"}};
    in["note"] = "not read";
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(
        run_hook_text(GeminiCliHook::AfterAgent, in.dump(), root_.path(), out, err, options).ok());
    EXPECT_EQ(testing::read_stream(out), "{}\n");
    const std::string warning = testing::read_stream(err);
    if (c.warned) {
      // The match stops after the path and colon, because the rest of the warning depends on why
      // the path could not be read.
      EXPECT_EQ(warning.rfind("warning: Kelvarin Gemini hook failed open: failed to read "
                              "Gemini-compatible transcript " +
                                  c.path.string() + ": ",
                              0),
                0u)
          << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
    std::fclose(out);
    std::fclose(err);
    ASSERT_EQ(transport.sent().size(), 1u);
    EXPECT_EQ(transport.sent()[0].body["documents"][0]["content"], c.content);
  }
}

TEST_F(GeminiHookTest, NothingToStoreSendsNothing) {
  json in = input("SessionEnd");
  // A number is not text and the output is blank, so nothing is collected. The hook then sends no
  // request at all, instead of a document with just its heading line.
  in["tool_response"] = {{"status", 200}, {"output", "  \n "}};
  const testing::HookRun r = run(GeminiCliHook::SessionEnd, in);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(transport_.sent().empty());
}

// Within an object the members are visited in a fixed order: content, text, message, output,
// response, result. Others, such as "role", are passed over. A nested value is finished before its
// next sibling, so the nested case gives a, b, c.
TEST(GeminiCaptureText, CollectsTextsDepthFirstInMemberOrder) {
  struct Case {
    const char* name;
    json value;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"a text, trimmed", "  hi \n", {"hi"}},
      {"a blank text", " \t", {}},
      {"scalars", json::array({1, true, nullptr, 2.5}), {}},
      {"member order, not input order",
       {{"result", "r"},
        {"response", "p"},
        {"output", "o"},
        {"message", "m"},
        {"text", "t"},
        {"content", "c"},
        {"role", "user"}},
       {"c", "t", "m", "o", "p", "r"}},
      {"nested",
       json::array({{{"content", json::array({"a", {{"text", "b"}}})}}, "c"}),
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list starts with an entry of its own, so a function that cleared or replaced the list
    // instead of appending to it would fail.
    std::vector<std::string> texts = {"before"};
    collect_capture_text(c.value, texts);
    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), c.texts.begin(), c.texts.end());
    EXPECT_EQ(texts, expected);
  }
}

// A line with a credential word or credential material is replaced whole, and neighbouring
// replaced lines are not merged: five in, five out. The limit counts characters: 7,999 x's and two
// two-byte letters keep one of those letters, 8,001 bytes in all, where a cut at 8,000 bytes would
// split it.
TEST(GeminiCaptureText, RedactsLineByLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"lines trimmed, empty ones dropped", "  a  \n\n \t\nb\r\n", "a\nb"},
      {"credential words, any ASCII case",
       "MY_API_KEY=1\nAuthorization: x\nthe Password is\nsecret stuff\nTOKEN\nplain",
       "[REDACTED]\n[REDACTED]\n[REDACTED]\n[REDACTED]\n[REDACTED]\nplain"},
      {"credential material", "curl -H 'X-Auth: Bearer abc123'\n-----BEGIN RSA KEY-----",
       "[REDACTED]\n[REDACTED]"},
      {"long lines keep 8,000 characters", std::string(9'000, 'x'), std::string(8'000, 'x')},
      {"characters, not bytes", std::string(7'999, 'x') + "\xC3\xA9\xC3\xA9",
       std::string(7'999, 'x') + "\xC3\xA9"},
      {"blank", " \n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_capture_text(c.text), c.redacted);
  }
}

// ---- input and root errors ---------------------------------------------------------------------

TEST_F(GeminiHookTest, BadInputIsAnErrorWithNothingWritten) {
  const std::string root = root_.path().string();
  fs::create_directories(root_.path() / "sub");
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the start of the error text
  };
  const Case cases[] = {
      {"not JSON", "{session", "failed to parse Gemini hook input: "},
      {"not an object", "[\"s\",\"BeforeAgent\"]",
       "failed to decode Gemini hook input: invalid type: sequence, expected struct "
       "GeminiHookInput"},
      {"a member twice", R"({"session_id":"a","session_id":"b","hook_event_name":"BeforeAgent"})",
       "failed to decode Gemini hook input: duplicate field `session_id`"},
      {"an unknown member twice", R"({"session_id":"a","hook_event_name":"x","k":1,"k":2})",
       "failed to decode Gemini hook input: duplicate field `k`"},
      {"session_id a number", R"({"session_id":7,"hook_event_name":"BeforeAgent"})",
       "failed to decode Gemini hook input: invalid type: integer `7`, expected a string"},
      {"session_id missing", R"({"hook_event_name":"BeforeAgent"})",
       "failed to decode Gemini hook input: missing field `session_id`"},
      {"hook_event_name missing", R"({"session_id":"s"})",
       "failed to decode Gemini hook input: missing field `hook_event_name`"},
      {"prompt an array", R"({"session_id":"s","hook_event_name":"BeforeAgent","prompt":[]})",
       "failed to decode Gemini hook input: invalid type: sequence, expected a string"},
      {"cwd outside the root",
       json({{"session_id", "s"}, {"hook_event_name", "BeforeAgent"}, {"cwd", "/"}}).dump(),
       "Gemini hook cwd is outside configured project root"},
      {"cwd a sibling",
       json({{"session_id", "s"}, {"hook_event_name", "BeforeAgent"}, {"cwd", root + "/.."}})
           .dump(),
       "Gemini hook cwd is outside configured project root"},
      {"cwd missing",
       json({{"session_id", "s"}, {"hook_event_name", "BeforeAgent"}, {"cwd", root + "/gone"}})
           .dump(),
       "failed to resolve Gemini hook cwd " + root + "/gone: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::HookRun r = run_text(GeminiCliHook::BeforeAgent, c.text);
    ASSERT_FALSE(r.status.ok());
    // Compared as a prefix, since some messages go on with the parser's or the system's own
    // wording.
    EXPECT_EQ(r.status.error().to_string().rfind(c.message, 0), 0u) << r.status.error().to_string();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(transport_.sent().empty());

  // A sub-folder of the root is accepted and becomes the workspace root.
  json in = input("BeforeAgent");
  in["cwd"] = (root_.path() / "sub").string();
  in["prompt"] = "parser";
  ASSERT_TRUE(run(GeminiCliHook::BeforeAgent, in).status.ok());
  ASSERT_EQ(transport_.sent().size(), 1u);
  // The request carries the sub-folder, not the configured root, so the search is made for the
  // workspace named by cwd.
  EXPECT_EQ(transport_.sent()[0].root, root_.path() / "sub");
}

// ---- a resident service that never answers ----------------------------------------------------

// Every event that waits on the service fails open when its budget (and for a capture the grace
// after it) has run out: Gemini's empty answer and warning, the request still unanswered.
TEST_F(GeminiHookTest, AServiceThatNeverAnswersFailsOpenAtTheBudget) {
  struct Case {
    GeminiCliHook event;
    json members;
    std::string_view route;
    std::string reason;
  };
  // The number in this text comes from budget_ms below, so the two must change together.
  const std::string budget = "hook operation exceeded 300ms budget";
  // A capture outlives the budget by its grace period, here 300 ms and then 200 ms more, so its
  // warning names the grace period while a search reports the budget.
  const std::string grace =
      "hook capture did not finish within its grace period: timed out waiting on channel";
  const std::vector<Case> cases = {
      {GeminiCliHook::BeforeAgent, {{"prompt", "parser cache"}}, testing::kHookSearchRoute, budget},
      {GeminiCliHook::BeforeTool, {{"tool_name", "read_file"}}, testing::kHookSearchRoute, budget},
      {GeminiCliHook::AfterAgent, {{"tool_response", "done"}}, testing::kHookUpsertRoute, grace},
      {GeminiCliHook::PreCompress, {{"tool_response", "done"}}, testing::kHookUpsertRoute, grace},
      {GeminiCliHook::SessionEnd, {{"tool_response", "done"}}, testing::kHookUpsertRoute, grace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(event_name(c.event));
    const testing::StalledTransport stalled;
    GeminiHookRunOptions options;
    options.transport = stalled.function();
    options.budget_ms = 300;
    options.grace = std::chrono::milliseconds(200);
    options.update_notice = [] { return std::optional<std::string>(); };
    json in = input(event_name(c.event));
    // Lays the case's members over the base input, which gives retrieval events a query and
    // capture events something to store.
    in.update(c.members);
    const testing::HookRun r = testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_text(c.event, in.dump(), root_.path(), out, err, options);
    });
    ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_EQ(r.err, "warning: Kelvarin Gemini hook failed open: " + c.reason + "\n");
    // One route in the list means that the request did reach the transport and that the hook did
    // not try again after the timeout.
    EXPECT_EQ(stalled.routes(), std::vector<std::string>{std::string(c.route)});
  }
}

// With no cwd in the input the fallback root is used, and it has to exist as well. The message is
// compared in full and names the path that could not be resolved.
TEST(GeminiHookResolveRoot, MissingFallbackRootIsAnError) {
  const Result<fs::path> root = resolve_root(std::nullopt, "/nonexistent-kelvarin-root");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(),
            "failed to resolve Gemini fallback root /nonexistent-kelvarin-root");
}

}  // namespace
}  // namespace kelvarin::integrations::gemini_cli::hooks
