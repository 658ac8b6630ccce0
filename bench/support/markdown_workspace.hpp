// The generated Markdown workspace the workspace and engine benchmarks run on: pages in folders
// of 100, each with front matter, headed sections, wiki and Markdown links, mentions of other
// pages' names, capitalised names, acronyms and a code block, plus a copy of the first page as
// index.md. The same arguments give the same files on every machine.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kelvarin::bench {

namespace markdown_workspace_detail {

inline const char* const kWords[] = {
    "the",     "memory", "index",    "agent",   "query",   "store",    "session", "build",
    "release", "cache",  "layer",    "request", "window",  "budget",   "replica", "shard",
    "with",    "before", "after",    "when",    "every",   "single",   "stable",  "record",
    "plan",    "review", "rollback", "token",   "latency", "snapshot", "journal", "segment",
    "and",     "or",     "into",     "from",    "over",    "under",    "quietly", "rarely"};
inline const char* const kNames[] = {"Deploy Guide",  "Release Train", "Storage Team",
                                     "Query Planner", "Ops Review",    "Alice Martin",
                                     "Bob Stone",     "Cache Warmer"};
inline const char* const kAcronyms[] = {"API", "HTTP", "SLA", "CPU", "TLS", "JSON", "SQL", "RPC"};
inline const char* const kTopics[] = {"cache", "layer",  "shard",  "replica", "journal",
                                      "token", "budget", "window", "planner", "segment"};

inline std::string page_name(size_t i) {
  return std::string(kTopics[i % 10]) + "-" + kTopics[(i / 10) % 10] + "-" + std::to_string(i);
}
inline std::string page_dir(size_t i) {
  return "area-" + std::to_string(i / 100);
}

inline std::string make_page(size_t i, size_t pages, size_t target_bytes, std::mt19937& rng) {
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string text = "---\ntitle: Page " + std::to_string(i) + "\nauthor: bench\n---\n";
  text += "# " + page_name(i) + "\n\n";
  size_t section = 0;
  while (text.size() < target_bytes) {
    if (pick(12) == 0) text += "\n## Section " + std::to_string(++section) + "\n\n";
    for (int w = 0; w < 14; ++w) {
      text += kWords[pick(std::size(kWords))];
      text += ' ';
    }
    switch (pick(10)) {
      case 0:
        text += "see [[" + page_name(pick(pages)) + "]] ";
        break;
      case 1:
        text +=
            "and [the page](../" + page_dir(pick(pages)) + "/" + page_name(pick(pages)) + ".md) ";
        break;
      case 2: {
        std::string other = page_name(pick(pages));
        for (char& c : other)
          if (c == '-') c = ' ';
        text += "mentions " + other + " ";
        break;
      }
      case 3:
        text += std::string(kNames[pick(std::size(kNames))]) + " ";
        break;
      case 4:
        text += std::string(kAcronyms[pick(std::size(kAcronyms))]) + " ";
        break;
      case 5:
        text += "\n\n```sh\nrun --fast " + page_name(pick(pages)) + "\n```\n\n";
        break;
      default:
        break;
    }
    text += ".\n";
  }
  return text;
}

}  // namespace markdown_workspace_detail

// Writes `pages` (at least 1) pages of about `bytes_per_page` bytes under `root` (which must
// exist) and returns the bytes written, index.md (a copy of the first page) not counted.
inline size_t write_markdown_workspace(const std::filesystem::path& root, size_t pages,
                                       size_t bytes_per_page) {
  using namespace markdown_workspace_detail;
  std::mt19937 rng(42);
  size_t total_bytes = 0;
  for (size_t i = 0; i < pages; ++i) {
    std::filesystem::create_directories(root / page_dir(i));
    std::string text = make_page(i, pages, bytes_per_page, rng);
    std::ofstream(root / page_dir(i) / (page_name(i) + ".md"), std::ios::binary) << text;
    total_bytes += text.size();
  }
  std::filesystem::copy_file(root / page_dir(0) / (page_name(0) + ".md"), root / "index.md");
  return total_bytes;
}

}  // namespace kelvarin::bench
