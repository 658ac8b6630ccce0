// Claude Code turn capture: text blocks, credential redaction, the messages read from transcript
// lines, and whole captures through a recording transport: the documents made from a short
// transcript, the cursor that moves only past what the service accepted, a refused or failed
// request, and a long transcript sent in pieces.
//
// Credential-shaped test texts are assembled at run time from pieces so that no whole credential
// sits in the source.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "integrations/claude_code/capture.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/transcript_cursor.hpp"
#include "local_ipc/client.hpp"
#include "records/ids.hpp"
#include "records/source.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::claude_code::capture {
namespace {

namespace fs = std::filesystem;
using local_ipc::TransportResponse;
using nlohmann::json;
using records::source::SourceDocument;

constexpr std::string_view kCaptureTestRoute = "/provider-memory/mcp/documents/upsert";
constexpr std::string_view kCaptureTestNow = "2023-11-14T22:13:20+00:00";

fs::path capture_fixture(std::string_view name) {
  return fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "claude" / name;
}

std::string capture_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void capture_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "-----BEGIN RSA PRIVATE KEY-----" and its closing line, assembled.
std::string capture_pem(std::string_view boundary) {
  return "-----" + std::string(boundary) + " RSA PRIV" + "ATE KEY-----";
}

// A transport that records every request and answers from a script (the last answer repeats);
// it notes the session's cursor at each request.
class CaptureTransport : public kelvarin::testing::RecordingTransport {
 public:
  CaptureTransport(fs::path state, std::vector<Result<TransportResponse>> answers)
      : RecordingTransport([this, answers = std::move(answers)](std::string_view, std::size_t i) {
          cursors_.push_back(transcript_cursor::stored_offset(state_, "sess-1"));
          return answers[std::min(i, answers.size() - 1)];
        }),
        state_(std::move(state)) {}
  explicit CaptureTransport(fs::path state)
      : CaptureTransport(std::move(state), {TransportResponse{"ipc", 200, json::object()}}) {}

  // The cursor as each request came.
  const std::vector<std::uint64_t>& cursors() const { return cursors_; }

 private:
  fs::path state_;
  std::vector<std::uint64_t> cursors_;
};

// ---- text blocks and redaction --------------------------------------------------------------

TEST(ClaudeCaptureTextBlocks, TextBlocksAsTheyAreOtherBlocksAsTypedPrettyJson) {
  const json content = json::parse(R"([
    {"type": "text", "text": "first"},
    {"type": "text", "text": ""},
    {"type": "text"},
    {"type": "input_text", "text": "second"},
    {"type": "output_text", "text": "third"},
    {"type": "tool_use", "name": "Read", "input": {"file_path": "a.cpp"}},
    {"name": "untyped"}
  ])");
  const std::vector<std::string> expected = {
      "first",
      "second",
      "third",
      "[tool_use] {\n  \"input\": {\n    \"file_path\": \"a.cpp\"\n  },\n  \"name\": \"Read\",\n"
      "  \"type\": \"tool_use\"\n}",
      "[content] {\n  \"name\": \"untyped\"\n}",
  };
  EXPECT_EQ(text_blocks(content), expected);
  EXPECT_TRUE(text_blocks(json("plain")).empty());
}

struct RedactCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(ClaudeCaptureRedact, CredentialLinesAreReplaced) {
  const std::string token = "gh" + std::string("p_") + std::string(36, 'a');
  const std::vector<RedactCase> cases = {
      {"private key block",
       "keep me\n" + capture_pem("BEGIN") + "\nMIIEow\n" + capture_pem("END") + "\nafter",
       "keep me\n[REDACTED]\n[REDACTED]\n[REDACTED]\nafter"},
      {"authorization header", "curl -H 'Authorization: Basic abc' x\nnext", "[REDACTED]\nnext"},
      {"token assignment", "GET /api?token=abc123\nok", "[REDACTED]\nok"},
      {"bare GitHub token", "pushed with " + token + " today\nok", "[REDACTED]\nok"},
      {"upper-case keyword", "export API_KEY=x", "[REDACTED]"},
      {"bearer with a blank", "send bearer abc", "[REDACTED]"},
      {"bearer inside a word", "the bearerless path stays", "the bearerless path stays"},
      {"plain text", "nothing secret here", "nothing secret here"},
      {"carriage returns and final line feed", "a\r\nb\r\n", "a\nb"},
      {"empty text", "", ""},
  };
  for (const RedactCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text), c.expected);
  }
}

