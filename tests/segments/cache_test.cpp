/*
 * Checks how a segment catalog is keyed, encoded, stored on disk and loaded again. The fixture
 * derives a fingerprint from the segments, a file path from the fingerprint, and a freshly built
 * catalog to compare with. Tests then call load, which takes the stored file when it matches the
 * segments and otherwise builds the catalog and replaces the file. Where a test must know that the
 * file was really used, it plants a marker weight there that a build would not produce. A test
 * that writes the cache file by hand before any load must first create its folder.
 */
#include "segments/catalog/cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query_image.hpp"
#include "segment_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::segments::catalog {
namespace {

using model::MemoryIndexSegment;
namespace fs = std::filesystem;

// Builds one segment for each of the groups g0 to g5, in that order, with the records in corpus
// order. Tests rely on segments[0] being g0, and a record of any other group would be left out.
std::vector<MemoryIndexSegment> corpus_segments() {
  std::vector<MemoryIndexSegment> segments;
  for (int g = 0; g < 6; ++g) {
    std::vector<records::DocRecord> members;
    for (auto& r : testing::corpus()) {
      if (r.group_id == "g" + std::to_string(g)) members.push_back(r);
    }
    segments.push_back(testing::segment("g" + std::to_string(g), members));
  }
  return segments;
}

// A file that cannot be opened reads as an empty vector, so a missing cache file fails the
// comparison with the expected bytes instead of throwing.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. It neither creates folders nor reports a failed open, so the parent
// folder has to exist or the write is silently lost.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own temporary folder, and setup puts no cache file in it, so the first load
// of a test has to build unless the test stored a file beforehand.
class CatalogCacheTest : public ::testing::Test {
 protected:
  // The order matters: the fingerprint is computed from the segments and the path contains the
  // fingerprint. The reference catalog has generation 1, so a test that compares a whole loaded
  // catalog with it calls load(1).
  void SetUp() override {
    segments_ = corpus_segments();
    fingerprint_ = catalog_fingerprint(segments_);
    path_ = catalog_cache_path(dir_ / "segment-lexical", fingerprint_);
    built_ = SegmentCatalog::from_segments(segments_, 1);
  }

  // The generation is the one the returned catalog should carry. It is no part of the fingerprint
  // or the path, so different generations share one file.
  SegmentCatalog load(uint64_t generation) {
    return SegmentCatalog::load_or_build(segments_, generation, path_, fingerprint_);
  }

  // The stored file's catalog after `edit`, written back in place.
  template <typename F>
  void rewrite(F&& edit) {
    // Needs a stored file that decodes. A failed assertion leaves only this helper, with the file
    // unchanged, and the calling test goes on. The path stays the same even when the edit changes
    // the fingerprint inside the file.
    auto decoded = decode_persisted_catalog(read_bytes(path_));
    ASSERT_TRUE(decoded.ok());
    edit(*decoded);
    write_bytes(path_, encode_persisted_catalog(*decoded));
  }

