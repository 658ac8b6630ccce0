// Seeded damage to every file of a store and of the query cache, one file and one damage at a time,
// through the built program. A project holds two stores written by the store library (the single
// and the segmented layout; no command writes a store) and the query cache that `kelvarin query`
// leaves in its working directory. Every regular file under them, found by walking the folders so
// that new file kinds are covered, gets a byte flipped at a seeded position, is cut to a seeded
// length, or is removed (the core and records files get a few more flips); then, each on a fresh
// copy of the project, the queries and the read-only commands run and are held to three rules:
//
//   - never a wrong answer without a word: the printed answer is the undamaged one, or the program
//     says "warning" or "error" on standard error, or exits non-zero;
//   - `status` and `inspect-index` write nothing: every file's bytes and the listing stay;
//   - no crash (an exit by signal) and no hang (each run has a time limit).
//
// The damage keeps the file's modification time, as bit rot does: nothing may rely on the time to
// notice it. The seed is fixed; a failure names the seed, the case, the file, the damage, the
// command, how it ended and what it printed on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace damage_probe {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSeed = 0x64616d67;
// Runs side by side, each in a copy of the project of its own.
constexpr int kWorkers = 2;
// Far above what one run over a few pages takes, even on a loaded machine.
constexpr auto kRunLimit = std::chrono::seconds(60);
// More flips for the files that hold most of a store's or a cache's content.
constexpr int kExtraFlips = 3;
// Midnight of 1990-01-01 UTC: no page's recency score depends on the day the test runs.
constexpr std::int64_t kPageTime = 631'152'000;

struct Page {
  const char* path;
  const char* text;
};

const Page kPages[] = {
    {"README.md",
     "# Harbour project\nThe harbour project watches buoys and tide gauges along the "
     "coast.\n"},
    {"budget.md", "# Budget\nSpare batteries cost 120 EUR each. The yearly budget is 4000 EUR.\n"},
    {"sensors/buoys.md",
     "# Buoys\nEach buoy carries a battery pack that lasts nine months. The "
     "battery is replaced in spring.\n"},
    {"sensors/gauges.md",
     "# Tide gauges\nThe tide gauge at the north pier reports the water "
     "level every ten minutes.\n"},
    {"ops/incidents.md",
     "# Incidents\nIn March the north pier gauge stopped after a storm: its "
     "battery froze.\n"},
    {"ops/reviews.md",
     "# Reviews\nTo become a reviewer, ask a maintainer and review three "
     "changes first.\n"},
};

// ---- running the program ------------------------------------------------------------------------

using Outcome = ProgramRun;

std::string outcome_text(const Outcome& o) {
  if (o.hung) return "no end within the time limit (killed)";
  if (o.signal != 0) return "ended by signal " + std::to_string(o.signal);
  return "exit " + std::to_string(o.status);
}

// Runs kelvarin with `args` in `cwd`, killing it when it outlives kRunLimit.
Outcome run_limited(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(KELVARIN_BINARY, args, nullptr, cwd, kRunLimit);
}

// The answer without its timing and clock values.
std::string probe_masked(std::string text) {
  static const std::regex elapsed(R"("elapsed_ms": \d+)");
  static const std::regex generated(R"("generated_at_unix": \d+)");
  text = std::regex_replace(text, elapsed, R"("elapsed_ms": <elapsed_ms>)");
  return std::regex_replace(text, generated, R"("generated_at_unix": <generated_at_unix>)");
}

bool says_something_is_wrong(const Outcome& o) {
  std::string err = o.err;
  std::transform(err.begin(), err.end(), err.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o.status != 0 || err.find("warning") != std::string::npos ||
         err.find("error") != std::string::npos;
}

// ---- the project and its copies -----------------------------------------------------------------

struct Entry {
  bool directory = false;
  std::string bytes;
  fs::file_time_type time;
};
// Every file and folder under a root by relative path; links are not followed.
using Tree = std::map<std::string, Entry>;

Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    Entry e;
    e.directory = entry.is_directory();
    if (!e.directory) {
      e.bytes = read_file(entry.path());
      e.time = fs::last_write_time(entry.path());
    }
    tree[fs::relative(entry.path(), root).string()] = std::move(e);
  }
  return tree;
}

// What a reader must not change: the listing and every file's bytes.
bool same_contents(const Tree& a, const Tree& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.directory == y.second.directory &&
           x.second.bytes == y.second.bytes;
  });
}

