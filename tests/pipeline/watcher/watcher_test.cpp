#include "pipeline/watcher/watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::watcher {
namespace {

namespace fs = std::filesystem;

// Hands the watcher's channel to the test, which then sends batches by hand: no disk watch, no
// waiting.
class ManualSource final : public EventSource {
 public:
  // Keeps a bare pointer to the caller's channel slot, so the slot must still exist when start()
  // runs.
  explicit ManualSource(std::shared_ptr<BatchChannel>* channel) : channel_(channel) {}
  // Ignores the root and moves the channel into the test's slot. The slot is filled once the
  // watcher has started its source, so a test can send as soon as creation returns.
  Status start(const std::string&, std::shared_ptr<BatchChannel> channel) override {
    *channel_ = std::move(channel);
    return ok_status();
  }

 private:
  std::shared_ptr<BatchChannel>* channel_;
};

// Refuses to start, so that a test can check that the source's own error reaches the caller of
// create_with_source().
class FailingSource final : public EventSource {
 public:
  Status start(const std::string&, std::shared_ptr<BatchChannel>) override {
    return Error(ErrorCode::kIo, "no watch for you");
  }
};

// Builds a seed entry with just the two fields these tests rely on. The source is the path
// relative to the root, in the same form as the path of a reported change; that is how a seeded
// text is found again as the previous text.
records::source::SourceDocument document(std::string path, std::string text) {
  records::source::SourceDocument doc;
  doc.source = std::move(path);
  doc.content = std::move(text);
  return doc;
}

// Holds one watcher over a temporary folder. Until start() has run, channel_ and watcher_ are
// null, so injecting or draining before it would dereference a null pointer.
class WatcherTest : public ::testing::Test {
 protected:
  // May be called again within a test: the new source overwrites channel_ and the old watcher is
  // replaced, which gives an empty baseline over the same folder. A failed ASSERT here leaves only
  // this helper, not the test that called it.
  void start(std::vector<std::string> patterns = {}) {
    auto made = WorkspaceWatcher::create_with_source(dir_.path().string(), std::move(patterns),
                                                     std::make_unique<ManualSource>(&channel_));
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    watcher_ = std::move(made).value();
  }

  std::string abs(const std::string& relative) const { return dir_ / relative; }

  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories(fs::path(abs(relative)).parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the next line injects or drains. Binary mode keeps bytes such as 0xe9 as they are.
    std::ofstream(abs(relative), std::ios::binary | std::ios::trunc) << text;
  }

  // One batch of one event per path, all of `kind`.
  void inject_each(EventKind kind, const std::vector<std::string>& relatives) const {
    EventBatch batch;
    for (const std::string& relative : relatives) {
      batch.events.push_back({kind, {abs(relative)}});
    }
    channel_->send(std::move(batch));
  }
  void inject(EventKind kind, const std::string& relative) const { inject_each(kind, {relative}); }

  // Drains exactly once and keeps the paths alone. Tests about error batches depend on that, since
  // one drain may leave later batches waiting in the channel.
  std::vector<std::string> drained_paths() {
    std::vector<std::string> paths;
    for (const auto& change : watcher_->take_file_changes())
      paths.push_back(change.path);
    return paths;
  }

  // Members are destroyed in reverse order, so the watcher goes first and the folder it watches
  // last.
  kelvarin::testing::TempDir dir_{"watcher"};
  std::shared_ptr<BatchChannel> channel_;
  std::unique_ptr<WorkspaceWatcher> watcher_;
};

// Pins the rule on relative paths by pairs of near misses. An absolute path, a leading "." or any
// ".." counts as sensitive, while an inner "." or a doubled slash does not. Names match without
// regard to case and as whole names or endings: ".env.local" is sensitive but ".envy" is not, and
// "id_rsa" is but "id_rsa.pub" is not.
TEST(WatcherPathsTest, SensitivePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"docs/notes.md", false},
      {"docs/./notes.md", false},
      {"docs//notes.md/", false},
      {"/etc/passwd", true},
      {"./notes.md", true},
      {".", true},
      {"docs/../notes.md", true},
      {".env", true},
      {"app/.ENV", true},
      {".env.local", true},
      {".env.", true},
      {".envy", false},
      {".environment.md", false},
      {".ssh/config", true},
      {"home/.aws/config", true},
      {".gnupg", true},
      {"keys/ID_RSA", true},
      {"id_ecdsa", true},
      {"id_ed25519", true},
      {"id_rsa.pub", false},
      {"credentials", true},
      {"Credentials.json", true},
      {"credentials.md", false},
      {"server.pem", true},
      {".pem", true},
      {"pem", false},
      {"tls/site.KEY", true},
      {"store.p12", true},
      {"store.pfx", true},
      {"keys.md", false},
      // Credential files of common tools.
      {".netrc", true},
      {"_netrc", true},
      {".git-credentials", true},
      {"web/.npmrc", true},
      {".pypirc", true},
      {".envrc", true},
      {"ID_DSA", true},
      {".docker/config.json", true},
      {".kube/config", true},
      {"android/release.jks", true},
      {"app.Keystore", true},
      {"docker.md", false},
  };
  for (const auto& [path, sensitive] : cases) {
    EXPECT_EQ(workspace_path_is_sensitive(path), sensitive) << path;
  }
}