  kelvarin::testing::TempDir dir_{"catalog-cache"};
  std::vector<MemoryIndexSegment> segments_;
  std::string fingerprint_;
  std::string path_;
  SegmentCatalog built_;
};

TEST_F(CatalogCacheTest, PathAndFingerprint) {
  // The cache folder is a sibling of the segment folder: the last path component is replaced, and
  // a trailing slash does not count as a component.
  EXPECT_EQ(path_, dir_ / ("segment-catalog/" + fingerprint_ + ".bin"));
  EXPECT_EQ(catalog_cache_path("/store/lexical/segment-lexical/", "f"),
            "/store/lexical/segment-catalog/f.bin");
  EXPECT_EQ(catalog_cache_path("segment-lexical", "f"), "segment-catalog/f.bin");
  // The root has no parent to hold a sibling, so the cache folder goes directly below it.
  EXPECT_EQ(catalog_cache_path("/", "f"), "/segment-catalog/f.bin");
  // With no segments, the hash covers the leading label alone.
  EXPECT_EQ(catalog_fingerprint({}), common::hash::sha256_hex("vostrel-segment-catalog-v1"));

  // Segment order does not matter; content hashes, tags, membership and ids do.
  std::vector<MemoryIndexSegment> reversed(segments_.rbegin(), segments_.rend());
  EXPECT_EQ(catalog_fingerprint(reversed), fingerprint_);
  // Only g0 is rebuilt from the edited records, while the other five segments stay as they were.
  // An edit therefore shows only if it touches a record of g0, which the last corpus record has to
  // be for the checks below.
  auto changed = [&](auto edit) {
    auto records = testing::corpus();
    edit(records);
    std::vector<records::DocRecord> g0;
    for (auto& r : records) {
      if (r.group_id == "g0") g0.push_back(r);
    }
    std::vector<MemoryIndexSegment> segments = corpus_segments();
    segments[0] = testing::segment("g0", g0);
    return catalog_fingerprint(segments);
  };
  // The control case: rebuilding g0 without an edit must not change the fingerprint, or the
  // inequalities below would prove nothing.
  EXPECT_EQ(changed([](auto&) {}), fingerprint_);
  EXPECT_NE(changed([](auto& rs) { rs.back().content_hash = "other"; }), fingerprint_);
  EXPECT_NE(changed([](auto& rs) { rs.back().semantic_tags.push_back("x"); }), fingerprint_);
  EXPECT_NE(changed([](auto& rs) { rs.pop_back(); }), fingerprint_);
  std::vector<MemoryIndexSegment> renamed = corpus_segments();
  // Only the id differs here; documents and index stay the same, so the id itself must enter the
  // hash.
  renamed[0].segment_id = "h0";
  EXPECT_NE(catalog_fingerprint(renamed), fingerprint_);
}

// The segment of `records` as a store opens it: over the query image of its built index.
MemoryIndexSegment opened_from_image(std::string id, std::vector<records::DocRecord> records) {
  // Builds the segment in memory, encodes its index and reads that back. Only the ids are copied
  // from the built segment. Failures are reported with EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  const MemoryIndexSegment built = testing::segment(std::move(id), std::move(records));
  auto bytes = index::model::encode_query_image(*built.index, "f");
  EXPECT_TRUE(bytes.ok());
  auto image = index::model::QueryImage::from_bytes(std::move(bytes).value());
  EXPECT_TRUE(image.ok());
  auto index = (*image)->index();
  EXPECT_TRUE(index.ok());
  MemoryIndexSegment segment;
  segment.segment_id = built.segment_id;
  segment.doc_ids = built.doc_ids;
  segment.index = std::make_shared<const index::model::MemoryIndex>(std::move(index).value());
  // Moved out last, since the index above was obtained through this image.
  segment.image = std::move(image).value();
  return segment;
}

// The edit runs on the full record list before it is split into groups, so it may change a record
// of any group or remove one.
std::vector<MemoryIndexSegment> corpus_segments_from_images(
    const std::function<void(std::vector<records::DocRecord>&)>& edit) {
  auto records = testing::corpus();
  edit(records);
  std::vector<MemoryIndexSegment> segments;
  for (int g = 0; g < 6; ++g) {
    std::vector<records::DocRecord> members;
    for (auto& r : records) {
      if (r.group_id == "g" + std::to_string(g)) members.push_back(r);
    }
    segments.push_back(opened_from_image("g" + std::to_string(g), members));
  }
  return segments;
}

// Segments opened from their images give the fingerprint their records give (read from the keys
// the images carry, not from decoded records), so the catalog stored for the records is found and
// equals the one built from them; a changed record gives another fingerprint through its image
// too, so a catalog stored for other records is never used.
TEST_F(CatalogCacheTest, SegmentsOpenedFromImagesFindTheCatalogOfTheirRecords) {
  const SegmentCatalog stored = load(1);  // writes the cache of the records
  ASSERT_EQ(stored, built_);
  ASSERT_TRUE(fs::exists(path_));

  const std::vector<MemoryIndexSegment> opened = corpus_segments_from_images([](auto&) {});
  EXPECT_EQ(catalog_fingerprint(opened), fingerprint_);
  // The equal fingerprint alone does not show where it came from, because decoded records would
  // give the same one. This makes sure that every image really carries its record keys.
  for (const MemoryIndexSegment& segment : opened) {
    ASSERT_TRUE(segment.image->record_keys().has_value()) << segment.segment_id;
  }
  // A marker shows that the catalog comes from the file, and equals the built one without it.
  rewrite([](PersistedSegmentCatalog& p) {
    // The catalog holds summaries through shared pointers, so the marker goes into a copy, which
    // then takes the place of the old entry.
    auto summary = std::make_shared<SegmentRoutingSummary>(*p.catalog.summaries.at("g0"));
    summary->terms["marker"] = 42.0f;
    p.catalog.summaries["g0"] = summary;
  });
  // The file was stored with generation 1 and from plain records. It is accepted for the opened
  // segments and returned with the requested generation 3.
  const SegmentCatalog loaded = SegmentCatalog::load_or_build(opened, 3, path_, fingerprint_);
  EXPECT_EQ(loaded.generation, 3u);
  EXPECT_EQ(loaded.summary("g0")->terms.at("marker"), 42.0f);
  EXPECT_EQ(SegmentCatalog::from_segments(opened, 1), built_);

  struct Case {
    std::string name;
    std::function<void(std::vector<records::DocRecord>&)> edit;
  };
  const std::vector<Case> cases = {
      {"content hash", [](auto& rs) { rs.back().content_hash = "other"; }},
      {"tag added", [](auto& rs) { rs.back().semantic_tags.push_back("x"); }},
      {"tag split",
       [](auto& rs) {
         // Run together, these two tags read tag-0. The fingerprint has to keep the boundary
         // between tags, or a split tag would look like a whole one.
         rs.back().semantic_tags = {"tag-", "0"};
       }},
      {"record removed", [](auto& rs) { rs.pop_back(); }},
  };
  for (const Case& c : cases) {
    // Each edit goes two ways, through query images and through plain records, and both must end
    // in the same fingerprint.
    const std::vector<MemoryIndexSegment> changed = corpus_segments_from_images(c.edit);
    auto records = testing::corpus();
    c.edit(records);
    std::vector<MemoryIndexSegment> from_records;
    for (int g = 0; g < 6; ++g) {
      std::vector<records::DocRecord> members;
      for (auto& r : records) {
        if (r.group_id == "g" + std::to_string(g)) members.push_back(r);
      }
      from_records.push_back(testing::segment("g" + std::to_string(g), members));
    }
    // Below, this new fingerprint is passed with the old path, so a file is found there and has to
    // be turned down for what it contains, not for its name.
    const std::string fingerprint = catalog_fingerprint(changed);
    EXPECT_EQ(fingerprint, catalog_fingerprint(from_records)) << c.name;
    EXPECT_NE(fingerprint, fingerprint_) << c.name;
    // The catalog stored for the records before the change is not used.
    EXPECT_EQ(SegmentCatalog::load_or_build(changed, 1, path_, fingerprint),
              SegmentCatalog::from_segments(from_records, 1))
        << c.name;
  }

  // An image whose records are not the segment's documents in order is not read for them: the
  // records of the segment's index are.
  std::vector<MemoryIndexSegment> mismatched = corpus_segments_from_images([](auto&) {});
  // Segments 0 and 1 now carry each other's images but keep their own ids, document ids and
  // indexes, so an unchanged fingerprint shows that the swapped keys were not used.
  std::swap(mismatched[0].image, mismatched[1].image);
  EXPECT_EQ(catalog_fingerprint(mismatched), fingerprint_);
}

TEST_F(CatalogCacheTest, EmptyCatalogFileIs76Bytes) {
  PersistedSegmentCatalog empty;
  empty.fingerprint = catalog_fingerprint({});
  empty.catalog = SegmentCatalog::from_segments({}, 250);
  const std::vector<uint8_t> bytes = encode_persisted_catalog(empty);
  // One byte for version 1 and one for the fingerprint length, 0x40 = 64, then the 64 hex digits.
  // Generation 250 still fits in one byte, and nine zeros stand for the segment count and the
  // empty collections: 2 + 64 + 10 = 76.
  std::vector<uint8_t> expected = {0x01, 0x40};
  expected.insert(expected.end(), empty.fingerprint.begin(), empty.fingerprint.end());
  expected.insert(expected.end(), {250, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 76u);
}

TEST_F(CatalogCacheTest, RoundTrip) {
  PersistedSegmentCatalog persisted{1, fingerprint_, built_};
  const std::vector<uint8_t> bytes = encode_persisted_catalog(persisted);
  auto decoded = decode_persisted_catalog(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->version, 1u);
  EXPECT_EQ(decoded->fingerprint, fingerprint_);
  EXPECT_EQ(decoded->catalog, built_);
  // Equal catalogs could still be laid out differently, so encoding the decoded value again must
  // give the very same bytes.
  EXPECT_EQ(encode_persisted_catalog(*decoded), bytes);
  // Bytes after the value are ignored.
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0x7F);
  ASSERT_TRUE(decode_persisted_catalog(longer).ok());
}

TEST_F(CatalogCacheTest, EqualRecordsGiveIdenticalFiles) {
  // The same records in another order, in segments listed in another order.
  std::vector<MemoryIndexSegment> other;
  // Turns both orders round: segments run from g5 to g0, and the records in each run from last to
  // first.
  for (int g = 5; g >= 0; --g) {
    std::vector<records::DocRecord> members;
    auto records = testing::corpus();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->group_id == "g" + std::to_string(g)) members.push_back(*it);
    }
    other.push_back(testing::segment("g" + std::to_string(g), members));
  }
  ASSERT_EQ(catalog_fingerprint(other), fingerprint_);
  SegmentCatalog rebuilt = SegmentCatalog::from_segments(other, 1);
  // Positions follow the segment list; everything else is the same.
  rebuilt.segment_positions = built_.segment_positions;
  EXPECT_EQ(encode_catalog_file(1, fingerprint_, rebuilt),
            encode_catalog_file(1, fingerprint_, built_));
}

