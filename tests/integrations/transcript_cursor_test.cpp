// The transcript cursor: the window of complete lines since the stored offset (partial lines,
// shrunk transcripts, cursor files that do not hold a usable offset, ill-formed UTF-8), the
// cursor file's place and content, refused transcripts, and the cutting of a window into pieces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/transcript_cursor.hpp"
#include "records/ids.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::transcript_cursor {
namespace {

namespace fs = std::filesystem;

void cursor_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string cursor_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct WindowCase {
  const char* name;
  std::string transcript;
  std::optional<std::string> cursor_file;  // none: no cursor file
  CaptureWindow expected;
};

TEST(TranscriptCursorRead, WindowFromStoredOffsetToLastLineFeed) {
  const std::vector<WindowCase> cases = {
      {"no cursor, partial last line", "a\nbb\ncc", std::nullopt, {"a\nbb\n", 0, 5}},
      {"no line feed at all", "{\"type\":\"user\"", std::nullopt, {"", 0, 0}},
      {"empty transcript", "", std::nullopt, {"", 0, 0}},
      {"stored offset inside", "a\nbb\ncc\n", R"({"offset":2})", {"bb\ncc\n", 2, 8}},
      {"stored offset at the end", "a\nbb\n", R"({"offset":5})", {"", 5, 5}},
      {"shrunk transcript", "a\nbb\n", R"({"offset":5000})", {"a\nbb\n", 0, 5}},
      {"negative offset", "a\nbb\n", R"({"offset":-2})", {"a\nbb\n", 0, 5}},
      {"float offset", "a\nbb\n", R"({"offset":2.0})", {"a\nbb\n", 0, 5}},
      {"string offset", "a\nbb\n", R"({"offset":"2"})", {"a\nbb\n", 0, 5}},
      {"offset beyond 64 bits", "a\nbb\n", R"({"offset":99999999999999999999})", {"a\nbb\n", 0, 5}},
      {"missing offset", "a\nbb\n", R"({"cursor":2})", {"a\nbb\n", 0, 5}},
      {"not JSON", "a\nbb\n", "offset=2", {"a\nbb\n", 0, 5}},
      {"cursor with invalid UTF-8",
       "a\nbb\n",
       "{\"offset\":2,\"note\":\"\xff\"}",
       {"a\nbb\n", 0, 5}},
      {"invalid UTF-8 in transcript",
       "a\xff\nb\xc3\n",
       std::nullopt,
       {"a\xef\xbf\xbd\nb\xef\xbf\xbd\n", 0, 6}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("cursor");
    const fs::path state = dir.path() / "claude-state";
    const fs::path transcript = dir.path() / "session.jsonl";
    cursor_write(transcript, c.transcript);
    if (c.cursor_file) cursor_write(cursor_path(state, "s-1"), *c.cursor_file);
    Result<CaptureWindow> window = read_since_last_capture(state, "s-1", transcript);
    ASSERT_TRUE(window.ok()) << window.error().to_string();
    EXPECT_EQ(window.value(), c.expected);
  }
}

TEST(TranscriptCursorRead, CompletedLineIsReadAloneAfterMarking) {
  testing::TempDir dir("cursor");
  const fs::path state = dir.path() / "claude-state";
  const fs::path transcript = dir.path() / "session.jsonl";
  cursor_write(transcript, "one\ntwo\nthr");
  Result<CaptureWindow> first = read_since_last_capture(state, "s-1", transcript);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), (CaptureWindow{"one\ntwo\n", 0, 8}));
  ASSERT_TRUE(mark_captured(state, "s-1", first.value().end_offset).ok());

  cursor_write(transcript, "one\ntwo\nthree\nfou");
  Result<CaptureWindow> second = read_since_last_capture(state, "s-1", transcript);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), (CaptureWindow{"three\n", 8, 14}));
  // Another session of the same project keeps its own cursor.
  Result<CaptureWindow> other = read_since_last_capture(state, "s-2", transcript);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value().start_offset, 0u);
}