std::string tree_difference(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [path, entry] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      out += "  removed " + path + "\n";
    } else if (it->second.directory != entry.directory || it->second.bytes != entry.bytes) {
      out += "  changed " + path + "\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) out += "  added " + path + "\n";
  }
  return out;
}

// Puts `tree` back at `root` as it was, modification times included.
void restore_tree(const fs::path& root, const Tree& tree) {
  fs::remove_all(root);
  fs::create_directories(root);
  for (const auto& [path, entry] : tree) {  // a folder sorts before what it holds
    if (entry.directory) {
      fs::create_directories(root / path);
    } else {
      write_file(root / path, entry.bytes);
      fs::last_write_time(root / path, entry.time);
    }
  }
}

void write_probe_pages(const fs::path& pages) {
  for (const Page& page : kPages) {
    write_file(pages / page.path, page.text);
    set_file_time(pages / page.path, kPageTime);
  }
}

std::vector<records::source::SourceDocument> probe_documents() {
  std::vector<records::source::SourceDocument> documents;
  for (const Page& page : kPages) {
    const std::string path = page.path;
    const size_t slash = path.find('/');
    documents.push_back(pipeline::store::testing::doc(
        path, page.text, "2025-01-10", slash == std::string::npos ? "top" : path.substr(0, slash)));
  }
  return documents;
}

// ---- commands and damage ------------------------------------------------------------------------

struct Command {
  std::string name;
  std::vector<std::string> args;
  bool reader;  // may write nothing at all
};

std::vector<Command> probe_commands(const fs::path& project, const fs::path& pages) {
  const std::vector<std::string> options = {"--tier1-ner-provider", "heuristic"};
  auto ask = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 2, pages.string());
    args.insert(args.end(), options.begin(), options.end());
    return args;
  };
  return {
      {"query 'buoy battery'", ask({"query", "buoy battery"}), false},
      {"query 'how do I become a reviewer'", ask({"query", "how do I become a reviewer"}), false},
      {"context 'tide gauge storm'", ask({"context", "tide gauge storm", "--result-count", "3"}),
       false},
      {"status", {"status", project.string()}, true},
      {"inspect-index single",
       {"inspect-index", (project / ".kelvarin" / "single").string()},
       true},
      {"inspect-index segmented",
       {"inspect-index", (project / ".kelvarin" / "segmented").string()},
       true},
  };
}

enum class Damage { Flip, Truncate, Remove };

struct DamageCase {
  std::string file;  // relative to the project
  Damage damage;
  // A seeded draw: the byte flipped, or the length cut to, is the draw modulo the file's size
  // (a copy's metadata.json may be a byte longer or shorter: it holds checksums written as
  // numbers).
  std::uint32_t draw = 0;
  unsigned char mask = 0;  // what the flipped byte is XORed with
};

// The case as applied to a file of `size` bytes.
std::string case_text(const DamageCase& c, size_t size) {
  if (c.damage != Damage::Remove && size == 0) return c.file + ": empty here, left as it is";
  const std::string of = " of " + std::to_string(size);
  switch (c.damage) {
    case Damage::Flip: {
      char mask[8];
      std::snprintf(mask, sizeof mask, "0x%02x", c.mask);
      return c.file + ": byte " + std::to_string(c.draw % size) + of + " XOR " + mask;
    }
    case Damage::Truncate:
      return c.file + ": cut to " + std::to_string(c.draw % size) + " bytes" + of;
    case Damage::Remove:
      return c.file + ": removed";
  }
  return c.file;
}

bool content_file(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.ends_with("core.bin") || name == "records.json";
}

// A file's name in the case table: the full-text segment files are named at random when written,
// so their names are written without the random part, here and in failure messages.
std::string probe_name(const std::string& path) {
  static const std::regex random_part(R"(seg-[0-9a-f]{32}\.kfs$)");
  return std::regex_replace(path, random_part, "seg-*.kfs");
}

// One flip, one cut and one removal per file (more flips for content files), drawn in the order of
// the files' names; an empty file is only removed.
std::vector<DamageCase> damage_table(const Tree& project) {
  std::map<std::string, size_t> sizes;
  for (const auto& [path, entry] : project) {
    if (!entry.directory) sizes[probe_name(path)] = entry.bytes.size();
  }
  std::mt19937 random(kSeed);
  std::vector<DamageCase> cases;
  for (const auto& [name, size] : sizes) {
    if (size > 0) {
      const int flips = 1 + (content_file(name) ? kExtraFlips : 0);
      for (int i = 0; i < flips; ++i) {
        const std::uint32_t draw = random();
        cases.push_back({name, Damage::Flip, draw, static_cast<unsigned char>(1 + random() % 255)});
      }
      cases.push_back({name, Damage::Truncate, static_cast<std::uint32_t>(random())});
    }
    cases.push_back({name, Damage::Remove});
  }
  return cases;
}