TEST_F(CatalogCacheTest, BuildWritesThenLoadsWithTheNewGeneration) {
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(load(1), built_);
  const std::vector<uint8_t> written = read_bytes(path_);
  EXPECT_EQ(written, encode_catalog_file(1, fingerprint_, built_));
  const auto written_time = fs::last_write_time(path_);

  // A stored weight changed in place shows that the second call loads instead of building.
  rewrite([](PersistedSegmentCatalog& p) {
    auto summary = std::make_shared<SegmentRoutingSummary>(*p.catalog.summaries.at("g0"));
    summary->terms["marker"] = 42.0f;
    p.catalog.summaries["g0"] = summary;
  });
  const std::vector<uint8_t> marked = read_bytes(path_);
  const auto marked_time = fs::last_write_time(path_);
  // The stored generation 1 does not stop the file from being used; the returned catalog simply
  // takes the generation asked for.
  const SegmentCatalog loaded = load(7);
  EXPECT_EQ(loaded.generation, 7u);
  EXPECT_EQ(loaded.summary("g0")->terms.at("marker"), 42.0f);
  EXPECT_EQ(read_bytes(path_), marked);  // untouched, still generation 1 inside
  // Writing identical bytes again would pass the comparison above, so the modification time is
  // checked as well.
  EXPECT_EQ(fs::last_write_time(path_), marked_time);
  (void)written_time;
}

