// The status report and the index inspection only read: over an intact store and over one whose
// records are lost they write and delete nothing, and a store whose records are lost is named
// with the file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>

#include "cli/args.hpp"
#include "engine/status.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::engine::status {
namespace {

namespace fs = std::filesystem;
using pipeline::store::testing::tree_of;

// Runs both read commands in-process against a fixture store in a fresh temporary project, once
// per layout, and checks what they return, print and leave on disk. The two run helpers fill in
// the arguments by hand, capture both output streams and return everything as one record. Each
// test prepares the project, takes tree_of as its baseline and compares with it after each
// command, so a difference points to the command just run.
struct CommandRun {
  Status status;
  std::string out;
  std::string err;
};

CommandRun run_status(const fs::path& project) {
  cli::Args args;
  args.path = project.string();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status status = print_status(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  // A braced list is evaluated left to right, so standard error is collected last. Both captures
  // have to end here: GoogleTest allows one capture per stream at a time, and the next run starts
  // new ones.
  return {std::move(status), std::move(out), ::testing::internal::GetCapturedStderr()};
}

CommandRun run_inspect(const fs::path& store) {
  cli::Args args;
  args.inspect_index = store.string();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status status = inspect_index(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(status), std::move(out), ::testing::internal::GetCapturedStderr()};
}

struct LayoutCase {
  const char* name;
  bool segmented;
};
// The name is also the text expected after "Layout: " in the report, so it must match the report's
// wording and not only label the trace.
const LayoutCase kLayouts[] = {{"single", false}, {"segmented", true}};

// A project whose state directory holds the store "memory" of the fixture documents.
fs::path project_store(const fs::path& project, bool segmented) {
  const fs::path store = project / ".kelvarin" / "memory";
  pipeline::store::testing::persisted_store(
      store,
      segmented ? pipeline::store::segmented_store_options() : pipeline::config::PipelineOptions{},
      pipeline::store::testing::segmented_fixture_documents());
  return store;
}

TEST(StatusReadOnlyTest, IntactStoreIsReadAndLeftAsItWas) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir project("status-read-only");
    const fs::path store = project_store(project.path(), c.segmented);
    // Taken after the store is written; taken earlier, the store's own files would count as
    // changes.
    const auto before = tree_of(project.path());

    const CommandRun status = run_status(project.path());
    ASSERT_TRUE(status.status.ok()) << status.status.error().to_string();
    EXPECT_NE(status.out.find(fmt::format("  Layout: {}\n", c.name)), std::string::npos)
        << status.out;
    EXPECT_EQ(tree_of(project.path()), before);

    const CommandRun inspected = run_inspect(store);
    ASSERT_TRUE(inspected.status.ok()) << inspected.status.error().to_string();
    EXPECT_EQ(tree_of(project.path()), before);
  }
}

TEST(StatusReadOnlyTest, LostRecordsAreNamedAndNothingIsWritten) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir project("status-lost-records");
    const fs::path store = project_store(project.path(), c.segmented);
    const fs::path records = store / "semantic" / "records.json";
    // Removed before the baseline is taken, so a command that put the file back would show up as a
    // difference.
    fs::remove(records);
    const auto before = tree_of(project.path());

    const CommandRun status = run_status(project.path());
    ASSERT_FALSE(status.status.ok());
    EXPECT_NE(status.err.find("error: index store memory ("), std::string::npos) << status.err;
    EXPECT_NE(status.err.find(records.string() + " is damaged: it is missing"), std::string::npos)
        << status.err;
    EXPECT_EQ(tree_of(project.path()), before);

    const CommandRun inspected = run_inspect(store);
    ASSERT_FALSE(inspected.status.ok());
    // The inspection's error is looked for in the returned Status, the status report's in its
    // captured standard error.
    EXPECT_NE(inspected.status.error().to_string().find(records.string()), std::string::npos)
        << inspected.status.error().to_string();
    EXPECT_EQ(inspected.out, "");
    EXPECT_EQ(tree_of(project.path()), before);
  }
}

}  // namespace
}  // namespace kelvarin::engine::status