// ---- messages -------------------------------------------------------------------------------

TEST(ClaudeCaptureMessages, EachLineWithAMessageGivesOne) {
  const std::string window =
      "not json\n"
      R"({"type":"summary","summary":"no message"})"
      "\n"
      R"({"type":"user","message":{"role":"user","content":[]}})"
      "\n"
      R"({"type":"assistant","message":{"content":"   "},"timestamp":7})"
      "\n"
      R"({"message":{"content":"hi","timestamp":"t-msg","id":"m-1"}})"
      "\n"
      R"({"type":"user","uuid":"","message":"bare text"})"
      "\r\n";
  const std::vector<ConversationMessage> expected = {
      {"user", R"({"content":[],"role":"user"})", std::nullopt, std::nullopt},
      {"assistant", "[empty message content]", std::nullopt, std::nullopt},
      {"message", "hi", "t-msg", "m-1"},
      {"user", "\"bare text\"", std::nullopt, ""},
  };
  EXPECT_EQ(conversation_messages(window), expected);
}

TEST(ClaudeCaptureMessages, LongContentIsCutAtACharacterBoundary) {
  // "é" is two bytes: a cut after 5 bytes would split the third one.
  const std::string window = R"({"message":{"role":"user","content":"ééééé"}})"
                             "\n";
  const std::vector<ConversationMessage> messages = conversation_messages(window, 5);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "éé[truncated]");
  EXPECT_EQ(conversation_messages(window, 0)[0].content, "ééééé");
}

// ---- whole captures -------------------------------------------------------------------------

class ClaudeCaptureTest : public ::testing::Test {
 protected:
  ClaudeCaptureTest() : clock_(common::clock::from_unix_millis(1'700'000'000'000)), use_(clock_) {
    state_ = root_.path() / ".kelvarin" / "claude-state";
    project_id_ = records::ids::stable_doc_id_from_source(root_.path().string()).substr(4);
  }

  CaptureRequest request(const fs::path& transcript, MemoryType type = MemoryType::Outcome) const {
    CaptureRequest out;
    out.memory_type = type;
    out.project_root = root_.path();
    out.session_id = "sess-1";
    out.transcript_path = transcript;
    return out;
  }

  std::uint64_t cursor() const { return transcript_cursor::stored_offset(state_, "sess-1"); }
  bool cursor_exists() const {
    return fs::exists(transcript_cursor::cursor_path(state_, "sess-1"));
  }

  // The source document the capture should send, built field by field.
  SourceDocument expected_document(std::string_view type, std::string_view key,
                                   std::string_view kind, std::string content,
                                   std::vector<std::string> links,
                                   std::optional<std::string> timestamp,
                                   std::map<std::string, std::string> extra_filters) const {
    SourceDocument d;
    d.source = "claude-code://" + project_id_ + "/sess-1/" + std::string(type);
    d.doc_id = records::ids::stable_doc_id_from_source(d.source + std::string(key));
    d.content = std::move(content);
    d.concept_ = std::string(kind);
    d.group_id = "claude-session:" + project_id_ + ":sess-1";
    d.headings = {std::string(kind)};
    d.links = std::move(links);
    d.timestamp = std::move(timestamp);
    d.doc_length = d.content.size();
    d.author_agent = "claude";
    d.filters = {{"provider", "claude"},
                 {"project_id", project_id_},
                 {"session_id", "sess-1"},
                 {"document_type", std::string(kind)}};
    for (auto& [name, value] : extra_filters)
      d.filters[name] = value;
    return d;
  }

  common::clock::FixedClock clock_;
  common::clock::ScopedClockOverride use_;
  testing::TempDir root_{"claude-capture"};
  fs::path state_;
  std::string project_id_;
};