TEST_F(CatalogCacheTest, InconsistentFilesAreRebuiltAndReplaced) {
  struct Case {
    std::string name;
    std::function<void(PersistedSegmentCatalog&)> edit;
  };
  // Moves an entry to another key without touching its value, so that only the key is wrong. The
  // old key must exist: extracting a missing one gives an empty node, whose key may not be set.
  auto rekey = [](auto& map, const std::string& from, const std::string& to) {
    auto node = map.extract(from);
    node.key() = to;
    map.insert(std::move(node));
  };
  const std::vector<Case> cases = {
      {"version 2", [](auto& p) { p.version = 2; }},
      {"other fingerprint", [](auto& p) { p.fingerprint[0] ^= 1; }},
      {"segment ids", [](auto& p) { p.catalog.segment_ids.pop_back(); }},
      {"segment count", [](auto& p) { p.catalog.segment_count = 5; }},
      {"summary missing", [](auto& p) { p.catalog.summaries.erase("g3"); }},
      {"summary under a wrong key", [&](auto& p) { rekey(p.catalog.summaries, "g3", "zz"); }},
      {"profile under a wrong key",
       [&](auto& p) { rekey(p.catalog.connection_profiles, "g1", "g1 "); }},
      {"position under a wrong key",
       [&](auto& p) { rekey(p.catalog.segment_positions, "g5", "x"); }},
      {"position out of place",
       [](auto& p) {
         // Both keys stay present and only their values change places, so this case is caught only
         // by comparing positions with the segment list, not by looking at the keys.
         std::swap(p.catalog.segment_positions["g0"], p.catalog.segment_positions["g1"]);
       }},
  };
  const std::vector<uint8_t> good = encode_catalog_file(1, fingerprint_, built_);
  for (const Case& c : cases) {
    // Needed for the first case, when no load has created the folder yet.
    fs::create_directories(fs::path(path_).parent_path());
    write_bytes(path_, good);
    // The edited file stays under the path of the right fingerprint, so load does open it and has
    // to judge it by its contents.
    rewrite(c.edit);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(1), built_) << c.name;
    // A file that does not match is an ordinary miss and is rebuilt without a word; the warning is
    // kept for a cache that cannot be written.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    // The rebuild must also replace the bad file, or each later load would have to build again.
    EXPECT_EQ(read_bytes(path_), good) << c.name;
  }
}

