// The session recording store's folders and its two switch files: provider ids and folder names,
// session folder names, timestamps, the crash-safe manifest writer and the recording and memory
// switches with their defaults, kept keys, errors and the legacy state migration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "integrations/session_recording.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::session_recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mode_of;
using testing::TempDir;

constexpr std::int64_t kSwitchesNow = 1'700'000'000;

void switches_write_file(const fs::path& path, const std::string& content) {
  // The stream does not create folders, so they have to exist first. The unnamed stream is closed
  // at the end of its statement, which means the content is in the file when the function returns;
  // empty content still creates the file.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string switches_read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file. Binary mode
  // keeps the bytes exact for the tests that compare whole contents.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir`, relative, directories ending in "/".
std::set<std::string> switches_tree(const fs::path& dir) {
  std::set<std::string> out;
  // A missing folder gives an empty set, where the iterator would throw. symlink_status looks at
  // the entry itself, so a dangling link still counts as present.
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = entry.path().lexically_relative(dir).string();
    // A link to a folder is listed without the slash, and the iterator does not descend into it.
    // The set sorts the names, so the unspecified order of the iteration does not reach the
    // comparisons.
    out.insert(fs::is_directory(fs::symlink_status(entry.path())) ? rel + "/" : rel);
  }
  return out;
}

// Runs the scope in `dir` and returns to the previous working folder at its end.
class SwitchesInDirectory {
 public:
  // The old folder is stored in the initializer, before the body changes it. The working folder
  // belongs to the whole process, so threads running meanwhile would see the change too.
  explicit SwitchesInDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  // Declare the guard after the TempDir it enters: it is then destroyed first, and the process has
  // left the folder before the TempDir goes.
  ~SwitchesInDirectory() { fs::current_path(previous_); }
  SwitchesInDirectory(const SwitchesInDirectory&) = delete;
  SwitchesInDirectory& operator=(const SwitchesInDirectory&) = delete;

 private:
  fs::path previous_;
};

// The clock at kSwitchesNow and a half, so timestamps are exact and rounded down.
class SessionRecordingSwitchesTest : public ::testing::Test {
 protected:
  common::clock::FixedClock clock_{common::clock::from_unix_millis(kSwitchesNow * 1000 + 500)};
  // Has to follow clock_, which it refers to: members are built in order and destroyed in reverse,
  // so the override ends while the clock still exists.
  common::clock::ScopedClockOverride use_clock_{clock_};
};

// One of the two switches, so that their shared behaviour is tested on both.
struct SwitchKind {
  std::string name;
  std::string folder_suffix;  // "-sessions" or "-state"
  std::string file;           // "recording.json" or "integration.json"
  std::function<Result<json>(RecordingProvider, const fs::path&, bool)> set;
  // The switch as its reader reports it: recording_state's `enabled`, or kelvarin_enabled.
  std::function<Result<bool>(RecordingProvider, const fs::path&)> enabled;
};

// Both rows get the same signatures, so one loop can drive either switch. kelvarin_enabled already
// returns a bool; recording_state returns the whole object and needs the adapter.
std::vector<SwitchKind> switches_kinds() {
  return {
      {"recording", "-sessions", "recording.json", set_recording_state,
       [](RecordingProvider provider, const fs::path& root) -> Result<bool> {
         // An error has to leave the adapter as it came, since the test of damaged files compares
         // its code and its exact outermost message.
         KELVARIN_ASSIGN_OR_RETURN(const json state, recording_state(provider, root));
         // Throws when the key is missing or not a boolean, so the adapter suits files written by
         // a set and the default value, not arbitrary stored content.
         return state.at("enabled").get<bool>();
       }},
      {"memory", "-state", "integration.json", set_kelvarin_state, kelvarin_enabled},
  };
}

// Spells the location out instead of asking session_root or provider_state_dir, so the tests check
// where the files really land. Codex and the recording switch give
// root/.kelvarin/codex-sessions/recording.json.
fs::path switches_file(const SwitchKind& kind, RecordingProvider provider, const fs::path& root) {
  return root / ".kelvarin" / (std::string(as_str(provider)) + kind.folder_suffix) / kind.file;
}

