// `kelvarin status` and `kelvarin inspect-index` through the built program, over stores written by
// the store library into a project's .kelvarin directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using pipeline::store::IndexStore;
using pipeline::store::testing::doc;

// Writes a store of `documents` into `dir` and publishes it, as a service would leave it.
void write_store(const fs::path& dir,
                 const std::vector<records::source::SourceDocument>& documents) {
  auto store = IndexStore::at_path(dir, pipeline::config::PipelineOptions{});
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  for (const records::source::SourceDocument& document : documents)
    store->upsert(document);
  ASSERT_TRUE(store->refresh_internal(true).ok());
}

std::vector<records::source::SourceDocument> two_documents() {
  return {
      doc("doc:chess", "# Chess club\nThe chess club meets on Tuesdays in room 4.", "2025-01-10"),
      doc("doc:garden", "# Garden\nTomatoes need water every morning.", "2025-01-11")};
}

// A project with the stores `memory` (two documents) and `workspace-memory` (one), written in
// reverse order so that the listing's order is the report's own.
class ProjectWithStores {
 public:
  ProjectWithStores() {
    write_store(data() / "workspace-memory",
                {doc("doc:music", "# Music\nThe choir rehearses on Fridays.", "2025-01-12")});
    write_store(data() / "memory", two_documents());
  }
  fs::path root() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / ".kelvarin"; }

 private:
  TempDir dir_{"status-e2e"};
};

// The text that nlohmann prints for the same value: keys sorted, two spaces, a final line feed.
std::string sorted_form(const std::string& text) {
  return nlohmann::json::parse(text).dump(2) + "\n";
}

TEST(StatusEndToEnd, ProjectWithoutStores) {
  struct Case {
    const char* name;
    std::vector<const char*> dirs;   // created under the project
    std::vector<const char*> files;  // written under the project
    const char* data_line;
  };
  const std::vector<Case> cases = {
      {"no state directory", {}, {}, "not initialized"},
      {"state directory without stores",
       {".kelvarin/empty", ".kelvarin/other/nested"},
       {".kelvarin/server.toml", ".kelvarin/other/nested/metadata.json"},
       "present"},
      // metadata.json must be a regular file.
      {"metadata.json a directory", {".kelvarin/odd/metadata.json"}, {}, "present"},
  };
  for (const Case& c : cases) {
    TempDir project("status-e2e");
    for (const char* dir : c.dirs)
      fs::create_directories(project.path() / dir);
    for (const char* file : c.files)
      write_file(project.path() / file, "{}");
    const ProgramRun run = kelvarin({"status", project.path().string()});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.out, "Project: " + project.path().string() + "\nKelvarin data: " + c.data_line +
                           "\nIndexes: none found\n")
        << c.name;
  }
}