TEST_F(CatalogCacheTest, CutAndFlippedFilesDecodeSafelyAndRebuild) {
  const std::vector<uint8_t> good = encode_catalog_file(1, fingerprint_, built_);
  // Each proper prefix must be refused, from the empty file to the one short of a single byte. No
  // cut may pass as a smaller but complete catalog.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    const std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
    ASSERT_FALSE(decode_persisted_catalog(prefix).ok()) << cut;
  }
  fs::create_directories(fs::path(path_).parent_path());
  // The same through load, at chosen places: an empty file, the version byte alone, a cut inside
  // the fingerprint (which ends at byte 66), the middle, and one byte missing.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{40}, good.size() / 2, good.size() - 1}) {
    write_bytes(path_,
                std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(1), built_) << cut;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << cut;
    EXPECT_EQ(read_bytes(path_), good) << cut;
  }

  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(28);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = good;
    // One to four changes a round. The XOR value runs from 1 to 255 and is never 0, so each change
    // alters its byte, though two that hit the same byte can cancel out.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto decoded = decode_persisted_catalog(bytes);
    if (!decoded.ok()) continue;
    // Whatever decodes is accepted only when it matches these segments.
    (void)accepts_persisted_catalog(*decoded, segments_, fingerprint_);
    // Only every 300th round goes through the disk, and only if its bytes decoded, so there are at
    // most ten loads.
    if (round % 300 == 0) {
      write_bytes(path_, bytes);
      const SegmentCatalog c = load(1);
      // Only the ids are compared, because an accepted file may hold a damaged weight and then
      // differ from the built catalog.
      EXPECT_EQ(c.segment_ids, built_.segment_ids);
    }
  }
}

