// Test support for the fake judge program (tests/fakes/fake_judge.cpp): its path, and the files
// it reads and writes, kept in a temporary folder of the test program and named in the
// environment that every helper started by this process inherits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvarin::testing {

inline const char* fake_judge_program() {
  return KELVARIN_FAKE_JUDGE;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class FakeJudgeFiles {
 public:
  // The files of this test program. The first call also makes the fake judge the program that
  // QUISET_BIN names, so call it before anything creates the process-wide judge handle.
  static FakeJudgeFiles& get() {
    static FakeJudgeFiles files;
    return files;
  }

  // Sets the reply file: (key, action) entries, see fake_judge.cpp.
  void set_replies(const std::vector<std::pair<std::string, std::string>>& entries) const {
    std::string text;
    for (const auto& [key, action] : entries)
      text += key + "\t" + action + "\n";
    write_text(replies(), text);
  }
  // Empties the reply file, the request log and the start marker.
  void clear() const {
    write_text(replies(), "");
    write_text(log(), "");
    std::filesystem::remove(marker());
  }

  // Request lines received since the last clear(), in order.
  std::vector<std::string> requests() const { return read_lines(log()); }
  // One line per helper started since the last clear() (its arguments).
  std::vector<std::string> starts() const { return read_lines(marker()); }
  bool marker_exists() const { return std::filesystem::exists(marker()); }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path replies() const { return dir_ / "replies.txt"; }
  std::filesystem::path log() const { return dir_ / "requests.log"; }
  std::filesystem::path marker() const { return dir_ / "started"; }

 private:
  FakeJudgeFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-judge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    ::setenv("FAKE_JUDGE_REPLIES", replies().c_str(), 1);
    ::setenv("FAKE_JUDGE_LOG", log().c_str(), 1);
    ::setenv("FAKE_JUDGE_MARKER", marker().c_str(), 1);
    ::setenv("QUISET_BIN", fake_judge_program(), 1);
    clear();
  }

  ~FakeJudgeFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

}  // namespace kelvarin::testing
