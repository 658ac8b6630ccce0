// scripts/gen-lexicons run once more: its output must be the lexicons built into this program,
// byte for byte, and its assembly file must embed them as hidden symbols named with their digests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/child_process.hpp"
#include "common/hash.hpp"
#include "support/temp_dir.hpp"
#include "text/query_expansion.hpp"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
namespace child_process = common::child_process;

// A file that cannot be opened comes back as an empty string, so output the script failed to write
// shows up in the size and substring checks below.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GenLexiconsTest, RegeneratesTheEmbeddedLexiconsByteForByte) {
  testing::TempDir dir("lexicons");
  child_process::SpawnOptions options;
  options.argv = {"/usr/bin/python3", KELVARIN_TESTS_DIR "/../scripts/gen-lexicons",
                  (dir.path() / "out").string()};
  options.stdin_mode = child_process::Stdio::kNull;
  auto child = child_process::Child::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto exchange = child_process::communicate(
      *child, "", std::chrono::steady_clock::now() + std::chrono::minutes(5));
  // The exit status is optional, so it is checked here before the next line reads its code.
  ASSERT_TRUE(exchange.ok() && exchange->status.has_value());
  ASSERT_EQ(exchange->status->code, 0) << exchange->err;

  const text::query_expansion::LexiconBlobs blobs = text::query_expansion::builtin_lexicon_blobs();
  const std::string assembly = read_file(dir.path() / "out" / "lexicons.s");
  // Counts in step with the blobs: the first pairs with lexicon-1.json.gz and kelvarin_lexicon_1,
  // the second with number 2.
  int number = 1;
  for (const auto& blob : {blobs.first, blobs.second}) {
    const std::string name = "lexicon-" + std::to_string(number) + ".json.gz";
    const std::string written = read_file(dir.path() / "out" / name);
    const std::string embedded(blob.begin(), blob.end());
    EXPECT_EQ(written.size(), embedded.size()) << name;
    // Compared as a bool so that a mismatch prints the name and not two compressed blobs.
    EXPECT_TRUE(written == embedded) << name << " differs from the embedded blob";
    // gzip header: no file name, mtime 0, maximum compression
    ASSERT_GE(written.size(), 10u);
    // The explicit length 9 keeps the zero bytes that would otherwise end the literal. The tenth
    // byte, the operating system field, is taken from the file itself, so any value passes.
    EXPECT_EQ(written.substr(0, 10),
              std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02", 9) + written[9])
        << name;

    const std::string symbol = "kelvarin_lexicon_" + std::to_string(number);
    // The digest is of the compressed file as written, not of the JSON inside it.
    EXPECT_THAT(assembly,
                ::testing::HasSubstr(symbol + ": sha256 " + common::hash::sha256_hex(written)));
    EXPECT_THAT(assembly, ::testing::HasSubstr(".hidden " + symbol + "_begin"));
    EXPECT_THAT(assembly,
                ::testing::HasSubstr(".incbin \"" + (dir.path() / "out" / name).string() + "\""));
    ++number;
  }
  // Without this section GNU linkers may mark the whole program's stack executable.
  EXPECT_THAT(assembly, ::testing::HasSubstr(".section .note.GNU-stack"));
}

}  // namespace
}  // namespace kelvarin
