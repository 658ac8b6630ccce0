// The directory form across processes: a reader opening and querying while a writer in another
// process commits and merges, and writers killed at random points of create, add, commit and
// merge, after which opening gives the last acknowledged commit or a newer one.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include "fulltext/error.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using kelvarin::testing::TempDir;
namespace fs = std::filesystem;

// What a writer process reports through its pipe, one record per acknowledged step.
struct Record {
  char kind;  // 'S' started, 'C' created, 'G' committed, 'E' error (the child stops)
  uint64_t generation;
  uint64_t docs;
  char error[400];  // of an 'E' record
};

void report(int fd, char kind, uint64_t generation = 0, uint64_t docs = 0) {
  Record r{kind, generation, docs, {}};
  static_assert(sizeof(Record) <= PIPE_BUF);
  // A record is no larger than PIPE_BUF, so it arrives whole or not at all.
  [[maybe_unused]] ssize_t n = ::write(fd, &r, sizeof r);
}

[[noreturn]] void fail(int fd, const Error& error) {
  Record r{'E', 0, 0, {}};
  std::snprintf(r.error, sizeof r.error, "%s", error.to_string().c_str());
  [[maybe_unused]] ssize_t n = ::write(fd, &r, sizeof r);
  ::_exit(1);
}

std::vector<Record> drain(int fd) {
  std::vector<Record> out;
  Record r;
  while (::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r))
    out.push_back(r);
  return out;
}

// Every document holds "common", so a count of it is the number of documents.
Status add_numbered(IndexWriter& writer, const testing::TestSchema& s, uint64_t n) {
  return testing::add_docs(writer, s,
                           {{fmt::format("d{}", n), fmt::format("title {}", n % 7),
                             fmt::format("common body {} word{}", n % 13, n)}});
}

// How a writer process writes.
struct WriterPlan {
  uint64_t most_per_commit = 3;  // documents per commit: 1 to this many
  bool merge_all = true;         // merge everything before every third commit
};

// The body of a writer process: opens (or creates) the index and commits in a loop until it is
// killed. Never returns.
[[noreturn]] void run_writer(const std::string& dir, int fd, uint64_t seed, WriterPlan plan) {
  report(fd, 'S');
  auto s = testing::make_test_schema();
  auto opened = Index::open_in_dir(dir);
  if (!opened.ok()) {
    if (!is_kind(opened.error(), ErrorKind::kIndexNotFound)) fail(fd, opened.error());
    opened = Index::create_in_dir(dir, s.schema);
    if (!opened.ok()) fail(fd, opened.error());
    report(fd, 'C');
  }
  testing::register_test_analyzers(*opened);
  uint64_t docs = opened->reader()->searcher().num_docs();
  auto writer = opened->writer(1 << 16);
  if (!writer.ok()) fail(fd, writer.error());
  std::mt19937_64 rng(seed);
  for (uint64_t k = 0;; ++k) {
    const uint64_t adding = 1 + rng() % plan.most_per_commit;
    for (uint64_t i = 0; i < adding; ++i) {
      Status added = add_numbered(*writer, s, docs + i);
      if (!added.ok()) fail(fd, added.error());
    }
    if (plan.merge_all && k % 3 == 1) {
      Status merged = writer->merge_all();
      if (!merged.ok()) fail(fd, merged.error());
    }
    auto gen = writer->commit(std::to_string(docs + adding));
    if (!gen.ok()) fail(fd, gen.error());
    docs += adding;
    report(fd, 'G', *gen, docs);
  }
}

// Opens the index in `dir` and checks it against itself: the documents its commit says, every
// document found by a query, and every byte sound.
void expect_consistent(const Index& index, const std::string& what) {
  auto s = testing::make_test_schema();
  auto reader = index.reader();
  ASSERT_TRUE(reader.ok()) << what;
  const Searcher searcher = reader->searcher();
  const uint64_t docs = index.commit_metadata().empty() ? 0 : std::stoull(index.commit_metadata());
  EXPECT_EQ(searcher.num_docs(), docs) << what;
  auto count = searcher.count(Query::term(s.body, "common"));
  ASSERT_TRUE(count.ok()) << what << ": " << count.error().to_string();
  EXPECT_EQ(*count, docs) << what;
  Status verified = index.verify();
  EXPECT_TRUE(verified.ok()) << what << ": " << verified.error().to_string();
}

struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child start_writer(const std::string& dir, uint64_t seed, WriterPlan plan = {}) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_writer(dir, fds[1], seed, plan);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// Kills the child and returns what it acknowledged.
std::vector<Record> kill_writer(Child& child) {
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  std::vector<Record> records = drain(child.fd);
  ::close(child.fd);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;
  return records;
}

std::set<std::string> process_segment_files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("seg-", 0) == 0) out.insert(name);
  }
  return out;
}

void build_one_segment(const std::string& dir) {
  auto s = testing::make_test_schema();
  auto index = Index::create_in_dir(dir, s.schema);
  ASSERT_TRUE(index.ok());
  testing::register_test_analyzers(*index);
  auto writer = index->writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(add_numbered(*writer, s, 0).ok());
  ASSERT_TRUE(writer->commit("1").ok());
}