// The path is lower-cased before the substring test but the pattern is not. So "build" hides
// "docs/Rebuild-Notes.md", whereas "Build" cannot match even "docs/rebuild-notes.md". An empty
// pattern is a substring of every path and hides them all. The built-in rules apply with no
// patterns given.
TEST(WatcherPathsTest, IgnoredPaths) {
  struct Case {
    std::string path;
    std::vector<std::string> patterns;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"docs/notes.md", {}, false},
      {".git/HEAD", {}, true},
      {"sub/.GIT/config", {}, true},
      {".kelvarin/store/metadata.json", {}, true},
      {"docs/.gitignore", {}, false},
      {".github/workflows/ci.yml", {}, false},
      {"sub\\.git\\config", {}, true},  // backslashes count as separators here
      {".ssh/id_ed25519", {}, true},
      {"config/server.pem", {}, true},
      {"docs/rebuild-notes.md", {"build"}, true},
      {"docs/rebuild-notes.md", {"Build"}, false},
      {"docs/Rebuild-Notes.md", {"build"}, true},
      {"docs/notes.md", {""}, true},
      {"docs/notes.md", {"target", "notes"}, true},
      {"docs/notes.md", {"target"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipeline_workspace_path_is_ignored(c.path, c.patterns), c.ignored)
        << c.path << " with " << c.patterns.size() << " patterns";
  }
}

// These names end up in the kind of a reported change behind the prefix "file_": "create(file)" is
// reported as "file_create(file)".
TEST(WatcherKindTest, EventKindNames) {
  const std::vector<std::pair<EventKind, std::string>> cases = {
      {EventKind::kCreateFile, "create(file)"},
      {EventKind::kCreateFolder, "create(folder)"},
      {EventKind::kModifyContent, "modify(data(content))"},
      {EventKind::kModifyMetadata, "modify(metadata(any))"},
      {EventKind::kRenameFrom, "modify(name(from))"},
      {EventKind::kRenameTo, "modify(name(to))"},
      {EventKind::kRemoveFile, "remove(file)"},
      {EventKind::kRemoveFolder, "remove(folder)"},
  };
  for (const auto& [kind, name] : cases)
    EXPECT_EQ(event_kind_name(kind), name);
}

TEST_F(WatcherTest, EventsCarryKindPathAndTexts) {
  start();
  write("docs/a.md", "alpha");
  write("docs/b.md", "beta");
  // The seed differs from the "beta" already on disk, which shows that the previous text comes
  // from the baseline and not from reading the file.
  std::vector<records::source::SourceDocument> seed = {document("docs/b.md", "old beta")};
  watcher_->seed_baseline(seed);
  EventBatch batch;
  batch.events = {{EventKind::kCreateFile, {abs("docs/a.md")}},
                  {EventKind::kAccess, {abs("docs/c.md")}},  // only read: dropped
                  {EventKind::kModifyMetadata, {abs("docs/b.md")}}};
  channel_->send(std::move(batch));

  // The clock is fixed only after the batch was sent, yet the expected changes carry its time: a
  // change is stamped when it is drained, not when its event was sent.
  common::clock::FixedClock fixed(common::clock::from_unix_millis(1'700'000'000'123));
  common::clock::ScopedClockOverride use(fixed);
  std::vector<WorkspaceChangeEvent> expected = {
      {"file_create(file)", "docs/a.md", std::nullopt, "alpha", 1'700'000'000'123},
      {"file_modify(metadata(any))", "docs/b.md", "old beta", "beta", 1'700'000'000'123},
  };
  EXPECT_EQ(watcher_->take_file_changes(), expected);
  EXPECT_TRUE(watcher_->take_file_changes().empty());
}