TEST(StatusEndToEnd, ReportsEveryStoreInPathOrder) {
  ProjectWithStores project;
  // A link to a store and a directory whose metadata.json is a link are no stores.
  fs::create_directory_symlink(project.data() / "memory", project.data() / "linked-memory");
  fs::create_directories(project.data() / "half-linked");
  fs::create_symlink(project.data() / "memory" / "metadata.json",
                     project.data() / "half-linked" / "metadata.json");

  // The project path is canonical: a relative "." from inside the project names it too.
  const ProgramRun run = kelvarin({"status", "."}, project.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string root = project.root().string();
  EXPECT_EQ(run.out, "Project: " + root +
                         "\n"
                         "Kelvarin data: present\n"
                         "Indexes: 2\n"
                         "\n"
                         "memory (" +
                         root +
                         "/.kelvarin/memory)\n"
                         "  Source documents: 2\n"
                         "  Records: 2\n"
                         "  State: current\n"
                         "  Revision: store 0, published 0\n"
                         "  Layout: single\n"
                         "  Segments: 1\n"
                         "\n"
                         "workspace-memory (" +
                         root +
                         "/.kelvarin/workspace-memory)\n"
                         "  Source documents: 1\n"
                         "  Records: 1\n"
                         "  State: current\n"
                         "  Revision: store 0, published 0\n"
                         "  Layout: single\n"
                         "  Segments: 1\n");
}

TEST(StatusEndToEnd, InspectIndexViews) {
  ProjectWithStores project;
  const std::string store = (project.data() / "memory").string();
  struct Case {
    const char* view;  // nullptr: the default
    const char* member;
    std::vector<const char*> inside;  // texts the member's value holds, in this order
  };
  const std::vector<Case> cases = {
      {nullptr,
       "index_store",
       {"\"dirty\": false", "\"record_count\": 2", "\"snapshot\": {",
        "\"global_document_count\": 2", "\"layout\": \"single\"", "\"segment_count\": 1",
        "\"segments\": [", "\"snapshot_revision\": 0", "\"source_document_count\": 2",
        "\"store_revision\": 0", "\"tombstones\": []"}},
      {"summary", "index_store", {"\"dirty\": false", "\"tombstones\": []"}},
      {"source-documents",
       "source_documents",
       {"\"concept\": \"doc:chess\"", "\"doc_id\": \"doc:chess\"", "\"doc_id\": \"doc:garden\""}},
      {"records", "records", {"\"doc_id\": \"doc:chess\"", "\"doc_id\": \"doc:garden\""}},
      {"segments",
       "snapshot",
       {"\"global_document_count\": 2", "\"layout\": \"single\"", "\"segment_count\": 1",
        "\"segments\": ["}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"inspect-index", store};
    if (c.view != nullptr) args.insert(args.end(), {"--view", c.view});
    const ProgramRun run = kelvarin(args);
    const std::string name = c.view != nullptr ? c.view : "default";
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.out, sorted_form(run.out)) << name;
    const std::string head = "{\n  \"index_path\": \"" + store + "\",\n  \"" + c.member + "\": ";
    EXPECT_TRUE(run.out.starts_with(head)) << name << ":\n" << run.out;
    size_t at = head.size();
    for (const char* text : c.inside) {
      at = run.out.find(text, at);
      EXPECT_NE(at, std::string::npos) << name << ": " << text << "\n" << run.out;
      if (at == std::string::npos) break;
    }
  }
}

// A resident's segmented store has a manifest and no core: status and inspection open it in its
// own layout, also when an older core lies beside a newer manifest, and never write a core.
TEST(StatusEndToEnd, SegmentedStore) {
  struct Case {
    const char* name;
    bool older_core;  // a core.bin written before the manifest
  };
  for (const Case c : {Case{"manifest only", false}, Case{"older core beside it", true}}) {
    SCOPED_TRACE(c.name);
    TempDir project("status-e2e");
    const fs::path store = project.path() / ".kelvarin" / "memory";
    pipeline::store::testing::persisted_store(
        store, pipeline::store::segmented_store_options(),
        pipeline::store::testing::segmented_fixture_documents());
    const fs::path core = store / "semantic" / "core.bin";
    const fs::path manifest = store / "semantic" / "segments.json";
    ASSERT_TRUE(fs::exists(manifest));
    ASSERT_FALSE(fs::exists(core));
    if (c.older_core) {
      write_file(core, "stale");
      fs::last_write_time(core, fs::last_write_time(manifest) - std::chrono::hours(1));
    }

    const ProgramRun run = kelvarin({"status", project.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("  Source documents: 30\n  Records: 30\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  Layout: segmented\n  Segments: 6\n"), std::string::npos) << run.out;
    if (c.older_core) {
      EXPECT_EQ(pipeline::store::testing::read_file(core), "stale");
    } else {
      EXPECT_FALSE(fs::exists(core));
    }

    const ProgramRun inspected = kelvarin({"inspect-index", store.string(), "--view", "segments"});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    const auto snapshot = nlohmann::json::parse(inspected.out).at("snapshot");
    EXPECT_EQ(snapshot.at("layout"), "segmented");
    ASSERT_EQ(snapshot.at("segments").size(), 6u);
    for (const auto& segment : snapshot.at("segments")) {
      EXPECT_EQ(segment.at("doc_ids").size(), 5u) << segment.dump();
      EXPECT_GT(segment.at("profile_term_count").get<uint64_t>(), 0u) << segment.dump();
      for (const char* key :
           {"profile_entity_count", "profile_topic_count", "profile_local_memory_count"}) {
        EXPECT_TRUE(segment.contains(key)) << key;
      }
    }
    if (!c.older_core) {
      EXPECT_FALSE(fs::exists(core));
    }
  }
}

// Every regular file under `root`, with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> files_of(const fs::path& root) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    out[fs::relative(entry.path(), root).string()] = {
        pipeline::store::testing::read_file(entry.path()), fs::last_write_time(entry.path())};
  }
  return out;
}

