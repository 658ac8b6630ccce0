// Promotion of recorded sessions through an injected transport: the documents made from the
// lines of "events.jsonl" with every field, the events left out and counted, the request posted to
// the resident service, provider and folder names, malformed lines, and the errors of a missing
// events file and of the service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"
#include "local_ipc/client.hpp"
#include "records/source.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::session_recording {
namespace {

namespace fs = std::filesystem;
using cli::SessionProvider;
using local_ipc::TransportResponse;
using nlohmann::json;
using records::source::SourceDocument;

// The route is spelled out here instead of being taken from the promoting code, so a change on
// that side makes the first test fail until this text is changed too.
constexpr std::string_view kPromoUpsertRoute = "/provider-memory/mcp/documents/upsert";

// A transport that records every request and gives the scripted answer ({"success": true}
// unless given).
class PromoTransport : public kelvarin::testing::RecordingTransport {
 public:
  // Without an argument the transport answers status 200 with success. The inherited constructors
  // let a test script another answer, as the upsert failure test does with a 422 response and with
  // a transport error.
  PromoTransport() : RecordingTransport(TransportResponse{"ipc", 200, json{{"success", true}}}) {}
  using RecordingTransport::RecordingTransport;
};

// One event line as the recorder writes it: compact, keys in byte order.
std::string promo_line(const std::string& session_id, const std::string& event_name,
                       const std::string& kind, uint64_t sequence, json payload,
                       const std::string& provider = "claude") {
  // Each inner pair starts with a string, so the JSON library builds an object and not an array of
  // arrays. The timestamp follows from the sequence, for example sequence 2 gives
  // "unix:1700000002". promo_expected repeats that sum, so the two must change together.
  const json event{{"event_id", session_id + ":" + event_name + ":" + std::to_string(sequence)},
                   {"kind", kind},
                   {"payload", std::move(payload)},
                   {"provider", provider},
                   {"redactions", json::array()},
                   {"schema_version", 1},
                   {"sequence", sequence},
                   {"session_id", session_id},
                   {"timestamp", "unix:" + std::to_string(1'700'000'000 + sequence)}};
  return event.dump();
}

// The six events of one agent turn, from SessionStart to SessionEnd.
std::string promo_turn(const std::string& session_id, const std::string& provider = "claude") {
  // The sequences run from 1 to 6 and the tests build on that numbering: 1 and 6 are the session
  // start and end, which are counted as skipped, and 2 to 5 become the four documents. Adding or
  // reordering an event here changes the ids, the counts and the document positions checked below.
  std::string text;
  text += promo_line(session_id, "SessionStart", "session_start", 1, {{"source", "startup"}},
                     provider) +
          "\n";
  text += promo_line(session_id, "UserPromptSubmit", "user_prompt", 2,
                     {{"prompt", "Why does the cache warm up twice?"}}, provider) +
          "\n";
  text += promo_line(session_id, "PreToolUse", "tool_call", 3,
                     {{"tool_input", {{"command", "grep -rn warm src/"}}}, {"tool_name", "Bash"}},
                     provider) +
          "\n";
  text +=
      promo_line(session_id, "PostToolUse", "tool_result", 4,
                 {{"tool_name", "Bash"}, {"tool_response", "src/cache.cpp:12: warm()"}}, provider) +
      "\n";
  text +=
      promo_line(session_id, "Stop", "assistant_message", 5,
                 {{"last_assistant_message", "The warm-up runs in two constructors."}}, provider) +
      "\n";
  text +=
      promo_line(session_id, "SessionEnd", "session_end", 6, {{"reason", "exit"}}, provider) + "\n";
  return text;
}

// The stream is a temporary, so it is flushed and closed when the statement ends, before a test
// promotes the file. Binary mode keeps the bytes as given, which the tests with CR LF endings and
// cut UTF-8 depend on.
void promo_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The events file of `session_id` in the provider's session root of `root`.
fs::path promo_events(const fs::path& root, const std::string& provider,
                      const std::string& session_id) {
  // The folder goes through safe_component, so an id with a slash stays a single folder: provider
  // "codex" and session "team/alpha" give ".kelvarin/codex-sessions/team_alpha/events.jsonl".
  return root / ".kelvarin" / (provider + "-sessions") / safe_component(session_id) /
         "events.jsonl";
}

// The documents of a posted body, read back as the service reads them.
std::vector<SourceDocument> promo_documents(const json& body) {
  // A value that cannot be read back is reported as a non-fatal failure and left out, so the
  // result can be shorter than the posted array. Check its size before indexing into it.
  std::vector<SourceDocument> documents;
  for (const json& value : body.at("documents")) {
    Result<SourceDocument> document = SourceDocument::from_json_tree(value);
    EXPECT_TRUE(document.ok()) << value.dump();
    if (document.ok()) documents.push_back(std::move(document).value());
  }
  return documents;
}

// Builds the document a recorded event should turn into, for comparison as a whole. The folder
// name goes into the document id alone, while the source, group and filters keep the raw session
// id. For session "team/alpha", folder "team_alpha" and sequence 2 the id ends in "team_alpha:2"
// and the source in "team/alpha/2".
SourceDocument promo_expected(const std::string& provider, const std::string& session_id,
                              const std::string& folder, uint64_t sequence, const std::string& kind,
                              const json& payload) {
  SourceDocument d;
  const std::string n = std::to_string(sequence);
  d.doc_id = "session-recording:" + provider + ":" + folder + ":" + n;
  d.source = "kelvarin://" + provider + "/session/" + session_id + "/" + n;
  // The payload is indented by two spaces, and a missing payload would print as "null". This has
  // to match the promoted text exactly, because the whole document is compared and its length is
  // derived from it.
  d.content = "Recorded session event (" + kind + "):\n" + payload.dump(2);
  d.concept_ = "recorded-session";
  d.group_id = provider + "-session:" + session_id;
  d.headings = {kind};
  d.timestamp = "unix:" + std::to_string(1'700'000'000 + sequence);
  // The length is counted in bytes, not characters, so each "é" in a prompt adds two. It has to be
  // set after the content.
  d.doc_length = d.content.size();
  d.author_agent = provider;
  d.filters = {{"event_kind", kind},
               {"provider", provider},
               {"session_id", session_id},
               {"source_type", "recorded-session"}};
  return d;
}

// The basic case: a full turn of six events gives four documents in file order, two skipped events
// and a single request holding all the documents.
TEST(SessionPromotionTest, AgentTurnBecomesFourDocumentsPostedInOneCall) {
  testing::TempDir dir("promo");
  promo_write(promo_events(dir.path(), "claude", "s-1"), promo_turn("s-1"));
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-1", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->session_id, "s-1");
  EXPECT_EQ(report->group_id, "claude-session:s-1");
  EXPECT_EQ(report->imported_document_ids,
            (std::vector<std::string>{
                "session-recording:claude:s-1:2", "session-recording:claude:s-1:3",
                "session-recording:claude:s-1:4", "session-recording:claude:s-1:5"}));
  // Sequences 1 and 6, the session start and end, are left out of the documents but still counted.
  EXPECT_EQ(report->skipped_events, 2u);

  ASSERT_EQ(transport.sent().size(), 1u);
  const kelvarin::testing::SentRequest& sent = transport.sent()[0];
  // The root is compared in canonical form because the temporary directory may lie behind a
  // symbolic link, and the request carries the resolved path both as root and as workspace.
  EXPECT_EQ(sent.root, fs::canonical(dir.path()));
  EXPECT_EQ(sent.route, kPromoUpsertRoute);
  EXPECT_EQ(sent.body.at("workspace"), fs::canonical(dir.path()).string());
  EXPECT_EQ(sent.body.at("provider"), "claude");
  EXPECT_EQ(sent.body.at("session_id"), "s-1");
  EXPECT_EQ(sent.body.at("user_id"), "mcp");
  // The key must be absent altogether; a value of false would fail here as well.
  EXPECT_FALSE(sent.body.contains("replace_group"));

  const std::vector<SourceDocument> documents = promo_documents(sent.body);
  const std::vector<SourceDocument> expected = {
      promo_expected("claude", "s-1", "s-1", 2, "user_prompt",
                     {{"prompt", "Why does the cache warm up twice?"}}),
      promo_expected("claude", "s-1", "s-1", 3, "tool_call",
                     {{"tool_input", {{"command", "grep -rn warm src/"}}}, {"tool_name", "Bash"}}),
      promo_expected("claude", "s-1", "s-1", 4, "tool_result",
                     {{"tool_name", "Bash"}, {"tool_response", "src/cache.cpp:12: warm()"}}),
      promo_expected("claude", "s-1", "s-1", 5, "assistant_message",
                     {{"last_assistant_message", "The warm-up runs in two constructors."}}),
  };
  EXPECT_EQ(documents, expected);
  // The text the agent sees, byte for byte.
  EXPECT_EQ(documents.at(0).content,
            "Recorded session event (user_prompt):\n"
            "{\n  \"prompt\": \"Why does the cache warm up twice?\"\n}");
  // Looks at the raw JSON key, since the C++ member is called concept_ and the documents above
  // were read back through the same type, which would not show how the key is spelled in the
  // request.
  EXPECT_EQ(sent.body.at("documents").at(0).at("concept"), "recorded-session");
}

// When no event is left to promote, the call succeeds without contacting the service. The report
// still names the group and counts both events.
TEST(SessionPromotionTest, StartAndEndOnlySendNothing) {
  testing::TempDir dir("promo");
  promo_write(promo_events(dir.path(), "claude", "s-2"),
              promo_line("s-2", "SessionStart", "session_start", 1, json::object()) + "\n" +
                  promo_line("s-2", "SessionEnd", "session_end", 2, json::object()) + "\n");
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-2", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->imported_document_ids.empty());
  EXPECT_EQ(report->skipped_events, 2u);
  EXPECT_EQ(report->group_id, "claude-session:s-2");
  EXPECT_TRUE(transport.sent().empty());
}

// One string per provider serves as the folder prefix, the provider in the request, the author and
// part of the document id. Gemini shows that it need not equal the enumerator's name: its string
// is "gemini-cli".
TEST(SessionPromotionTest, EachProviderReadsItsOwnSessionRootAndNamesItsDocuments) {
  struct Case {
    SessionProvider provider;
    std::string id;
  };
  const std::vector<Case> cases = {
      {SessionProvider::Claude, "claude"},     {SessionProvider::Codex, "codex"},
      {SessionProvider::Gemini, "gemini-cli"}, {SessionProvider::Agy, "agy"},
      {SessionProvider::Dovi, "dovi"},         {SessionProvider::OpenClaw, "openclaw"},
      {SessionProvider::Hermes, "hermes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh directory for each case holds the session root of one provider alone, so reading
    // another provider's root would find no events file and fail.
    testing::TempDir dir("promo");
    promo_write(promo_events(dir.path(), c.id, "s-3"), promo_turn("s-3", c.id));
    PromoTransport transport;
    Result<SessionImportReport> report =
        promote_recorded_session(c.provider, dir.path(), std::nullopt, "s-3", transport.function());
    // A failed ASSERT returns from the whole test, so the providers after it in the list are not
    // run. The trace above tells which one failed.
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(report->group_id, c.id + "-session:s-3");
    ASSERT_EQ(report->imported_document_ids.size(), 4u);
    EXPECT_EQ(report->imported_document_ids[0], "session-recording:" + c.id + ":s-3:2");
    ASSERT_EQ(transport.sent().size(), 1u);
    EXPECT_EQ(transport.sent()[0].body.at("provider"), c.id);
    const std::vector<SourceDocument> documents = promo_documents(transport.sent()[0].body);
    ASSERT_EQ(documents.size(), 4u);
    EXPECT_EQ(documents[0].author_agent, c.id);
    EXPECT_EQ(documents[0].filters.at("provider"), c.id);
  }
}

// The id "team/alpha" has to be a single folder on disk and a single part of the document id, so
// the slash becomes an underscore there. The report, the request, the source, the group and the
// filter keep the id as given.
TEST(SessionPromotionTest, SlashInSessionIdIsMappedOnlyInTheDocumentId) {
  testing::TempDir dir("promo");
  const std::string session = "team/alpha";
  promo_write(promo_events(dir.path(), "codex", session), promo_turn(session, "codex"));
  // Checks the setup itself: had the slash been kept, the file would lie in a folder "alpha"
  // inside "team", and the rest of the test would not show the mapping.
  ASSERT_TRUE(fs::exists(dir.path() / ".kelvarin" / "codex-sessions" / "team_alpha"));
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Codex, dir.path(), std::nullopt, session, transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->session_id, session);
  EXPECT_EQ(report->group_id, "codex-session:team/alpha");
  EXPECT_EQ(report->imported_document_ids.front(), "session-recording:codex:team_alpha:2");
  ASSERT_EQ(transport.sent().size(), 1u);
  EXPECT_EQ(transport.sent()[0].body.at("session_id"), session);
  const std::vector<SourceDocument> documents = promo_documents(transport.sent()[0].body);
  ASSERT_EQ(documents.size(), 4u);
  EXPECT_EQ(documents[0], promo_expected("codex", session, "team_alpha", 2, "user_prompt",
                                         {{"prompt", "Why does the cache warm up twice?"}}));
  EXPECT_EQ(documents[0].source, "kelvarin://codex/session/team/alpha/2");
  EXPECT_EQ(documents[0].group_id, "codex-session:team/alpha");
  EXPECT_EQ(documents[0].filters.at("session_id"), "team/alpha");
}

// An event whose payload was replaced by a short summary is promoted like any other and is not
// counted as skipped.
TEST(SessionPromotionTest, OversizeEventIsPromotedWithItsSummary) {
  testing::TempDir dir("promo");
  const json summary{{"summary", "event exceeded the maximum recording size"}, {"truncated", true}};
  json event = json::parse(promo_line("s-4", "PostToolUse", "tool_result", 1, summary));
  // This flag sits on the event, beside the payload, while the summary carries its own "truncated"
  // member. The expected document is built from the payload alone, so the outer flag must leave no
  // trace in it.
  event["truncated"] = true;
  promo_write(promo_events(dir.path(), "claude", "s-4"), event.dump() + "\n");
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-4", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->skipped_events, 0u);
  ASSERT_EQ(transport.sent().size(), 1u);
  const std::vector<SourceDocument> documents = promo_documents(transport.sent()[0].body);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].content,
            "Recorded session event (tool_result):\n{\n  \"summary\": \"event exceeded the maximum "
            "recording size\",\n  \"truncated\": true\n}");
  EXPECT_EQ(documents[0], promo_expected("claude", "s-4", "s-4", 1, "tool_result", summary));
}

// Document ids come from provider, session folder and sequence, so a second run gives the same
// ids. Nothing is remembered between runs: the second call posts everything again.
TEST(SessionPromotionTest, PromotingTwiceSendsTheSameDocumentsAgain) {
  testing::TempDir dir("promo");
  promo_write(promo_events(dir.path(), "claude", "s-5"), promo_turn("s-5"));
  PromoTransport transport;

  Result<SessionImportReport> first = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-5", transport.function());
  Result<SessionImportReport> second = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-5", transport.function());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(first->imported_document_ids, second->imported_document_ids);
  ASSERT_EQ(transport.sent().size(), 2u);
  // Comparing whole bodies also rules out a clock value or random id in the request, since either
  // would differ between the two calls.
  EXPECT_EQ(transport.sent()[0].body, transport.sent()[1].body);
}

// Two lines with sequence 2 share one document id. Promotion does not merge or reject them: the
// report lists the id twice and the request carries both documents in file order, the later one
// last.
TEST(SessionPromotionTest, RepeatedSequenceGivesOneIdTwiceAndSendsBoth) {
  testing::TempDir dir("promo");
  promo_write(
      promo_events(dir.path(), "claude", "s-6"),
      promo_line("s-6", "UserPromptSubmit", "user_prompt", 2, {{"prompt", "first"}}) + "\n" +
          promo_line("s-6", "UserPromptSubmit", "user_prompt", 2, {{"prompt", "second"}}) + "\n");
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-6", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->imported_document_ids,
            (std::vector<std::string>{"session-recording:claude:s-6:2",
                                      "session-recording:claude:s-6:2"}));
  ASSERT_EQ(transport.sent().size(), 1u);
  const std::vector<SourceDocument> documents = promo_documents(transport.sent()[0].body);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_NE(documents[1].content.find("second"), std::string::npos);
}

// A line that cannot be parsed costs that line alone. The events before and after it are promoted,
// and the call as a whole still succeeds.
TEST(SessionPromotionTest, MalformedLinesAreSkippedAndLaterLinesStillPromote) {
  testing::TempDir dir("promo");
  const std::string good2 =
      promo_line("s-7", "UserPromptSubmit", "user_prompt", 2, {{"prompt", "Le café est prêt"}});
  // A line torn by a writer that died mid-append, and one cut inside the two bytes of "é".
  const std::string torn = good2.substr(0, good2.size() / 2);
  // The offset of 4 covers the three letters "caf" and the first of the two bytes of "é", which
  // leaves an incomplete UTF-8 sequence at the end of the line.
  const std::string cut = good2.substr(0, good2.find("caf\xc3\xa9") + 4);
  // Guards the cut. Had the search found nothing, npos + 4 would wrap round to 3 and leave just
  // the first three bytes of the line, which do not end in 0xc3.
  ASSERT_EQ(static_cast<unsigned char>(cut.back()), 0xc3);
  const std::string good5 =
      promo_line("s-7", "Stop", "assistant_message", 5, {{"last_assistant_message", "done"}});
  const std::string good6 = promo_line("s-7", "PreCompact", "compaction", 6, json::object());
  // Lines ended by CR LF, a blank line, and a last line without a line feed.
  promo_write(
      promo_events(dir.path(), "claude", "s-7"),
      good2 + "\r\n" + torn + "\n" + cut + "\n\n" + "not json\r\n" + good5 + "\r\n" + good6);
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-7", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(
      report->imported_document_ids,
      (std::vector<std::string>{"session-recording:claude:s-7:2", "session-recording:claude:s-7:5",
                                "session-recording:claude:s-7:6"}));
  // The four are the torn line, the cut line, the blank line and "not json". A blank line
  // therefore counts as a skipped event.
  EXPECT_EQ(report->skipped_events, 4u);
  ASSERT_EQ(transport.sent().size(), 1u);
  const std::vector<SourceDocument> documents = promo_documents(transport.sent()[0].body);
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0], promo_expected("claude", "s-7", "s-7", 2, "user_prompt",
                                         {{"prompt", "Le café est prêt"}}));
  // The last line has no line feed and must still be read. It also shows that a compaction event
  // is promoted even with an empty payload.
  EXPECT_EQ(documents[2].headings, std::vector<std::string>{"compaction"});
}

