// The session recording event store and the hook recording on top of it: event lines and their
// sequence, the manifest's life, the oversize summary, the interrupted-session sweep, the session
// lock (stale locks broken, live ones waited for), torn last lines, the event counts, the replay
// session variable, transcript usage and the recording switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "integrations/session_recording.hpp"
#include "services/telemetry/lifecycle.hpp"
#include "support/file_modes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::session_recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mode_of;
using testing::ScopedEnv;
using testing::ScopedUmask;
using testing::TempDir;

// All clock settings in the tests are offsets from this second. The stamp below spells the same
// instant in the "unix:<seconds>" form the recorder writes, so the two must change together; some
// planted manifests and one expected line also carry the number literally.
constexpr std::int64_t kEventsNow = 1'700'000'000;
const std::string kEventsStamp = "unix:1700000000";
constexpr RecordingProvider kClaude = RecordingProvider::Claude;

// Makes the parent folders first, so a test can plant a manifest or a lock where no recorder has
// run yet. Old content is replaced, and binary mode keeps carriage returns and ill-formed bytes as
// given. The stream is a temporary, closed when the statement ends, so a modification time set
// afterwards is not overwritten by a late flush.
void events_write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, not as a failure. A before-and-after
// comparison therefore proves something only when the file is known to exist.
std::string events_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The raw lines of a file, split at line feeds (a final piece without one included).
std::vector<std::string> events_raw_lines(const fs::path& path) {
  // std::getline drops the line feed but keeps a carriage return. "a\nb\n" gives two pieces, not
  // three, while an empty line in the middle gives an empty string.
  std::vector<std::string> lines;
  std::istringstream in(events_read_file(path));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// json::parse throws on an ill-formed line, so calling this also checks that the whole file is
// valid JSON Lines. Tests that plant torn lines have to use events_raw_lines instead.
std::vector<json> events_lines(const fs::path& path) {
  std::vector<json> out;
  for (const std::string& line : events_raw_lines(path))
    out.push_back(json::parse(line));
  return out;
}

json events_read_json(const fs::path& path) {
  return json::parse(events_read_file(path));
}

// Sets a file's modification time to `seconds` since the epoch.
void events_set_mtime(const fs::path& path, std::int64_t seconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // whole second. A failed assertion here returns from this helper only, and the calling test runs
  // on.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A project folder, the clock fixed at kEventsNow and the replay variable unset.
class SessionRecordingEventsTest : public ::testing::Test {
 protected:
  // The same root goes into record() and into the hook entry, so paths built from here point at
  // what either way of recording writes.
  fs::path sessions() const { return session_root(kClaude, root_.path()); }
  // The id is joined as it stands. Where the recorder turns an id into another folder name, the
  // test has to pass the resulting name, such as "______x" for the id "../../x".
  fs::path folder(const std::string& session) const { return sessions() / session; }
  fs::path events(const std::string& session) const { return folder(session) / "events.jsonl"; }
  fs::path manifest(const std::string& session) const { return folder(session) / "manifest.json"; }
  void set_now(std::int64_t seconds) { clock_.set(common::clock::from_unix_seconds(seconds)); }
  // Needed before the calls that look at the switch: record_event_if_enabled and
  // record_transcript_usage_if_available. Tests that go through record() work without it.
  void recording_on() { ASSERT_TRUE(set_recording_state(kClaude, root_.path(), true).ok()); }
  // Calls the store directly, past the recording switch. Passing another project changes the root
  // the event is recorded for but not the sessions folder, so sessions of two projects can lie
  // side by side for the sweep to tell apart.
  Status record(const std::string& session, const std::string& event, json payload = json::object(),
                const std::optional<fs::path>& project = std::nullopt) {
    return record_event(kClaude, sessions(), project.value_or(root_.path()), session, event,
                        std::move(payload));
  }

  TempDir root_{"recording-events"};
  // Members are built in this order and destroyed in reverse. The clock has to stay above the
  // override, which is given a reference to it and must be gone before the clock is.
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(kEventsNow)};
  common::clock::ScopedClockOverride use_clock_{clock_};
  // A value inherited from the environment of the test run would send hook events to another
  // session's folder, and the path helpers would then look in the wrong place.
  ScopedEnv no_replay_{kReplaySessionVariable, nullptr};
};

TEST_F(SessionRecordingEventsTest, SixEventSessionThroughTheHookEntry) {
  ScopedUmask loose(0);  // the files must stay private whatever the umask lets through
  recording_on();
  // The order matters: the index gives the expected sequence and picks the matching entry of the
  // kinds list below. The tool call carries a secret-looking key and the Stop event a usage
  // report, and the checks after the loop look for both by position.
  const std::vector<std::pair<std::string, json>> hook_events = {
      {"SessionStart", {{"source", "startup"}}},
      {"UserPromptSubmit", {{"prompt", "list the files"}}},
      {"PreToolUse",
       {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}, {"api_key", "plain-value"}}},
      {"PostToolUse", {{"tool_name", "Bash"}, {"tool_response", {{"stdout", "ok"}, {"exit", 0}}}}},
      {"Stop", {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}},
      {"SessionEnd", {{"reason", "exit"}}},
  };
  for (const auto& [name, payload] : hook_events)
    ASSERT_TRUE(record_event_if_enabled(kClaude, root_.path(), "s-1", name, payload).ok()) << name;

  const std::vector<std::string> raw = events_raw_lines(events("s-1"));
  ASSERT_EQ(raw.size(), 6u);
  const std::vector<std::string> kinds = {"session_start", "user_prompt",       "tool_call",
                                          "tool_result",   "assistant_message", "session_end"};
  for (size_t i = 0; i < raw.size(); ++i) {
    const json line = json::parse(raw[i]);
    const std::string& name = hook_events[i].first;
    // Sequences start at 1 while the index starts at 0, so raw[3] holds sequence 4 and the id
    // "s-1:PostToolUse:4".
    EXPECT_EQ(line.at("sequence"), i + 1) << raw[i];
    EXPECT_EQ(line.at("event_id"), "s-1:" + name + ":" + std::to_string(i + 1));
    EXPECT_EQ(line.at("kind"), kinds[i]);
    EXPECT_EQ(line.at("provider"), "claude");
    EXPECT_EQ(line.at("session_id"), "s-1");
    EXPECT_EQ(line.at("schema_version"), 1);
    EXPECT_EQ(line.at("timestamp"), kEventsStamp);
    EXPECT_FALSE(line.contains("truncated"));
    // An event without a usage report has no "usage" key at all, rather than a null one.
    EXPECT_EQ(line.contains("usage"), name == "Stop") << name;
    // Compact, keys in byte order at every depth: exactly what the sorted dump gives.
    EXPECT_EQ(raw[i], line.dump());
  }
  // The redaction path is written from the top of the line, hence "payload.api_key". The value is
  // replaced but its key stays, and the neighbouring tool_input comes through unchanged.
  const json tool_call = json::parse(raw[2]);
  EXPECT_EQ(tool_call.at("redactions"), json::array({"payload.api_key"}));
  EXPECT_EQ(tool_call.at("payload").at("api_key"), "[REDACTED]");
  EXPECT_EQ(tool_call.at("payload").at("tool_input"), json({{"command", "ls"}}));
  // Pins the exact bytes of one line. The hook gave "stdout" before "exit", yet "exit" comes first
  // here because the keys are sorted inside nested objects too. An empty redaction list is written
  // out as [].
  EXPECT_EQ(raw[3],
            R"({"event_id":"s-1:PostToolUse:4","kind":"tool_result","payload":{"tool_name":"Bash",)"
            R"("tool_response":{"exit":0,"stdout":"ok"}},"provider":"claude","redactions":[],)"
            R"("schema_version":1,"sequence":4,"session_id":"s-1","timestamp":"unix:1700000000"})");
  // The payload has no total; 15 is derived from 10 input and 5 output tokens. The source tells
  // that the numbers came with the hook event and not from a transcript.
  const json usage = json::parse(raw[4]).at("usage");
  EXPECT_EQ(usage.at("input_tokens"), 10);
  EXPECT_EQ(usage.at("output_tokens"), 5);
  EXPECT_EQ(usage.at("total_tokens"), 15);
  EXPECT_EQ(usage.at("source"), "hook-payload");

  // Compares the whole object, so an added or a dropped manifest key fails here as well as a wrong
  // value. The start and end stamps are equal because the clock stands still during the six
  // events.
  EXPECT_EQ(events_read_json(manifest("s-1")), json({{"ended_at", kEventsStamp},
                                                     {"event_count", 6},
                                                     {"last_event", "SessionEnd"},
                                                     {"last_event_at", kEventsStamp},
                                                     {"project_root", root_.path().string()},
                                                     {"provider", "claude"},
                                                     {"recording_mode", "capture-only"},
                                                     {"redaction_policy", "default-v1"},
                                                     {"schema_version", 1},
                                                     {"session_id", "s-1"},
                                                     {"started_at", kEventsStamp},
                                                     {"status", "completed"}}));
  // With the umask cleared at the top of the test, nothing but the recorder's own choice of mode
  // can keep group and others out.
  EXPECT_EQ(mode_of(events("s-1")), 0600u);
  EXPECT_EQ(mode_of(manifest("s-1")), 0600u);
  // A lock left behind would make the next event of this session wait for it.
  EXPECT_FALSE(fs::exists(folder("s-1") / ".lock"));
}

