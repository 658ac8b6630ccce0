// A real project's pages (from the kubernetes-community corpus kept beside the checkout) as a
// user meets them: `kelvarin recall` and the resident service answer the same before and after
// a restart, and a segment image with one byte flipped costs one warning naming it and changes no
// answer. No process that only reads mends the image; the resident mends it at its next
// checkpoint, and the opens after that are silent. Skipped when the corpora are absent.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using CrHits = std::vector<std::pair<std::string, float>>;

const std::vector<std::string> kCrQueries = {"deployment rollout", "pod security admission webhook",
                                             "release team shadow"};

fs::path cr_corpus() {
  return (fs::path(KELVARIN_TESTS_DIR) / ".." / ".." / "shared" / "corpora" /
          "kubernetes-community")
      .lexically_normal();
}

// The corpus's own top-level pages and those at the top of each SIG and working group folder
// (some 275 pages, 1.8 MB of the 965 pages and 14 MB): each page change makes the resident rebuild
// the one segment that holds every page, which on the whole corpus takes some 20 s.
void cr_copy_pages(const fs::path& corpus, const fs::path& root) {
  fs::create_directories(root);
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), root / name);
    } else if (entry.is_directory() && (name.starts_with("sig-") || name.starts_with("wg-"))) {
      fs::create_directories(root / name);
      for (const auto& page : fs::directory_iterator(entry.path()))
        if (page.is_regular_file())
          fs::copy_file(page.path(), root / name / page.path().filename());
    }
  }
}

// The lines of `text` that hold `word`.
std::vector<std::string> cr_lines_with(const std::string& text, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(word) != std::string::npos) lines.push_back(line);
  return lines;
}

// One `kelvarin recall` process: its results (each hit whole), and its standard error.
struct CrRecall {
  json results;
  std::string err;
};

CrRecall cr_recall(const fs::path& root, const std::string& query) {
  const ProgramRun run = kelvarin({"recall", query, root.string(), "--count", "8"});
  EXPECT_EQ(run.status, 0) << run.err;
  const json output = json::parse(run.out, nullptr, false);
  EXPECT_TRUE(output.is_object()) << run.out;
  return {output.is_object() ? output.value("results", json::array()) : json::array(), run.err};
}

CrHits cr_recall_hits(const json& results) {
  CrHits hits;
  for (const json& hit : results)
    hits.emplace_back(hit.at("record_id").get<std::string>(), hit.at("score").get<float>());
  return hits;
}

// The resident of `root`, started by hand, with its loopback listener on `bind`.
std::unique_ptr<ServerProcess> cr_start(const fs::path& root, const std::string& bind) {
  auto resident = std::make_unique<ServerProcess>(std::vector<std::string>{"--resident-server"},
                                                  KELVARIN_BINARY, root);
  if (!resident->wait_for("Kelvarin resident HTTP listening on " + bind) ||
      !resident->wait_for(".sock\n")) {
    ADD_FAILURE() << "the resident did not come up: " << resident->err();
  }
  return resident;
}