TEST(SessionPromotionTest, LongFileIsReadWholeLineByLine) {
  testing::TempDir dir("promo");
  // Several hundred kilobytes: lines of odd lengths fall across every read boundary, and one line
  // alone spans several reads.
  std::string text;
  std::vector<std::string> prompts;
  for (uint64_t sequence = 1; sequence <= 300; ++sequence) {
    // The prompts grow by 7 bytes from 707 to 2800, and the letter changes with the sequence, so a
    // lost, doubled or shifted piece of text shows up in the comparison. Sequence 150 is then
    // replaced by 200,000 bytes, and the prompts together come to about 724 kB.
    prompts.push_back(std::string(700 + sequence * 7, static_cast<char>('a' + sequence % 26)));
    if (sequence == 150) prompts.back() = std::string(200'000, 'q');
    text += promo_line("s-12", "UserPromptSubmit", "user_prompt", sequence,
                       {{"prompt", prompts.back()}}) +
            (sequence % 2 == 0 ? "\r\n" : "\n");
  }
  promo_write(promo_events(dir.path(), "claude", "s-12"), text);
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-12", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->skipped_events, 0u);
  ASSERT_EQ(report->imported_document_ids.size(), 300u);
  EXPECT_EQ(report->imported_document_ids.back(), "session-recording:claude:s-12:300");
  ASSERT_EQ(transport.sent().size(), 1u);
  const std::vector<SourceDocument> documents = promo_documents(transport.sent()[0].body);
  ASSERT_EQ(documents.size(), 300u);
  for (size_t i = 0; i < documents.size(); ++i) {
    // Sequences start at 1, so the document at index i has sequence i + 1. ASSERT stops at the
    // first difference instead of printing hundreds of long prompts.
    ASSERT_EQ(documents[i], promo_expected("claude", "s-12", "s-12", i + 1, "user_prompt",
                                           {{"prompt", prompts[i]}}))
        << i;
  }
}

// A line that is valid JSON is promoted even if its members are missing or of the wrong type. The
// kind falls back to "event", the sequence to 0, the payload to null and the timestamp to none.
TEST(SessionPromotionTest, JsonLinesWithoutTheEventMembersUseTheirDefaults) {
  testing::TempDir dir("promo");
  // No kind, a negative sequence, a timestamp that is no string, no payload; then a bare number.
  promo_write(promo_events(dir.path(), "claude", "s-8"),
              "{\"kind\":7,\"sequence\":-3,\"timestamp\":12}\n"
              "{\"kind\":\"user_prompt\",\"payload\":null,\"sequence\":1.5}\n"
              "42\n");
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-8", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->skipped_events, 0u);
  // The sequences -3 and 1.5 and the bare number 42 all give 0, so the three documents share one
  // id.
  EXPECT_EQ(report->imported_document_ids,
            std::vector<std::string>(3, "session-recording:claude:s-8:0"));
  ASSERT_EQ(transport.sent().size(), 1u);
  const std::vector<SourceDocument> documents = promo_documents(transport.sent()[0].body);
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0].content, "Recorded session event (event):\nnull");
  EXPECT_EQ(documents[0].headings, std::vector<std::string>{"event"});
  EXPECT_EQ(documents[0].filters.at("event_kind"), "event");
  EXPECT_EQ(documents[0].timestamp, std::nullopt);
  EXPECT_EQ(documents[0].source, "kelvarin://claude/session/s-8/0");
  EXPECT_EQ(documents[1].content, "Recorded session event (user_prompt):\nnull");
  EXPECT_EQ(documents[2].content, "Recorded session event (event):\nnull");
}

