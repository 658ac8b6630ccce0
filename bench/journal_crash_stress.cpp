// Kills the staging memory driver over and over and reopens its store after each kill.
//
//   build/journal_crash_stress [ROUNDS] [--seed N] [--driver PATH]   (default: 1000 rounds)
//
// A first run of the memory driver (built beside this program from tests/tools/memory_driver.cpp,
// or PATH) makes a segmented store under the temporary folder. Then each round starts the driver
// on it, stages (in one of 8 sessions, taken in turn) batches of 1, 4 or 16 requests with a
// checkpoint every 1, 2 or 4 batches (or none), and kills it with SIGKILL: right away (maybe
// mid-open), after a seeded number of acknowledged requests, or just after a checkpoint began.
// Sometimes a torn half line is appended to the journal, and sometimes a second open, replaying the
// journal, is killed too. Then the store is reopened in this process and held to what the driver
// acknowledged: the open must succeed, every acknowledged request must be stored (its batch whole),
// nothing else but the one batch staged as the kill came, and after a flush (the open replays
// without writing the store) the journal must be empty. Every 100
// rounds (and at the end) all requests acknowledged so far are checked again and the store folder's
// file count is printed, so that a leak of files across checkpoints shows. A fault ends the run
// with its round and the seed.
//
// Each round is timed (kill, reopen and checks), and its reopen apart. At the end: the first, last
// and slowest round, and the rounds in windows of a tenth of the run (at least 10 rounds): the
// mean of each window against the first window's. Target: no round slower than the first by more
// than 1.5x. A single round's time depends on its drawn kill (right away, or after up to 48
// acknowledged requests), so the verdict is taken on the window means; the single rounds' ratio is
// printed beside it. The machine's load is printed at the start and the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipeline/store/open_options.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/records.hpp"
#include "services/memory_service.hpp"
#include "support/figures.hpp"
#include "support/usage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvarin::services::MemoryService;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "u";
// Rounds take turns over a few sessions: each session is a segment of the store, so the store
// keeps a few segments that grow rather than one more per round.
constexpr int kSessions = 8;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "FAULT: %s\n", what.c_str());
  std::exit(1);
}

// The memory driver with a pipe on each end; killed and reaped when dropped.
class StagingDriver {
 public:
  explicit StagingDriver(const std::string& program) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fault("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_driver_ = in[1];
    from_driver_ = out[0];
    if (rc != 0) fault("cannot start " + program + ": " + std::strerror(rc));
  }
  StagingDriver(const StagingDriver&) = delete;
  StagingDriver& operator=(const StagingDriver&) = delete;
  ~StagingDriver() {
    kill();
    ::close(to_driver_);
    ::close(from_driver_);
  }