// A core that cannot serve the records, newer than the manifest or in a single-layout store: the
// commands report the store in the layout its manifest says (or its own), warn about the core,
// and write nothing.
TEST(StatusEndToEnd, UnusableCoreIsReportedWithoutWriting) {
  struct Case {
    const char* name;
    bool segmented;
    const char* layout_lines;
    const char* warning_end;
  };
  const std::vector<Case> cases = {
      {"segmented store, newer core", true, "  Layout: segmented\n  Segments: 6\n",
       "; opening the segments of "},
      {"single store, damaged core", false, "  Layout: single\n  Segments: 1\n",
       "; rebuilding from records\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project("status-e2e");
    const fs::path store = project.path() / ".kelvarin" / "memory";
    pipeline::store::testing::persisted_store(
        store,
        c.segmented ? pipeline::store::segmented_store_options()
                    : pipeline::config::PipelineOptions{},
        pipeline::store::testing::segmented_fixture_documents());
    const fs::path core = store / "semantic" / "core.bin";
    write_file(core, "not a core");
    if (c.segmented) {
      // A store whose metadata records its layout ignores a stray core: this one, as an older
      // store's, does not, so that its layout is guessed from the files.
      pipeline::store::testing::drop_index_layout(store);
      fs::last_write_time(
          core, fs::last_write_time(store / "semantic" / "segments.json") + std::chrono::hours(1));
    }
    const auto before = files_of(store);

    const ProgramRun run = kelvarin({"status", project.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("  Source documents: 30\n  Records: 30\n  State: current\n"
                                       "  Revision: store 0, published 0\n") +
                           c.layout_lines),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.err.starts_with("warning: index core " + core.string() + " not usable ("))
        << run.err;
    EXPECT_NE(run.err.find(c.warning_end), std::string::npos) << run.err;
    EXPECT_EQ(files_of(store), before);

    const ProgramRun inspected = kelvarin({"inspect-index", store.string(), "--view", "segments"});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(nlohmann::json::parse(inspected.out).at("snapshot").at("layout"),
              c.segmented ? "segmented" : "single");
    EXPECT_EQ(files_of(store), before);
  }
}

// A store that lost its metadata.json (and with it the checksums of its files) is still reported,
// with a word about it, and nothing is written back.
TEST(StatusEndToEnd, StoreWithoutMetadataIsReportedWithAWarning) {
  ProjectWithStores project;
  const fs::path store = project.data() / "memory";
  fs::remove(store / "metadata.json");
  const auto before = files_of(store);

  const ProgramRun run = kelvarin({"status", project.root().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "warning: index store memory (" + store.string() +
                         ") has no metadata.json: its files are read unchecked\n");
  EXPECT_NE(run.out.find("Indexes: 2\n\nmemory (" + store.string() +
                         ")\n  Source documents: 2\n  Records: 2\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(files_of(store), before);
}

// A store that cannot be opened is named with the file at fault; the stores after it are still
// reported, and the command fails at the end.
TEST(StatusEndToEnd, StoreThatCannotBeOpenedIsNamedAndTheOthersReported) {
  struct Case {
    const char* name;
    const char* file;  // under the store
    std::function<void(const fs::path& file)> damage;
    std::string error;  // after the file's path
  };
  const std::vector<Case> cases = {
      {"metadata not JSON", "metadata.json", [](const fs::path& file) { write_file(file, "{1}"); },
       ": key must be a string at line 1 column 2"},
      {"records damaged", "semantic/records.json",
       [](const fs::path& file) {
         std::string bytes = pipeline::store::testing::read_file(file);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 4);
         write_file(file, bytes);
       },
       " is damaged: its length or CRC-32 is not one that metadata.json records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectWithStores project;
    const fs::path broken = project.data() / "memory";
    const fs::path file = broken / c.file;
    c.damage(file);
    const std::string reading = std::string(c.file) == "metadata.json" ? "reading " : "";

    const ProgramRun run = kelvarin({"status", project.root().string()});
    EXPECT_EQ(run.status, 1);
    const std::string root = project.root().string();
    EXPECT_EQ(run.out, "Project: " + root +
                           "\n"
                           "Kelvarin data: present\n"
                           "Indexes: 2\n"
                           "\n"
                           "workspace-memory (" +
                           root +
                           "/.kelvarin/workspace-memory)\n"
                           "  Source documents: 1\n"
                           "  Records: 1\n"
                           "  State: current\n"
                           "  Revision: store 0, published 0\n"
                           "  Layout: single\n"
                           "  Segments: 1\n");
    EXPECT_EQ(run.err, "error: index store memory (" + broken.string() +
                           ") cannot be opened: " + reading + file.string() + c.error +
                           "\nError: 1 of 2 index stores cannot be opened: memory\n");

    const ProgramRun inspected = kelvarin({"inspect-index", broken.string()});
    EXPECT_EQ(inspected.status, 1);
    EXPECT_EQ(inspected.out, "");
    EXPECT_NE(inspected.err.find(file.string()), std::string::npos) << inspected.err;
  }
}

TEST(StatusEndToEnd, InspectIndexPathNotUtf8) {
  TempDir project("status-e2e");
  const fs::path store = project.path() / "st\xff";
  write_store(store, two_documents());
  const ProgramRun run = kelvarin({"inspect-index", store.string(), "--view", "segments"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("{\n  \"index_path\": \"" + project.path().string() +
                                  "/st\xef\xbf\xbd\",\n"))
      << run.out;
}

// A missing path, and a folder or file that is no store, fail before anything is printed or
// written.
TEST(StatusEndToEnd, InspectIndexOfNoStore) {
  TempDir project("status-e2e");
  fs::create_directories(project.path() / "folder");
  write_file(project.path() / "file", "text");
  struct Case {
    const char* name;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nowhere", "index path does not exist: "},
      {"folder", "index path is not an index store: "},
      {"file", "index path is not an index store: "},
  };
  for (const Case& c : cases) {
    const fs::path path = project.path() / c.name;
    const ProgramRun run = kelvarin({"inspect-index", path.string()});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, "Error: " + std::string(c.error) + path.string() + "\n") << c.name;
  }
  EXPECT_FALSE(fs::exists(project.path() / "nowhere"));
  EXPECT_TRUE(fs::is_empty(project.path() / "folder"));
}

// A store whose folder name is not UTF-8 is reported as "index".
TEST(StatusEndToEnd, StoreNameNotUtf8) {
  TempDir project("status-e2e");
  write_store(project.path() / ".kelvarin" / "m\xff", two_documents());
  const ProgramRun run = kelvarin({"status", project.path().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Indexes: 1\n\nindex (" + project.path().string() +
                         "/.kelvarin/m\xef\xbf\xbd)\n  Source documents: 2\n"),
            std::string::npos)
      << run.out;
}

// Store folder names are shown with their control characters escaped, in the report and in the
// error about a store that cannot be opened: no name colours the terminal or forges a line.
TEST(StatusEndToEnd, HostileStoreNamesAreEscaped) {
  TempDir project("status-e2e");
  write_store(project.path() / ".kelvarin" / "\x1b[31mgood\x1b[0m", two_documents());
  write_store(project.path() / ".kelvarin" / "bad\nError: forged", two_documents());
  write_file(project.path() / ".kelvarin" / "bad\nError: forged" / "metadata.json", "{1}");
  const ProgramRun run = kelvarin({"status", project.path().string()});
  EXPECT_EQ(run.status, 1);
  const std::string data = project.path().string() + "/.kelvarin/";
  EXPECT_NE(run.out.find("Indexes: 2\n\n\\e[31mgood\\e[0m (" + data +
                         "\\e[31mgood\\e[0m)\n  Source documents: 2\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.err.starts_with("error: index store bad\\nError: forged (" + data +
                                  "bad\\nError: forged) cannot be opened: "))
      << run.err;
  EXPECT_TRUE(
      run.err.ends_with("\nError: 1 of 2 index stores cannot be opened: bad\\nError: forged\n"))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  for (const std::string* text : {&run.out, &run.err})
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
}

}  // namespace
}  // namespace kelvarin::testing
