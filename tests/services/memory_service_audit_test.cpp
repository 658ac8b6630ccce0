// The mutation audit: exact lines, the file's mode, where nothing is written, and what a failed
// append leaves behind.
#include "services/memory_service_audit.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/memory_api/identity.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace audit_test {
namespace {

using memory_api::AddRequest;
using memory_api::Message;
using pipeline::config::PipelineOptions;
using pipeline::store::IndexStore;
using pipeline::store::testing::read_file;
using pipeline::store::testing::write_file;

constexpr std::string_view kAuditPrefix = "failed to append durable memory mutation audit: ";

AddRequest tea_request() {
  return AddRequest{"r1",
                    {Message{"user", std::nullopt, "I like tea.", std::nullopt, std::nullopt},
                     Message{"assistant", std::nullopt, "Noted.", std::nullopt, std::nullopt}},
                    "u1",
                    "s1"};
}

MemoryService open_service(const std::filesystem::path& dir) {
  auto service = MemoryService::at_path(dir, PipelineOptions{});
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(service).value();
}

TEST(MemoryAuditTest, WritesOneExactLinePerCall) {
  struct Case {
    std::string name;
    std::int64_t now_ms;
    std::function<Status(const MemoryService&)> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"add with its request id", 1700000000123,
       [](const MemoryService& s) {
         return s.append_mutation_audit("add", "u1", "r1", {"a", "b"});
       },
       R"({"recorded_at_ms":1700000000123,"action":"add","user_id":"u1","request_id":"r1",)"
       R"("memory_ids":["a","b"]})"},
      {"no request id is null; text is escaped", 1700000000456,
       [](const MemoryService& s) {
         return s.append_mutation_audit("supersede", "u\"2", std::nullopt, {"new", "old"});
       },
       R"({"recorded_at_ms":1700000000456,"action":"supersede","user_id":"u\"2",)"
       R"("request_id":null,"memory_ids":["new","old"]})"},
      {"capture", 1700000000789,
       [](const MemoryService& s) {
         return s.record_capture_mutation("codex", "u1", "req-9", {"d1"});
       },
       R"({"recorded_at_ms":1700000000789,"action":"capture:codex","user_id":"u1",)"
       R"("request_id":"req-9","memory_ids":["d1"]})"},
      {"a clock before 1970 records 0", -5000,
       [](const MemoryService& s) {
         return s.append_mutation_audit("expire", "u1", std::nullopt, {"m1"});
       },
       R"({"recorded_at_ms":0,"action":"expire","user_id":"u1","request_id":null,)"
       R"("memory_ids":["m1"]})"},
  };

  kelvarin::testing::TempDir dir("memory-audit");
  const std::filesystem::path audit = dir.path() / "mutations.jsonl";
  MemoryService service = open_service(dir.path());
  common::clock::FixedClock clock(common::clock::from_unix_millis(0));
  common::clock::ScopedClockOverride use(clock);
  std::string expected;
  for (const Case& c : cases) {
    clock.set(common::clock::from_unix_millis(c.now_ms));
    Status written = c.call(service);
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error().to_string();
    expected += c.line + "\n";
    EXPECT_EQ(read_file(audit), expected) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MemoryAuditTest, AnAddWritesItsLineWithTheNewDocumentIds) {
  kelvarin::testing::TempDir dir("memory-audit");
  MemoryService service = open_service(dir.path());
  common::clock::FixedClock clock(common::clock::from_unix_millis(1700000000000));
  common::clock::ScopedClockOverride use(clock);
  auto added = service.add(tea_request());
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_EQ(read_file(dir.path() / "mutations.jsonl"),
            R"({"recorded_at_ms":1700000000000,"action":"add","user_id":"u1","request_id":"r1",)"
            R"("memory_ids":[")" +
                memory_api::memory_document_id("u1", "r1", 0) + R"(",")" +
                memory_api::memory_document_id("u1", "r1", 1) + "\"]}\n");
}

TEST(MemoryAuditTest, AServiceWithoutAStoreDirectoryKeepsNoAudit) {
  const std::filesystem::path stray = std::filesystem::current_path() / "mutations.jsonl";
  const bool was_there = std::filesystem::exists(stray);
  MemoryService service = MemoryService::new_(IndexStore::new_(PipelineOptions{}));
  auto added = service.add(tea_request());
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_TRUE(service.append_mutation_audit("delete", "u1", std::nullopt, {"m1"}).ok());
  EXPECT_TRUE(service.record_capture_mutation("codex", "u1", std::nullopt, {"d1"}).ok());
  EXPECT_EQ(std::filesystem::exists(stray), was_there);
}

