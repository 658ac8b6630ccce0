// Staged writes killed at any moment: the memory driver (tests/tools/memory_driver.cpp) stages
// batches into a project's store and prints an "ack" line for each request once its batch is
// staged; it is killed (SIGKILL) after a seeded number of acks, sometimes before it has even opened
// the store (made, in the segmented layout, by a first run), sometimes while a checkpoint is being
// written, and sometimes a torn half line is left at the end of the journal, and sometimes the open
// that replays it is killed too. Reopening must then never fail and must hold every acknowledged
// request (a batch wholly or not at all); the flush after it must leave the journal empty; the next
// round stages on into the same store. A last test kills a run mid-stream and lets `kelvarin
// status` replay it; a first one drives the staged commands one by one.
//
// The seed is fixed; a failure names its round and how the driver was killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/memory_driver_run.hpp"
#include "e2e/program.hpp"
#include "pipeline/store/open_options.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/records.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvarin::testing::journal_crash_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using services::MemoryService;

constexpr std::uint32_t kSeed = 0x6a726e6c;
constexpr int kRounds = 30;
constexpr const char* kUser = "u";

// The memory driver with a pipe on each end, killed (and reaped) when dropped.
class StagingDriver {
 public:
  StagingDriver() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(KELVARIN_MEMORY_DRIVER), nullptr};
    const int rc = posix_spawn(&pid_, KELVARIN_MEMORY_DRIVER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_driver_ = in[1];
    from_driver_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << KELVARIN_MEMORY_DRIVER;
    }
  }
  StagingDriver(const StagingDriver&) = delete;
  StagingDriver& operator=(const StagingDriver&) = delete;
  ~StagingDriver() {
    kill();
    if (to_driver_ >= 0) ::close(to_driver_);
    if (from_driver_ >= 0) ::close(from_driver_);
  }

  void send(const json& command) {
    const std::string line = command.dump() + "\n";
    ASSERT_EQ(::write(to_driver_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next whole line, or none when the driver has ended or said nothing for 30 seconds.
  std::optional<std::string> read_line() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{from_driver_, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(from_driver_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  // SIGKILL, reaped; what the driver wrote before it died stays readable.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_driver_ = -1;
  int from_driver_ = -1;
  std::string buffer_;
};

// The request ids of the "ack" lines the driver wrote before it died, after `acked` already read.
void drain_acks(StagingDriver& driver, std::vector<std::string>& acked) {
  while (std::optional<std::string> line = driver.read_line()) {
    if (line->rfind("ack ", 0) == 0) acked.push_back(line->substr(4));
  }
}

// Opens the store as the driver does: the layout its files record, segmented for a new one.
Result<MemoryService> reopen(const fs::path& store) {
  std::error_code ec;
  const auto options = fs::exists(store / "metadata.json", ec)
                           ? pipeline::store::store_open_options(store)
                           : pipeline::store::segmented_store_options();
  return MemoryService::at_path(store, options);
}

// Whether both memories of the request are stored for the user.
int memories_of(const MemoryService& service, const std::string& request_id) {
  int found = 0;
  for (uint64_t index = 0; index < 2; ++index) {
    records::memory_api::GetRequest get;
    get.user_id = kUser;
    get.memory_id = records::memory_api::memory_document_id(kUser, request_id, index);
    auto record = service.reads().get(get);
    EXPECT_TRUE(record.ok()) << record.error().to_string();
    if (record.ok() && record->has_value()) ++found;
  }
  return found;
}

uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void append_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

json open_command(const fs::path& store) {
  return {{"cmd", "open"}, {"path", store.string()}};
}

json stage_loop(const std::string& prefix, uint64_t batch, uint64_t checkpoint_every) {
  return {{"cmd", "stage_loop"}, {"count", 100000},  {"batch", batch},
          {"prefix", prefix},    {"user_id", kUser}, {"checkpoint_every", checkpoint_every}};
}

enum class Kill { kRightAway, kAfterAcks, kMidCheckpoint };

const char* kill_name(Kill kill) {
  switch (kill) {
    case Kill::kRightAway:
      return "right away";
    case Kill::kAfterAcks:
      return "after acks";
    case Kill::kMidCheckpoint:
      return "mid-checkpoint";
  }
  return "";
}

json one_message_request(const std::string& request_id, const std::string& content) {
  return {{"request_id", request_id},
          {"messages", json::array({{{"role", "user"},
                                     {"timestamp", nullptr},
                                     {"content", content},
                                     {"expires_at_ms", nullptr},
                                     {"supersedes_id", nullptr}}})},
          {"user_id", kUser},
          {"session_id", "s1"}};
}

json stage(const json& request) {
  return {{"cmd", "stage"}, {"requests", json::array({request})}};
}

json staged_answer(const std::string& request_id, bool published) {
  return {{"ok", true},
          {"result", json::array({{{"success", true},
                                   {"request_id", request_id},
                                   {"user_id", kUser},
                                   {"session_id", "s1"},
                                   {"published", published}}})}};
}

TEST(JournalCrashEndToEnd, DriverStagesPublishesAndCheckpoints) {
  TempDir project("journal-crash-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  const json first = one_message_request("r1", "I keep my bike in the shed.");
  const json second = one_message_request("r2", "The shed key is under the pot.");
  records::source::SourceDocument page;
  page.doc_id = "doc:notes";
  page.source = "notes.md";
  page.content = "# Notes\nThe shed is behind the house.";
  page.doc_length = page.content.size();
  const json ok_null = {{"ok", true}, {"result", nullptr}};

  struct Step {
    json command;
    json answer;
  };
  const std::vector<Step> steps = {
      {open_command(store), ok_null},
      {stage(first), staged_answer("r1", false)},
      {stage(first), staged_answer("r1", false)},              // a retry while it is still pending
      {{{"cmd", "poll"}}, {{"ok", true}, {"result", false}}},  // nothing in flight
      {{{"cmd", "publish"}}, ok_null},
      {{{"cmd", "publish"}}, {{"ok", false}, {"error", "publication already in flight"}}},
      {{{"cmd", "wait"}}, ok_null},
      {stage(first), staged_answer("r1", true)},
      {{{"cmd", "checkpoint"}}, ok_null},
      {{{"cmd", "wait"}}, ok_null},
      {{{"cmd", "stage_upsert"}, {"documents", json::array({page.to_json_tree()})}},
       {{"ok", true}, {"result", true}}},
      {stage(second), staged_answer("r2", false)},
      {{{"cmd", "stage"}, {"requests", json::array()}},
       {{"ok", false}, {"error", "requests must not be empty"}}},
  };
  std::vector<json> commands;
  for (const Step& step : steps)
    commands.push_back(step.command);
  const std::vector<json> answers = drive(project.path(), commands);
  ASSERT_EQ(answers.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(answers[i], steps[i].answer) << steps[i].command.dump();

  // The checkpoint cut the first request's line; the upsert and the second request wait in the
  // journal until the next open replays them.
  std::vector<std::string> lines;
  std::istringstream journal(read_whole_file(store / "pending-adds.jsonl"));
  for (std::string line; std::getline(journal, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("{\"upsert\":[", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[{\"request_id\":\"r2\"", 0), 0u) << lines[1];

  // The open replays them without writing the store; the next flush writes them.
  const std::string journaled = read_whole_file(store / "pending-adds.jsonl");
  auto service = reopen(store);
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  EXPECT_EQ(read_whole_file(store / "pending-adds.jsonl"), journaled);
  EXPECT_EQ(service->reads().docs_count(), 3u);
  for (const std::string request_id : {"r1", "r2"})
    EXPECT_EQ(memories_of(*service, request_id), 1) << request_id;
  ASSERT_TRUE(service->flush().ok());
  EXPECT_EQ(size_or_zero(store / "pending-adds.jsonl"), 0u);
}

// The layout that the store's metadata records, or "" when it records none.
std::string recorded_layout(const fs::path& store) {
  const json metadata = json::parse(read_whole_file(store / "metadata.json"), nullptr, false);
  return metadata.is_object() ? metadata.value("index_layout", "") : "";
}

// Creates the store in the segmented layout with one request ("seed-0-0") checkpointed. A new
// store's metadata records its layout only from its first flush or checkpoint on, so the rounds
// start from one that has it.
void seed_store(const fs::path& store) {
  StagingDriver driver;
  driver.send(open_command(store));
  json once = stage_loop("seed", 1, 1);
  once["count"] = 1;
  driver.send(once);
  driver.send({{"cmd", "quit"}});
  std::vector<std::string> lines;
  while (std::optional<std::string> line = driver.read_line())
    lines.push_back(*line);
  const std::vector<std::string> expected = {R"({"ok":true,"result":null})", "ack seed-0-0",
                                             R"({"ok":true,"result":{"batches":1,"requests":1}})"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(recorded_layout(store), "segmented");
}

TEST(JournalCrashEndToEnd, EveryAcknowledgedBatchSurvivesAKillAtAnyMoment) {
  TempDir project("journal-crash-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  std::mt19937 random(kSeed);
  seed_store(store);
  std::vector<std::string> all_acked = {"seed-0-0"};
  uint64_t stored_requests = 1;  // what the store must hold after the round, acked or not

  for (int round = 0; round < kRounds; ++round) {
    const std::string prefix = "r" + std::to_string(round);
    const uint64_t batch = std::vector<uint64_t>{1, 3, 8}[random() % 3];
    const uint64_t checkpoint_every = std::vector<uint64_t>{0, 2, 5}[random() % 3];
    const uint32_t draw = random() % 6;
    Kill kill = draw == 0 ? Kill::kRightAway : draw < 3 ? Kill::kMidCheckpoint : Kill::kAfterAcks;
    if (kill == Kill::kMidCheckpoint && checkpoint_every == 0) kill = Kill::kAfterAcks;
    const uint64_t target_acks =
        kill == Kill::kMidCheckpoint
            ? batch * checkpoint_every * (1 + random() % 3)  // the batch that begins one
            : batch * (random() % 6) + random() % batch;     // anywhere, even mid-batch
    const auto delay = std::chrono::microseconds(random() % 3000);
    const bool torn_tail = random() % 4 == 0;
    const bool kill_replay = random() % 4 == 0;
    const auto replay_delay = std::chrono::microseconds(random() % 40'000);
    const std::string where = "round " + std::to_string(round) + ", killed " + kill_name(kill) +
                              ", batch " + std::to_string(batch) + ", checkpoint every " +
                              std::to_string(checkpoint_every);

    std::vector<std::string> acked;
    {
      StagingDriver driver;
      driver.send(open_command(store));
      driver.send(stage_loop(prefix, batch, checkpoint_every));
      if (kill != Kill::kRightAway) {
        const std::optional<std::string> opened = driver.read_line();
        ASSERT_TRUE(opened.has_value()) << where;
        ASSERT_EQ(json::parse(*opened), (json{{"ok", true}, {"result", nullptr}})) << where;
        while (acked.size() < target_acks) {
          const std::optional<std::string> line = driver.read_line();
          ASSERT_TRUE(line.has_value() && line->rfind("ack ", 0) == 0)
              << where << ": " << line.value_or("(nothing)");
          acked.push_back(line->substr(4));
        }
        std::this_thread::sleep_for(delay);
      }
      driver.kill();
      drain_acks(driver, acked);
    }
    if (torn_tail) {
      append_bytes(store / "pending-adds.jsonl",
                   R"([{"request_id":"torn-)" + prefix + R"(","messages":[{"role":"us)");
    }
    if (kill_replay) {
      // A second open replays what the first left, and is killed in the middle of it.
      StagingDriver driver;
      driver.send(open_command(store));
      std::this_thread::sleep_for(replay_delay);
      driver.kill();
    }

    auto service = reopen(store);
    ASSERT_TRUE(service.ok()) << where << ": " << service.error().to_string();
    all_acked.insert(all_acked.end(), acked.begin(), acked.end());
    for (const std::string& request_id : acked)
      EXPECT_EQ(memories_of(*service, request_id), 2) << where << ": " << request_id;
    EXPECT_EQ(memories_of(*service, "torn-" + prefix), 0) << where;
    // The open replays without writing the store; the flush writes what it replayed.
    ASSERT_TRUE(service->flush().ok()) << where;
    EXPECT_EQ(size_or_zero(store / "pending-adds.jsonl"), 0u) << where;
    EXPECT_TRUE(fs::exists(store / "receipts.jsonl")) << where;
    for (const std::string& request_id : acked)
      EXPECT_EQ(memories_of(*service, request_id), 2) << where << ": " << request_id;

    // Acks are printed per batch, after it is staged: past the last acked batch, at most the one
    // batch being staged (or acked) when the kill came may be stored, and then whole.
    const uint64_t next_batch = acked.size() / batch;
    uint64_t in_next = 0;
    for (uint64_t i = 0; i < batch; ++i) {
      const std::string id = prefix + "-" + std::to_string(next_batch) + "-" + std::to_string(i);
      in_next += memories_of(*service, id) == 2 ? 1 : 0;
    }
    EXPECT_TRUE(in_next == 0 || in_next == batch) << where << ": " << in_next << " of " << batch;
    stored_requests += next_batch * batch + in_next;
    EXPECT_EQ(service->reads().docs_count(), 2 * stored_requests) << where;
  }

  // Every earlier round's requests are still there after all the later kills.
  auto service = reopen(store);
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  EXPECT_GT(all_acked.size(), 1u);
  for (const std::string& request_id : all_acked)
    EXPECT_EQ(memories_of(*service, request_id), 2) << request_id;
  EXPECT_EQ(recorded_layout(store), "segmented");
}

// The "Source documents" figure of the store block named `name` in a status report.
std::optional<uint64_t> source_documents(const std::string& report, const std::string& name) {
  const size_t block = report.find("\n" + name + " (");
  if (block == std::string::npos) return std::nullopt;
  const std::string label = "  Source documents: ";
  const size_t at = report.find(label, block);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(report.substr(at + label.size()));
}

TEST(JournalCrashEndToEnd, StatusReplaysTheJournalOfAKilledRun) {
  TempDir project("journal-crash-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  constexpr uint64_t kBatch = 4;
  std::vector<std::string> acked;
  {
    StagingDriver driver;
    driver.send(open_command(store));
    // No checkpoints: every acknowledged batch lives only in the journal when the kill comes.
    driver.send(stage_loop("s", kBatch, 0));
    const std::optional<std::string> opened = driver.read_line();
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(json::parse(*opened), (json{{"ok", true}, {"result", nullptr}}));
    while (acked.size() < 5 * kBatch + 1) {
      const std::optional<std::string> line = driver.read_line();
      ASSERT_TRUE(line.has_value() && line->rfind("ack ", 0) == 0) << line.value_or("(nothing)");
      acked.push_back(line->substr(4));
    }
    driver.kill();
    drain_acks(driver, acked);
  }
  ASSERT_GT(size_or_zero(store / "pending-adds.jsonl"), 0u);

  const ProgramRun status = kelvarin({"status", project.path().string()});
  EXPECT_EQ(status.status, 0) << status.err;
  const std::optional<uint64_t> documents = source_documents(status.out, "memory");
  ASSERT_TRUE(documents.has_value()) << status.out;
  // The acknowledged batches, and perhaps the one staged as the kill came.
  const uint64_t acked_batches = acked.size() / kBatch;
  EXPECT_TRUE(*documents == 2 * kBatch * acked_batches ||
              *documents == 2 * kBatch * (acked_batches + 1))
      << *documents << " documents for " << acked.size() << " acks\n"
      << status.out;
  EXPECT_EQ(size_or_zero(store / "pending-adds.jsonl"), 0u);

  auto service = reopen(store);
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  EXPECT_EQ(service->reads().docs_count(), *documents);
  for (const std::string& request_id : acked)
    EXPECT_EQ(memories_of(*service, request_id), 2) << request_id;
}

TEST(JournalCrashEndToEnd, EveryAddTheWriterAnsweredSurvivesAKill) {
  TempDir project("writer-crash-e2e");
  const fs::path store = project.path() / ".kelvarin" / "memory";
  std::vector<std::string> answered;
  {
    StagingDriver driver;
    // A long refresh interval: the answered adds live only in the journal when the kill comes.
    driver.send({{"cmd", "writer-start"}, {"path", store.string()}, {"refresh_ms", 60'000}});
    const std::optional<std::string> started = driver.read_line();
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(json::parse(*started), (json{{"ok", true}, {"result", nullptr}}));
    for (int i = 0; i < 20; ++i) {
      const std::string id = "w" + std::to_string(i);
      driver.send({{"cmd", "writer-add"},
                   {"wait", false},
                   {"request",
                    {{"request_id", id},
                     {"user_id", kUser},
                     {"session_id", "s"},
                     {"messages",
                      {{{"role", "user"}, {"content", "Question " + id + " about the tide."}},
                       {{"role", "assistant"}, {"content", "Answer " + id + ": at noon."}}}}}}});
      const std::optional<std::string> line = driver.read_line();
      ASSERT_TRUE(line.has_value());
      const json answer = json::parse(*line);
      ASSERT_EQ(answer.at("result").at("status"), 0) << *line;
      answered.push_back(id);
    }
    driver.kill();
  }
  ASSERT_GT(size_or_zero(store / "pending-adds.jsonl"), 0u);
  auto service = reopen(store);
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  for (const std::string& request_id : answered)
    EXPECT_EQ(memories_of(*service, request_id), 2) << request_id;
}

}  // namespace
}  // namespace kelvarin::testing::journal_crash_test