TEST_F(ClaudeCaptureTest, ShortTranscriptGivesObservationsSummaryAndSessionLinks) {
  const fs::path transcript = capture_fixture("short.jsonl");
  const std::string bytes = capture_read(transcript);
  const std::uint64_t end = bytes.rfind('\n') + 1;
  CaptureRequest req = request(transcript);
  req.affected_paths = {"src/parser.cpp", "docs/notes.md"};
  CaptureTransport transport(state_);

  Result<CaptureReport> report = capture_transcript(req, transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report.value().requests_sent, 1u);
  EXPECT_EQ(report.value().documents_sent, 5u);
  EXPECT_EQ(report.value().cursor_offset, end);
  EXPECT_EQ(cursor(), end);

  ASSERT_EQ(transport.sent().size(), 1u);
  const kelvarin::testing::SentRequest& sent = transport.sent()[0];
  EXPECT_EQ(sent.root, root_.path());
  EXPECT_EQ(sent.route, kCaptureTestRoute);
  EXPECT_EQ(transport.cursors().at(0), 0u);
  EXPECT_EQ(sent.body["workspace"], root_.path().string());
  EXPECT_EQ(sent.body["provider"], "claude");
  EXPECT_EQ(sent.body["session_id"], "sess-1");
  EXPECT_EQ(sent.body["user_id"], "mcp");

  const std::string tool_use =
      "[tool_use] {\n  \"id\": \"tool-1\",\n  \"input\": {\n    \"file_path\": "
      "\"src/parser.cpp\"\n  },\n  \"name\": \"Read\",\n  \"type\": \"tool_use\"\n}";
  const std::vector<std::string> paths = req.affected_paths;
  std::vector<SourceDocument> expected;
  expected.push_back(expected_document("session-summary", "/observation-u-1", "session-observation",
                                       "Claude Code session-summary\nuser\nPlease fix the parser.",
                                       paths, "2026-01-02T03:04:05Z",
                                       {{"speaker", "user"}, {"observation_index", "0"}}));
  expected.push_back(expected_document(
      "session-summary", "/observation-msg_2", "session-observation",
      "Claude Code session-summary\nassistant\nLooking at it.\n" + tool_use, paths,
      "2026-01-02T03:04:09Z", {{"speaker", "assistant"}, {"observation_index", "1"}}));
  expected.push_back(expected_document("session-summary", "/observation-u-3", "session-observation",
                                       "Claude Code session-summary\nuser\n[REDACTED]\nthen report",
                                       paths, std::nullopt,
                                       {{"speaker", "user"}, {"observation_index", "2"}}));
  expected.push_back(expected_document(
      "outcome", "/turn-0", "outcome",
      "Claude Code outcome\nMemory type: outcome\nParsed transcript text observations in source "
      "order. Credentials are redacted.\nObservation 1 [user]:\nPlease fix the parser.\n"
      "Observation 2 [assistant]:\nLooking at it.\n" +
          tool_use +
          "\nObservation 3 [user]:\n[REDACTED]\nthen report\n"
          "Affected paths: src/parser.cpp, docs/notes.md",
      paths, std::string(kCaptureTestNow), {{"semantic_scope", "project:" + project_id_}}));
  std::vector<std::string> before;
  for (const SourceDocument& d : expected)
    before.push_back(d.doc_id);
  expected.push_back(expected_document(
      "session-summary", "::whole-session", "session-context",
      "Claude Code session-summary\nSession sess-1 context. Observations are linked in source "
      "order.",
      before, std::string(kCaptureTestNow), {}));

  Result<std::vector<SourceDocument>> documents =
      records::source::documents_from_json_tree(sent.body["documents"]);
  ASSERT_TRUE(documents.ok()) << documents.error().to_string();
  ASSERT_EQ(documents.value().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(documents.value()[i], expected[i]);
  }

  // Nothing new: nothing sent, the cursor stays.
  Result<CaptureReport> again = capture_transcript(req, transport.function());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again.value().requests_sent, 0u);
  EXPECT_EQ(transport.sent().size(), 1u);
  EXPECT_EQ(cursor(), end);

  // The partial line completed: only it is captured, keyed by its offset.
  const fs::path grown = root_.path() / "grown.jsonl";
  capture_write(grown, bytes + "tten\"}}\n");
  Result<CaptureReport> third = capture_transcript(request(grown), transport.function());
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  ASSERT_EQ(transport.sent().size(), 2u);
  const json& docs = transport.sent()[1].body["documents"];
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["filters"]["observation_index"], std::to_string(end));
  EXPECT_EQ(docs[1]["doc_id"],
            records::ids::stable_doc_id_from_source("claude-code://" + project_id_ +
                                                    "/sess-1/outcome/turn-" + std::to_string(end)));
  EXPECT_EQ(cursor(), bytes.size() + 8);
}

