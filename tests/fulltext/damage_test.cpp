// Damaged index files: every truncation and every flipped byte of a small directory index is
// refused on open or by verify(), never served and never a crash; structural damage that carries
// valid checksums is refused by the structural checks; merging finds damage too.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "fulltext/error.hpp"
#include "fulltext/footer.hpp"
#include "fulltext/segment.hpp"
#include "fulltext/segment_format.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using kelvarin::testing::TempDir;
using segment_format::FieldHeader;
using segment_format::ImageHeader;
using testing::TestDoc;
namespace fs = std::filesystem;

// Reads in binary mode, so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement, before a caller opens the index again.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sorted because directory_iterator gives no fixed order. Positions 0 and 1 mean name order, which
// need not be the order of the commits.
std::vector<std::string> segment_names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("seg-", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A small index of two commits (two segments) in `dir`.
void build_small_index(const std::string& dir) {
  // A failed ASSERT returns from this helper alone, and the calling test goes on with whatever is
  // on disk. Three documents result: a and b in the first commit, c in the second.
  auto s = testing::make_test_schema();
  auto index = Index::create_in_dir(dir, s.schema);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  testing::register_test_analyzers(*index);
  auto writer = index->writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(
      testing::add_docs(*writer, s, {{"a", "alpha", "red apple"}, {"b", "beta", "green apple pie"}})
          .ok());
  ASSERT_TRUE(writer->commit("one").ok());
  ASSERT_TRUE(testing::add_docs(*writer, s, {{"c", "gamma", "yellow banana and an apple"}}).ok());
  ASSERT_TRUE(writer->commit("two").ok());
}

// Runs the query suite over the index in `dir` as it is now. Returns the results, or why the
// damage was refused ("refused on open" / "refused by verify").
std::string probe(const std::string& dir, const std::string& what) {
  auto s = testing::make_test_schema();
  auto index = Index::open_in_dir(dir);
  if (!index.ok()) {
    // EXPECT and not ASSERT, because the ASSERT macros of gtest cannot be used in a function that
    // returns a value.
    EXPECT_EQ(error_kind(index.error()), ErrorKind::kCorrupt)
        << what << ": " << index.error().to_string();
    return "refused on open";
  }
  auto reader = index->reader();
  EXPECT_TRUE(reader.ok()) << what;
  // Queries run before verify(): an index that opened must be safe to query, whatever it holds.
  const std::string results =
      reader.ok() ? testing::describe_results(reader->searcher(), testing::query_suite(s)) : "";
  // Opening does not find all damage, so some of it shows up here. The results gathered above are
  // then dropped in favour of the refusal.
  Status verified = index->verify();
  if (!verified.ok()) {
    EXPECT_EQ(error_kind(verified.error()), ErrorKind::kCorrupt)
        << what << ": " << verified.error().to_string();
    return "refused by verify";
  }
  return results;
}

TEST(DamageProbe, EveryTruncationAndEveryFlippedByteIsRefusedOrHarmless) {
  TempDir tmp("damage");
  const std::string dir = tmp / "idx";
  build_small_index(dir);
  // Later probes are compared with this text, so it is first checked to hold real results from the
  // three documents; two empty texts would compare equal as well.
  const std::string baseline = probe(dir, "undamaged");
  ASSERT_NE(baseline.find("count 3"), std::string::npos) << baseline;

  std::vector<std::string> files = segment_names(dir);
  ASSERT_EQ(files.size(), 2u);
  files.push_back(std::string(kCommitFileName));
  std::map<std::string, int> outcomes;
  for (const std::string& name : files) {
    const std::string path = dir + "/" + name;
    const std::string pristine = read_bytes(path);
    // Two probes for each position: the file cut to its first `at` bytes, from the empty file up
    // to one byte short, then the full file with that byte inverted.
    for (size_t at = 0; at < pristine.size(); ++at) {
      write_bytes(path, pristine.substr(0, at));
      const std::string truncated = probe(dir, fmt::format("{} cut at {}", name, at));
      EXPECT_TRUE(truncated.rfind("refused", 0) == 0) << name << " cut at " << at;
      ++outcomes[truncated.rfind("refused", 0) == 0 ? truncated : "served"];

      std::string flipped = pristine;
      // XOR with 0xFF inverts all eight bits, so the byte differs from the original whatever its
      // value.
      flipped[at] = static_cast<char>(flipped[at] ^ 0xFF);
      write_bytes(path, flipped);
      const std::string result = probe(dir, fmt::format("{} byte {} flipped", name, at));
      // The prefix covers both refusals. A result that was served has to equal the baseline here;
      // the count after the loops goes further and allows none.
      if (result.rfind("refused", 0) != 0) {
        EXPECT_EQ(result, baseline) << name << " byte " << at << " flipped";
      }
      ++outcomes[result.rfind("refused", 0) == 0 ? result : "served"];
    }
    // Puts this file back before the next one is damaged, so that a probe sees one fault at a
    // time.
    write_bytes(path, pristine);
  }
  // Every byte is covered by a checksum, so nothing damaged is ever served.
  EXPECT_EQ(outcomes.count("served"), 0u);
  // Both stages have to catch something: with either count at 0, this test would say nothing about
  // that stage.
  EXPECT_GT(outcomes["refused on open"], 0);
  EXPECT_GT(outcomes["refused by verify"], 0);
  EXPECT_EQ(probe(dir, "restored"), baseline);
}

// ---- structural damage behind valid checksums -----------------------------------------------

struct Image {
  // The whole segment file as read from disk; the section offsets in the field headers count from
  // its first byte.
  std::string bytes;
  // Returns a copy, made with memcpy because the bytes carry no guarantee of alignment. Changing
  // the copy leaves the image as it is.
  ImageHeader header() const {
    ImageHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // The field headers follow the image header back to back: field 2 starts after one ImageHeader
  // and two FieldHeaders.
  size_t field_at(uint32_t f) const { return sizeof(ImageHeader) + f * sizeof(FieldHeader); }
  FieldHeader field(uint32_t f) const {
    FieldHeader h;
    std::memcpy(&h, bytes.data() + field_at(f), sizeof h);
    return h;
  }
  // The second half of a change to a field header: take a copy with field(), alter it, and store
  // it here. Without this call the image stays undamaged.
  void put_field(uint32_t f, const FieldHeader& h) {
    std::memcpy(bytes.data() + field_at(f), &h, sizeof h);
  }
  // T sets how many bytes are overwritten, so the cases name it: a bare literal would be written
  // as an int. Nothing checks the range, so at + sizeof(T) must stay within the bytes.
  template <typename T>
  void put(size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
};

TEST(StructuralChecks, DamageWithValidChecksumsIsRefused) {
  const uint32_t kBody = 2;  // the test schema's "body" field: positions and lengths
  struct Case {
    std::string name;
    std::function<void(Image&)> damage;
    std::string says;
  };
  // Each case damages one thing and names the message it expects. The text matters, as kCorrupt
  // alone would also be reported if a different check refused the file.
  const std::vector<Case> cases = {
      // Once a SIGSEGV at the first term query: no lengths although the schema has them.
      {"lengths missing", [&](Image& im) { im.bytes[48 + sizeof(FieldHeader) * kBody + 6] = 0; },
       "lengths differ"},
      {"postings kind changed",
       [&](Image& im) { im.bytes[48 + sizeof(FieldHeader) * kBody + 5] = 0; },
       "postings kind differs"},
      {"field marked as not indexed",
       [&](Image& im) { im.bytes[48 + sizeof(FieldHeader) * kBody + 4] = 0; }, "indexing differs"},
      {"one term more",
       [&](Image& im) {
         // The header now claims a term for which the tables hold no entry.
         FieldHeader h = im.field(kBody);
         ++h.num_terms;
         im.put_field(kBody, h);
       },
       "field \"body\" offsets out of order"},
      {"postings beyond the image",
       [&](Image& im) {
         // The start still lies inside the file, but the 8 bytes left are too few for what
         // follows, so a check of the start alone would not be enough.
         FieldHeader h = im.field(kBody);
         h.postings_off = im.bytes.size() - 8;
         im.put_field(kBody, h);
       },
       "section out of bounds"},
      {"lengths beyond the image",
       [&](Image& im) {
         // Here the start itself lies past the end, so reading a single length would already leave
         // the image.
         FieldHeader h = im.field(kBody);
         h.norms_off = im.bytes.size() + 4096;
         im.put_field(kBody, h);
       },
       "lengths out of bounds"},
      {"document id beyond the segment",
       // The last document of the first term's first block, in the block table.
       [&](Image& im) { im.put<uint32_t>(im.field(kBody).postings_off + 8, 999); },
       "document ids out of order"},
      {"zero frequency in the block table",
       [&](Image& im) { im.put<uint32_t>(im.field(kBody).postings_off + 12, 0); },
       "block table does not match its postings"},
      {"terms out of order", [&](Image& im) { im.bytes[im.field(kBody).term_bytes_off] = '\xFF'; },
       "terms out of order"},
      {"term offsets out of order",
       [&](Image& im) { im.put<uint32_t>(im.field(kBody).term_offsets_off + 4, 1000); },
       "field \"body\" terms out of bounds"},
      {"trie beyond the image",
       [&](Image& im) {
         FieldHeader h = im.field(kBody);
         h.trie_off = im.bytes.size() + 4096;
         im.put_field(kBody, h);
       },
       "section out of bounds"},
      {"trie without a root",
       [&](Image& im) {
         FieldHeader h = im.field(kBody);
         h.trie_nodes = 0;
         im.put_field(kBody, h);
       },
       "section out of bounds"},
      {"trie node before its parent",
       [&](Image& im) { im.put<uint32_t>(im.field(kBody).trie_off + 2 * 12 + 4, 2); },
       "field \"body\" trie nodes out of order"},
      {"trie ordinal moved",
       [&](Image& im) { im.put<uint32_t>(im.field(kBody).trie_off + 2 * 12, 0); },
       "trie ordinals do not match"},
      {"trie prefix past its term",
       [&](Image& im) { im.put<uint32_t>(im.field(kBody).trie_off + 12 + 8, 1000); },
       "trie prefixes do not match"},
      {"trie key changed",
       [&](Image& im) {
         // The keys lie behind the nodes and one closing record, 12 bytes each: with n nodes they
         // start at trie_off + 12 * (n + 1). The 1 added picks the second key, and '~' occurs in
         // none of the indexed texts.
         const FieldHeader h = im.field(kBody);
         im.bytes[h.trie_off + 12 * (h.trie_nodes + 1) + 1] = '~';
       },
       "trie keys do not match"},
      {"another segment version", [&](Image& im) { im.put<uint32_t>(8, 1); }, "format version 1"},
      {"field count", [&](Image& im) { im.put<uint32_t>(12, 2); }, "field count"},
      {"one document more", [&](Image& im) { im.put<uint32_t>(16, im.header().max_doc + 1); },
       "stored offsets do not match"},
      {"stored offsets out of order",
       [&](Image& im) { im.put<uint64_t>(im.header().stored_offsets_off + 8, 1u << 20); },
       "stored offsets"},
  };
  for (const auto& c : cases) {
    TempDir tmp("structure");
    const std::string dir = tmp / "idx";
    // A new index for each case, so that damages do not add up.
    build_small_index(dir);
    const std::string path = dir + "/" + segment_names(dir)[0];
    Image image{read_bytes(path)};
    c.damage(image);
    // Without new checksums the damage shows at once.
    write_bytes(path, image.bytes);
    auto unsealed = Index::open_in_dir(dir);
    ASSERT_FALSE(unsealed.ok()) << c.name;
    EXPECT_EQ(error_kind(unsealed.error()), ErrorKind::kCorrupt) << c.name;
    // With them, the structural checks refuse it.
    seal_segment_image(image.bytes);
    write_bytes(path, image.bytes);
    auto index = Index::open_in_dir(dir);
    ASSERT_FALSE(index.ok()) << c.name;
    EXPECT_EQ(error_kind(index.error()), ErrorKind::kCorrupt) << c.name;
    EXPECT_NE(index.error().to_string().find(c.says), std::string::npos)
        << c.name << ": " << index.error().to_string();
    // The message has to name the file as well, since an index can have many segments.
    EXPECT_NE(index.error().to_string().find(path), std::string::npos) << c.name;
  }
}

TEST(Verify, NamesTheFirstDamagedFile) {
  TempDir tmp("verify");
  const std::string dir = tmp / "idx";
  build_small_index(dir);
  {
    // The undamaged index must pass first, or the failure below would prove nothing. The scope
    // closes this index before its file is rewritten.
    auto index = Index::open_in_dir(dir);
    ASSERT_TRUE(index.ok());
    EXPECT_TRUE(index->verify().ok());
  }
  // A length no open reads: the segment opens, and verify() finds it.
  const std::string path = dir + "/" + segment_names(dir)[1];
  Image image{read_bytes(path)};
  // Overwrites a stored body length in place. Offsets and counts stay right, so the structural
  // checks find nothing, and the checksum that is not renewed is what gives the damage away.
  image.put<uint32_t>(image.field(2).norms_off, 77);
  write_bytes(path, image.bytes);
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  Status verified = index->verify();
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(error_kind(verified.error()), ErrorKind::kCorrupt);
  EXPECT_EQ(verified.error().message(),
            fmt::format("damaged index file {}: checksum mismatch", path));

  // Damage of the commit file after opening shows too.
  const std::string commit = dir + "/" + std::string(kCommitFileName);
  std::string text = read_bytes(commit);
  text[10] = static_cast<char>(text[10] ^ 1);
  write_bytes(commit, text);
  // The segment is still damaged, yet the commit file is the one named: verify() reports it first.
  // It also reads the file from disk again and does not rely on what was loaded when the index
  // opened.
  verified = index->verify();
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message(),
            fmt::format("damaged commit file {}: checksum mismatch", commit));
}

TEST(Verify, MergingFindsDamageInsteadOfCopyingIt) {
  TempDir tmp("merge-damage");
  const std::string dir = tmp / "idx";
  build_small_index(dir);
  const std::string path = dir + "/" + segment_names(dir)[0];
  Image image{read_bytes(path)};
  // A wrong title length, which opening does not notice, as the successful open below shows.
  image.put<uint32_t>(image.field(1).norms_off, 55);
  write_bytes(path, image.bytes);

  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok());
  testing::register_test_analyzers(*index);
  auto writer = index->writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  // A merged segment gets checksums of its own, so a wrong length copied into it would look valid
  // from then on. The merge has to fail instead and name the source file.
  Status merged = writer->merge_all();
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(error_kind(merged.error()), ErrorKind::kCorrupt);
  EXPECT_NE(merged.error().message().find(path), std::string::npos) << merged.error().message();
}

TEST(Footer, RefusesForeignAndTruncatedFiles) {
  std::string file = "body";
  // Appends in place: `file` is now the body followed by its footer, and footer_body gives back
  // the four bytes in front.
  append_footer(file, kCommitFooterMagic);
  ASSERT_TRUE(footer_body(file, kCommitFooterMagic).ok());
  EXPECT_EQ(*footer_body(file, kCommitFooterMagic), "body");
  EXPECT_TRUE(footer_crc_matches(file));
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view magic;
    std::string says;
  };
  std::string longer = file;
  longer.insert(0, "x");
  // Another magic and a missing last byte both read as no footer, since the end of the file is not
  // what was asked for. With a byte put in front the footer is found, but it still gives the
  // length from before the insertion.
  const std::vector<Case> cases = {
      {"empty", "", kCommitFooterMagic, "no footer"},
      {"other kind", file, kSegmentFooterMagic, "no footer"},
      {"cut", file.substr(0, file.size() - 1), kCommitFooterMagic, "no footer"},
      {"a byte more in front", longer, kCommitFooterMagic, "gives a length of 24 bytes"},
  };
  for (const auto& c : cases) {
    auto body = footer_body(c.bytes, c.magic);
    ASSERT_FALSE(body.ok()) << c.name;
    EXPECT_EQ(error_kind(body.error()), ErrorKind::kCorrupt) << c.name;
    EXPECT_NE(body.error().message().find(c.says), std::string::npos)
        << c.name << ": " << body.error().message();
  }
  std::string flipped = file;
  // Changes the body and leaves the footer as it was, so the stored checksum no longer fits.
  flipped[0] = 'B';
  EXPECT_FALSE(footer_crc_matches(flipped));
}

}  // namespace
}  // namespace kelvarin::fulltext
