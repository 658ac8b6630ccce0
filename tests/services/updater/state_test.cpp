/*
 * Tests what the updater remembers between runs and how it finds out how the program was
 * installed. A state is turned into JSON, stored in a cache file named by a hash of the
 * executable's path, and guarded by a lock file beside it; the install method comes from the
 * executable's path and marker files near it. Time is read from a fixed clock, which makes the age
 * of a lock exact. Unusable input mostly yields an empty optional, so the tests compare against
 * that instead of an error.
 */
#include "services/updater/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "services/updater/support.hpp"

namespace kelvarin::services::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;

class StateTest : public testing::UpdaterTest {
 protected:
  // The base class is built first, so exe_ is ready to use here, and the settings stay in force
  // for the whole test.
  StateTest() : settings_(testing::test_settings("https://releases.example.test", "", exe_)) {}
  ScopedSettings settings_;
};

TEST_F(StateTest, StateFileForm) {
  UpdateState state;
  state.checked_at = 1700000000;
  state.checked_current_version = "0.6.0";
  state.latest_version = "0.7.0";
  state.install_method = "pipx";
  // Compares the exact text, which fixes the order of the keys and has an absent version written
  // as null instead of left out.
  EXPECT_EQ(state_json(state),
            R"({"checked_at":1700000000,"checked_current_version":"0.6.0",)"
            R"("latest_version":"0.7.0","install_method":"pipx","notified_version":null})");
  EXPECT_EQ(parse_state(state_json(state)), state);

  struct Case {
    std::string name;
    std::string text;
    std::optional<UpdateState> expected;
  };
  UpdateState bare;
  bare.checked_at = 5;
  bare.checked_current_version = "0.6.0";
  UpdateState notified = bare;
  notified.notified_version = "0.7.0";
  // The two optional versions may be missing or null with the same result, and unknown keys are
  // ignored. checked_at and install_method must be present, though the method may be empty. A
  // negative time rejects the whole state.
  const Case cases[] = {
      {"versions missing",
       R"({"checked_at":5,"checked_current_version":"0.6.0","install_method":""})", bare},
      {"versions null and unknown keys",
       R"({"extra":[1],"checked_at":5,"checked_current_version":"0.6.0","install_method":"",)"
       R"("latest_version":null,"notified_version":"0.7.0"})",
       notified},
      {"checked_at missing", R"({"checked_current_version":"0.6.0","install_method":""})",
       std::nullopt},
      {"install_method missing", R"({"checked_at":5,"checked_current_version":"0.6.0"})",
       std::nullopt},
      {"negative time",
       R"({"checked_at":-5,"checked_current_version":"0.6.0","install_method":""})", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"not JSON", "checked_at=5", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_state(c.text), c.expected) << c.name;
  }
}

TEST_F(StateTest, WriteAndReadBack) {
  const fs::path path = temp_.path() / "cache" / "kelvarin" / "update-x.json";
  UpdateState state;
  state.checked_at = 7;
  state.checked_current_version = "0.6.0";
  state.install_method = "npm";
  ASSERT_TRUE(write_state(path, state).ok());
  EXPECT_EQ(read_state(path), state);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the state file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A bare file name is refused instead of being written to the current folder.
  EXPECT_EQ(write_state("update-x.json", state).error().message(),
            "update cache path has no parent");
  EXPECT_EQ(read_state(temp_.path() / "missing.json"), std::nullopt);
  // A state file reached through a symbolic link is not read.
  const fs::path link = temp_.path() / "link.json";
  fs::create_symlink(path, link);
  EXPECT_EQ(read_state(link), std::nullopt);
}