TEST_F(SessionRecordingSwitchesTest, ProviderIdsAndFolders) {
  const std::vector<std::pair<RecordingProvider, std::string>> ids = {
      {RecordingProvider::Claude, "claude"},
      {RecordingProvider::Codex, "codex"},
      {RecordingProvider::GeminiCli, "gemini-cli"},
      {RecordingProvider::Agy, "agy"},
      {RecordingProvider::Dovi, "dovi"},
      {RecordingProvider::OpenClaw, "openclaw"},
      {RecordingProvider::Hermes, "hermes"},
      {RecordingProvider::QuorelRuntime, "quorel_runtime"},
  };
  for (const auto& [provider, id] : ids)
    EXPECT_EQ(as_str(provider), id);

  // The paths are compared as text. The last check shows that a relative root stays relative and
  // is not resolved against the working folder.
  const fs::path root = "/work/project";
  EXPECT_EQ(session_root(RecordingProvider::Claude, root),
            "/work/project/.kelvarin/claude-sessions");
  EXPECT_EQ(provider_state_dir(RecordingProvider::Claude, root),
            "/work/project/.kelvarin/claude-state");
  EXPECT_EQ(session_root(RecordingProvider::GeminiCli, root),
            "/work/project/.kelvarin/gemini-cli-sessions");
  EXPECT_EQ(provider_state_dir(RecordingProvider::GeminiCli, root),
            "/work/project/.kelvarin/gemini-cli-state");
  EXPECT_EQ(session_root(RecordingProvider::QuorelRuntime, "project"),
            "project/.kelvarin/quorel_runtime-sessions");
}

TEST_F(SessionRecordingSwitchesTest, SafeComponent) {
  std::string two_hundred;
  for (int i = 0; i < 100; ++i)
    two_hundred += "a.";
  std::string mapped_120;
  for (int i = 0; i < 60; ++i)
    mapped_120 += "a_";
  std::string accents;  // 130 characters of two bytes each
  for (int i = 0; i < 130; ++i)
    accents += "\xC3\xA9";
  // Characters other than ASCII letters, digits, "-" and "_" become one "_" each, however many
  // bytes they take, and an ill-formed byte counts as one character. The result stops at 120
  // characters: 130 accented letters, 260 bytes, give 120 underscores. The "bad" literal is split
  // because the "e" of "end" would otherwise be read as another hex digit of the escape.
  const struct {
    std::string id;
    std::string folder;
  } cases[] = {
      {"", "unknown-session"},
      {"../../x", "______x"},
      {"Abc-019-xyz", "Abc-019-xyz"},
      {"a_b.c/d e:f", "a_b_c_d_e_f"},
      {"s\xC3\xA9ssion-\xE6\xBC\xA2\xF0\x9F\x99\x82", "s_ssion-__"},
      {"bad\xFF\xFE"
       "end",
       "bad__end"},
      {two_hundred, mapped_120},
      {std::string(200, 'z'), std::string(120, 'z')},
      {accents, std::string(120, '_')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(safe_component(c.id), c.folder);
  }
}

TEST_F(SessionRecordingSwitchesTest, TimestampIsWholeUnixSeconds) {
  EXPECT_EQ(timestamp(), "unix:1700000000");
  clock_.set(common::clock::from_unix_seconds(0));
  EXPECT_EQ(timestamp(), "unix:0");
  // A time before 1970 is held at zero: -1.5 seconds gives "unix:0" and no negative number.
  clock_.set(common::clock::from_unix_millis(-1500));
  EXPECT_EQ(timestamp(), "unix:0");
}

// The defaults are opposite, and the recording default has three keys, without schema_version and
// updated_at, because no write has taken place. Reading must not create even the .kelvarin folder.
TEST_F(SessionRecordingSwitchesTest, WithoutFilesRecordingIsOffAndMemoryOnAndNothingIsWritten) {
  for (const RecordingProvider provider : {RecordingProvider::Claude, RecordingProvider::Hermes}) {
    SCOPED_TRACE(std::string(as_str(provider)));
    TempDir dir;
    const fs::path root = dir.path() / "project";
    fs::create_directories(root);

    Result<json> state = recording_state(provider, root);
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    EXPECT_EQ(*state, json({{"enabled", false},
                            {"project_root", root.string()},
                            {"provider", std::string(as_str(provider))}}));
    Result<bool> memory = kelvarin_enabled(provider, root);
    ASSERT_TRUE(memory.ok()) << memory.error().to_string();
    EXPECT_TRUE(*memory);
    EXPECT_EQ(switches_tree(root), std::set<std::string>{});
  }
}

TEST_F(SessionRecordingSwitchesTest, SetThenReadGivesTheFiveKeys) {
  for (const SwitchKind& kind : switches_kinds()) {
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(kind.name + (enabled ? " on" : " off"));
      TempDir dir;
      const fs::path root = dir.path() / "project";
      const RecordingProvider provider = RecordingProvider::Codex;

      // The project folder has not been created here, so the set has to make the missing folders
      // itself.
      Result<json> written = kind.set(provider, root, enabled);
      ASSERT_TRUE(written.ok()) << written.error().to_string();
      const json expected = {{"enabled", enabled},
                             {"project_root", root.string()},
                             {"provider", "codex"},
                             {"schema_version", 1},
                             {"updated_at", "unix:1700000000"}};
      EXPECT_EQ(*written, expected);

      const fs::path file = switches_file(kind, provider, root);
      EXPECT_EQ(json::parse(switches_read_file(file)), expected);
      EXPECT_EQ(mode_of(file), 0600);
      // The writer's temporary file is gone: the folder holds the switch alone.
      EXPECT_EQ(switches_tree(file.parent_path()), std::set<std::string>{kind.file});

      Result<bool> read = kind.enabled(provider, root);
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(*read, enabled);
      // The recording reader hands back the stored object, so all five keys can be compared; the
      // memory reader returns just the boolean.
      if (kind.name == "recording") {
        Result<json> state = recording_state(provider, root);
        ASSERT_TRUE(state.ok()) << state.error().to_string();
        EXPECT_EQ(*state, expected);
      }
    }
  }
}