TEST_F(ClaudeCaptureTest, RefusedOrFailedRequestLeavesTheCursor) {
  const fs::path transcript = capture_fixture("short.jsonl");
  struct Case {
    const char* name;
    Result<TransportResponse> answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"status 500", TransportResponse{"ipc", 500, json{{"detail", "boom"}}},
       "resident memory server rejected hook capture: 500 Internal Server Error boom"},
      {"no transport", Error(ErrorCode::kUnavailable, "resident service unreachable"),
       "resident service unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureTransport transport(state_, {c.answer});
    Result<CaptureReport> report = capture_transcript(request(transcript), transport.function());
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), c.message);
    EXPECT_EQ(transport.sent().size(), 1u);
    EXPECT_FALSE(cursor_exists());
  }
}

TEST_F(ClaudeCaptureTest, NothingToSendStillMovesOrKeepsTheCursor) {
  CaptureTransport transport(state_);
  // No transcript path: nothing read, nothing written.
  CaptureRequest none = request("unused");
  none.transcript_path.reset();
  Result<CaptureReport> report = capture_transcript(none, transport.function());
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(cursor_exists());

  // Lines without messages: the cursor moves past them, nothing is sent.
  const fs::path transcript = root_.path() / "t.jsonl";
  capture_write(transcript, "{\"type\":\"summary\"}\nnot json\n{\"type\":\"user\"");
  report = capture_transcript(request(transcript), transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(cursor(), 28u);
  EXPECT_TRUE(transport.sent().empty());

  // A transcript that cannot be opened is an error and leaves the cursor.
  report = capture_transcript(request(root_.path() / "missing.jsonl"), transport.function());
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(),
            "failed to open transcript " + (root_.path() / "missing.jsonl").string());
  EXPECT_EQ(cursor(), 28u);
}

TEST_F(ClaudeCaptureTest, UnresolvableRootSendsNothing) {
  CaptureTransport transport(state_);
  CaptureRequest req = request(capture_fixture("short.jsonl"));
  req.project_root = root_.path() / "gone";
  Result<CaptureReport> report = capture_transcript(req, transport.function());
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(),
            "failed to canonicalize Claude working directory " + req.project_root.string());
  EXPECT_TRUE(transport.sent().empty());
}

// Nine lines of just over 1 MiB each, a little over 9 MiB in all: three fit in 4 MiB, four do not.
std::string capture_long_transcript() {
  std::string text;
  for (int i = 0; i < 9; ++i) {
    const json line = {{"type", "user"},
                       {"uuid", "line-" + std::to_string(i)},
                       {"message", {{"role", "user"}, {"content", std::string(1'048'960, 'x')}}}};
    text += line.dump();
    text += '\n';
  }
  return text;
}

TEST_F(ClaudeCaptureTest, LongTranscriptGoesInPiecesMarkedOneByOne) {
  const std::string text = capture_long_transcript();
  ASSERT_GT(text.size(), std::size_t{9} << 20);
  const std::uint64_t line = text.find('\n') + 1;
  ASSERT_GT(4 * line, kCapturePieceBytes);
  const fs::path transcript = root_.path() / "long.jsonl";
  capture_write(transcript, text);

  CaptureTransport transport(state_);
  Result<CaptureReport> report = capture_transcript(request(transcript), transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report.value().requests_sent, 3u);
  EXPECT_EQ(report.value().documents_sent, 3 * (3u + 2u));
  ASSERT_EQ(transport.sent().size(), 3u);
  const std::vector<std::uint64_t> starts = {0, 3 * line, 6 * line};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each piece is a window of its own, sent once the one before was marked.
    EXPECT_EQ(transport.cursors().at(i), starts[i]);
    const json& docs = transport.sent()[i].body["documents"];
    EXPECT_EQ(
        docs[docs.size() - 2]["doc_id"],
        records::ids::stable_doc_id_from_source(
            "claude-code://" + project_id_ + "/sess-1/outcome/turn-" + std::to_string(starts[i])));
  }
  EXPECT_EQ(cursor(), text.size());
}