TEST(TranscriptCursorFile, NamedAfterTheSessionsStableIdAndHoldsCompactOffset) {
  testing::TempDir dir("cursor");
  const fs::path state = dir.path() / ".kelvarin" / "claude-state";
  std::string digits = records::ids::stable_doc_id_from_source("session-42");
  digits.erase(0, 4);
  ASSERT_EQ(digits.size(), 16u);
  const fs::path expected = state / "capture-cursors" / (digits + ".json");
  EXPECT_EQ(cursor_path(state, "session-42"), expected);

  ASSERT_TRUE(mark_captured(state, "session-42", 1234).ok());
  EXPECT_EQ(cursor_read(expected), R"({"offset":1234})");
  EXPECT_EQ(stored_offset(state, "session-42"), 1234u);
  ASSERT_TRUE(mark_captured(state, "session-42", 99).ok());
  EXPECT_EQ(cursor_read(expected), R"({"offset":99})");
  // Only the cursor is left in the folder: no temporary file survives a write.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(expected.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{digits + ".json"});
}

TEST(TranscriptCursorFile, MarkingFailsWhenTheCursorFolderCannotBeMadeAndKeepsOldOffset) {
  testing::TempDir dir("cursor");
  const fs::path state = dir.path() / "claude-state";
  cursor_write(state / "capture-cursors", "not a folder");
  EXPECT_FALSE(mark_captured(state, "s-1", 10).ok());
  EXPECT_EQ(stored_offset(state, "s-1"), 0u);
}

TEST(TranscriptCursorRead, TranscriptMustBeARegularFile) {
  testing::TempDir dir("cursor");
  const fs::path state = dir.path() / "claude-state";
  const fs::path fifo = dir.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder.jsonl";
  fs::create_directories(folder);
  const fs::path missing = dir.path() / "missing.jsonl";
  for (const fs::path& path : {fifo, folder, missing, fs::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    Result<CaptureWindow> window = read_since_last_capture(state, "s-1", path);
    ASSERT_FALSE(window.ok());
    EXPECT_EQ(window.error().message(), "failed to open transcript " + path.string());
  }

  // A link to a transcript is read where the transcript lies.
  const fs::path real = dir.path() / "real.jsonl";
  cursor_write(real, "x\n");
  const fs::path link = dir.path() / "link.jsonl";
  fs::create_symlink(real, link);
  Result<CaptureWindow> window = read_since_last_capture(state, "s-1", link);
  ASSERT_TRUE(window.ok()) << window.error().to_string();
  EXPECT_EQ(window.value(), (CaptureWindow{"x\n", 0, 2}));
}

struct PieceCase {
  const char* name;
  std::string transcript;
  std::uint64_t max_piece_bytes;
  std::vector<CaptureWindow> expected;
};

TEST(TranscriptCursorPieces, WholeLinesUpToTheLimitInOrder) {
  const std::vector<PieceCase> cases = {
      {"fits in one piece", "aa\nbb\ncc", 6, {{"aa\nbb\n", 0, 6}}},
      {"no limit", "aa\nbb\ncc\n", 0, {{"aa\nbb\ncc\n", 0, 9}}},
      {"empty window", "partial", 4, {{"", 0, 0}}},
      {"two lines then one", "aa\nbb\ncc\n", 6, {{"aa\nbb\n", 0, 6}, {"cc\n", 6, 9}}},
      {"one line each", "aa\nbb\ncc\n", 4, {{"aa\n", 0, 3}, {"bb\n", 3, 6}, {"cc\n", 6, 9}}},
      {"overlong line alone",
       "a\nbbbbbbb\nc\n",
       4,
       {{"a\n", 0, 2}, {"bbbbbbb\n", 2, 10}, {"c\n", 10, 12}}},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("cursor");
    const fs::path transcript = dir.path() / "session.jsonl";
    cursor_write(transcript, c.transcript);
    Result<std::vector<CaptureWindow>> pieces = read_pieces_since_last_capture(
        dir.path() / "claude-state", "s-1", transcript, c.max_piece_bytes);
    ASSERT_TRUE(pieces.ok()) << pieces.error().to_string();
    EXPECT_EQ(pieces.value(), c.expected);
  }
}

}  // namespace
}  // namespace kelvarin::integrations::transcript_cursor