void apply_damage(const fs::path& project, const std::map<std::string, std::string>& paths,
                  const DamageCase& c) {
  const fs::path file = project / paths.at(c.file);
  if (c.damage == Damage::Remove) {
    fs::remove(file);
    return;
  }
  const fs::file_time_type time = fs::last_write_time(file);
  std::string bytes = read_file(file);
  if (bytes.empty()) return;  // the copy's file is empty where the first project's was not
  const size_t at = c.draw % bytes.size();
  if (c.damage == Damage::Flip) {
    bytes[at] = static_cast<char>(bytes[at] ^ c.mask);
  } else {
    bytes.resize(at);
  }
  write_file(file, bytes);
  fs::last_write_time(file, time);
}

// ---- the probe ----------------------------------------------------------------------------------

// One worker's project: its stores and query cache, and the undamaged answers there.
struct Slot {
  fs::path project;
  std::vector<Command> commands;
  Tree pristine;
  std::map<std::string, std::string> paths;  // of the files, by probe_name
  std::vector<std::string> answers;          // per command, masked
};

std::string slot_setup_failure(Slot& slot, const fs::path& pages) {
  pipeline::store::testing::persisted_store(slot.project / ".kelvarin" / "single",
                                            pipeline::config::PipelineOptions{}, probe_documents());
  pipeline::store::testing::persisted_store(slot.project / ".kelvarin" / "segmented",
                                            pipeline::store::segmented_store_options(),
                                            probe_documents());
  slot.commands = probe_commands(slot.project, pages);
  const Outcome built = run_limited(slot.commands[0].args, slot.project);
  if (outcome_text(built) != "exit 0") return "the cache build: " + outcome_text(built) + built.err;
  slot.pristine = tree_of(slot.project);
  for (const auto& [path, entry] : slot.pristine) {
    if (!entry.directory && !slot.paths.emplace(probe_name(path), path).second)
      return "two files named " + probe_name(path);
  }
  for (const Command& command : slot.commands) {
    const Outcome run = run_limited(command.args, slot.project);
    if (outcome_text(run) != "exit 0" || !run.err.empty()) {
      return "undamaged " + command.name + ": " + outcome_text(run) + "\n" + run.err;
    }
    // Each undamaged run reads what is there: a cache hit, and no store written.
    const Tree after = tree_of(slot.project);
    if (!same_contents(slot.pristine, after)) {
      return "undamaged " + command.name + " changed the project:\n" +
             tree_difference(slot.pristine, after);
    }
    slot.answers.push_back(probe_masked(run.out));
  }
  return {};
}

std::string clipped(const std::string& text, size_t limit = 1500) {
  return text.size() <= limit ? text : text.substr(0, limit) + "...(cut)\n";
}

// How a damaged run answered, counted per command to show what the damage reached.
enum Answer { kSame, kSameWarned, kOtherWarned, kRefused, kAtFault, kAnswerKinds };
const char* const kAnswerNames[kAnswerKinds] = {"same answer", "same answer with a warning",
                                                "other answer with a warning", "non-zero exit",
                                                "at fault"};

struct CaseResult {
  std::vector<std::string> faults;  // one message per command at fault
  std::vector<Answer> answers;      // per command
};

CaseResult probe_case(const Slot& slot, size_t index, const DamageCase& c) {
  CaseResult result;
  for (size_t k = 0; k < slot.commands.size(); ++k) {
    const Command& command = slot.commands[k];
    restore_tree(slot.project, slot.pristine);
    apply_damage(slot.project, slot.paths, c);
    const Tree before = tree_of(slot.project);
    const Outcome run = run_limited(command.args, slot.project);
    std::vector<std::string> broken;
    if (run.hung) broken.push_back("hang");
    if (run.signal != 0) broken.push_back("crash");
    if (!run.hung && run.signal == 0 && probe_masked(run.out) != slot.answers[k] &&
        !says_something_is_wrong(run)) {
      broken.push_back("wrong answer without a warning");
    }
    std::string changes;
    if (command.reader) {
      const Tree after = tree_of(slot.project);
      if (!same_contents(before, after)) {
        broken.push_back("a reader wrote");
        changes = tree_difference(before, after);
      }
    }
    const bool same = probe_masked(run.out) == slot.answers[k];
    if (!broken.empty()) {
      result.answers.push_back(kAtFault);
    } else if (run.status != 0) {
      result.answers.push_back(kRefused);
    } else {
      result.answers.push_back(!says_something_is_wrong(run) ? kSame
                               : same                        ? kSameWarned
                                                             : kOtherWarned);
    }
    if (broken.empty()) continue;
    std::string rules;
    for (const std::string& b : broken)
      rules += (rules.empty() ? "" : ", ") + b;
    std::string message =
        "seed " + std::to_string(kSeed) + ", case " + std::to_string(index) + ": " +
        case_text(c, slot.pristine.at(slot.paths.at(c.file)).bytes.size()) +
        "\n  command: " + command.name + "\n  fault: " + rules + "\n  ended: " + outcome_text(run) +
        "\n  stderr: " + clipped(run.err.empty() ? "(empty)\n" : run.err);
    if (!changes.empty()) message += "  changes:\n" + changes;
    if (!same) {
      message +=
          "  stdout:\n" + clipped(run.out) + "  undamaged stdout:\n" + clipped(slot.answers[k]);
    }
    result.faults.push_back(message);
  }
  return result;
}

