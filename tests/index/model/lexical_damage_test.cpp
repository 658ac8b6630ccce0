// The lexical channel over damaged and interrupted directories: a damaged index is rebuilt from
// the documents under the lock with a warning naming the damage, a kept index is checked when its
// directory shows an interrupted write, and every build ends with one segment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "fulltext/error.hpp"
#include "fulltext/segment_format.hpp"
#include "index/model/lexical.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::index {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;

// "jazz" occurs in the content of doc:a and doc:c, the pair the searches below expect. Content and
// subword content get the same text, as they do in documents made from records.
std::vector<model::LexicalDocument> documents() {
  std::vector<model::LexicalDocument> docs(3);
  docs[0].doc_id = "doc:a";
  docs[0].content = docs[0].subword_content = "a jazz concert";
  docs[0].headings = "Jazz";
  docs[1].doc_id = "doc:b";
  docs[1].content = docs[1].subword_content = "river boat trip";
  docs[2].doc_id = "doc:c";
  docs[2].content = docs[2].subword_content = "notes about jazz and boats";
  return docs;
}

std::set<std::string> ids_with(const model::LexicalIndex& lexical, const std::string& word) {
  std::set<std::string> out;
  fulltext::Searcher searcher = lexical.reader.searcher();
  auto hits = searcher.search(fulltext::Query::term(lexical.content_field, word), 100);
  EXPECT_TRUE(hits.ok());
  if (!hits.ok()) return out;
  for (const auto& h : *hits)
    out.insert(*searcher.doc(h.address)->first(lexical.doc_id_field));
  return out;
}

// A file that cannot be opened reads as an empty string, with no error reported.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file or creates it. The temporary stream closes at the end of the statement,
// so later steps see the full contents.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns the path of the single segment file. With none present it records a test failure and
// returns an empty string; with several it also records one and returns whichever was listed
// first.
std::string only_segment(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("seg-", 0) == 0) found.push_back(e.path().string());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? std::string() : found[0];
}

// Changes a field header of the segment at `path` (field 1, "content").
void change_content_header(
    const std::string& path,
    const std::function<void(fulltext::segment_format::FieldHeader&, std::string&)>& change) {
  using fulltext::segment_format::FieldHeader;
  using fulltext::segment_format::ImageHeader;
  std::string bytes = read_bytes(path);
  FieldHeader h;
  // Field headers follow the image header in field order, so skipping one of them, that of field
  // 0, leads to field 1.
  const size_t at = sizeof(ImageHeader) + sizeof(FieldHeader);
  // The header is copied out and back with memcpy because its place in the string need not be
  // aligned for the struct.
  std::memcpy(&h, bytes.data() + at, sizeof h);
  // The callback may edit the header copy or the raw bytes. The copy is written back afterwards,
  // so a change made to these header bytes through `bytes` would be lost.
  change(h, bytes);
  std::memcpy(bytes.data() + at, &h, sizeof h);
  write_bytes(path, bytes);
}

// Flips a byte of the content lengths: no open reads them, verify() does.
void damage_lengths(const std::string& path) {
  // `norms_off` is used as an offset from the start of the file. One bit changes and the size and
  // header stay the same, so the damage shows up only when the data itself is checked.
  change_content_header(path, [](auto& h, std::string& bytes) { bytes[h.norms_off] ^= 0x40; });
}

pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit ends the child at once, without running the test program's exit handlers a second time.
  if (pid == 0) ::_exit(0);
  // The child has to be reaped: until then it remains as a zombie and its pid still counts as
  // existing. Afterwards a temporary file named with this pid looks like one left by a writer that
  // is gone.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(LexicalDamage, DamagedDirectoryIsRebuiltWithAWarningNamingTheDamage) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& segment)> damage;
    // Asks the build to verify an index it would otherwise keep. It is set in the last case only,
    // where nothing else in the directory hints at damage.
    bool verify_kept;
    std::string names;  // the file the warning names: "segment", "commit"
    std::string says;
  };
  // The first four cases are noticed without asking for verification. The last two damage the
  // lengths, which takes a full check to find: one gets it from a leftover temporary file, the
  // other from `verify_kept`.
  const std::vector<Case> cases = {
      {"lengths the schema wants are missing",
       [](const std::string&, const std::string& seg) {
         change_content_header(seg, [](auto& h, std::string&) { h.has_norms = 0; });
       },
       false, "segment", "field \"content\" lengths differ"},
      {"segment cut short",
       [](const std::string&, const std::string& seg) { fs::resize_file(seg, 200); }, false,
       "segment", "no footer"},
      {"segment missing", [](const std::string&, const std::string& seg) { fs::remove(seg); },
       false, "segment", "is missing"},
      {"commit file damaged",
       [](const std::string& dir, const std::string&) {
         const std::string path = dir + "/fulltext.commit";
         std::string text = read_bytes(path);
         // A single flipped bit keeps the length of the commit file, so its checksum is what gives
         // the damage away.
         text[20] ^= 0x01;
         write_bytes(path, text);
       },
       false, "commit", "checksum mismatch"},
      {"lengths damaged after an interrupted write",
       [](const std::string& dir, const std::string& seg) {
         // The damaged lengths alone would go unnoticed; the temporary written next, named with
         // the pid of a finished process, marks the interrupted write that triggers the check.
         damage_lengths(seg);
         write_bytes(dir + fmt::format("/.fulltext.commit.{}.12345.tmp", dead_pid()), "partial");
       },
       false, "segment", "checksum mismatch"},
      {"lengths damaged, verification asked",
       [](const std::string&, const std::string& seg) { damage_lengths(seg); }, true, "segment",
       "checksum mismatch"},
  };
  for (const auto& c : cases) {
    TempDir tmp("lexical-damage");
    const std::string dir = tmp / "idx";
    ASSERT_TRUE(model::build_lexical_index_from_documents(documents(), dir).ok()) << c.name;
    // The path is taken before the damage, since one case removes the file and the checks below
    // still need its name.
    const std::string segment = only_segment(dir);
    c.damage(dir, segment);

    model::LexicalBuildOptions options;
    options.verify_kept = c.verify_kept;
    ::testing::internal::CaptureStderr();
    auto rebuilt = model::build_lexical_index_from_documents(documents(), dir, options);
    // Capturing ends before the assertion, so an early return cannot leave stderr redirected for
    // later tests.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rebuilt.ok()) << c.name << ": " << rebuilt.error().to_string();
    EXPECT_EQ(warnings.rfind(
                  "warning: the full-text index in " + dir + " is damaged and is rebuilt: ", 0),
              0u)
        << c.name << ": " << warnings;
    const std::string named = c.names == "segment" ? segment : dir + "/fulltext.commit";
    EXPECT_NE(warnings.find(named), std::string::npos) << c.name << ": " << warnings;
    EXPECT_NE(warnings.find(c.says), std::string::npos) << c.name << ": " << warnings;
    // One newline means one line of output, so the damage is reported once and without further
    // messages.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << c.name << ": " << warnings;

    EXPECT_EQ(ids_with(*rebuilt, "jazz"), (std::set<std::string>{"doc:a", "doc:c"})) << c.name;
    EXPECT_EQ(rebuilt->reader.searcher().num_docs(), 3u) << c.name;
    EXPECT_TRUE(rebuilt->index.verify().ok()) << c.name;
    // The rebuilt index uses a segment with another name, and the damaged file is gone even where
    // it was still readable.
    EXPECT_FALSE(fs::exists(segment)) << c.name;
    // The rebuilt directory is kept as it is by the next build.
    ::testing::internal::CaptureStderr();
    auto again = model::build_lexical_index_from_documents(documents(), dir);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_TRUE(again.ok()) << c.name;
    // The same generation shows that the second build kept the index, so a repaired directory does
    // not cause a rebuild on each run.
    EXPECT_EQ(again->reader.generation(), rebuilt->reader.generation()) << c.name;
  }
}