// Pins the exact layout: two spaces of indent, sorted keys and no line feed after the last brace.
// The root is inserted as it is, so the temporary path must hold nothing that JSON would escape.
TEST_F(SessionRecordingSwitchesTest, SwitchFileBytes) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  ASSERT_TRUE(set_recording_state(RecordingProvider::Claude, root, true).ok());
  EXPECT_EQ(switches_read_file(root / ".kelvarin/claude-sessions/recording.json"),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"project_root\": \"" +
                root.string() +
                "\",\n"
                "  \"provider\": \"claude\",\n"
                "  \"schema_version\": 1,\n"
                "  \"updated_at\": \"unix:1700000000\"\n"
                "}");
}

TEST_F(SessionRecordingSwitchesTest, WriteManifestIsPrettySortedPrivateAndReplacesWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "session" / "manifest.json";
  const json value = {{"zeta", json::array({1, 2})}, {"alpha", {{"y", "z"}, {"b", nullptr}}}};
  ASSERT_TRUE(write_manifest(path, value).ok());
  EXPECT_EQ(switches_read_file(path),
            "{\n"
            "  \"alpha\": {\n"
            "    \"b\": null,\n"
            "    \"y\": \"z\"\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}");
  EXPECT_EQ(mode_of(path), 0600);

  // A second write replaces the file and leaves no temporary beside it.
  ASSERT_TRUE(write_manifest(path, json::object()).ok());
  // The new content is far shorter than the old, so writing over the old bytes without replacing
  // the file would leave a visible remainder.
  EXPECT_EQ(switches_read_file(path), "{}");
  EXPECT_EQ(switches_tree(path.parent_path()), std::set<std::string>{"manifest.json"});
}

// A link at the target path is an error: the write neither follows it, which would change a file
// elsewhere, nor puts a regular file in its place.
TEST_F(SessionRecordingSwitchesTest, WriteManifestRefusesALinkedTarget) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  switches_write_file(elsewhere, "untouched");
  const fs::path path = dir.path() / "manifest.json";
  fs::create_symlink(elsewhere, path);
  EXPECT_FALSE(write_manifest(path, json::object()).ok());
  EXPECT_EQ(switches_read_file(elsewhere), "untouched");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
}

