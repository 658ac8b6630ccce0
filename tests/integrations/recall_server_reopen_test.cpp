// The recall server over a project whose pages and memories change between its runs: each run
// reopens the stores the runs before it wrote, and answers every request as the server of a
// project that holds the same files from the start.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdio.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "integrations/recall.hpp"
#include "memory_api/workspace.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::recall {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using nlohmann::json;

constexpr std::array<const char*, 10> kRsWords = {"heron",  "mill",    "deploy", "staging",
                                                  "otter",  "archive", "budget", "release",
                                                  "garden", "editor"};

// One page: its text and the modification time it is given (its indexed time).
struct RsPage {
  std::string text;
  int64_t mtime;  // seconds
};

void rs_write_page(const fs::path& root, const std::string& id, const RsPage& page) {
  const fs::path path = root / id;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << page.text;
  const auto when =
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(page.mtime)));
  fs::last_write_time(path, when);
}

records::source::SourceDocument rs_memory(const std::string& id, std::string text) {
  records::source::SourceDocument document;
  document.doc_id = id;
  document.source = "memory://u1/s1/" + id;
  document.doc_length = text.size();
  document.content = std::move(text);
  document.group_id = "s1";
  document.filters = {{"session_id", "s1"}};
  return document;
}

void rs_write_memories(const fs::path& root,
                       const std::vector<records::source::SourceDocument>& documents) {
  auto service = services::MemoryService::at_path(root / ".kelvarin" / "memory",
                                                  memory_api::workspace::segmented_store_options());
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  for (const auto& document : documents)
    service->upsert(document);
  ASSERT_TRUE(service->flush().ok());
}

// The answers of one server run to `requests`, each without its root and time.
std::vector<json> rs_answers(const fs::path& root, const std::vector<json>& requests) {
  std::string input;
  for (const json& request : requests)
    input += request.dump() + "\n";
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  char* out_data = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = ::open_memstream(&out_data, &out_size);
  const CorpusWalkLimits limits{{}, 5'000'000, 50'000, 20, 100'000'000};
  const Status status = run_recall_server(root, limits, in, out);
  std::fclose(in);
  std::fclose(out);
  std::istringstream lines(std::string(out_data, out_size));
  std::free(out_data);
  EXPECT_TRUE(status.ok()) << status.error().to_string();
  std::vector<json> answers;
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, R"({"ready":true})");
  while (std::getline(lines, line)) {
    json answer = json::parse(line);
    answer.erase("root");
    answer.erase("elapsed_ms");
    answers.push_back(std::move(answer));
  }
  return answers;
}

TEST(RecallServerReopenTest, EachRunAfterSeededEditsAnswersAsAFreshProject) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  std::vector<json> requests;
  for (const char* query :
       {"heron mill", "deploy staging release", "otter archive", "budget garden", "which editor"}) {
    requests.push_back({{"query", query}, {"result_count", 8}});
    requests.push_back({{"query", query}, {"result_count", 8}, {"source", "claude"}});
  }
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    auto word = [&rng] { return std::string(kRsWords[rng() % kRsWords.size()]); };
    TempDir project("rs-reopen");
    std::map<std::string, RsPage> pages;
    std::map<std::string, records::source::SourceDocument> memories;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      const int64_t when = 1'700'000'000 + round * 3600;
      for (int i = 0; i < 8; ++i) {
        const std::string id = fmt::format("{}/page-{}.md", word(), rng() % 6);
        if (round > 0 && rng() % 4 == 0) {
          if (pages.erase(id) > 0) fs::remove(project.path() / id);
          continue;
        }
        pages[id] = {fmt::format("# The {} {}\n\nThe {} keeps the {} by the {} (round {}).\n",
                                 word(), word(), word(), word(), word(), round),
                     when};
        rs_write_page(project.path(), id, pages[id]);
      }
      std::vector<records::source::SourceDocument> written;
      for (int i = 0; i < 3; ++i) {
        const std::string id = fmt::format("m{}", rng() % 8);
        memories[id] =
            rs_memory(id, fmt::format("The {} and the {} at the {}.", word(), word(), word()));
        written.push_back(memories[id]);
      }
      rs_write_memories(project.path(), written);

      // The same files, written once into a project of their own.
      TempDir fresh("rs-fresh");
      for (const auto& [id, page] : pages)
        rs_write_page(fresh.path(), id, page);
      std::vector<records::source::SourceDocument> all;
      for (const auto& [id, document] : memories)
        all.push_back(document);
      rs_write_memories(fresh.path(), all);
      const std::vector<json> expected = rs_answers(fresh.path(), requests);
      ASSERT_EQ(expected.size(), requests.size());
      std::size_t pages_found = 0;
      std::size_t memories_found = 0;
      for (std::size_t i = 0; i < requests.size(); ++i)
        (requests[i].contains("source") ? memories_found : pages_found) +=
            expected[i]["results"].size();
      EXPECT_GT(pages_found, 0u);
      EXPECT_GT(memories_found, 0u);

      // The run that finds the pages changed, then one that only reopens what it wrote.
      for (const char* run : {"after the edits", "reopened"}) {
        SCOPED_TRACE(run);
        const std::vector<json> answers = rs_answers(project.path(), requests);
        ASSERT_EQ(answers.size(), requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
          EXPECT_EQ(answers[i], expected[i]) << requests[i].dump();
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::integrations::recall