TEST_F(StateTest, CacheFolder) {
  struct Case {
    std::string name;
    // Unset and empty are separate cases: nullopt stands for no variable, "" for one with an empty
    // value.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  // XDG_CACHE_HOME counts only when it is an absolute path; empty or relative values fall back to
  // .cache under HOME. With no usable HOME either, there is no cache folder.
  const Case cases[] = {
      {"xdg", "/x/cache", "/home/u", "/x/cache/kelvarin"},
      {"empty xdg", "", "/home/u", "/home/u/.cache/kelvarin"},
      {"relative xdg", "cache", "/home/u", "/home/u/.cache/kelvarin"},
      {"home only", std::nullopt, "/home/u", "/home/u/.cache/kelvarin"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"empty home", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto dir = cache_dir();
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected) << c.name;
    // Without a cache folder there is no state path either, so callers have to handle both being
    // absent.
    EXPECT_EQ(state_path("/opt/kelvarin/bin/kelvarin").has_value(), c.expected.has_value())
        << c.name;
  }
}

TEST_F(StateTest, StateFileNamedByTheExecutable) {
  // SipHash-1-3 of "optkelvarinbinkelvarin" and 22 as 8 bytes, by the independent script
  // tests/fixtures/hash/siphash13.py.
  EXPECT_EQ(state_path("/opt/kelvarin/bin/kelvarin"),
            temp_.path() / "cache" / "kelvarin" / "update-4e5011e56ea6b6bc.json");
  // The hash takes the names in the path without separators, 3 + 8 + 3 + 8 = 22 bytes for this
  // one, so a doubled slash or a "." adds nothing.
  EXPECT_EQ(executable_hash("/opt//kelvarin/./bin/kelvarin"),
            executable_hash("/opt/kelvarin/bin/kelvarin"));
  EXPECT_NE(executable_hash("/opt/kelvarin/bin/kelvarin"),
            executable_hash("/opt/kelvarin/bin2/kelvarin"));

  // A second path to one executable is the same installation; another executable is not.
  const fs::path other = temp_.path() / "other" / "kelvarin";
  write_text(other, "x");
  const fs::path link = temp_.path() / "link-to-kelvarin";
  fs::create_symlink(exe_, link);
  // Links are resolved before hashing, so starting the program through a link finds the same
  // state.
  EXPECT_EQ(state_path(link), state_path(exe_));
  EXPECT_NE(state_path(other), state_path(exe_));
}

TEST_F(StateTest, LockIsExclusiveAndBrokenWhenStale) {
  const fs::path state = temp_.path() / "cache" / "kelvarin" / "update-x.json";
  const fs::path lock_file = temp_.path() / "cache" / "kelvarin" / "update-x.lock";
  {
    std::optional<FileLock> lock = try_lock(state);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(lock->path(), lock_file);
    EXPECT_TRUE(fs::exists(lock_file));
    // The second attempt comes back empty at once instead of waiting, even within the same
    // process.
    EXPECT_FALSE(try_lock(state).has_value()) << "held";
  }
  EXPECT_FALSE(fs::exists(lock_file)) << "released on destruction";

  struct Case {
    int64_t age_seconds;
    bool taken;
  };
  // A lock is stale from exactly 300 seconds on: 299 is still held, 300 is taken over. An age of
  // -60 puts the file's time in the future, which does not count as stale.
  const Case cases[] = {{0, false}, {299, false}, {300, true}, {5000, true}, {-60, false}};
  for (const Case& c : cases) {
    write_text(lock_file, "");
    // The entries are access and modification time. The fixture's clock stands at kNow, so an age
    // of 300 means a file dated kNow - 300.
    const timespec times[2] = {{kNow - c.age_seconds, 0}, {kNow - c.age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_file.c_str(), times, 0), 0);
    std::optional<FileLock> lock = try_lock(state);
    EXPECT_EQ(lock.has_value(), c.taken) << "age " << c.age_seconds;
    // Releases before the next check: a lock that was taken removes its file, while one that was
    // refused must leave the other holder's file alone.
    lock.reset();
    EXPECT_EQ(fs::exists(lock_file), !c.taken) << "age " << c.age_seconds;
    fs::remove(lock_file);
  }
}

TEST_F(StateTest, ReleaseLeavesAnotherHoldersLock) {
  const fs::path state = temp_.path() / "cache" / "kelvarin" / "update-x.json";
  const fs::path lock_file = temp_.path() / "cache" / "kelvarin" / "update-x.lock";
  std::optional<FileLock> lock = try_lock(state);
  ASSERT_TRUE(lock.has_value());
  // Another process broke this lock as stale and took it (a new file in its place).
  write_text(temp_.path() / "new.lock", "");
  // The rename puts a different file at the same path, so release has to recognise its own file
  // and cannot go by the name. Deleting by name would free a lock that someone else holds.
  fs::rename(temp_.path() / "new.lock", lock_file);
  lock->release();
  EXPECT_TRUE(fs::exists(lock_file));
}

TEST_F(StateTest, LockFolderCannotBeMade) {
  write_text(temp_.path() / "file", "");
  // The parent is a regular file, so no folder can be made there; the caller just gets no lock.
  EXPECT_FALSE(try_lock(temp_.path() / "file" / "update-x.json").has_value());
}

TEST_F(StateTest, InstallMethod) {
  struct Case {
    std::string name;
    std::string exe;                    // relative to the temporary folder
    std::optional<std::string> method;  // content of kelvarin-install-method
    bool managed;                       // .kelvarin-managed beside the executable
    std::optional<std::string> expected;
  };
  // The pipx folder in the path wins over the marker word, and the marker over the managed file.
  // Blanks and line ends around the word are dropped. A word that is not known falls through to
  // the managed file, so "brew" gives "standalone" with it and nothing without it.
  const Case cases[] = {
      {"pipx path beats the marker", "home/.local/pipx/venvs/kelvarin/bin/kelvarin", "npm", false,
       "pipx"},
      {"marker pipx with blanks", "a/kelvarin", " pipx\n", false, "pipx"},
      {"marker npm", "b/kelvarin", "npm", true, "npm"},
      {"marker pip", "c/kelvarin", "pip\r\n", false, "pip"},
      {"marker standalone", "d/kelvarin", "standalone", false, "standalone"},
      {"unknown word, managed", "e/kelvarin", "brew", true, "standalone"},
      {"unknown word alone", "f/kelvarin", "brew", false, std::nullopt},
      {"marker word unknown", "g/kelvarin", "unknown", false, std::nullopt},
      {"managed only", "h/kelvarin", std::nullopt, true, "standalone"},
      {"nothing", "i/kelvarin", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case has a folder of its own, so a marker written for one is not seen by another.
    const fs::path exe = temp_.path() / c.exe;
    write_text(exe, "x");
    if (c.method) write_text(exe.parent_path() / "kelvarin-install-method", *c.method);
    if (c.managed) write_text(exe.parent_path() / ".kelvarin-managed", "");
    EXPECT_EQ(install_method(exe), c.expected) << c.name;
  }
  EXPECT_EQ(install_method("kelvarin"), std::nullopt) << "no parent folder";

  // A managed marker that is a symbolic link is not the installer's.
  const fs::path exe = temp_.path() / "j" / "kelvarin";
  write_text(exe, "x");
  write_text(temp_.path() / "elsewhere", "");
  fs::create_symlink(temp_.path() / "elsewhere", exe.parent_path() / ".kelvarin-managed");
  EXPECT_EQ(install_method(exe), std::nullopt);
}

TEST_F(StateTest, InstallSourceTakesOnlyKnownWordsFromTheState) {
  // Makes detection answer "standalone", so the cases can tell a stored word from a detected one.
  mark_managed();
  struct Case {
    std::string stored;
    std::string expected;
  };
  // A stored "unknown" is kept even though detection would do better. Empty or unrecognised text
  // is dropped and the method detected again, so arbitrary text from the state file is not passed
  // on.
  const Case cases[] = {
      {"pipx", "pipx"},
      {"unknown", "unknown"},
      {"", "standalone"},
      {"npm`; rm -rf ~; `", "standalone"},
  };
  for (const Case& c : cases) {
    UpdateState state;
    state.install_method = c.stored;
    EXPECT_EQ(install_source(state, exe_), c.expected) << c.stored;
  }
  UpdateState empty;
  // With no stored word and no markers to find, the answer is the word "unknown" and not an empty
  // string.
  EXPECT_EQ(install_source(empty, temp_.path() / "nowhere" / "kelvarin"), "unknown");
}

TEST_F(StateTest, NowSeconds) {
  EXPECT_EQ(now_seconds(), static_cast<uint64_t>(kNow));
  // Must be declared before the override that uses it, so that it is destroyed after it.
  common::clock::FixedClock before_epoch(common::clock::from_unix_seconds(-10));
  common::clock::ScopedClockOverride use(before_epoch);
  // Times before 1970 become 0; converting -10 to unsigned would give 18446744073709551606.
  EXPECT_EQ(now_seconds(), 0u);
}

}  // namespace
}  // namespace kelvarin::services::updater