TEST(Processes, ForkedProcessesNameTheirSegmentsApart) {
  // Once every process forked from one that had written a segment repeated its names, so two of
  // them writing one directory collided.
  TempDir tmp("fork-names");
  build_one_segment(tmp / "before");
  const pid_t pid = ::fork();
  if (pid == 0) {
    build_one_segment(tmp / "child");
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  build_one_segment(tmp / "parent");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto child = process_segment_files(tmp / "child");
  const auto parent = process_segment_files(tmp / "parent");
  ASSERT_EQ(child.size(), 1u);
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_NE(*child.begin(), *parent.begin());
}

TEST(Processes, ReaderOpensAndQueriesWhileAWriterCommits) {
  TempDir tmp("processes");
  const std::string dir = tmp / "idx";
  auto s = testing::make_test_schema();
  ASSERT_TRUE(Index::create_in_dir(dir, s.schema).ok());
  // Merges by the policy only: the newest, smallest segments, which an open reaches last, are
  // the ones merged away, so opens often find a file of their commit removed.
  Child child = start_writer(dir, 1, WriterPlan{40, false});
  Record first;
  do {
    ASSERT_EQ(::read(child.fd, &first, sizeof first), static_cast<ssize_t>(sizeof first));
  } while (first.kind == 'S');
  ASSERT_EQ(first.kind, 'G');

  auto kept = Index::open_in_dir(dir);
  ASSERT_TRUE(kept.ok());
  auto reloading = kept->reader();
  ASSERT_TRUE(reloading.ok());
  uint64_t last_generation = 0;
  for (int i = 0; i < 1000; ++i) {
    auto index = Index::open_in_dir(dir);
    ASSERT_TRUE(index.ok()) << "open " << i << ": " << index.error().to_string();
    auto reader = index->reader();
    ASSERT_TRUE(reader.ok());
    const uint64_t docs = std::stoull(index->commit_metadata());
    auto count = reader->searcher().count(Query::term(s.body, "common"));
    ASSERT_TRUE(count.ok()) << "query " << i;
    EXPECT_EQ(*count, docs) << "query " << i;
    EXPECT_GE(index->generation(), last_generation);
    last_generation = index->generation();

    Status reloaded = reloading->reload();
    ASSERT_TRUE(reloaded.ok()) << "reload " << i << ": " << reloaded.error().to_string();
    EXPECT_EQ(reloading->searcher().num_docs(), std::stoull(reloading->commit_metadata()));
  }
  std::vector<Record> records = kill_writer(child);
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().kind, 'E') << records.back().error;
  EXPECT_GT(records.back().generation, first.generation) << "the writer made no progress";
}

TEST(Processes, KilledWritersLeaveTheLastAcknowledgedCommitOrANewerOne) {
  TempDir tmp("kill-loop");
  const std::string dir = tmp / "idx";
  std::mt19937 rng(14);
  bool created = false;  // an index in `dir` was acknowledged
  uint64_t acknowledged = 0;
  int killed_in_creation = 0;
  for (int round = 0; round < 200; ++round) {
    const bool fresh = round % 8 == 0;
    if (fresh) {
      fs::remove_all(dir);
      created = false;
      acknowledged = 0;
    }
    Child child = start_writer(dir, static_cast<uint64_t>(round));
    Record started;
    ASSERT_EQ(::read(child.fd, &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ASSERT_EQ(started.kind, 'S');
    // A fresh directory gets short lives, so that kills land inside the creation.
    ::usleep(static_cast<useconds_t>(rng() % (fresh ? 5000 : 25000)));
    for (const Record& r : kill_writer(child)) {
      ASSERT_NE(r.kind, 'E') << "round " << round << ": " << r.error;
      if (r.kind == 'S') continue;
      created = true;
      acknowledged = std::max(acknowledged, r.generation);
    }
    const std::string what = fmt::format("round {}", round);
    auto index = Index::open_in_dir(dir);
    if (!created && !index.ok()) {
      // Killed before the creation was acknowledged: no index yet, and creating works.
      ASSERT_EQ(error_kind(index.error()), ErrorKind::kIndexNotFound)
          << what << ": " << index.error().to_string();
      ++killed_in_creation;
      auto s = testing::make_test_schema();
      auto again = Index::create_in_dir(dir, s.schema);
      ASSERT_TRUE(again.ok()) << what << ": " << again.error().to_string();
      created = true;
      continue;
    }
    ASSERT_TRUE(index.ok()) << what << ": " << index.error().to_string();
    created = true;
    EXPECT_GE(index->generation(), acknowledged) << what;
    expect_consistent(*index, what);
    if (::testing::Test::HasFailure()) return;
  }
  std::printf("kills before a creation was acknowledged: %d of 200\n", killed_in_creation);
}

}  // namespace
}  // namespace kelvarin::fulltext
