// Codex turn capture: the messages of rollout lines, the redaction of token-shaped lines, and a
// whole capture through a recording transport with the Codex document identities and the cursor
// in the Codex state folder.
//
// Credential-shaped test texts are assembled at run time from pieces so that no whole credential
// sits in the source.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "integrations/claude_code/capture.hpp"
#include "integrations/codex/capture.hpp"
#include "integrations/transcript_cursor.hpp"
#include "records/ids.hpp"
#include "records/source.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::codex::capture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::source::SourceDocument;

// Makes the parent folders first, since opening a stream does not, and replaces an existing file.
void codex_capture_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Of the six lines three give messages. session_meta and event_msg give none, although the latter
// carries user text, and a response_item without a payload is skipped without stopping the lines
// after it.
TEST(CodexCaptureMessages, ResponseItemsAndMessageLinesGiveMessages) {
  const std::string window =
      R"({"type":"session_meta","payload":{"id":"s1","cwd":"/p"}})"
      "\n"
      R"({"timestamp":"t-1","type":"response_item","payload":{"type":"message",)"
      R"("role":"assistant","content":[{"type":"output_text","text":"done"}]}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","id":"fc-1"}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})"
      "\n"
      R"({"type":"response_item"})"
      "\n"
      R"({"type":"user","uuid":"u-1","message":{"role":"user","content":"plain"}})"
      "\n";
  // The values are role, text, timestamp and id. A message payload gives its own role and text;
  // any other payload, such as the function call, gets the role response_item and its compact JSON
  // as text. That JSON has sorted keys, so the line's type, name, id order becomes id, name, type.
  // The id comes from the payload there and from uuid in the plain user line.
  const std::vector<ConversationMessage> expected = {
      {"assistant", "done", "t-1", std::nullopt},
      {"response_item", R"({"id":"fc-1","name":"shell","type":"function_call"})", std::nullopt,
       "fc-1"},
      {"user", "plain", std::nullopt, "u-1"},
  };
  EXPECT_EQ(conversation_messages(window), expected);
  // Claude Code transcripts know no response items.
  EXPECT_EQ(claude_code::capture::conversation_messages(window).size(), 1u);
}

TEST(CodexCaptureRedact, TokenShapedAndKeywordLinesAreReplaced) {
  const std::string token = "gh" + std::string("p_") + std::string(36, 'a');
  const std::string bearer = "Authorization: Bear" + std::string("er abc");
  // The whole line is replaced, including the harmless words before the token, and the following
  // line is kept.
  EXPECT_EQ(redact("pushed with " + token + "\nthe parser is fixed"),
            "[REDACTED]\nthe parser is fixed");
  // The value after the keyword is three letters long, so it is the keyword that marks this line
  // and not the shape of a token.
  EXPECT_EQ(redact(bearer + "\nok"), "[REDACTED]\nok");
  // The plain word "secret" is not enough to have a line replaced.
  EXPECT_EQ(redact("nothing secret here"), "nothing secret here");
}

class CodexCaptureTest : public ::testing::Test {
 protected:
  // The clock is fixed for the whole test, so no result depends on the time of the run.
  CodexCaptureTest() : clock_(common::clock::from_unix_millis(1'700'000'000'000)), use_(clock_) {
    state_ = root_.path() / ".kelvarin" / "codex-state";
    // The Codex sources and group ids carry the document id of the project root without its first
    // four characters, so the expected values are derived in the same way.
    project_id_ = records::ids::stable_doc_id_from_source(root_.path().string()).substr(4);
  }

  // A checkpoint request for session s1. The memory type and the session id come back in the
  // expected document sources below.
  CaptureRequest request(const fs::path& transcript) const {
    CaptureRequest out;
    out.memory_type = MemoryType::Checkpoint;
    out.project_root = root_.path();
    out.session_id = "s1";
    out.transcript_path = transcript;
    return out;
  }

  // clock_ is declared before use_, so it is built first and outlives the override that is
  // constructed from it.
  common::clock::FixedClock clock_;
  common::clock::ScopedClockOverride use_;
  testing::TempDir root_{"codex-capture"};
  // The fixture works out this path but does not create the folder, so a test can check whether a
  // capture made it.
  fs::path state_;
  std::string project_id_;
};

