// The move of the legacy per-provider memory stores into the project's shared memory store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_api/workspace.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/forked_owner.hpp"
#include "support/lock_holder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace migration_test {
namespace {

namespace fs = std::filesystem;
namespace workspace = kelvarin::memory_api::workspace;
using pipeline::store::testing::read_file;
using pipeline::store::testing::tree_of;
using pipeline::store::testing::write_file;
using records::source::SourceDocument;

// Drives the legacy store migration over throwaway project trees and compares the disk before and
// after. A test lays out legacy stores with write_store, runs Project::migrate, then reads the
// result back through documents_of, path checks, or tree snapshots where nothing may change. The
// trace file, which Project names through an environment variable, shows whether something moved:
// it holds exactly this text after a move and is absent after a run that moved nothing. Later
// tests add symbolic links, a process that owns the workspace and a held store lock.
constexpr const char* kTrace = "migrated legacy provider memory stores into shared memory\n";

// A memory as a provider's integration wrote it into its own store.
SourceDocument memory(std::string id, std::string content, std::string provider) {
  // Copied rather than moved, because the source and the request_id filter below still read `id`.
  SourceDocument document;
  document.doc_id = id;
  document.source = "memory://" + id;
  document.content = std::move(content);
  document.doc_length = document.content.size();
  document.group_id = "s1";
  document.timestamp = "2026-03-01T10:00:00Z";
  // The provider is recorded here under "integration"; the migration is expected to drop that key
  // and write the same name under "provider".
  document.filters = {
      {"memory_user_id", "u1"}, {"request_id", "r-" + id}, {"integration", std::move(provider)}};
  return document;
}

// Writes `documents` into the store in `dir` (created when missing).
void write_store(const fs::path& dir, const std::vector<SourceDocument>& documents) {
  // A fatal assertion in this void helper returns from the helper alone, so the calling test keeps
  // running after a failed open.
  auto service = MemoryService::at_path(dir, workspace::segmented_store_options());
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  for (const SourceDocument& document : documents)
    service->upsert(document);
  // Flushed before the service goes out of scope, because the migration and documents_of open the
  // directory afresh and have to find the documents on disk.
  auto flushed = service->flush();
  ASSERT_TRUE(flushed.ok()) << flushed.error().to_string();
}

// The documents of the store in `dir`, by id, without the store's own recording stamp.
std::map<std::string, SourceDocument> documents_of(const fs::path& dir) {
  std::map<std::string, SourceDocument> out;
  auto service = MemoryService::at_path(dir, workspace::segmented_store_options());
  // EXPECT with an early return stands in for ASSERT, which gtest allows only in functions that
  // return void.
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  if (!service.ok()) return out;
  for (const SourceDocument* document : service->store().source_documents()) {
    SourceDocument copy = *document;
    // The documents built by memory() carry no such stamp, so keeping it would break the
    // comparison of whole filter maps.
    copy.filters.erase("kelvarin_recorded_at");
    out[copy.doc_id] = std::move(copy);
  }
  return out;
}

// As tree_of, with symbolic links listed as links (even dangling ones) rather than followed.
std::map<std::string, std::string> listing_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    // Links have to be tested first: is_directory follows a link, so a link to a directory would
    // otherwise be listed as "dir". The iterator does not descend into linked directories by
    // default, so nothing behind a link is listed.
    if (entry.is_symlink()) {
      out[rel] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[rel] = "dir";
    } else {
      // Size, change time and content together reveal a file rewritten with the very same bytes,
      // which content alone would hide.
      out[rel] =
          fmt::format("{} bytes, changed {}: {}", entry.file_size(),
                      entry.last_write_time().time_since_epoch().count(), read_file(entry.path()));
    }
  }
  return out;
}

// Looks at the path itself without following a link, so a dangling link counts as present. The
// error_code overload keeps a missing path from throwing; a path whose status cannot be read
// counts as absent.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A project root with a trace file that KELVARIN_MCP_TRACE_PATH names for the test's length.
struct Project {
  fs::path root() const { return dir.path() / "project"; }
  fs::path state() const { return root() / ".kelvarin"; }
  fs::path legacy(const std::string& provider) const { return state() / (provider + "-memory"); }
  fs::path shared() const { return state() / "memory"; }
  fs::path provider_state(const std::string& provider) const {
    return state() / (provider + "-state");
  }
  std::string trace() const { return read_file(trace_path()); }
  // Lies beside the project root, not inside it, so writing the trace never shows up in a snapshot
  // of root().
  fs::path trace_path() const { return dir.path() / "trace.log"; }