TEST(LexicalDamage, InterruptedWriteBesideASoundIndexIsCheckedAndCleanedUp) {
  TempDir tmp("lexical-interrupted");
  const std::string dir = tmp / "idx";
  auto first = model::build_lexical_index_from_documents(documents(), dir);
  ASSERT_TRUE(first.ok());
  const std::string segment = only_segment(dir);
  // What a writer killed mid-commit leaves: a segment no commit names, and a temporary.
  const std::string orphan = dir + "/seg-00000000000000000000000000000000.kfs";
  const std::string temporary = dir + fmt::format("/.fulltext.commit.{}.12345.tmp", dead_pid());
  // Neither leftover is a readable index file, and the commit refers to neither, so removing them
  // loses no documents.
  write_bytes(orphan, "partial");
  write_bytes(temporary, "partial");

  int writes = 0;
  model::LexicalBuildOptions counting;
  counting.guarded.writer_options.before_file_write = [&](std::string_view) {
    ++writes;
    return ok_status();
  };
  ::testing::internal::CaptureStderr();
  auto kept = model::build_lexical_index_from_documents(documents(), dir, counting);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  // Cleaning up removes files but writes none, so the sound index is checked and kept without a
  // new commit.
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(kept->reader.generation(), first->reader.generation());
  EXPECT_TRUE(fs::exists(segment));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(ids_with(*kept, "jazz"), (std::set<std::string>{"doc:a", "doc:c"}));
}

TEST(LexicalDamage, EveryBuildEndsWithOneSegment) {
  // Words that occur once each fill the in-memory writer's budget in a few thousand documents,
  // so that build writes several segments before it merges them.
  std::vector<model::LexicalDocument> docs;
  // The fixed start value makes the words, and so the point at which the writer's budget fills up,
  // the same on each run.
  uint64_t state = 14;
  auto word = [&] {
    std::string w;
    for (int i = 0; i < 12; ++i) {
      // The product wraps around modulo 2^64, which is well defined for unsigned integers.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The shift drops the low 33 bits, which repeat with short periods in a generator of this
      // type; the remainder by 26 then picks a letter from 'a' to 'z'.
      w.push_back(static_cast<char>('a' + (state >> 33) % 26));
    }
    return w;
  };
  // 4000 documents of 40 words make 160,000 words. With 26^12 possible words, about 9.5 * 10^16,
  // repeats are very unlikely, so nearly each word adds a new term.
  for (int i = 0; i < 4000; ++i) {
    model::LexicalDocument d;
    // Padding to five digits makes byte order agree with numeric order: "doc:00009" sorts before
    // "doc:00010".
    d.doc_id = fmt::format("doc:{:05}", i);
    for (int k = 0; k < 40; ++k)
      d.content += word() + " ";
    d.content += "shared";
    d.subword_content = d.content;
    docs.push_back(std::move(d));
  }
  TempDir tmp("lexical-one-segment");
  // The same documents go through both kinds of build, first in memory with no directory and then
  // on disk.
  for (const std::optional<std::string>& dir :
       {std::optional<std::string>(), std::optional<std::string>(tmp / "idx")}) {
    auto built = model::build_lexical_index_from_documents(docs, dir);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const fulltext::Searcher searcher = built->reader.searcher();
    EXPECT_EQ(searcher.num_segments(), 1u) << dir.value_or("memory");
    EXPECT_EQ(searcher.num_docs(), 4000u);
    // Each document holds "shared" once, so a count of 4000 shows that merging the segments kept
    // the entries of this common term complete.
    EXPECT_EQ(*searcher.count(fulltext::Query::term(built->content_field, "shared")), 4000u);
  }
}

}  // namespace
}  // namespace kelvarin::index