TEST_F(CodexCaptureTest, RolloutGivesCodexDocumentsAndMovesTheCodexCursor) {
  const std::string token = "sk" + std::string("-proj-") + std::string(40, 'b');
  // Building the line with dump() escapes the newline inside the text, so the record stays on a
  // single line of the rollout. The turn_context line gives no message but still counts towards
  // the cursor.
  const std::string rollout =
      json({{"timestamp", "2025-01-01T00:00:01Z"},
            {"type", "response_item"},
            {"payload",
             {{"type", "message"},
              {"role", "user"},
              {"content", {{{"type", "input_text"}, {"text", "use " + token + "\nand fix it"}}}}}}})
          .dump() +
      "\n" + R"({"type":"turn_context","payload":{"cwd":"/p"}})" + "\n";
  const fs::path transcript = root_.path() / "rollout-20250101T000000-s1.jsonl";
  codex_capture_write(transcript, rollout);
  kelvarin::testing::RecordingTransport transport =
      kelvarin::testing::RecordingTransport::answering(200, json::object());

  Result<CaptureReport> report = capture_transcript(request(transcript), transport.function());

  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // One message makes three documents: the observation itself, the checkpoint summary and the
  // context of the whole session.
  EXPECT_EQ(report->documents_sent, 3u);
  // The stored offset is the byte length of the whole rollout, so a later capture can start after
  // the lines already read, including those without a message.
  EXPECT_EQ(transcript_cursor::stored_offset(state_, "s1"), rollout.size());
  // Codex cursors live in their own folder; a Claude state folder here would mean that the two
  // integrations shared one.
  EXPECT_FALSE(fs::exists(root_.path() / ".kelvarin" / "claude-state"));
  // All three documents travel in a single request.
  ASSERT_EQ(transport.sent().size(), 1u);
  EXPECT_EQ(transport.sent()[0].body["provider"], "codex");
  // The documents are parsed back from the request body, so the checks below see what was really
  // sent.
  Result<std::vector<SourceDocument>> documents =
      records::source::documents_from_json_tree(transport.sent()[0].body["documents"]);
  ASSERT_TRUE(documents.ok()) << documents.error().to_string();
  ASSERT_EQ(documents->size(), 3u);

  const SourceDocument& observation = (*documents)[0];
  EXPECT_EQ(observation.source, "codex://" + project_id_ + "/s1/session-summary");
  // The id is hashed from the source plus the observation's index, while the source field itself
  // has no such suffix; several observations of a session can so share a source and still differ
  // in id.
  EXPECT_EQ(observation.doc_id,
            records::ids::stable_doc_id_from_source(observation.source + "/observation-0"));
  // Redaction works by line: "use" goes along with the token, and "and fix it" on the next line
  // stays.
  EXPECT_EQ(observation.content, "Codex Code session-summary\nuser\n[REDACTED]\nand fix it");
  EXPECT_EQ(observation.group_id, "codex-session:" + project_id_ + ":s1");
  EXPECT_EQ(observation.author_agent, "codex");
  // The time comes from the rollout line and not from the fixed clock.
  EXPECT_EQ(observation.timestamp, std::optional<std::string>("2025-01-01T00:00:01Z"));
  EXPECT_EQ(observation.filters.at("provider"), "codex");
  EXPECT_EQ(observation.filters.at("document_type"), "session-observation");

  const SourceDocument& summary = (*documents)[1];
  EXPECT_EQ(summary.source, "codex://" + project_id_ + "/s1/checkpoint");
  // The summary numbers its observations from 1, although the id of the first one ends in
  // observation-0. Its text has gone through the same redaction.
  EXPECT_EQ(summary.content,
            "Codex Code checkpoint\nMemory type: checkpoint\nParsed transcript text observations "
            "in source order. Credentials are redacted.\nObservation 1 [user]:\n[REDACTED]\n"
            "and fix it");
  EXPECT_EQ(summary.filters.at("semantic_scope"), "project:" + project_id_);

  const SourceDocument& context = (*documents)[2];
  EXPECT_EQ(context.doc_id, records::ids::stable_doc_id_from_source(
                                "codex://" + project_id_ + "/s1/session-summary::whole-session"));
  // The links keep the order in which the documents are sent, observation before summary.
  EXPECT_EQ(context.links, (std::vector<std::string>{observation.doc_id, summary.doc_id}));
}

// A transcript that does not exist is no error for the hook: the result is ok without hook output,
// nothing is sent, and no state folder appears.
TEST_F(CodexCaptureTest, CaptureOfAnInputWithoutTranscriptSendsNothing) {
  kelvarin::testing::RecordingTransport transport =
      kelvarin::testing::RecordingTransport::answering(200, json::object());
  agent_hooks::HookInput input;
  input.session_id = "s1";
  input.transcript_path = root_.path() / "gone.jsonl";
  Result<agent_hooks::HookOutput> out =
      capture(root_.path(), input, MemoryType::Outcome, transport.function());
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->hookSpecificOutput.has_value());
  EXPECT_TRUE(transport.sent().empty());
  EXPECT_FALSE(fs::exists(state_));
}

// The transcript exists and holds a message, so the missing project root is the one reason for the
// failure.
TEST_F(CodexCaptureTest, UnresolvableRootNamesCodex) {
  const fs::path transcript = root_.path() / "rollout.jsonl";
  codex_capture_write(transcript, R"({"message":{"role":"user","content":"x"}})"
                                  "\n");
  kelvarin::testing::RecordingTransport transport =
      kelvarin::testing::RecordingTransport::answering(200, json::object());
  CaptureRequest req = request(transcript);
  req.project_root = root_.path() / "gone";
  Result<CaptureReport> report = capture_transcript(req, transport.function());
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(),
            "failed to canonicalize Codex working directory " + req.project_root.string());
  // The root is resolved before anything is sent, so a failure leaves no partial capture behind.
  EXPECT_TRUE(transport.sent().empty());

  // A document built directly fails on the same missing folder, so the check does not depend on
  // going through capture_transcript.
  CodexDocument doc;
  doc.working_directory = req.project_root;
  EXPECT_FALSE(doc.into_source_document().ok());
}

}  // namespace
}  // namespace kelvarin::integrations::codex::capture