TEST_F(ClaudeCaptureTest, FailingPieceEndsTheCaptureAfterTheAcceptedOnes) {
  std::string text;
  for (int i = 0; i < 3; ++i)
    text += R"({"message":{"role":"user","content":"line"}})"
            "\n";
  const std::uint64_t line = text.size() / 3;
  const fs::path transcript = root_.path() / "t.jsonl";
  capture_write(transcript, text);

  CaptureTransport transport(state_, {TransportResponse{"ipc", 200, json::object()},
                                      TransportResponse{"ipc", 503, json::object()}});
  Result<CaptureReport> report =
      capture_transcript(request(transcript), transport.function(), line);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(transport.sent().size(), 2u);
  EXPECT_EQ(cursor(), line);

  // The next capture starts with the piece that failed.
  CaptureTransport accepting(state_);
  report = capture_transcript(request(transcript), accepting.function(), line);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(accepting.sent().size(), 2u);
  EXPECT_EQ(accepting.cursors().at(0), line);
  EXPECT_EQ(cursor(), text.size());
}

TEST_F(ClaudeCaptureTest, ManyShortMessagesAreSentInPiecesWithinTheBodyLimit) {
  // Short messages give far more document bytes than transcript bytes: a piece whose documents
  // are over the limit goes in smaller pieces, each request within it, every message once.
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += R"({"type":"user","uuid":"u-)" + std::to_string(i) +
            R"(","message":{"role":"user","content":"ok )" + std::to_string(i) + "\"}}\n";
  }
  const fs::path transcript = root_.path() / "short-messages.jsonl";
  capture_write(transcript, text);
  constexpr std::uint64_t kBody = 40'000;

  CaptureTransport transport(state_);
  Result<CaptureReport> report =
      capture_transcript(request(transcript), transport.function(), kCapturePieceBytes, kBody);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_GT(transport.sent().size(), 1u);
  std::vector<std::string> contents;
  for (const auto& sent : transport.sent()) {
    std::uint64_t bytes = 0;
    for (const json& doc : sent.body["documents"]) {
      bytes += doc.dump().size();
      if (doc["concept"] == "session-observation") contents.push_back(doc["content"]);
    }
    EXPECT_LE(bytes, kBody);
  }
  ASSERT_EQ(contents.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_NE(contents[i].find("ok " + std::to_string(i)), std::string::npos) << contents[i];
  EXPECT_EQ(cursor(), text.size());
}

TEST_F(ClaudeCaptureTest, OverlongLineIsCutInItsOwnPiece) {
  const std::string text = R"({"message":{"role":"user","content":"short"}})"
                           "\n"
                           R"({"message":{"role":"user","content":")" +
                           std::string(200, 'y') + "\"}}\n";
  const fs::path transcript = root_.path() / "t.jsonl";
  capture_write(transcript, text);
  CaptureTransport transport(state_);
  Result<CaptureReport> report = capture_transcript(request(transcript), transport.function(), 64);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_EQ(transport.sent().size(), 2u);
  EXPECT_EQ(transport.sent()[0].body["documents"][0]["content"],
            "Claude Code session-summary\nuser\nshort");
  EXPECT_EQ(transport.sent()[1].body["documents"][0]["content"],
            "Claude Code session-summary\nuser\n" + std::string(64, 'y') + "[truncated]");
  EXPECT_EQ(cursor(), text.size());
}

}  // namespace
}  // namespace kelvarin::integrations::claude_code::capture