  void send(const json& command) {
    const std::string line = command.dump() + "\n";
    if (::write(to_driver_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      fault("writing to the driver");
    }
  }

  // The next whole line, or none when the driver has ended or said nothing for 60 seconds.
  std::optional<std::string> read_line() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{from_driver_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(from_driver_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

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

kelvarin::Result<MemoryService> reopen(const fs::path& store) {
  std::error_code ec;
  const auto options = fs::exists(store / "metadata.json", ec)
                           ? kelvarin::pipeline::store::store_open_options(store)
                           : kelvarin::pipeline::store::segmented_store_options();
  return MemoryService::at_path(store, options);
}

// How many of the request's two memories are stored.
int memories_of(const MemoryService& service, const std::string& request_id) {
  int found = 0;
  for (uint64_t index = 0; index < 2; ++index) {
    kelvarin::records::memory_api::GetRequest get;
    get.user_id = kUser;
    get.memory_id = kelvarin::records::memory_api::memory_document_id(kUser, request_id, index);
    auto record = service.reads().get(get);
    if (!record.ok()) fault("get " + request_id + ": " + record.error().to_string());
    if (record->has_value()) ++found;
  }
  return found;
}

uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::pair<uint64_t, uintmax_t> files_and_bytes(const fs::path& dir) {
  uint64_t files = 0;
  uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      ++files;
      bytes += size_or_zero(it->path());
    }
  }
  return {files, bytes};
}

std::string recorded_layout(const fs::path& store) {
  std::ifstream in(store / "metadata.json", std::ios::binary);
  const json metadata = json::parse(in, nullptr, false);
  return metadata.is_object() ? metadata.value("index_layout", "") : "";
}

double mean_of(const std::vector<double>& values, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i)
    sum += values[i];
  return to > from ? sum / static_cast<double>(to - from) : 0;
}

// The round times against the first round's (see the header).
void report_round_times(const std::vector<double>& round_ms, const std::vector<double>& reopen_ms) {
  if (round_ms.empty()) return;
  const size_t n = round_ms.size();
  const size_t slowest =
      static_cast<size_t>(std::max_element(round_ms.begin(), round_ms.end()) - round_ms.begin());
  std::printf(
      "round time: first %.1f ms, last %.1f ms, slowest %.1f ms (round %zu); slowest / first "
      "%.2fx, last / first %.2fx (single rounds: their drawn kills differ)\n",
      round_ms.front(), round_ms.back(), round_ms[slowest], slowest + 1,
      round_ms[slowest] / round_ms.front(), round_ms.back() / round_ms.front());
  const size_t window = std::min(n, std::max<size_t>(10, n / 10));
  const double first_round = mean_of(round_ms, 0, window);
  const double first_reopen = mean_of(reopen_ms, 0, window);
  double worst = 0;
  double worst_reopen = 0;
  std::printf("  %-15s %12s %8s %14s %8s\n", "rounds", "round mean", "ratio", "reopen mean",
              "ratio");
  for (size_t from = 0; from < n; from += window) {
    const size_t to = std::min(n, from + window);
    const double round_mean = mean_of(round_ms, from, to);
    const double reopen_mean = mean_of(reopen_ms, from, to);
    worst = std::max(worst, round_mean / first_round);
    worst_reopen = std::max(worst_reopen, reopen_mean / first_reopen);
    std::printf("  %6zu - %-6zu %9.1f ms %7.2fx %11.1f ms %7.2fx\n", from + 1, to, round_mean,
                round_mean / first_round, reopen_mean, reopen_mean / first_reopen);
  }
  std::printf(
      "slowest window of %zu rounds / the first: %.2fx (target <= 1.5x: %s); its reopens %.2fx\n",
      window, worst, kelvarin::bench::verdict(worst <= 1.5), worst_reopen);
}

std::string default_driver(const char* argv0) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0);
  return (self.parent_path() / "memory_driver").string();
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: journal_crash_stress [ROUNDS] [--seed N] [--driver PATH]\n"
      "  Kills the staging memory driver ROUNDS times (default 1000) and reopens its store after\n"
      "  each kill, holding it to what the driver acknowledged.\n"
      "  --seed N       the seed of the kill schedule (default 1937011315)\n"
      "  --driver PATH  the memory driver (default: memory_driver beside this program)\n");
  usage.answer_help(argc, argv);
  int rounds = 1000;
  uint32_t seed = 0x73747273;
  std::string driver_program = default_driver(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seed" || arg == "--driver") {
      if (i + 1 == argc) usage.fail(arg + " needs a value");
      if (arg == "--seed") {
        seed = static_cast<uint32_t>(usage.count(argv[++i], "--seed", 0, UINT32_MAX));
      } else {
        driver_program = argv[++i];
      }
    } else {
      rounds = usage.count_int(arg, "ROUNDS");
    }
  }
  if (::access(driver_program.c_str(), X_OK) != 0) {
    fault("no memory driver at " + driver_program + " (build the memory_driver target)");
  }

  const fs::path root =
      fs::temp_directory_path() / fmt::format("kelvarin-journal-crash-{}", ::getpid());
  fs::remove_all(root);
  const fs::path store = root / "proj" / ".kelvarin" / "memory";
  std::mt19937 random(seed);
  // A new store's metadata records its layout only from its first flush or checkpoint on, so a
  // first run, not killed, makes the store in the segmented layout with one request.
  {
    StagingDriver driver(driver_program);
    driver.send({{"cmd", "open"}, {"path", store.string()}});
    driver.send({{"cmd", "stage_loop"},
                 {"count", 1},
                 {"batch", 1},
                 {"prefix", "seed"},
                 {"user_id", kUser},
                 {"checkpoint_every", 1}});
    driver.send({{"cmd", "quit"}});
    while (driver.read_line()) {
    }
  }
  if (recorded_layout(store) != "segmented") fault("the first run left no segmented store");
  std::vector<std::string> all_acked = {"seed-0-0"};
  uint64_t stored_requests = 1;
  uint64_t kills = 0;
  uint64_t torn = 0;
  uint64_t checkpoint_kills = 0;
  const auto started = Clock::now();
  std::printf("journal crash stress: %d rounds, seed %u, store %s\n", rounds, seed, store.c_str());
  std::printf("load average at start: %s\n", kelvarin::bench::load_average().c_str());
  std::vector<double> round_ms;
  std::vector<double> reopen_ms;
  round_ms.reserve(static_cast<size_t>(rounds));
  reopen_ms.reserve(static_cast<size_t>(rounds));
  std::fflush(stdout);

  for (int round = 0; round < rounds; ++round) {
    const auto round_started = Clock::now();
    const std::string prefix = fmt::format("r{}", round);
    const uint64_t batch = std::vector<uint64_t>{1, 4, 16}[random() % 3];
    const uint64_t checkpoint_every = std::vector<uint64_t>{0, 1, 2, 4}[random() % 4];
    int kind = static_cast<int>(random() % 3);  // 0 right away, 1 after acks, 2 mid-checkpoint
    if (kind == 2 && checkpoint_every == 0) kind = 1;
    const uint64_t target_acks = kind == 2 ? batch * checkpoint_every * (1 + random() % 4)
                                           : batch * (random() % 12) + random() % batch;
    const auto delay = std::chrono::microseconds(random() % 5000);
    const bool torn_tail = random() % 4 == 0;
    const bool kill_replay = random() % 5 == 0;
    const auto replay_delay = std::chrono::microseconds(random() % 60'000);
    const std::string where =
        fmt::format("round {} (seed {}): kill kind {}, batch {}, checkpoint every {}", round, seed,
                    kind, batch, checkpoint_every);

    std::vector<std::string> acked;
    {
      StagingDriver driver(driver_program);
      driver.send({{"cmd", "open"}, {"path", store.string()}});
      driver.send({{"cmd", "stage_loop"},
                   {"count", 1000000},
                   {"batch", batch},
                   {"prefix", prefix},
                   {"user_id", kUser},
                   {"session_id", fmt::format("s{}", round % kSessions)},
                   {"checkpoint_every", checkpoint_every}});
      if (kind != 0) {
        const std::optional<std::string> opened = driver.read_line();
        if (!opened || json::parse(*opened) != json{{"ok", true}, {"result", nullptr}}) {
          fault(where + ": the driver's open answered " + opened.value_or("nothing"));
        }
        while (acked.size() < target_acks) {
          const std::optional<std::string> line = driver.read_line();
          if (!line || line->rfind("ack ", 0) != 0) {
            fault(where + ": the driver wrote " + line.value_or("nothing"));
          }
          acked.push_back(line->substr(4));
        }
        std::this_thread::sleep_for(delay);
      }
      driver.kill();
      ++kills;
      checkpoint_kills += kind == 2 ? 1 : 0;
      while (std::optional<std::string> line = driver.read_line()) {
        if (line->rfind("ack ", 0) == 0) acked.push_back(line->substr(4));
      }
    }
    if (torn_tail) {
      std::ofstream(store / "pending-adds.jsonl", std::ios::binary | std::ios::app)
          << R"([{"request_id":"torn-)" << prefix << R"(","messages":[{"role":"us)";
      ++torn;
    }
    if (kill_replay) {
      StagingDriver driver(driver_program);
      driver.send({{"cmd", "open"}, {"path", store.string()}});
      std::this_thread::sleep_for(replay_delay);
      driver.kill();
      ++kills;
    }

    const auto reopen_started = Clock::now();
    auto service = reopen(store);
    reopen_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - reopen_started).count());
    if (!service.ok()) fault(where + ": reopening failed: " + service.error().to_string());
    for (const std::string& request_id : acked) {
      if (memories_of(*service, request_id) != 2) fault(where + ": lost " + request_id);
    }
    if (kelvarin::Status flushed = service->flush(); !flushed.ok()) {
      fault(where + ": the flush after reopening failed: " + flushed.error().to_string());
    }
    if (size_or_zero(store / "pending-adds.jsonl") != 0) {
      fault(where + ": the journal is not empty after reopening and flushing");
    }
    for (const std::string& request_id : acked) {
      if (memories_of(*service, request_id) != 2) fault(where + ": lost " + request_id);
    }
    if (memories_of(*service, "torn-" + prefix) != 0) fault(where + ": a torn line was replayed");
    const uint64_t next_batch = acked.size() / batch;
    uint64_t in_next = 0;
    for (uint64_t i = 0; i < batch; ++i) {
      in_next += memories_of(*service, fmt::format("{}-{}-{}", prefix, next_batch, i)) == 2;
    }
    if (in_next != 0 && in_next != batch) {
      fault(fmt::format("{}: {} of the {} requests of an unacknowledged batch stored", where,
                        in_next, batch));
    }
    stored_requests += next_batch * batch + in_next;
    if (service->reads().docs_count() != 2 * stored_requests) {
      fault(fmt::format("{}: {} documents stored, {} expected", where,
                        service->reads().docs_count(), 2 * stored_requests));
    }
    all_acked.insert(all_acked.end(), acked.begin(), acked.end());
    if (!fs::exists(store / "receipts.jsonl")) {
      fault(where + ": no receipts.jsonl");
    }
    round_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - round_started).count());

    if ((round + 1) % 100 == 0 || round + 1 == rounds) {
      for (const std::string& request_id : all_acked) {
        if (memories_of(*service, request_id) != 2) fault(where + ": lost " + request_id);
      }
      const auto [files, bytes] = files_and_bytes(store);
      std::printf(
          "round %5d  kills %6llu  acknowledged %7zu  documents %7zu  files %4llu  "
          "bytes %10llu  %.1f s\n",
          round + 1, static_cast<unsigned long long>(kills), all_acked.size(),
          service->reads().docs_count(), static_cast<unsigned long long>(files),
          static_cast<unsigned long long>(bytes),
          std::chrono::duration<double>(Clock::now() - started).count());
      std::fflush(stdout);
    }
  }
  const auto [files, bytes] = files_and_bytes(store);
  if (recorded_layout(store) != "segmented") fault("the store is no longer segmented");
  std::printf(
      "done: %d rounds, %llu kills (%llu just after a checkpoint began, %llu torn tails), "
      "%zu acknowledged requests, none lost, no failed open, still segmented; store folder "
      "%llu files, %llu bytes\n",
      rounds, static_cast<unsigned long long>(kills),
      static_cast<unsigned long long>(checkpoint_kills), static_cast<unsigned long long>(torn),
      all_acked.size(), static_cast<unsigned long long>(files),
      static_cast<unsigned long long>(bytes));
  report_round_times(round_ms, reopen_ms);
  std::printf("load average at end: %s\n", kelvarin::bench::load_average().c_str());
  fs::remove_all(root);
  return 0;
}