  Status migrate() const { return workspace::migrate_legacy_provider_memory_dirs(root()); }

  testing::TempDir dir{"migration"};
  // Has to stay declared after dir: members are initialised in declaration order, and trace_path()
  // reads dir.
  testing::ScopedEnv trace_env{"KELVARIN_MCP_TRACE_PATH", trace_path().string()};
};

TEST(LegacyMigrationTest, WithoutLegacyStoresNothingChanges) {
  Project project;
  fs::create_directories(project.state());
  write_file(project.state() / "server.toml", "port = 8465\n");
  const auto before = tree_of(project.root());

  ASSERT_TRUE(project.migrate().ok());
  EXPECT_EQ(tree_of(project.root()), before);
  // The unchanged tree already implies this for ordinary files; present() also rules out a
  // leftover link at the shared path.
  EXPECT_FALSE(present(project.shared()));
  EXPECT_FALSE(present(project.trace_path()));

  // Not even the state directory is made for a project that has none.
  Project bare;
  fs::create_directories(bare.root());
  ASSERT_TRUE(bare.migrate().ok());
  EXPECT_FALSE(present(bare.state()));
}

TEST(LegacyMigrationTest, DocumentsMoveIntoTheSharedStoreMarkedWithTheirProvider) {
  Project project;
  const std::vector<SourceDocument> claude = {memory("c1", "The deploy key rotates.", "claude"),
                                              memory("c2", "Staging uses port 8080.", "claude")};
  const std::vector<SourceDocument> codex = {memory("x1", "Lint before commit.", "codex")};
  write_store(project.legacy("claude"), claude);
  write_store(project.legacy("codex"), codex);
  const std::string switch_bytes = "{\"enabled\": true}\n";
  // The switch file is not a document of the store. It has to end up in the provider's state
  // directory, byte for byte, while the documents go to the shared store.
  write_file(project.legacy("claude") / "integration.json", switch_bytes);
  // Confirms the starting point: the key is still "integration" on disk, so a "provider" key found
  // later was written by the migration.
  ASSERT_EQ(documents_of(project.legacy("claude")).at("c1").filters.at("integration"), "claude");

  auto migrated = project.migrate();
  ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();

  EXPECT_FALSE(present(project.legacy("claude")));
  EXPECT_FALSE(present(project.legacy("codex")));
  EXPECT_EQ(read_file(project.provider_state("claude") / "integration.json"), switch_bytes);
  // codex had no switch file, so no state directory may be created for it.
  EXPECT_FALSE(present(project.provider_state("codex")));
  // Two stores moved in one run, yet the text appears once: the trace is written per run, not per
  // provider.
  EXPECT_EQ(project.trace(), kTrace);

  const auto shared = documents_of(project.shared());
  ASSERT_EQ(shared.size(), 3u);
  const std::vector<std::pair<SourceDocument, std::string>> expected = {
      {claude[0], "claude"}, {claude[1], "claude"}, {codex[0], "codex"}};
  for (const auto& [original, provider] : expected) {
    SourceDocument want = original;
    // Builds the expected filters from the original: for c1, integration=claude becomes
    // provider=claude, while memory_user_id=u1 and request_id=r-c1 stay as they were.
    want.filters.erase("integration");
    want.filters["provider"] = provider;
    ASSERT_EQ(shared.count(want.doc_id), 1u) << want.doc_id;
    const SourceDocument& got = shared.at(want.doc_id);
    EXPECT_EQ(got.filters, want.filters) << want.doc_id;
    EXPECT_EQ(got.content, want.content);
    EXPECT_EQ(got.source, want.source);
    EXPECT_EQ(got.group_id, want.group_id);
    EXPECT_EQ(got.timestamp, want.timestamp);
  }

  // A second run finds nothing left to do.
  const auto after = tree_of(project.root());
  ASSERT_TRUE(project.migrate().ok());
  EXPECT_EQ(tree_of(project.root()), after);
  // Equality with a single line also shows that the second run appended nothing.
  EXPECT_EQ(project.trace(), kTrace);
}