TEST_F(WatcherTest, TwoEditsInOnePollGiveOneEventWithTheFirstPreviousText) {
  start();
  write("notes.md", "one");
  std::vector<records::source::SourceDocument> seed = {document("notes.md", "one")};
  watcher_->seed_baseline(seed);
  write("notes.md", "two");
  inject(EventKind::kModifyContent, "notes.md");
  // Overwrites "two" before anything is drained. Files are read during the drain, so "two" is
  // never seen and the two events merge into one change from "one" to "three".
  write("notes.md", "three");
  inject(EventKind::kModifyContent, "notes.md");

  auto changes = watcher_->take_file_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].previous_text, "one");
  EXPECT_EQ(changes[0].current_text, "three");

  write("notes.md", "four");
  inject(EventKind::kModifyContent, "notes.md");
  changes = watcher_->take_file_changes();
  ASSERT_EQ(changes.size(), 1u);
  // The first drain moved the baseline on to "three", so the next change starts from there and not
  // from the seeded "one".
  EXPECT_EQ(changes[0].previous_text, "three");
}

// Two files whose names differ only in a byte that is not UTF-8 keep two paths, each the text
// their pages' sources name them by, and each finds the text its document was seeded with.
TEST_F(WatcherTest, NamesNotUtf8KeepTheirPagesSources) {
  start();
  write("x\xe9.md", "e acute now");
  write("x\xe8.md", "e grave now");
  std::vector<records::source::SourceDocument> seed = {document("x\uFFFDE9.md", "e acute before"),
                                                       document("x\uFFFDE8.md", "e grave before")};
  watcher_->seed_baseline(seed);
  inject_each(EventKind::kModifyContent, {"x\xe9.md", "x\xe8.md"});

  common::clock::FixedClock fixed(common::clock::from_unix_millis(1'700'000'000'123));
  common::clock::ScopedClockOverride use(fixed);
  std::vector<WorkspaceChangeEvent> expected = {
      {"file_modify(data(content))", "x\uFFFDE9.md", "e acute before", "e acute now",
       1'700'000'000'123},
      {"file_modify(data(content))", "x\uFFFDE8.md", "e grave before", "e grave now",
       1'700'000'000'123},
  };
  EXPECT_EQ(watcher_->take_file_changes(), expected);
}

TEST_F(WatcherTest, DeletedFileLeavesTheBaseline) {
  start();
  write("gone.md", "here");
  std::vector<records::source::SourceDocument> seed = {document("gone.md", "here")};
  watcher_->seed_baseline(seed);
  // The baseline counts bytes of text: "here" is 4. The removal below must give those 4 back.
  EXPECT_EQ(watcher_->baseline_bytes(), 4u);
  fs::remove(abs("gone.md"));
  inject(EventKind::kRemoveFile, "gone.md");
  auto changes = watcher_->take_file_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, "file_remove(file)");
  EXPECT_EQ(changes[0].previous_text, "here");
  EXPECT_EQ(changes[0].current_text, std::nullopt);
  EXPECT_EQ(watcher_->baseline_bytes(), 0u);

  write("gone.md", "back");
  inject(EventKind::kCreateFile, "gone.md");
  changes = watcher_->take_file_changes();
  ASSERT_EQ(changes.size(), 1u);
  // The removal also dropped the old text, so a file created again under the same name has no
  // previous text, not "here".
  EXPECT_EQ(changes[0].previous_text, std::nullopt);
  EXPECT_EQ(changes[0].current_text, "back");
}