TEST(MemoryAuditTest, ACaptureNeedsDocumentIds) {
  kelvarin::testing::TempDir dir("memory-audit");
  MemoryService service = open_service(dir.path());
  Status refused = service.record_capture_mutation("codex", "u1", "r1", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "capture audit requires document IDs");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));
}

TEST(MemoryAuditTest, AnAuditThatCannotBeWrittenFailsTheAddAfterItsFlush) {
  kelvarin::testing::TempDir dir("memory-audit");
  // Nothing can be appended where a directory takes the audit file's name.
  std::filesystem::create_directory(dir.path() / "mutations.jsonl");
  {
    MemoryService service = open_service(dir.path());
    auto added = service.add(tea_request());
    ASSERT_FALSE(added.ok());
    EXPECT_TRUE(added.error().message().starts_with(kAuditPrefix)) << added.error().message();
    // The memories are stored, searchable and on disk all the same.
    EXPECT_EQ(service.reads().docs_count(), 2u);
    EXPECT_FALSE(service.store().dirty());
    EXPECT_FALSE(service.store().persist_dirty());
  }
  MemoryService reopened = open_service(dir.path());
  EXPECT_EQ(reopened.reads().docs_count(), 2u);
}

TEST(MemoryAuditTest, AReadOnlyStoreDirectoryFailsWithTheOpenError) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only directories";
  kelvarin::testing::TempDir dir("memory-audit");
  MemoryService service = open_service(dir.path());
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Status written = service.append_mutation_audit("delete", "u1", std::nullopt, {"m1"});
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(),
            std::string(kAuditPrefix) + Error::from_errno(EACCES).to_string());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));
}

TEST(MemoryAuditTest, ASymbolicLinkInPlaceOfTheAuditIsRefused) {
  kelvarin::testing::TempDir dir("memory-audit");
  const std::filesystem::path elsewhere = dir.path() / "elsewhere.txt";
  write_file(elsewhere, "kept\n");
  std::filesystem::create_symlink(elsewhere, dir.path() / "mutations.jsonl");
  MemoryService service = open_service(dir.path());
  Status written = service.append_mutation_audit("delete", "u1", std::nullopt, {"m1"});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().message().starts_with(kAuditPrefix)) << written.error().message();
  EXPECT_EQ(read_file(elsewhere), "kept\n");
}

Status audit_write_half_then_fail(int fd, std::string_view bytes) {
  KELVARIN_TRY_STATUS(common::files::write_all(fd, bytes.substr(0, bytes.size() / 2)));
  return Error::from_errno(EIO);
}

Status audit_sync_fails(int) {
  return Error::from_errno(EIO);
}

TEST(MemoryAuditTest, AFailedAppendLeavesTheFileAsItWas) {
  struct Case {
    std::string name;
    memory_service_audit::AuditFileOps ops;
  };
  const std::vector<Case> cases = {
      {"the write stops after half the bytes",
       {audit_write_half_then_fail, common::files::sync_fd}},
      {"the sync fails after the whole line", {common::files::write_all, audit_sync_fails}},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("memory-audit");
    const std::filesystem::path audit = dir.path() / "mutations.jsonl";
    MemoryService service = open_service(dir.path());
    common::clock::FixedClock clock(common::clock::from_unix_millis(1700000000000));
    common::clock::ScopedClockOverride use(clock);
    ASSERT_TRUE(service.append_mutation_audit("add", "u1", "r1", {"a"}).ok()) << c.name;
    const std::string before = read_file(audit);
    {
      memory_service_audit::ScopedAuditFileOps failing(c.ops);
      Status written = service.append_mutation_audit("delete", "u1", std::nullopt, {"b"});
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.error().message(),
                std::string(kAuditPrefix) + Error::from_errno(EIO).to_string())
          << c.name;
    }
    EXPECT_EQ(read_file(audit), before) << c.name;

    // The next line starts on a line of its own.
    ASSERT_TRUE(service.append_mutation_audit("delete", "u1", std::nullopt, {"b"}).ok()) << c.name;
    EXPECT_EQ(read_file(audit),
              before + R"({"recorded_at_ms":1700000000000,"action":"delete","user_id":"u1",)"
                       R"("request_id":null,"memory_ids":["b"]})"
                       "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace audit_test
}  // namespace kelvarin::services