TEST(LegacyMigrationTest, AnExistingIntegrationSwitchIsKeptAndTheLegacyOneDiscarded) {
  Project project;
  write_store(project.legacy("claude"), {memory("c1", "Use the blue theme.", "claude")});
  write_file(project.legacy("claude") / "integration.json", "{\"enabled\": false}");
  fs::create_directories(project.provider_state("claude"));
  // The two switches disagree on purpose, so the value read back tells which of them won.
  write_file(project.provider_state("claude") / "integration.json", "{\"enabled\": true}");

  ASSERT_TRUE(project.migrate().ok());
  EXPECT_EQ(read_file(project.provider_state("claude") / "integration.json"),
            "{\"enabled\": true}");
  // The losing switch goes away with the legacy directory; it does not hold back the deletion or
  // the move of c1.
  EXPECT_FALSE(present(project.legacy("claude")));
  EXPECT_EQ(documents_of(project.shared()).count("c1"), 1u);
}

TEST(LegacyMigrationTest, AnEmptyLegacyStoreIsDeletedWithoutTouchingTheSharedStore) {
  Project project;
  write_store(project.legacy("gemini-cli"), {});
  // Guards the setup: without a written metadata.json this case would be no different from the
  // bare folder below.
  ASSERT_TRUE(present(project.legacy("gemini-cli") / "metadata.json"))
      << "the empty store was not written";
  fs::create_directories(project.legacy("agy"));  // a bare folder opens as an empty store

  ASSERT_TRUE(project.migrate().ok());
  EXPECT_FALSE(present(project.legacy("gemini-cli")));
  EXPECT_FALSE(present(project.legacy("agy")));
  // With no documents to copy, the shared store must not even be created, and the run leaves no
  // trace although it deleted two folders.
  EXPECT_FALSE(present(project.shared()));
  EXPECT_FALSE(present(project.trace_path()));
}

TEST(LegacyMigrationTest, HermesAndFoldersThatAreNotRealDirectoriesAreLeftAlone) {
  struct Case {
    std::string name;
    // Puts something that is not a real directory at the codex legacy path. `elsewhere` is a valid
    // store outside the project, for the case that links to it.
    std::function<void(const Project&, const fs::path& elsewhere)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a store elsewhere",
       [](const Project& p, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, p.legacy("codex"));
       }},
      {"a dangling link",
       [](const Project& p, const fs::path& elsewhere) {
         // The target is never created, so a check that follows links would report nothing here
         // and the entry would go unnoticed.
         fs::create_symlink(elsewhere / "gone", p.legacy("codex"));
       }},
      {"a file",
       [](const Project& p, const fs::path&) { write_file(p.legacy("codex"), "not a store"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    testing::TempDir other("migration-elsewhere");
    const fs::path elsewhere = other.path() / "store";
    write_store(elsewhere, {memory("e1", "Somebody else's memory.", "codex")});
    // A proper store directory with a document in it, so what keeps it in place can only be its
    // name.
    write_store(project.legacy("hermes"), {memory("h1", "Hermes keeps its own.", "hermes")});
    c.make(project, elsewhere);
    const auto project_before = listing_of(project.root());
    // Taken as well because a migration that followed the link would change the store outside the
    // project, not the project tree.
    const auto elsewhere_before = tree_of(elsewhere);

    ::testing::internal::CaptureStderr();
    auto migrated = project.migrate();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Skipping an unsuitable entry counts as success; the warning is the one sign of it.
    ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();

    // The whole of stderr is compared, so this also shows that hermes is passed over without a
    // warning.
    EXPECT_EQ(err, "warning: skipping legacy store " + project.legacy("codex").string() +
                       ": not a directory\n");
    // Uses listing_of rather than tree_of so that a removed or redirected link would show as a
    // difference.
    EXPECT_EQ(listing_of(project.root()), project_before);
    EXPECT_EQ(tree_of(elsewhere), elsewhere_before);
    EXPECT_FALSE(present(project.shared()));
    EXPECT_FALSE(present(project.trace_path()));
  }
}

TEST(LegacyMigrationTest, ALinkedIntegrationSwitchIsNotMoved) {
  Project project;
  testing::TempDir other("migration-elsewhere");
  const fs::path target = other.path() / "integration.json";
  write_file(target, "{\"enabled\": true}");
  write_store(project.legacy("claude"), {memory("c1", "Tabs, not spaces.", "claude")});
  // The store itself is a real directory and still migrates; just the switch inside it is a link.
  fs::create_symlink(target, project.legacy("claude") / "integration.json");

  ASSERT_TRUE(project.migrate().ok());
  EXPECT_FALSE(present(project.provider_state("claude") / "integration.json"));
  EXPECT_FALSE(present(project.legacy("claude")));
  // Deleting the legacy directory has to remove the link itself and leave the file it points to
  // intact.
  EXPECT_EQ(read_file(target), "{\"enabled\": true}");
  EXPECT_EQ(documents_of(project.shared()).count("c1"), 1u);
}

TEST(LegacyMigrationTest, ALinkedProviderStateDirectoryIsRefusedAndNothingMoves) {
  Project project;
  testing::TempDir other("migration-elsewhere");
  write_store(project.legacy("claude"), {memory("c1", "Tabs, not spaces.", "claude")});
  write_file(project.legacy("claude") / "integration.json", "{\"enabled\": true}");
  // Moving the switch into this directory would write through the link into a place outside the
  // project.
  fs::create_directory_symlink(other.path(), project.provider_state("claude"));
  const auto before = tree_of(project.legacy("claude"));

  auto migrated = project.migrate();
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.error().message(),
            project.provider_state("claude").string() + " is a symbolic link and is refused");
  EXPECT_FALSE(present(other.path() / "integration.json"));
  // The refusal has to come before a document is copied or the switch is moved, so the legacy
  // store stays complete and the shared one is not created.
  EXPECT_EQ(tree_of(project.legacy("claude")), before);
  EXPECT_FALSE(present(project.shared()));
}