// Bounds the accepted nesting from both sides: 100 levels of arrays must be promoted and 100,000
// must be refused. The refused line is counted as skipped and does not fail the session.
TEST(SessionPromotionTest, LineNestedTooDeeplyIsSkipped) {
  testing::TempDir dir("promo");
  const auto nested = [](int levels) {
    return "{\"kind\":\"tool_call\",\"payload\":" + std::string(levels, '[') +
           std::string(levels, ']') + ",\"sequence\":3}";
  };
  promo_write(promo_events(dir.path(), "claude", "s-9"), nested(100) + "\n" + nested(100000));
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "s-9", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->imported_document_ids,
            std::vector<std::string>{"session-recording:claude:s-9:3"});
  EXPECT_EQ(report->skipped_events, 1u);
}

// A given session root holds the session folders directly, without the ".kelvarin" and provider
// folders in between. The project directory has no events file here, so falling back to it would
// fail.
TEST(SessionPromotionTest, GivenSessionRootIsReadInsteadOfTheProjects) {
  testing::TempDir dir("promo");
  testing::TempDir elsewhere("promo-root");
  promo_write(elsewhere.path() / "s-10" / "events.jsonl", promo_turn("s-10"));
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), elsewhere.path(), "s-10", transport.function());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->imported_document_ids.size(), 4u);
  ASSERT_EQ(transport.sent().size(), 1u);
  // The documents still go to the project's memory.
  EXPECT_EQ(transport.sent()[0].root, fs::canonical(dir.path()));
}