// Each case must still yield a change, only without text. The size limit is inclusive: a file of
// kLargestFileBytes is read, one byte more is not. Symbolic links are not followed, whether the
// link is the file itself or a folder on the way to it. The pipe has no writer, so a plain
// blocking open for reading would hang the test.
TEST_F(WatcherTest, FilesThatCannotBeReadAsTextAreReportedWithoutText) {
  start();
  write("target.md", "target");
  write("real/inner.md", "inner");
  write("exact.md", std::string(kLargestFileBytes, 'a'));
  write("over.md", std::string(kLargestFileBytes + 1, 'a'));
  write("latin1.md", "caf\xe9");
  fs::create_directory(abs("folder"));
  fs::create_symlink(abs("target.md"), abs("link.md"));
  fs::create_symlink("real", abs("linked"));
  ::mkfifo(abs("pipe").c_str(), 0600);

  struct Case {
    std::string path;
    bool has_text;
  };
  const std::vector<Case> cases = {
      {"exact.md", true},    {"over.md", false}, {"latin1.md", false},
      {"folder", false},     {"link.md", false}, {"linked/inner.md", false},
      {"missing.md", false}, {"pipe", false},    {"real/inner.md", true},
  };
  // One event and one drain per case, so a failure points at a single path.
  for (const Case& c : cases) {
    inject(EventKind::kModifyContent, c.path);
    auto changes = watcher_->take_file_changes();
    ASSERT_EQ(changes.size(), 1u) << c.path;
    EXPECT_EQ(changes[0].path, c.path);
    EXPECT_EQ(changes[0].current_text.has_value(), c.has_text) << c.path;
  }
  // The largest readable file is kept: its next event has it as the previous text.
  inject(EventKind::kModifyMetadata, "exact.md");
  auto changes = watcher_->take_file_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].previous_text, std::string(kLargestFileBytes, 'a'));
}

// The files exist and hold readable text, so an empty drain can come only from the path rules, not
// from a failed read. The byte count is checked after seeding and again after the drain, because
// either could put a secret into the baseline.
TEST_F(WatcherTest, SecretsAndStateFoldersAreNeverSeededNorReported) {
  start();
  const std::vector<std::string> paths = {
      ".git/config",      ".kelvarin/metadata.json",
      ".ssh/known_hosts", ".env.local",
      "server.pem",       "ID_RSA",
      ".netrc",           "_netrc",
      ".git-credentials", ".npmrc",
      ".pypirc",          ".envrc",
      "id_dsa",           ".docker/config.json",
      ".kube/config",     "release.jks",
      "app.keystore",
  };
  std::vector<records::source::SourceDocument> seed;
  for (const std::string& path : paths) {
    write(path, "secret");
    seed.push_back(document(path, "secret"));
  }
  watcher_->seed_baseline(seed);
  EXPECT_EQ(watcher_->baseline_bytes(), 0u);
  inject_each(EventKind::kModifyContent, paths);
  EXPECT_TRUE(watcher_->take_file_changes().empty());
  EXPECT_EQ(watcher_->baseline_bytes(), 0u);
}

TEST_F(WatcherTest, CallerPatternsHidePathsByLowerCaseSubstring) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {{"build"}, {"docs/notes.md"}},
      {{"Build"}, {"docs/notes.md", "docs/rebuild-notes.md"}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    // A new watcher for each case, as patterns are fixed at creation. The two files are never
    // written; a missing file is still reported, which is enough to compare paths.
    start(c.patterns);
    inject_each(EventKind::kModifyContent, {"docs/notes.md", "docs/rebuild-notes.md"});
    EXPECT_EQ(drained_paths(), c.reported) << c.patterns[0];
  }
}

TEST_F(WatcherTest, PathsOutsideTheRootAreSkipped) {
  start();
  EventBatch batch;
  // This sibling folder begins with the same characters as the root, so a bare string prefix test
  // would wrongly take it for a path inside. The last event carries two paths and gives two
  // changes, in their order.
  batch.events = {{EventKind::kModifyContent, {dir_.path().string() + "-other/a.md"}},
                  {EventKind::kModifyContent, {"/elsewhere/a.md"}},
                  {EventKind::kModifyContent, {abs("inside.md"), abs("sub/b.md")}}};
  channel_->send(std::move(batch));
  EXPECT_EQ(drained_paths(), (std::vector<std::string>{"inside.md", "sub/b.md"}));
}