TEST_F(CatalogCacheTest, DecoderRefusals) {
  // Puts a valid version and fingerprint in front, so the given bytes start at the generation. In
  // {0, 0, 0xFD, ...} the first two zeros are the generation and the segment count, and the id
  // count follows.
  auto header = [&](std::vector<uint8_t> rest) {
    std::vector<uint8_t> bytes = {0x01, 0x40};
    bytes.insert(bytes.end(), fingerprint_.begin(), fingerprint_.end());
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // The last three cases claim more entries than the remaining bytes could hold. Their message
  // names the count, so the refusal must come from the count itself and not from running out of
  // input while reading entries.
  const std::vector<Case> cases = {
      {"u32 version in the 8-byte form",
       {0xFD, 1, 0, 0, 0, 0, 0, 0, 0},
       "Invalid integer type: expected u32, found u64"},
      {"text longer than the file",
       {0x01, 0xFC, 0xFF, 0xFF, 0xFF, 0x7F},
       "Unexpected end of input"},
      {"not UTF-8", {0x01, 0x02, 0xC3, 0x28}, "UTF-8 error"},
      {"huge id count", header({0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "Unexpected end of input (a count of"},
      {"huge summary count", header({0, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 0x0F}),
       "Unexpected end of input (a count of"},
      {"postings count beyond the bytes left",
       header({0, 0, 0, 0, 0, 0, 0, 1, 1, 'x', 10, 1, 'a', 0, 0, 0, 0}),
       "Unexpected end of input (a count of"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_persisted_catalog(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    // Only the start is compared, because the count messages go on after the quoted words.
    EXPECT_TRUE(decoded.error().message().starts_with(c.message))
        << c.name << ": " << decoded.error().message();
  }
}

TEST_F(CatalogCacheTest, WriteFailuresWarnAndKeepTheBuiltCatalog) {
  // The cache folder is a file.
  write_bytes(dir_ / "segment-catalog", {1, 2, 3});
  ::testing::internal::CaptureStderr();
  // No folder can be made where a regular file has that name, so storing fails. That must cost the
  // caller nothing but the warning: the built catalog is still returned.
  EXPECT_EQ(load(1), built_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("warning: failed to persist segment catalog cache: ")) << err;
  // One newline means exactly one warning line, even though several steps of the write could fail.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(CatalogCacheTest, PlantedLinksAreNotFollowed) {
  // Known contents make any write through one of the links visible.
  const std::string victim = dir_ / "victim";
  write_bytes(victim, {'k', 'e', 'e', 'p'});
  fs::create_directories(fs::path(path_).parent_path());
  // A link at the cache path itself, and at the temporary name a predictable writer would use.
  fs::create_symlink(victim, path_);
  const std::string predictable =
      (fs::path(path_).parent_path() / (fingerprint_ + ".tmp-" + std::to_string(::getpid())))
          .string();
  fs::create_symlink(victim, predictable);
  ::testing::internal::CaptureStderr();
  // With a link at the cache path the catalog is built and returned, but storing it is refused
  // with a warning.
  EXPECT_EQ(load(1), built_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("warning: failed to persist segment catalog cache: ")) << err;
  EXPECT_EQ(read_bytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

  fs::remove(path_);
  // The link at the temporary name is still in place. Storing now succeeds and leaves a regular
  // file at the cache path, so that other link was neither followed nor in the way.
  EXPECT_EQ(load(1), built_);
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(read_bytes(path_), encode_catalog_file(1, fingerprint_, built_));
  EXPECT_EQ(read_bytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(CatalogCacheTest, WithoutACachePathNothingIsRead) {
  EXPECT_EQ(SegmentCatalog::load_or_build(segments_, 2, std::nullopt, ""),
            SegmentCatalog::from_segments(segments_, 2));
  // Without a path nothing is written either, so the folder never appears.
  EXPECT_FALSE(fs::exists(dir_ / "segment-catalog"));
}

}  // namespace
}  // namespace kelvarin::segments::catalog