// The message names the events file under the root as the caller gave it. The chain holds at least
// two entries, the message about the session and the cause below it, while the code still tells
// that the file was not found.
TEST(SessionPromotionTest, MissingEventsFileFailsWithItsPath) {
  testing::TempDir dir("promo");
  PromoTransport transport;

  Result<SessionImportReport> report = promote_recorded_session(
      SessionProvider::Claude, dir.path(), std::nullopt, "nope", transport.function());
  ASSERT_FALSE(report.ok());
  const fs::path events = promo_events(dir.path(), "claude", "nope");
  EXPECT_EQ(report.error().message(), "failed to read recorded session " + events.string());
  ASSERT_GE(report.error().chain().size(), 2u);
  EXPECT_EQ(report.error().code(), ErrorCode::kNotFound);
  EXPECT_TRUE(transport.sent().empty());
}

// Covers both ways a post can fail: an answer with an error status and no answer at all. In the
// first case the message joins the status, its reason phrase and the "detail" text of the answer;
// in the second the transport's own message comes through as it is.
TEST(SessionPromotionTest, UpsertFailuresPassThroughWithoutAReport) {
  struct Case {
    Result<TransportResponse> answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {TransportResponse{"ipc", 422, json{{"detail", "invalid documents"}}},
       "resident memory server rejected hook capture: 422 Unprocessable Entity invalid documents"},
      {Error(ErrorCode::kUnavailable, "resident Kelvarin IPC server unavailable"),
       "resident Kelvarin IPC server unavailable"},
  };
  testing::TempDir dir("promo");
  promo_write(promo_events(dir.path(), "claude", "s-11"), promo_turn("s-11"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PromoTransport transport(c.answer);
    Result<SessionImportReport> report = promote_recorded_session(
        SessionProvider::Claude, dir.path(), std::nullopt, "s-11", transport.function());
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), c.message);
    // A chain of one means that promotion adds no context of its own, unlike the failure to read
    // the events file. The count of one request below shows that a failed post is not retried.
    EXPECT_EQ(report.error().chain().size(), 1u);
    EXPECT_EQ(transport.sent().size(), 1u);
  }
}

// The events file does exist under the folder for this id, so the refusal comes from the id itself
// and not from a missing file, which would give kNotFound.
TEST(SessionPromotionTest, SessionIdThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  testing::TempDir dir("promo");
  // The literal is split after "\xff" because "b" is a hex digit and would otherwise be taken into
  // the escape. The events inside use the plain id "a_b", since the JSON library throws when it
  // dumps a string that is not valid UTF-8.
  promo_write(promo_events(dir.path(), "claude",
                           "a\xff"
                           "b"),
              promo_turn("a_b"));
  PromoTransport transport;

  Result<SessionImportReport> report =
      promote_recorded_session(SessionProvider::Claude, dir.path(), std::nullopt,
                               "a\xff"
                               "b",
                               transport.function());
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(transport.sent().empty());
}

}  // namespace
}  // namespace kelvarin::integrations::session_recording