TEST_F(SessionRecordingEventsTest, FirstEventCreatesTheManifestAndTheTenthHasSequenceTen) {
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(record("abc", "UserPromptSubmit").ok());
    if (i == 1) {
      const json first = events_read_json(manifest("abc"));
      EXPECT_EQ(first.at("event_count"), 1);
      EXPECT_EQ(first.at("status"), "active");
      // at() throws when the key is missing, so this asks for an "ended_at" that is present and
      // null while the session is active.
      EXPECT_TRUE(first.at("ended_at").is_null());
    }
  }
  const std::vector<json> lines = events_lines(events("abc"));
  ASSERT_EQ(lines.size(), 10u);
  // Ten events take the sequence to two digits, and the id carries the plain number without
  // padding.
  EXPECT_EQ(lines.back().at("event_id"), "abc:UserPromptSubmit:10");
}

TEST_F(SessionRecordingEventsTest, DeletedManifestIsRecreatedWithTheCountOfTheLines) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(record("s-2", "PreToolUse").ok());
  // With the manifest gone, the lines of the event file are what is left to count: five old ones
  // plus the new one give 6.
  fs::remove(manifest("s-2"));
  // Moves the clock so the two possible start times differ. The recreated manifest says
  // 1700000060, the time of the event that recreated it, and not the time of the session's first
  // event.
  set_now(kEventsNow + 60);
  ASSERT_TRUE(record("s-2", "PostToolUse").ok());
  const json recreated = events_read_json(manifest("s-2"));
  EXPECT_EQ(recreated.at("event_count"), 6);
  EXPECT_EQ(recreated.at("started_at"), "unix:1700000060");
  EXPECT_EQ(recreated.at("status"), "active");
  EXPECT_EQ(events_lines(events("s-2")).back().at("sequence"), 6);
}