TEST(LegacyMigrationTest, NothingMovesWhileAnotherProcessOwnsTheWorkspace) {
  Project project;
  write_store(project.legacy("claude"), {memory("c1", "The owner migrates.", "claude")});
  write_file(project.legacy("claude") / "integration.json", "{\"enabled\": true}");
  // Stays in scope until the test ends, so the other process holds the workspace during the
  // migrate call.
  testing::ForkedOwner owner(project.root());
  const auto before = tree_of(project.legacy("claude"));

  // Not being the owner is no error: the call succeeds and leaves the work undone.
  ASSERT_TRUE(project.migrate().ok());
  EXPECT_EQ(tree_of(project.legacy("claude")), before);
  EXPECT_FALSE(present(project.provider_state("claude")));
  EXPECT_FALSE(present(project.shared()));
  EXPECT_FALSE(present(project.trace_path()));
}

TEST(LegacyMigrationTest, ABusySharedStoreFailsTheMigrationAndKeepsTheLegacyStore) {
  Project project;
  write_store(project.legacy("claude"), {memory("c1", "Kept until copied.", "claude")});
  const fs::path lock_path = project.shared() / ".board-operation.lock";
  const pid_t holder = testing::fork_lock_holder(
      [&] {
        // Static, so the lock outlives this lambda and stays held in the child process until it is
        // killed. A local would release it on return.
        static std::optional<common::lock_file::LockFile> held;
        auto lock = workspace::acquire_file_lock(lock_path, std::chrono::seconds(0),
                                                 std::chrono::milliseconds(10), "test");
        if (!lock.ok()) return false;
        held.emplace(std::move(lock).value());
        return true;
      },
      -1);
  // Stops here if no child holds the lock, since the migration would then succeed and the checks
  // below would mislead.
  ASSERT_GT(holder, 0);
  const auto before = tree_of(project.legacy("claude"));

  auto migrated = project.migrate();
  // Killed before the assertions, because a failing ASSERT returns from the test at once and would
  // leave the child running with the lock.
  testing::kill_lock_holder(holder);
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.error().message(),
            "timed out waiting for shared store write lock at " + lock_path.string());
  // The legacy store may be deleted only after its documents have been copied, so a failure at the
  // lock loses nothing.
  EXPECT_EQ(tree_of(project.legacy("claude")), before);
  EXPECT_FALSE(present(project.trace_path()));

  // Once the lock is free the next run completes the move.
  ASSERT_TRUE(project.migrate().ok());
  EXPECT_FALSE(present(project.legacy("claude")));
  EXPECT_EQ(documents_of(project.shared()).count("c1"), 1u);
}

TEST(LegacyMigrationTest, TheOwnerItselfMigrates) {
  Project project;
  write_store(project.legacy("dovi"), {memory("d1", "The owner migrates.", "dovi")});
  // Held by this same process through the migrate call. Unlike ownership by another process, it
  // must not turn the migration into a no-op.
  auto lock = workspace::WorkspaceOwnerLock::acquire(project.root());
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();

  ASSERT_TRUE(project.migrate().ok());
  EXPECT_FALSE(present(project.legacy("dovi")));
  const auto shared = documents_of(project.shared());
  ASSERT_EQ(shared.count("d1"), 1u);
  EXPECT_EQ(shared.at("d1").filters.at("provider"), "dovi");
}

}  // namespace
}  // namespace migration_test
}  // namespace kelvarin::services