TEST_F(WatcherTest, SeedingStopsAtTheBudgetWhileAChangeOnlyLeavesItsFileOut) {
  start();
  // 64 texts of the largest size fill the budget exactly.
  std::vector<records::source::SourceDocument> seed;
  for (int i = 0; i < 64; ++i) {
    // Each text is one repeated letter, and number 0 gets 'a', which is what the check on
    // "full/0.md" below compares with.
    seed.push_back(document("full/" + std::to_string(i) + ".md",
                            std::string(kLargestFileBytes, 'a' + i % 26)));
  }
  seed.push_back(document("full/0.md", "a second text of a seeded path: skipped"));
  seed.push_back(document("over.md", "x"));  // would pass the budget: seeding stops here
  seed.push_back(document("empty.md", ""));  // would fit, but comes after the stop
  seed.push_back(document("too-big.md", std::string(kLargestFileBytes + 1, 'b')));
  watcher_->seed_baseline(seed);
  EXPECT_EQ(watcher_->baseline_bytes(), kBaselineBudgetBytes);

  // None of these files is on disk. The event for "full/0.md" still reports its seeded text, but
  // with no current text the entry leaves the baseline, which shrinks by one largest file. The
  // other two were never seeded and have no previous text.
  inject_each(EventKind::kModifyMetadata, {"over.md", "empty.md", "full/0.md"});
  auto changes = watcher_->take_file_changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].previous_text, std::nullopt);
  EXPECT_EQ(changes[1].previous_text, std::nullopt);
  EXPECT_EQ(changes[2].previous_text, std::string(kLargestFileBytes, 'a'));
  EXPECT_EQ(watcher_->baseline_bytes(), kBaselineBudgetBytes - kLargestFileBytes);

  // With the budget full, a changed file is reported but stays out of the baseline.
  start();
  // Seeds just the 64 texts that fill the budget, leaving no room for even the 8 bytes of "new
  // text".
  watcher_->seed_baseline(std::span(seed).first(64));
  write("new.md", "new text");
  inject(EventKind::kCreateFile, "new.md");
  auto created = watcher_->take_file_changes();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].current_text, "new text");
  inject(EventKind::kModifyContent, "new.md");
  auto again = watcher_->take_file_changes();
  ASSERT_EQ(again.size(), 1u);
  // Had the first change been stored, this would be "new text". The file was reported but not
  // remembered.
  EXPECT_EQ(again[0].previous_text, std::nullopt);
  EXPECT_EQ(watcher_->baseline_bytes(), kBaselineBudgetBytes);
}

// Four batches are queued: a.md, an error, another error, b.md. The first drain returns a.md and
// the first error and stops there, the second returns only the other error, the third b.md, and
// the fourth nothing. No batch is lost behind an error.
TEST_F(WatcherTest, AnErrorBatchEndsTheDrainAndTheNextDrainContinues) {
  start();
  inject(EventKind::kCreateFile, "a.md");
  channel_->send(EventBatch::of_error(Error(ErrorCode::kIo, "queue overflowed")));
  channel_->send(EventBatch::of_error(Error(ErrorCode::kIo, "read failed")));
  inject(EventKind::kCreateFile, "b.md");

  auto first = watcher_->take_file_changes();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].path, "a.md");
  EXPECT_EQ(first[1].kind, "watcher_error");
  EXPECT_EQ(first[1].path, "<watcher-error>");
  EXPECT_EQ(first[1].previous_text, std::nullopt);
  EXPECT_EQ(first[1].current_text, std::nullopt);

  EXPECT_EQ(drained_paths(), (std::vector<std::string>{"<watcher-error>"}));
  EXPECT_EQ(drained_paths(), (std::vector<std::string>{"b.md"}));
  EXPECT_TRUE(drained_paths().empty());
}

// Batches sent before the disconnect are delivered first. After that each drain reports the error
// again, so a stopped watch cannot be mistaken for a quiet folder, whose drain is empty.
TEST_F(WatcherTest, AStoppedWatchGivesAnErrorAfterItsLastBatches) {
  start();
  inject(EventKind::kCreateFile, "a.md");
  channel_->disconnect();
  EXPECT_EQ(drained_paths(), (std::vector<std::string>{"a.md", "<watcher-error>"}));
  EXPECT_EQ(drained_paths(), (std::vector<std::string>{"<watcher-error>"}));
}

// A missing root is reported as kNotFound, and an error from the source's start comes through with
// its message unchanged.
TEST_F(WatcherTest, CreationFailures) {
  auto missing = WorkspaceWatcher::create((dir_ / "missing"), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  auto refused = WorkspaceWatcher::create_with_source(dir_.path().string(), {},
                                                      std::make_unique<FailingSource>());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "no watch for you");
}

// The root is given through a symbolic link with a trailing "/./", and both must be resolved away.
// The comparison is on text, so it also needs the temporary folder's own path to be free of links.
TEST_F(WatcherTest, RootIsCanonical) {
  fs::create_directory(abs("real"));
  fs::create_symlink(abs("real"), abs("alias"));
  std::shared_ptr<BatchChannel> channel;
  auto made = WorkspaceWatcher::create_with_source(abs("alias") + "/./", {},
                                                   std::make_unique<ManualSource>(&channel));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->root(), abs("real"));
}

}  // namespace
}  // namespace kelvarin::pipeline::watcher