// A boolean false is the one value here that turns memory off. Strings, numbers, null, a missing
// key and even a top-level array fall back to the default, on. These files are valid JSON, so the
// result is no error.
TEST_F(SessionRecordingSwitchesTest, MemorySwitchReadsOnlyABooleanEnabled) {
  const struct {
    std::string content;
    bool enabled;
  } cases[] = {
      {R"({"enabled": false})", false},
      {R"({"enabled": true})", true},
      {R"({"enabled": "yes"})", true},
      {R"({"enabled": "false"})", true},
      {R"({"enabled": 0})", true},
      {R"({"enabled": null})", true},
      {R"({})", true},
      {R"([false])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    switches_write_file(dir.path() / ".kelvarin/dovi-state/integration.json", c.content);
    Result<bool> enabled = kelvarin_enabled(RecordingProvider::Dovi, dir.path());
    ASSERT_TRUE(enabled.ok()) << enabled.error().to_string();
    EXPECT_EQ(*enabled, c.enabled);
  }
}

// The reader neither checks types nor adds missing keys: "maybe" stays a string and no
// project_root appears. A caller cannot rely on the default object's keys once a file exists.
TEST_F(SessionRecordingSwitchesTest, RecordingStateReturnsTheStoredValueUnchanged) {
  TempDir dir;
  const std::string stored = R"({"enabled": "maybe", "extra": [1]})";
  switches_write_file(dir.path() / ".kelvarin/agy-sessions/recording.json", stored);
  Result<json> state = recording_state(RecordingProvider::Agy, dir.path());
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(*state, json::parse(stored));
}

TEST_F(SessionRecordingSwitchesTest, DamagedSwitchFilesAreErrorsAndASetRepairsThem) {
  // Text that does not parse is reported as kCorrupt with "parsing ", a path that cannot be read
  // as a file as kInvalidArgument with "reading ". Neither falls back to the default, so damage is
  // not mistaken for a switch that was never set.
  const struct {
    std::string name;
    std::function<void(const fs::path& file)> damage;
    ErrorCode code;
    std::string context;  // the outermost message, before the path
  } damages[] = {
      // What a power loss during a write without a flush leaves.
      {"empty", [](const fs::path& file) { switches_write_file(file, ""); }, ErrorCode::kCorrupt,
       "parsing "},
      {"cut short", [](const fs::path& file) { switches_write_file(file, "{\n  \"enabled\": tr"); },
       ErrorCode::kCorrupt, "parsing "},
      {"a folder", [](const fs::path& file) { fs::create_directories(file); },
       ErrorCode::kInvalidArgument, "reading "},
  };
  for (const SwitchKind& kind : switches_kinds()) {
    for (const auto& d : damages) {
      SCOPED_TRACE(kind.name + ": " + d.name);
      TempDir dir;
      const fs::path file = switches_file(kind, RecordingProvider::OpenClaw, dir.path());
      d.damage(file);
      Result<bool> read = kind.enabled(RecordingProvider::OpenClaw, dir.path());
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().code(), d.code) << read.error().to_string();
      EXPECT_EQ(read.error().message(), d.context + file.string());
      if (d.name == "a folder") continue;  // a folder is not replaced by a file

      Result<json> written = kind.set(RecordingProvider::OpenClaw, dir.path(), false);
      ASSERT_TRUE(written.ok()) << written.error().to_string();
      // Five keys means that the set started afresh: nothing of the damaged text is carried over,
      // unlike the unknown keys of a readable file.
      EXPECT_EQ(written->size(), 5u);
      Result<bool> repaired = kind.enabled(RecordingProvider::OpenClaw, dir.path());
      ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
      EXPECT_FALSE(*repaired);
    }
  }
}

TEST_F(SessionRecordingSwitchesTest, UnknownKeysSurviveASet) {
  for (const SwitchKind& kind : switches_kinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path file = switches_file(kind, RecordingProvider::Claude, dir.path());
    // The set owns five keys and overwrites them whatever they held: "someone" becomes "claude"
    // and version 7 becomes 1. "note" and "tools" belong to nobody here and are kept, nested
    // values included.
    switches_write_file(file, R"({"enabled": true, "note": "keep me", "provider": "someone",
                                  "schema_version": 7, "tools": {"a": 1}})");
    Result<json> written = kind.set(RecordingProvider::Claude, dir.path(), false);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    const json expected = {{"enabled", false},
                           {"note", "keep me"},
                           {"project_root", dir.path().string()},
                           {"provider", "claude"},
                           {"schema_version", 1},
                           {"tools", {{"a", 1}}},
                           {"updated_at", "unix:1700000000"}};
    EXPECT_EQ(*written, expected);
    EXPECT_EQ(json::parse(switches_read_file(file)), expected);
  }
}

TEST_F(SessionRecordingSwitchesTest, ARelativeRootWorks) {
  TempDir dir;
  SwitchesInDirectory in_dir(dir.path());
  for (const SwitchKind& kind : switches_kinds()) {
    SCOPED_TRACE(kind.name);
    Result<json> written = kind.set(RecordingProvider::Codex, "project", false);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(written->at("project_root"), "project");
    // Looks the file up through the temporary folder's own path, which proves that the relative
    // root was taken from the working folder.
    EXPECT_TRUE(
        fs::is_regular_file(switches_file(kind, RecordingProvider::Codex, dir.path() / "project")));
    Result<bool> read = kind.enabled(RecordingProvider::Codex, "project");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_FALSE(*read);
  }
  // Hermes has no file here, so this covers the default object, which repeats the root as given
  // too.
  Result<json> state = recording_state(RecordingProvider::Hermes, "project");
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(state->at("project_root"), "project");
}