TEST(DamageProbeEndToEnd, DamagedStoreAndCacheFilesNeverGiveAWrongAnswerQuietly) {
  const ScopedEnv tz("TZ", "UTC");
  const ScopedEnv locale("LC_ALL", "C");
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  const ScopedEnv timings("KELVARIN_QUERY_TIMINGS", nullptr);
  TempDir dir("damage-probe");
  const fs::path pages = dir.path() / "pages";
  write_probe_pages(pages);

  std::vector<Slot> slots(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    slots[w].project = dir.path() / ("project-" + std::to_string(w));
    const std::string failure = slot_setup_failure(slots[w], pages);
    ASSERT_EQ(failure, "") << "project " << w;
  }
  // The files to damage: everything the stores and the cache hold.
  const std::vector<DamageCase> cases = damage_table(slots[0].pristine);
  // The table is drawn from the first project's files: the others hold files of the same names.
  for (int w = 1; w < kWorkers; ++w) {
    for (const auto& [name, path] : slots[0].paths)
      ASSERT_TRUE(slots[w].paths.contains(name)) << "project " << w << " has no " << name;
    ASSERT_EQ(slots[w].paths.size(), slots[0].paths.size()) << "project " << w;
  }
  std::map<std::string, int> kinds;
  for (const DamageCase& c : cases)
    ++kinds[c.file];
  // The walk finds the files of both layouts and of the cache.
  for (const char* expected :
       {".kelvarin/single/metadata.json", ".kelvarin/single/semantic/records.json",
        ".kelvarin/single/semantic/chunk_lifecycle.json", ".kelvarin/single/semantic/core.bin",
        ".kelvarin/segmented/metadata.json", ".kelvarin/segmented/semantic/records.json",
        ".kelvarin/segmented/semantic/segments.json", ".kelvarin/segmented/segment-catalog/",
        ".kelvarin/segmented/segment-lexical/", ".core.bin", ".index/lexical/fulltext.commit",
        ".index/lexical/seg-*.kfs"}) {
    EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [&](const auto& kind) {
      return kind.first.find(expected) != std::string::npos;
    })) << expected;
  }

  const Clock::time_point start = Clock::now();
  std::vector<CaseResult> results(cases.size());
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (size_t i = static_cast<size_t>(w); i < cases.size(); i += kWorkers)
          results[i] = probe_case(slots[w], i, cases[i]);
      });
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 1000.0;

  size_t failed_cases = 0;
  std::vector<std::array<int, kAnswerKinds>> counts(slots[0].commands.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    failed_cases += results[i].faults.empty() ? 0 : 1;
    for (const std::string& fault : results[i].faults)
      ADD_FAILURE() << fault;
    for (size_t k = 0; k < results[i].answers.size(); ++k)
      ++counts[k][results[i].answers[k]];
  }
  std::printf("seed %u: %zu files, %zu cases, %zu runs, %zu cases at fault, %.1f s\n", kSeed,
              kinds.size(), cases.size(), cases.size() * slots[0].commands.size(), failed_cases,
              seconds);
  for (size_t k = 0; k < counts.size(); ++k) {
    std::string line = "  " + slots[0].commands[k].name + ":";
    for (int a = 0; a < kAnswerKinds; ++a)
      line += " " + std::to_string(counts[k][a]) + " " + kAnswerNames[a] +
              (a + 1 < kAnswerKinds ? "," : "");
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace damage_probe
}  // namespace kelvarin::testing