TEST_F(SessionRecordingEventsTest, OversizeEventIsRecordedAsTheSummary) {
  // Seven thousand short members: nothing for the bounding to cut, about 100 KB of line.
  json payload = json::object();
  // Starting at 10000 gives the names one length. A member such as "m10000":"0123456789" with its
  // comma takes 22 bytes, so the 7000 members dump to roughly 154,000 bytes.
  for (int i = 0; i < 7000; ++i)
    payload["m" + std::to_string(10000 + i)] = "0123456789";
  // Guards the test's own premise: a payload above 70,000 bytes cannot fit in a line limited to
  // 65,536, so the summary has to be used.
  ASSERT_GT(payload.dump().size(), 70'000u);
  ASSERT_TRUE(record("big", "PostToolUse", payload).ok());

  const std::vector<std::string> raw = events_raw_lines(events("big"));
  ASSERT_EQ(raw.size(), 1u);
  // The size is taken without the line feed, which the splitting has removed.
  EXPECT_LE(raw[0].size(), 65'536u);
  const json line = json::parse(raw[0]);
  EXPECT_EQ(line.at("payload"),
            json({{"summary", "event exceeded the maximum recording size"}, {"truncated", true}}));
  // The mark stands twice, inside the replaced payload and at the top of the line, so a reader can
  // spot a summary without opening the payload. Ordinary lines have no such key.
  EXPECT_EQ(line.at("truncated"), true);
  EXPECT_EQ(line.at("sequence"), 1);
  // A summary counts as an event like any other and uses up its sequence number.
  EXPECT_EQ(events_read_json(manifest("big")).at("event_count"), 1);
}

TEST_F(SessionRecordingEventsTest, EventTooLargeEvenAsTheSummaryWritesNothing) {
  ASSERT_TRUE(record("huge", "SessionStart").ok());
  const std::string events_before = events_read_file(events("huge"));
  const std::string manifest_before = events_read_file(manifest("huge"));
  // With the clock moved on, a manifest rewritten despite the failure would carry a new stamp and
  // differ from the saved copy.
  set_now(kEventsNow + 5);
  // The event name is part of the event id, so no summary of the payload makes the line fit.
  const Status status = record("huge", std::string(70'000, 'E'));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "recorded event remains too large after bounding");
  EXPECT_EQ(events_read_file(events("huge")), events_before);
  EXPECT_EQ(events_read_file(manifest("huge")), manifest_before);
  // The failing path has to release the lock as well, or the session would be blocked for the next
  // event.
  EXPECT_FALSE(fs::exists(folder("huge") / ".lock"));
}

TEST_F(SessionRecordingEventsTest, SweepMarksOnlyThisProjectsSessionsIdleForHalfAnHour) {
  // The foreign session lies in the same sessions folder as the others and differs in its recorded
  // project root, so the root must be what spares it.
  const fs::path other_project = root_.path() / "elsewhere";
  ASSERT_TRUE(record("old", "SessionStart").ok());
  ASSERT_TRUE(record("old", "UserPromptSubmit").ok());
  ASSERT_TRUE(record("foreign", "SessionStart", json::object(), other_project).ok());
  const std::string foreign_before = events_read_file(manifest("foreign"));

  // One second short of the limit: "old" has been idle for 1799 seconds and stays active although
  // a new session starts.
  set_now(kEventsNow + 1'799);
  ASSERT_TRUE(record("second", "SessionStart").ok());
  EXPECT_EQ(events_read_json(manifest("old")).at("status"), "active");

  // At exactly 1800 seconds the limit is reached, so the bound is inclusive. "foreign" is idle for
  // just as long at this moment.
  set_now(kEventsNow + 1'800);
  ASSERT_TRUE(record("third", "SessionStart").ok());
  const json old = events_read_json(manifest("old"));
  EXPECT_EQ(old.at("status"), "interrupted");
  // Both stamps give the time of the sweep, kEventsNow + 1800, and not the last activity of the
  // session.
  EXPECT_EQ(old.at("ended_at"), "unix:1700001800");
  EXPECT_EQ(old.at("interrupted_at"), "unix:1700001800");
  EXPECT_EQ(old.at("status_reason"),
            "a later session started before this session emitted SessionEnd");
  EXPECT_EQ(old.at("event_count"), 2);  // the events themselves are left alone
  EXPECT_EQ(events_lines(events("old")).size(), 2u);
  // Idle for one second only.
  EXPECT_EQ(events_read_json(manifest("second")).at("status"), "active");
  // Another project's session is never touched.
  EXPECT_EQ(events_read_file(manifest("foreign")), foreign_before);

  // A later event of the interrupted session still updates it, and its end completes it.
  ASSERT_TRUE(record("old", "SessionEnd").ok());
  const json ended = events_read_json(manifest("old"));
  EXPECT_EQ(ended.at("status"), "completed");
  EXPECT_EQ(ended.at("event_count"), 3);
}

TEST_F(SessionRecordingEventsTest, SweepReadsTheLastActivityStrictly) {
  struct Case {
    std::string name;
    std::string manifest;  // raw content; the project root is put in for "ROOT"
    bool interrupted;
  };
  // The last event's stamp takes precedence over the start: "last-event-wins" started at 100 but
  // was active at the current second, so it is not idle. "unix:+100" reads as 100. A minus sign, a
  // missing prefix, a number too large for 64 bits or a JSON number in place of a string gives no
  // usable time, and such a session is left alone.
  const std::vector<Case> cases = {
      {"started-only", R"({"project_root":"ROOT","status":"active","started_at":"unix:100"})",
       true},
      {"plus-sign", R"({"project_root":"ROOT","status":"active","last_event_at":"unix:+100"})",
       true},
      {"last-event-wins",
       R"({"project_root":"ROOT","status":"active","started_at":"unix:100",)"
       R"("last_event_at":"unix:1700000000"})",
       false},
      {"in-the-future",
       R"({"project_root":"ROOT","status":"active","last_event_at":"unix:1800000000"})", false},
      {"no-stamp", R"({"project_root":"ROOT","status":"active"})", false},
      {"malformed", R"({"project_root":"ROOT","status":"active","last_event_at":"100"})", false},
      {"negative", R"({"project_root":"ROOT","status":"active","last_event_at":"unix:-100"})",
       false},
      {"overflow",
       R"({"project_root":"ROOT","status":"active","last_event_at":"unix:99999999999999999999"})",
       false},
      {"number-stamp", R"({"project_root":"ROOT","status":"active","last_event_at":100})", false},
      {"completed", R"({"project_root":"ROOT","status":"completed","started_at":"unix:100"})",
       false},
      {"no-root", R"({"status":"active","started_at":"unix:100"})", false},
      {"not-an-object", R"(["active"])", false},
      {"not-json", R"({"project_root":)", false},
  };
  // The dump is the path as a quoted, escaped JSON string. Cutting off the two quotes leaves text
  // that can be pasted between the quotes of the raw manifests, even when the path holds a
  // character JSON must escape.
  std::string root_text = json(root_.path().string()).dump();
  root_text = root_text.substr(1, root_text.size() - 2);
  for (const Case& c : cases) {
    std::string content = c.manifest;
    // Contents without the placeholder, such as "no-root" and "not-an-object", are written as they
    // are.
    if (const size_t at = content.find("ROOT"); at != std::string::npos)
      content.replace(at, 4, root_text);
    events_write_file(manifest(c.name), content);
  }
  // The sweep goes through the sessions folder and must get past an entry that is no folder.
  events_write_file(sessions() / "a-plain-file", "not a session");

  // A single start sweeps all planted manifests at once. It has to succeed although some of them
  // are not JSON or not objects.
  ASSERT_TRUE(record("current", "SessionStart").ok());
  for (const Case& c : cases) {
    const std::string after = events_read_file(manifest(c.name));
    if (c.interrupted) {
      const json marked = json::parse(after);
      EXPECT_EQ(marked.at("status"), "interrupted") << c.name;
      EXPECT_EQ(marked.at("interrupted_at"), kEventsStamp) << c.name;
    } else {
      // Searches the raw text because some of these files cannot be parsed. The word is part of
      // both the status and the "interrupted_at" key, so any marking would show.
      EXPECT_EQ(after.find("interrupted"), std::string::npos) << c.name;
    }
  }
}

TEST_F(SessionRecordingEventsTest, SessionStartInAnyCaseSweepsButOnlyTheExactNameHasItsKind) {
  ASSERT_TRUE(record("idle", "SessionStart").ok());
  // An hour is well past the 1800 seconds after which a session counts as idle, so the outcome
  // depends on the event name alone.
  set_now(kEventsNow + 3'600);
  // The name is compared in two ways: without regard to case when deciding whether to sweep, and
  // exactly when choosing the kind. The lower-case name therefore sweeps but is stored as
  // "provider_event".
  ASSERT_TRUE(record("next", "sessionstart").ok());
  EXPECT_EQ(events_read_json(manifest("idle")).at("status"), "interrupted");
  EXPECT_EQ(events_lines(events("next")).at(0).at("kind"), "provider_event");

  // The end of a session follows the same split: the manifest becomes "completed" while the line
  // keeps the fallback kind.
  ASSERT_TRUE(record("next", "SESSIONEND").ok());
  EXPECT_EQ(events_lines(events("next")).at(1).at("kind"), "provider_event");
  EXPECT_EQ(events_read_json(manifest("next")).at("status"), "completed");
}

TEST_F(SessionRecordingEventsTest, NormalizedKinds) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"SessionStart", "session_start"},      {"UserPromptSubmit", "user_prompt"},
      {"UserPromptExpansion", "user_prompt"}, {"PreToolUse", "tool_call"},
      {"PostToolUse", "tool_result"},         {"PostToolUseFailure", "tool_error"},
      {"PreCompact", "compaction"},           {"PostCompact", "compaction"},
      {"SubagentStart", "subagent_start"},    {"SubagentStop", "subagent_stop"},
      {"Stop", "assistant_message"},          {"TurnUsage", "turn_usage"},
      {"SessionEnd", "session_end"},          {"sessionEnd", "provider_event"},
      {"BeforeAgent", "provider_event"},      {"", "provider_event"},
  };
  // The mapping is not one to one: both prompt events share a kind, and so do both compaction
  // events. An unknown, empty or differently cased name falls back to "provider_event" and is not
  // an error.
  for (const auto& [name, kind] : kinds)
    EXPECT_EQ(normalized_kind(name), kind) << name;
}

TEST_F(SessionRecordingEventsTest, ReplaySessionVariable) {
  struct Case {
    std::string name;
    std::optional<std::string> variable;
    json payload;
    std::string folder;        // where the event is recorded
    json provider_session_id;  // null when the payload must not carry one
  };
  // The hook reports session "abc" in every case. A variable that is not blank and names another
  // session takes over the folder and the ids, and "abc" moves into the payload, replacing a stale
  // value there. Blank text counts as unset, and the same id redirects nothing. An array payload
  // is redirected but has no place for the key, so it stays as it was.
  const std::vector<Case> cases = {
      {"set", "replay-1", {{"prompt", "hi"}}, "replay-1", "abc"},
      {"overwrites", "replay-2", {{"provider_session_id", "stale"}}, "replay-2", "abc"},
      {"blank", " \t\n", {{"prompt", "hi"}}, "abc", nullptr},
      {"empty", "", {{"prompt", "hi"}}, "abc", nullptr},
      {"same-session", "abc", {{"prompt", "hi"}}, "abc", nullptr},
      {"array-payload", "replay-3", json::array({"a", "b"}), "replay-3", nullptr},
  };
  recording_on();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases record into "abc". Without the removal their lines would pile up, and neither
    // the single line nor sequence 1 would hold.
    fs::remove_all(folder(c.folder));
    // Lives for one pass of the loop, so the value of one case does not reach the next.
    ScopedEnv replay(kReplaySessionVariable, c.variable);
    ASSERT_TRUE(
        record_event_if_enabled(kClaude, root_.path(), "abc", "UserPromptSubmit", c.payload).ok());
    const std::vector<json> lines = events_lines(events(c.folder));
    ASSERT_EQ(lines.size(), 1u);
    const json& line = lines[0];
    EXPECT_EQ(line.at("session_id"), c.folder);
    EXPECT_EQ(line.at("event_id"), c.folder + ":UserPromptSubmit:1");
    EXPECT_EQ(events_read_json(manifest(c.folder)).at("session_id"), c.folder);
    // Comparing the whole payload shows that no session key was slipped in; looking up the key
    // alone would not notice other changes.
    if (c.provider_session_id.is_null()) {
      EXPECT_EQ(line.at("payload"), c.payload);
    } else {
      EXPECT_EQ(line.at("payload").at("provider_session_id"), c.provider_session_id);
    }
  }
}

TEST_F(SessionRecordingEventsTest, LockFileIsPrivateAndDeletedOnRelease) {
  ScopedUmask loose(0);
  const fs::path lock_path = root_.path() / ".lock";
  {
    // The inner braces matter: the lock is released by destruction, so the file must be there
    // until the closing brace and gone after it.
    Result<RecordingLock> lock = acquire_lock(lock_path);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_EQ(mode_of(lock_path), 0600u);
    // Moving hands over the duty to delete the file. The lock file still existing after the move
    // shows that neither the moved-from object nor the move itself released it.
    RecordingLock moved(std::move(lock).value());
    EXPECT_TRUE(fs::exists(lock_path));
  }
  EXPECT_FALSE(fs::exists(lock_path));
  // The lock does not create its folder; a missing one is an error and is not waited for.
  const Result<RecordingLock> missing_folder = acquire_lock(root_.path() / "none" / ".lock");
  EXPECT_FALSE(missing_folder.ok());
}

TEST_F(SessionRecordingEventsTest, StaleLockIsBrokenAndALiveOneWaitedForAboutASecond) {
  ASSERT_TRUE(record("locked", "SessionStart").ok());
  const fs::path lock_path = folder("locked") / ".lock";

  // Left by a process killed a minute ago.
  events_write_file(lock_path, "");
  // The age is measured against the fixed clock, hence a time relative to kEventsNow. At 60
  // seconds the lock counts as abandoned: it is broken, the event is recorded and the new lock is
  // deleted as usual.
  events_set_mtime(lock_path, kEventsNow - 60);
  ASSERT_TRUE(record("locked", "UserPromptSubmit").ok());
  EXPECT_FALSE(fs::exists(lock_path));
  EXPECT_EQ(events_lines(events("locked")).size(), 2u);

  // Held by a live recorder: waited for, then given up, and left in place.
  events_write_file(lock_path, "");
  // At 29 seconds the lock still counts as live. By the real clock this file would be long out of
  // date, so the test also shows that the overridden clock decides.
  events_set_mtime(lock_path, kEventsNow - 29);
  const std::string before = events_read_file(events("locked"));
  // The fixture's clock does not advance by itself, so the waiting has to be timed with the real
  // steady clock.
  const auto start = std::chrono::steady_clock::now();
  const Status status = record("locked", "Stop");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "timed out waiting for session recording lock");
  EXPECT_EQ(status.error().code(), ErrorCode::kTimedOut);
  // The lower bound shows that the recorder really waited before giving up; the wide upper one
  // leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(lock_path));
  // Without the lock nothing may be appended, since the holder could be writing to the same file.
  EXPECT_EQ(events_read_file(events("locked")), before);
}

TEST_F(SessionRecordingEventsTest, EventAfterATornLastLineStartsALineOfItsOwn) {
  struct Case {
    std::string name;
    std::string torn;  // the partial line a killed recorder left
  };
  const std::vector<Case> cases = {
      {"cut-in-ascii", R"({"event_id":"t:Stop:3","ki)"},
      {"cut-in-a-character", "{\"event_id\":\"t:Stop:3\",\"payload\":\"caf\xC3"},
      {"cut-in-a-three-byte-character", "{\"payload\":\"wait\xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(record(c.name, "SessionStart").ok());
    ASSERT_TRUE(record(c.name, "UserPromptSubmit").ok());
    // Appends without a line feed, which leaves two complete lines and an open third one.
    std::ofstream(events(c.name), std::ios::binary | std::ios::app) << c.torn;

    ASSERT_TRUE(record(c.name, "PreToolUse").ok());
    ASSERT_TRUE(record(c.name, "PostToolUse").ok());
    const std::vector<std::string> raw = events_raw_lines(events(c.name));
    // Two lines, the torn piece and two new lines make five. Had the recorder not ended the torn
    // line first, the next event would have been glued to it and lost to any reader that parses
    // line by line.
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[2], c.torn);
    // The torn piece counts as a line, so the sequence goes from 2 to 4 and no number is used
    // twice.
    EXPECT_EQ(json::parse(raw[3]).at("sequence"), 4);
    EXPECT_EQ(json::parse(raw[4]).at("sequence"), 5);
    // The two counts differ on purpose: the manifest counts lines, the torn one included, while
    // provider_event_count leaves out what does not parse, giving 4.
    EXPECT_EQ(events_read_json(manifest(c.name)).at("event_count"), 5);
    EXPECT_EQ(provider_event_count(events(c.name)).value(), 4u);
  }
}

TEST_F(SessionRecordingEventsTest, CountCompleteLinesCountsBytes) {
  // Despite the function's name, a last piece without a line feed counts too: "a\nb" is 2 and "a"
  // is 1. An empty file has none, an empty line counts, and bytes that are not valid UTF-8 make no
  // difference.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},     {"a", 1},          {"a\n", 1},     {"a\nb", 2},
      {"\n\n", 2}, {"\xff\xfe\n", 1}, {"x\n\xe2", 2}, {std::string(200'000, 'a') + "\nb", 2},
  };
  const fs::path path = root_.path() / "lines";
  for (const auto& [content, count] : cases) {
    events_write_file(path, content);
    const Result<std::uint64_t> counted = count_complete_lines(path);
    ASSERT_TRUE(counted.ok()) << counted.error().to_string();
    EXPECT_EQ(*counted, count) << content.substr(0, 10);
  }
  // Many lines spread over several read chunks.
  std::string many;
  // A line feed missed or counted twice where one chunk meets the next would show as a total other
  // than 20,000.
  for (int i = 0; i < 20'000; ++i)
    many += "line " + std::to_string(i) + "\n";
  events_write_file(path, many);
  EXPECT_EQ(count_complete_lines(path).value(), 20'000u);

  // A missing file is an empty count and not an error, which is the state before a session's first
  // event. A path that exists but cannot be read as a file does fail.
  EXPECT_EQ(count_complete_lines(root_.path() / "missing").value(), 0u);
  EXPECT_FALSE(count_complete_lines(root_.path()).ok());  // a folder
}

TEST_F(SessionRecordingEventsTest, ProviderEventCountSkipsBadLinesAndReplayMarkers) {
  const fs::path path = root_.path() / "events.jsonl";
  // A replay marker needs both the kind "provider_event" and a payload object holding the key
  // "replay_of_session_id". The same key under a tool call, or the same word inside an array, is
  // no marker and the line counts.
  const std::string content =
      std::string(R"({"kind":"user_prompt","payload":{}})") + "\n" +
      R"({"kind":"provider_event","payload":{"replay_of_session_id":"s"}})" + "\n" +
      R"({"kind":"provider_event","payload":{"other":1}})" + "\n" +
      R"({"kind":"tool_call","payload":{"replay_of_session_id":"s"}})" + "\n" +
      R"({"kind":"provider_event","payload":["replay_of_session_id"]})" + "\n" + "not json\n" +
      "\n" + "{\"kind\":\"user_prompt\",\"payload\":\"\xff\"}\n" +
      R"({"kind":"user_prompt","payl)" + "\n" + R"({"kind":"tool_result"})" + "\r\n" +
      R"({"kind":"session_end"})";
  events_write_file(path, content);
  const Result<std::uint64_t> counted = provider_event_count(path);
  ASSERT_TRUE(counted.ok()) << counted.error().to_string();
  // Counted are the first prompt, the provider event with another key, the tool call, the array
  // payload, the line ending in "\r\n" and the last one without a line feed. Left out are the
  // marker, the plain text, the empty line, the ill-formed UTF-8 and the cut line.
  EXPECT_EQ(*counted, 6u);
  EXPECT_EQ(provider_event_count(root_.path() / "missing").value(), 0u);
}

TEST_F(SessionRecordingEventsTest, ManifestThatIsNotAnObjectFailsAfterTheLine) {
  // Valid JSON of the wrong type, so the failure comes from the object check and not from parsing.
  events_write_file(manifest("odd"), "[1, 2]");
  const Status status = record("odd", "UserPromptSubmit");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "manifest " + manifest("odd").string() + " is not a JSON object");
  // The line is appended before the manifest is updated, so a failed status does not mean that
  // nothing was recorded.
  EXPECT_EQ(events_lines(events("odd")).size(), 1u);
  EXPECT_FALSE(fs::exists(folder("odd") / ".lock"));
}

TEST_F(SessionRecordingEventsTest, SessionFolderNames) {
  // The two ids agree in their first 120 characters and differ after them. Folder names are cut at
  // that length, so both sessions end up in one folder.
  const std::string long_id = std::string(120, 'x') + "-first";
  const std::string twin_id = std::string(120, 'x') + "-second";
  ASSERT_TRUE(record("", "SessionStart").ok());
  ASSERT_TRUE(record("../../x", "SessionStart").ok());
  ASSERT_TRUE(record(long_id, "SessionStart").ok());
  ASSERT_TRUE(record(twin_id, "UserPromptSubmit").ok());
  // An empty id gets a fixed folder name instead of writing into the sessions folder itself.
  EXPECT_TRUE(fs::exists(events("unknown-session")));
  // Each dot and slash becomes an underscore, six in all before the "x", so the id cannot climb
  // out of the sessions folder. The line itself keeps the id as it was given.
  const std::vector<json> dotted = events_lines(events("______x"));
  ASSERT_EQ(dotted.size(), 1u);
  EXPECT_EQ(dotted[0].at("session_id"), "../../x");
  const std::vector<json> shared = events_lines(events(std::string(120, 'x')));
  ASSERT_EQ(shared.size(), 2u);
  // The sequence follows the lines of the shared file and not the session id, so the second
  // session's first event gets 2.
  EXPECT_EQ(shared[1].at("sequence"), 2);
  EXPECT_EQ(shared[1].at("session_id"), twin_id);
}

TEST_F(SessionRecordingEventsTest, TranscriptUsageRecordsTheLastReport) {
  recording_on();
  const fs::path transcript = root_.path() / "transcript.jsonl";
  // The report to find is the second one, 30 and 4, not the earlier 1 and 2. Around it lie what a
  // reader must get past: text that is not JSON, a line of over 100,000 bytes, a "\r\n" ending,
  // ill-formed UTF-8 and a last line without a line feed.
  events_write_file(transcript,
                    std::string(R"({"type":"user","message":"hello"})") + "\n" + "not json\n" +
                        R"({"message":{"usage":{"input_tokens":1,"output_tokens":2}}})" + "\n" +
                        "{\"text\":\"" + std::string(100'000, 'y') + "\"}\n" +
                        R"({"message":{"usage":{"input_tokens":30,"output_tokens":4}}})" + "\r\n" +
                        "{\"text\":\"\xff\xfe\"}\n" + R"({"type":"assistant"})");
  const Result<bool> recorded = record_transcript_usage_if_available(
      kClaude, root_.path(), "t-1",
      {.transcript_path = transcript, .turn_id = "turn-7", .source_label = "claude-transcript"});
  ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
  EXPECT_TRUE(*recorded);

  const std::vector<json> lines = events_lines(events("t-1"));
  ASSERT_EQ(lines.size(), 1u);
  const json& line = lines[0];
  EXPECT_EQ(line.at("kind"), "turn_usage");
  EXPECT_EQ(line.at("event_id"), "t-1:TurnUsage:1");
  // Counts the transcript does not give are null and not zero. The total is 30 + 4 = 34, so the
  // earlier report is not added in, and the source is the caller's label.
  const json expected_usage = {{"cache_creation_input_tokens", nullptr},
                               {"cache_read_input_tokens", nullptr},
                               {"input_tokens", 30},
                               {"output_tokens", 4},
                               {"source", "claude-transcript"},
                               {"total_tokens", 34}};
  EXPECT_EQ(line.at("payload"), json({{"agent_id", nullptr},
                                      {"agent_type", nullptr},
                                      {"source", "claude-transcript"},
                                      {"transcript_path", transcript.string()},
                                      {"turn_id", "turn-7"},
                                      {"usage", expected_usage}}));
  // The same usage stands in the payload and at the top of the line, where readers find it for
  // hook events as well.
  EXPECT_EQ(line.at("usage"), expected_usage);
  EXPECT_EQ(line.at("redactions"), json::array());
}

TEST_F(SessionRecordingEventsTest, TranscriptUsageIsFoundUnderEveryKeyHoweverItIsWritten) {
  // Lines that cannot hold a report are passed over unparsed; a report is found under each of
  // its keys, also when the key writes its letters as escapes, and a later line that only
  // mentions usage in its text leaves it the last one.
  recording_on();
  struct Case {
    std::string session;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"usage", R"({"message":{"usage":{"input_tokens":5,"output_tokens":1}}})"},
      {"token_usage", R"({"token_usage":{"input_tokens":5,"output_tokens":1}})"},
      {"tokenUsage", R"({"payload":{"tokenUsage":{"inputTokens":5,"outputTokens":1}}})"},
      {"last_token_usage", R"({"info":{"last_token_usage":{"input_tokens":5,"output_tokens":1}}})"},
      {"total_token_usage", R"({"total_token_usage":{"input_tokens":5,"output_tokens":1}})"},
      {"escaped", R"({"message":{"\u0075s\u0061ge":{"input_tokens":5,"output_tokens":1}}})"},
      {"escaped-capital", R"({"token\u0055sage":{"input_tokens":5,"output_tokens":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const fs::path transcript = root_.path() / (c.session + ".jsonl");
    // The report is neither the first nor the last line. The assistant line after it holds the
    // word "usage" as text and must not be taken for a newer report.
    events_write_file(transcript, R"({"type":"user","message":"hello"})"
                                  "\n" +
                                      c.line + "\n" +
                                      R"({"type":"assistant","text":"the usage was low"})"
                                      "\n" +
                                      "{\"text\":\"" + std::string(10'000, 'z') + "\"}\n");
    // The case name serves as session id, so each case has a folder of its own and exactly one
    // line to check.
    const Result<bool> recorded = record_transcript_usage_if_available(
        kClaude, root_.path(), c.session,
        {.transcript_path = transcript, .source_label = "claude-transcript"});
    ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
    EXPECT_TRUE(*recorded);
    const std::vector<json> lines = events_lines(events(c.session));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("usage").at("input_tokens"), 5);
    // The total 6 is 5 + 1 in every spelling, which shows that both counts were read and not just
    // the first.
    EXPECT_EQ(lines[0].at("usage").at("total_tokens"), 6);
  }
}

TEST_F(SessionRecordingEventsTest, TranscriptUsageNamesTheTurnAndTheAgentAsGiven) {
  // Each id lands under its own key of the payload, null when not given; ill-formed UTF-8 in an
  // id or the label is replaced.
  recording_on();
  const fs::path transcript = root_.path() / "transcript.jsonl";
  events_write_file(transcript, R"({"usage":{"input_tokens":1,"output_tokens":1}})"
                                "\n");
  struct Case {
    std::string session;
    TranscriptUsage usage;
    json expected;  // turn_id, agent_id, agent_type, source
  };
  // Members left out of the braces stay unset and must show up as null. In the "lossy" case the
  // stray byte in the id and in the label each becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"all",
       {.transcript_path = transcript,
        .turn_id = "turn-9",
        .agent_id = "agent-1",
        .agent_type = "reviewer",
        .source_label = "codex-transcript"},
       {"turn-9", "agent-1", "reviewer", "codex-transcript"}},
      {"agent-only",
       {.transcript_path = transcript, .agent_id = "agent-2", .source_label = "l"},
       {nullptr, "agent-2", nullptr, "l"}},
      {"type-only",
       {.transcript_path = transcript, .agent_type = "explorer", .source_label = "l"},
       {nullptr, nullptr, "explorer", "l"}},
      {"lossy",
       {.transcript_path = transcript, .turn_id = "t\xff", .source_label = "l\xfe"},
       {"t\xef\xbf\xbd", nullptr, nullptr, "l\xef\xbf\xbd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const Result<bool> recorded =
        record_transcript_usage_if_available(kClaude, root_.path(), c.session, c.usage);
    ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
    EXPECT_TRUE(*recorded);
    const std::vector<json> lines = events_lines(events(c.session));
    ASSERT_EQ(lines.size(), 1u);
    const json& payload = lines[0].at("payload");
    // Gathers the four values in the order of the expected array, so one comparison covers them
    // and a value under the wrong key shows as a shift.
    EXPECT_EQ(json::array({payload.at("turn_id"), payload.at("agent_id"), payload.at("agent_type"),
                           payload.at("source")}),
              c.expected);
    // The label is written to the usage report as well, and there too with its ill-formed byte
    // replaced.
    EXPECT_EQ(lines[0].at("usage").at("source"), c.expected[3]);
  }
}

TEST_F(SessionRecordingEventsTest, TranscriptWithoutUsageGivesFalse) {
  recording_on();
  const fs::path plain = root_.path() / "plain.jsonl";
  events_write_file(plain, "{\"type\":\"user\"}\n");
  struct Case {
    std::string name;
    std::optional<fs::path> path;
  };
  // Having no path, no file, a folder in place of a file or no report in the file are all ordinary
  // outcomes: the call succeeds and answers false.
  const std::vector<Case> cases = {
      {"no-path", std::nullopt},
      {"missing", root_.path() / "missing.jsonl"},
      {"folder", root_.path()},
      {"no-usage", plain},
  };
  for (const Case& c : cases) {
    const Result<bool> recorded = record_transcript_usage_if_available(
        kClaude, root_.path(), "t-2", {.transcript_path = c.path, .source_label = "label"});
    ASSERT_TRUE(recorded.ok()) << c.name << ": " << recorded.error().to_string();
    EXPECT_FALSE(*recorded) << c.name;
  }
  // Not even an empty session folder may be left, or a session without events would appear to
  // exist.
  EXPECT_FALSE(fs::exists(folder("t-2")));
}

TEST_F(SessionRecordingEventsTest, SwitchOffRecordsNothingButTheTelemetry) {
  const fs::path transcript = root_.path() / "transcript.jsonl";
  events_write_file(transcript, R"({"usage":{"input_tokens":3,"output_tokens":4}})");
  // Recording is off by default and when switched off explicitly. Both passes use the same session
  // and telemetry, so their telemetry events add up.
  for (const bool explicitly_off : {false, true}) {
    SCOPED_TRACE(explicitly_off ? "switched off" : "no switch file");
    if (explicitly_off) {
      ASSERT_TRUE(set_recording_state(kClaude, root_.path(), false).ok());
    }
    ASSERT_TRUE(record_event_if_enabled(kClaude, root_.path(), "off", "SessionStart",
                                        {{"source", "startup"}})
                    .ok());
    const Result<bool> recorded = record_transcript_usage_if_available(
        kClaude, root_.path(), "off",
        {.transcript_path = transcript, .source_label = "claude-transcript"});
    ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
    // The transcript does hold a report, so false here means that nothing was recorded and not
    // that no usage was found.
    EXPECT_FALSE(*recorded);
    EXPECT_FALSE(fs::exists(folder("off")));
  }
  const auto status = services::telemetry::provider_lifecycle_status(root_.path(), "claude");
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  // The result wraps an optional: success alone may still mean there is no status for this
  // provider, so both layers are checked before reading.
  ASSERT_TRUE(status->has_value());
  // Two passes with one SessionStart and one TurnUsage each make four events, though no session
  // folder was written.
  EXPECT_EQ((*status)->events_total, 4u);
  EXPECT_EQ((*status)->last_event, "TurnUsage");
  // The 3 input tokens come from the transcript, so the file is read for telemetry even while
  // recording is off.
  EXPECT_EQ((*status)->events.back().input_tokens, 3u);
}

TEST_F(SessionRecordingEventsTest, AppendBoundedKeepsEightMebibytes) {
  // 8 << 20 is 8,388,608 bytes.
  constexpr size_t kCap = size_t{8} << 20;
  std::string buffer = "ok ";
  // The lone 0xC3 starts a two-byte character that does not follow. It is replaced by U+FFFD, so
  // the buffer stays valid UTF-8.
  append_bounded(buffer, "caf\xC3 done");
  EXPECT_EQ(buffer, "ok caf\xEF\xBF\xBD done");

  // Leaves room for three bytes: "bcd" still fits and "ef" is dropped. The marker is added after
  // the cap, so the finished buffer is longer than kCap by the marker's length.
  buffer.assign(kCap - 3, 'a');
  append_bounded(buffer, "bcdef");
  // The cut starts one byte before the appended text, so the expected tail begins with the last
  // "a" of the filling.
  EXPECT_EQ(buffer.substr(kCap - 4), "abcd\n[output truncated]");
  const std::string full = buffer;
  // Once the marker is there, further text changes nothing, so the marker is neither repeated nor
  // buried under later output.
  append_bounded(buffer, "more");
  EXPECT_EQ(buffer, full);
}

}  // namespace
}  // namespace kelvarin::integrations::session_recording