TEST_F(SessionRecordingSwitchesTest, ANonUtf8RootIsWrittenWithReplacementCharacters) {
  TempDir dir;
  // The byte 0xFF cannot occur in UTF-8, and nlohmann::json by default throws when it serializes
  // such a string, so the root has to be converted before the write. The literal is split so that
  // "ec" is not read as part of the hex escape.
  const fs::path root = dir.path() /
                        "proj\xFF"
                        "ect";
  Result<json> written = set_kelvarin_state(RecordingProvider::Claude, root, true);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  const std::string shown = dir.path().string() +
                            "/proj\xEF\xBF\xBD"
                            "ect";
  EXPECT_EQ(written->at("project_root"), shown);
  // The set above wrote the memory switch alone, so this reads the recording default, which needs
  // the same conversion to U+FFFD (EF BF BD).
  Result<json> state = recording_state(RecordingProvider::Claude, root);
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(state->at("project_root"), shown);
}

TEST_F(SessionRecordingSwitchesTest, LegacyStateIsMigratedFirst) {
  const struct {
    std::string name;
    // Returns void because the ASSERT macros need it. A failed one leaves just the lambda, so the
    // folder checks after op.run still run.
    std::function<void(const fs::path& root)> run;
  } operations[] = {
      {"recording_state",
       [](const fs::path& root) {
         Result<json> state = recording_state(RecordingProvider::Claude, root);
         ASSERT_TRUE(state.ok()) << state.error().to_string();
         // The legacy values are the opposite of the defaults, here and for the memory switch
         // below. A reader that skipped the migration would report recording off and memory on,
         // and fail.
         EXPECT_EQ(state->at("enabled"), true);
         EXPECT_EQ(state->at("note"), "legacy");
       }},
      {"kelvarin_enabled",
       [](const fs::path& root) {
         Result<bool> enabled = kelvarin_enabled(RecordingProvider::Claude, root);
         ASSERT_TRUE(enabled.ok()) << enabled.error().to_string();
         EXPECT_FALSE(*enabled);
       }},
      {"set_recording_state",
       [](const fs::path& root) {
         Result<json> written = set_recording_state(RecordingProvider::Claude, root, false);
         ASSERT_TRUE(written.ok()) << written.error().to_string();
         // "note" survives as an unknown key, which works only if the old file was moved into
         // place before the set read it.
         EXPECT_EQ(written->at("note"), "legacy");
       }},
      {"set_kelvarin_state",
       [](const fs::path& root) {
         Result<json> written = set_kelvarin_state(RecordingProvider::Claude, root, true);
         ASSERT_TRUE(written.ok()) << written.error().to_string();
         EXPECT_EQ(written->at("note"), "legacy");
       }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    TempDir dir;
    const fs::path root = dir.path();
    switches_write_file(root / ".vostrel/claude-sessions/recording.json",
                        R"({"enabled": true, "note": "legacy"})");
    switches_write_file(root / ".vostrel/claude-state/integration.json",
                        R"({"enabled": false, "note": "legacy"})");
    op.run(root);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".vostrel")));
    // Both files must have moved although each operation uses one of them: the migration covers
    // the provider's two folders at once, and the old parent folder is gone.
    EXPECT_TRUE(fs::is_regular_file(root / ".kelvarin/claude-sessions/recording.json"));
    EXPECT_TRUE(fs::is_regular_file(root / ".kelvarin/claude-state/integration.json"));
  }
}

// Reads fail as well as writes. Falling back to a default would hide that the old settings were
// not carried over.
TEST_F(SessionRecordingSwitchesTest, AFailedMigrationFailsEveryOperation) {
  const std::vector<std::pair<std::string, std::function<bool(const fs::path&)>>> operations = {
      {"recording_state",
       [](const fs::path& root) { return recording_state(RecordingProvider::Claude, root).ok(); }},
      {"kelvarin_enabled",
       [](const fs::path& root) { return kelvarin_enabled(RecordingProvider::Claude, root).ok(); }},
      {"set_recording_state",
       [](const fs::path& root) {
         return set_recording_state(RecordingProvider::Claude, root, true).ok();
       }},
      {"set_kelvarin_state",
       [](const fs::path& root) {
         return set_kelvarin_state(RecordingProvider::Claude, root, true).ok();
       }},
  };
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    TempDir dir;
    // A legacy state path that is a file cannot be migrated.
    switches_write_file(dir.path() / ".vostrel", "not a folder");
    EXPECT_FALSE(run(dir.path()));
    // The name has no trailing slash, so the legacy path is still a file, and the failed operation
    // has left no .kelvarin folder behind.
    EXPECT_EQ(switches_tree(dir.path()), std::set<std::string>{".vostrel"});
  }
}

}  // namespace
}  // namespace kelvarin::integrations::session_recording