// The resident's search over the project's pages (every user's documents, as an agent's provider
// search asks).
json cr_search(const std::string& bind, const std::string& query) {
  const CurlAnswer answer =
      se_curl_url("POST", "http://" + bind + "/provider-memory/search",
                  {"-H", "content-type: application/json", "--data-binary",
                   json{{"query", query}, {"user_id", "owner"}, {"top_k", 8}}.dump()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  const json body = json::parse(answer.body, nullptr, false);
  return body.is_object() ? body.value("data", json::array()) : json::array();
}

CrHits cr_search_hits(const json& data) {
  CrHits hits;
  for (const json& hit : data)
    hits.emplace_back(hit.at("id").get<std::string>(), hit.at("score").get<float>());
  return hits;
}

// Waits up to a minute for `done`.
bool cr_eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(CorpusRestartEndToEnd, RecallAndTheResidentAnswerTheSameAcrossRestartsAndADamagedImage) {
  const fs::path corpus = cr_corpus();
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  TempDir dir("cr");
  const fs::path root = dir.path() / "k";
  cr_copy_pages(corpus, root);
  const std::string bind = "127.0.0.1:" + std::to_string(se_free_port());
  const fs::path settings = root / ".kelvarin" / "server.toml";
  se_write(settings, "resident_http_bind = \"" + bind + "\"\n");
  ::chmod(settings.c_str(), 0600);

  // The first recall builds the page store; each later one is a process of its own.
  std::vector<json> expected;
  for (const std::string& query : kCrQueries) {
    const CrRecall first = cr_recall(root, query);
    EXPECT_TRUE(cr_lines_with(first.err, "warning").empty()) << first.err;
    EXPECT_FALSE(first.results.empty()) << query;
    expected.push_back(first.results);
  }
  for (std::size_t i = 0; i < kCrQueries.size(); ++i) {
    const CrRecall again = cr_recall(root, kCrQueries[i]);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.results, expected[i]) << kCrQueries[i];
  }

  // The resident answers as recall does, and the same again after a restart.
  std::vector<json> served;
  {
    auto resident = cr_start(root, bind);
    for (std::size_t i = 0; i < kCrQueries.size(); ++i) {
      served.push_back(cr_search(bind, kCrQueries[i]));
      EXPECT_EQ(cr_search_hits(served[i]), cr_recall_hits(expected[i])) << kCrQueries[i];
    }
    EXPECT_EQ(resident->finish(true), 0) << resident->err();
    EXPECT_TRUE(cr_lines_with(resident->err(), "warning").empty()) << resident->err();
  }
  {
    auto resident = cr_start(root, bind);
    for (std::size_t i = 0; i < kCrQueries.size(); ++i)
      EXPECT_EQ(cr_search(bind, kCrQueries[i]), served[i]) << kCrQueries[i];
    EXPECT_EQ(resident->finish(true), 0) << resident->err();
    EXPECT_TRUE(cr_lines_with(resident->err(), "warning").empty()) << resident->err();
  }

  // One byte flipped in the middle of the first segment image in path order.
  std::vector<fs::path> images;
  for (const auto& entry : fs::recursive_directory_iterator(root / ".kelvarin")) {
    const fs::path& path = entry.path();
    if (entry.is_regular_file() && path.extension() == ".bin" &&
        path.parent_path().filename() == "segment-images" &&
        path.parent_path().parent_path().filename() == "semantic") {
      images.push_back(path);
    }
  }
  std::sort(images.begin(), images.end());
  ASSERT_FALSE(images.empty());
  const fs::path victim = images.front();
  std::string damaged = read_whole_file(victim);
  ASSERT_FALSE(damaged.empty());
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  std::ofstream(victim, std::ios::binary | std::ios::trunc) << damaged;
  // One warning line, naming the image; the answers as before; the image left as it was.
  auto expect_one_warning = [&](const std::string& err) {
    const std::vector<std::string> warnings = cr_lines_with(err, "warning");
    ASSERT_EQ(warnings.size(), 1u) << err;
    EXPECT_NE(warnings[0].find(victim.string()), std::string::npos) << err;
    EXPECT_EQ(read_whole_file(victim), damaged);
  };

  for (std::size_t i = 0; i < kCrQueries.size(); ++i) {
    SCOPED_TRACE(kCrQueries[i]);
    const CrRecall recalled = cr_recall(root, kCrQueries[i]);
    expect_one_warning(recalled.err);
    EXPECT_EQ(recalled.results, expected[i]);
  }
  {
    auto resident = cr_start(root, bind);
    // Opening does not write: the resident found the image damaged and left it.
    expect_one_warning(resident->err());
    for (std::size_t i = 0; i < kCrQueries.size(); ++i)
      EXPECT_EQ(cr_search(bind, kCrQueries[i]), served[i]) << kCrQueries[i];
    // A recall beside the resident only reads.
    const CrRecall beside = cr_recall(root, kCrQueries[0]);
    expect_one_warning(beside.err);
    EXPECT_EQ(beside.results, expected[0]);

    // A page written and then removed: the resident's checkpoints of its page store.
    const fs::path probe = root / "zz-restart-probe.md";
    se_write(probe, "# Probe\n\nThe quokkaprobe page, written and removed by the test.\n");
    EXPECT_TRUE(cr_eventually([&] { return !cr_search(bind, "quokkaprobe").empty(); }))
        << resident->err();
    fs::remove(probe);
    EXPECT_TRUE(cr_eventually([&] { return cr_search(bind, "quokkaprobe").empty(); }))
        << resident->err();
    for (std::size_t i = 0; i < kCrQueries.size(); ++i)
      EXPECT_EQ(cr_search(bind, kCrQueries[i]), served[i]) << kCrQueries[i];
    EXPECT_EQ(resident->finish(true), 0) << resident->err();
    EXPECT_EQ(cr_lines_with(resident->err(), "warning").size(), 1u) << resident->err();
  }
  // Mended: the damaged bytes are gone and every open is silent again.
  EXPECT_FALSE(fs::exists(victim) && read_whole_file(victim) == damaged);
  for (std::size_t i = 0; i < kCrQueries.size(); ++i) {
    const CrRecall mended = cr_recall(root, kCrQueries[i]);
    EXPECT_EQ(mended.err, "");
    EXPECT_EQ(mended.results, expected[i]) << kCrQueries[i];
  }
}

}  // namespace
}  // namespace kelvarin::testing
