#include "index/model/query_image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/crc32c.hpp"
#include "index/index_fixture.hpp"
#include "index/memory_index_access.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/record_codec.hpp"
#include "index/model/search_results.hpp"

namespace kelvarin::index::model {
namespace {

using testing::chunk;
using testing::claim;
using testing::entity;
using testing::record;
using testing::small_corpus;
using testing::term;

// Records that use every field the encoding knows, including text that is no slice of the
// content, NaN floats and non-ASCII text.
std::vector<records::DocRecord> rich_corpus() {
  std::vector<records::DocRecord> out = small_corpus();
  records::DocRecord r =
      record("doc:\xc3\xa9t\xc3\xa9", "Caf\xc3\xa9 opens at 9.\nOn 2024-03-05 we met.\n");
  r.timestamp = "2024-03-05";
  r.author_agent = "codex";
  r.filters = {{"memory_user_id", "u1"}, {"kelvarin_recorded_at", "2024-03-05T00:00:00.000Z"}};
  r.temporal_terms = {"2024-03-05"};
  r.doc_links = {"doc:alpha", "doc:missing"};
  r.key_entities = {entity("Caf\xc3\xa9")};
  r.key_entities[0].score = std::nanf("");
  r.key_entities[0].start = 0;
  r.key_entities[0].end = 5;
  r.important_terms = {term("opens")};
  r.important_terms[0].score = -0.0f;
  r.section_chunks = {chunk("chunk:e1", "Caf\xc3\xa9", "Caf\xc3\xa9 opens at 9.", 1, 1),
                      chunk("chunk:e2", "Meeting", "not from the content", 2, 2, {"x"}, {"y"})};
  r.section_chunks[0].timestamp = "2024-03-05";
  r.key_phrases = {{"morning opening", "semantic_tag"}};
  r.key_phrase_extraction_hash = "0123456789abcdef";
  r.embedding = std::vector<float>{0.5f, std::nanf(""), -1.0f};
  records::Claim c = claim("we", "met", "on 2024-03-05", std::nanf(""));
  c.status = records::ClaimStatus::kCompleted;
  c.event_time = "2024-03-05";
  c.evidence =
      records::ClaimEvidence{"doc:x", "notes/x.md", std::nullopt, "chunk:e2", "we met", 3, 9};
  r.top_claims = {c};
  r.content_hash = "feedface";
  r.semantic_tags = {"venue", "habitual"};
  r.concept_ = "Caf\xc3\xa9";
  out.push_back(std::move(r));
  return out;
}

std::vector<uint8_t> encoded(const records::DocRecord& r) {
  std::vector<uint8_t> bytes;
  encode_record(r, bytes);
  return bytes;
}

MemoryIndex built(const std::vector<records::DocRecord>& records, bool claim_tokens = false,
                  bool ngram = true) {
  return MemoryIndex::from_records_internal(
      records, {.index_claim_tokens = claim_tokens, .text_rerank_ngram = ngram});
}

MemoryIndex opened(const MemoryIndex& index, std::string_view fingerprint = "sha256:test") {
  Result<std::vector<uint8_t>> bytes = encode_query_image(index, fingerprint);
  EXPECT_TRUE(bytes.ok()) << bytes.error().to_string();
  Result<std::shared_ptr<const QueryImage>> image = QueryImage::from_bytes(std::move(*bytes));
  EXPECT_TRUE(image.ok()) << image.error().to_string();
  Result<MemoryIndex> out = (*image)->index();
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return std::move(out).value();
}

// Re-stamps the checksum, so that a change inside reaches the structural checks.
void restamp(std::vector<uint8_t>& bytes) {
  const uint32_t crc = common::crc32c::extend(0, bytes.data() + 16, bytes.size() - 16);
  for (int i = 0; i < 4; ++i)
    bytes[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

// The section table of `bytes` with the record keys section (26) renamed to the retired section
// 16, which no reader looks for (the checksum is not stamped again).
std::vector<uint8_t> without_record_keys(std::vector<uint8_t> bytes) {
  const uint32_t sections = bytes[24] | (bytes[25] << 8);
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t at = 32 + size_t{i} * 24;
    if (bytes[at] == 26 && bytes[at + 1] == 0) bytes[at] = 16;
  }
  return bytes;
}

TEST(RecordCodecTest, RoundTripsEveryField) {
  for (const records::DocRecord& r : rich_corpus()) {
    const std::vector<uint8_t> bytes = encoded(r);
    Result<records::DocRecord> back = decode_record(bytes);
    ASSERT_TRUE(back.ok()) << r.doc_id << ": " << back.error().to_string();
    // NaN never compares equal, so the bytes of the two encodings stand for the values.
    EXPECT_EQ(encoded(*back), bytes) << r.doc_id;
    EXPECT_EQ(back->concept_, r.concept_) << r.doc_id;
    EXPECT_EQ(back->section_chunks.size(), r.section_chunks.size());
    for (size_t i = 0; i < r.section_chunks.size(); ++i)
      EXPECT_EQ(back->section_chunks[i].content, r.section_chunks[i].content) << r.doc_id;
  }
}

TEST(RecordCodecTest, ChunkTextThatIsContentIsStoredOnce) {
  records::DocRecord r = record("doc:x", std::string(4000, 'a'));
  r.section_chunks = {chunk("chunk:1", "h", std::string(4000, 'a'), 1, 1)};
  EXPECT_LT(encoded(r).size(), 4200u);
}

TEST(RecordCodecTest, DamageIsAnErrorNeverACrash) {
  const records::DocRecord r = rich_corpus().back();
  const std::vector<uint8_t> bytes = encoded(r);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_record(std::span(bytes).first(cut)).ok()) << "cut at " << cut;
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_record(longer).ok());
  // Every single flipped byte either fails or decodes to some record; none may crash.
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> flipped = bytes;
    flipped[i] ^= 0xA5;
    (void)decode_record(flipped);
  }
  records::DocRecord bad_text = record("doc:x", "ok");
  bad_text.source = "bad \xff byte";
  EXPECT_FALSE(decode_record(encoded(bad_text)).ok());
}

// Every table a query reads holds the same values in the image as in the built index.
void expect_same_query_tables(const MemoryIndex& a, const MemoryIndex& b) {
  EXPECT_EQ(a.doc_u32_to_id(), b.doc_u32_to_id());
  EXPECT_EQ(a.doc_id_to_u32(), b.doc_id_to_u32());
  EXPECT_EQ(a.docs().size(), b.docs().size());
  // Records are compared through their encodings: NaN never compares equal.
  for (uint32_t n = 0; n < a.doc_u32_to_id().size(); ++n) {
    ASSERT_NE(b.record(n), nullptr) << n;
    EXPECT_EQ(encoded(*a.record(n)), encoded(*b.record(n))) << n;
    EXPECT_EQ(b.docs().find(a.doc_u32_to_id()[n]), b.record(n)) << n;
  }
  EXPECT_EQ(a.filter_bitmaps(), b.filter_bitmaps());
  EXPECT_EQ(a.term_trie(), b.term_trie());
  EXPECT_EQ(a.entity_trie(), b.entity_trie());
  EXPECT_EQ(a.term_postings_doc(), b.term_postings_doc());
  EXPECT_EQ(a.entity_postings_doc(), b.entity_postings_doc());
  EXPECT_EQ(a.doc_entity_keys(), b.doc_entity_keys());
  EXPECT_EQ(a.doc_topic_tokens(), b.doc_topic_tokens());
  EXPECT_EQ(a.doc_type_tokens(), b.doc_type_tokens());
  EXPECT_EQ(a.doc_claim_tokens(), b.doc_claim_tokens());
  EXPECT_EQ(a.doc_dates(), b.doc_dates());
  EXPECT_EQ(a.doc_sources(), b.doc_sources());
  EXPECT_EQ(a.doc_group_ids(), b.doc_group_ids());
  EXPECT_EQ(a.doc_topics(), b.doc_topics());
  EXPECT_EQ(a.doc_types(), b.doc_types());
  EXPECT_EQ(a.claim_to_docs(), b.claim_to_docs());
  EXPECT_EQ(a.index_claim_tokens(), b.index_claim_tokens());
  EXPECT_EQ(a.text_rerank_ngram(), b.text_rerank_ngram());
  EXPECT_EQ(a.text_rerank_lcs(), b.text_rerank_lcs());
  for (uint32_t n = 0; n < a.doc_u32_to_id().size(); ++n)
    EXPECT_EQ(*a.doc_rerank(n), *b.doc_rerank(n)) << n;
}

TEST(QueryImageTest, OpensToTheTablesOfTheBuiltIndex) {
  for (const bool claim_tokens : {false, true}) {
    const MemoryIndex index = built(rich_corpus(), claim_tokens);
    const MemoryIndex image = opened(index);
    expect_same_query_tables(index, image);
    // The routing texts are a table of their own, read without the records.
    ASSERT_EQ(image.doc_routing_texts().size(), index.doc_u32_to_id().size());
    for (uint32_t n = 0; n < index.doc_u32_to_id().size(); ++n)
      EXPECT_EQ(image.doc_routing_texts()[n], index.doc_rerank(n)->routing_text) << n;
    const uint32_t cafe = index.doc_id_to_u32().at("doc:\xc3\xa9t\xc3\xa9");
    EXPECT_NE(
        image.doc_routing_texts()[cafe].find("caf\xc3\xa9 opens at 9.\non 2024-03-05 we met."),
        std::string_view::npos);
    EXPECT_TRUE(image.from_query_image());
    EXPECT_EQ(image.lexical(), nullptr);
    EXPECT_TRUE(image.term_to_docs().empty());
    EXPECT_FALSE(image.to_bytes().ok());
  }
}

// With the n-gram measure the rerank passes read the tokens themselves, without it the overlap
// is counted over token places: both must rank as the built index.
TEST(QueryImageTest, AnswersEveryQueryAsTheBuiltIndex) {
  for (const bool ngram : {false, true}) {
    const MemoryIndex index = built(rich_corpus(), false, ngram);
    MemoryIndex image = opened(index);
    image.attach_lexical(index.lexical());
    for (const char* q : {"gateway", "jazz night berlin", "caf\xc3\xa9 opens", "how many workers",
                          "deploy", "nothing matches this", "gatew", "blue note", "night club"}) {
      const std::vector<SearchResult> a = index.query(q, 10);
      const std::vector<SearchResult> b = image.query(q, 10);
      ASSERT_EQ(a.size(), b.size()) << q;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].doc_id, b[i].doc_id) << q;
        EXPECT_EQ(a[i].score, b[i].score) << q;
        EXPECT_EQ(a[i].score_breakdown, b[i].score_breakdown) << q;
        EXPECT_EQ(a[i].matched_terms, b[i].matched_terms) << q;
      }
    }
  }
}

// An index whose records and token places are encoded in several runs, and whose routing texts
// are one large block, reads back as built.
TEST(QueryImageTest, ALargeIndexOpensToItsTables) {
  std::vector<records::DocRecord> records;
  for (int i = 0; i < 700; ++i) {
    records.push_back(record(fmt::format("doc:{:04}", i),
                             fmt::format("note {} about gateway {} and {}", i, i % 17,
                                         std::string(3000, static_cast<char>('a' + i % 26)))));
  }
  const MemoryIndex index = built(records);
  expect_same_query_tables(index, opened(index));
}

TEST(QueryImageTest, EqualIndexesGiveIdenticalImages) {
  const auto a = encode_query_image(built(rich_corpus()), "f");
  const auto b = encode_query_image(built(rich_corpus()), "f");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(QueryImageTest, EmptyIndex) {
  const MemoryIndex image = opened(built({}));
  EXPECT_TRUE(image.docs().empty());
  EXPECT_TRUE(image.query("anything", 5).empty());
}

TEST(QueryImageTest, KeepsFingerprintAndAttachments) {
  const std::vector<ImageAttachment> attachments = {{kFirstAttachmentId, "hello"},
                                                    {kFirstAttachmentId + 1, ""}};
  auto bytes = encode_query_image(built(small_corpus()), "sha256:abc", attachments);
  ASSERT_TRUE(bytes.ok());
  auto image = QueryImage::from_bytes(std::move(*bytes));
  ASSERT_TRUE(image.ok());
  EXPECT_EQ((*image)->lexical_fingerprint(), "sha256:abc");
  const auto hello = (*image)->attachment(kFirstAttachmentId);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");
  EXPECT_TRUE((*image)->attachment(kFirstAttachmentId + 1).has_value());
  EXPECT_FALSE((*image)->attachment(kFirstAttachmentId + 2).has_value());
}

TEST(QueryImageTest, DamagedBytesAreRefused) {
  auto bytes = encode_query_image(built(small_corpus()), "f");
  ASSERT_TRUE(bytes.ok());
  const std::vector<uint8_t>& good = *bytes;
  // Every flipped byte, and every cut, is caught by the header or the checksum.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> flipped = good;
    flipped[i] ^= 0x01;
    auto image = QueryImage::from_bytes(std::move(flipped));
    EXPECT_FALSE(image.ok()) << "byte " << i;
  }
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    auto image = QueryImage::from_bytes(std::vector<uint8_t>(good.begin(), good.begin() + cut));
    ASSERT_FALSE(image.ok()) << "cut at " << cut;
    EXPECT_EQ(image.error().code(), ErrorCode::kCorrupt) << "cut at " << cut;
  }
  std::vector<uint8_t> other_version = good;
  other_version[8] = 99;
  restamp(other_version);
  auto image = QueryImage::from_bytes(std::move(other_version));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().code(), ErrorCode::kFormatVersion);
}

TEST(QueryImageTest, ForgedTablesNeverCrash) {
  // A checksum that matches does not make a planted file sound: with the checksum re-stamped
  // after each flip, opening either refuses the image or gives an index whose queries run.
  auto bytes = encode_query_image(built(rich_corpus()), "f");
  ASSERT_TRUE(bytes.ok());
  size_t refused = 0;
  for (size_t i = 16; i < bytes->size(); i += 3) {
    std::vector<uint8_t> forged = *bytes;
    forged[i] ^= 0xFF;
    restamp(forged);
    auto image = QueryImage::from_bytes(std::move(forged));
    if (!image.ok()) {
      ++refused;
      continue;
    }
    Result<MemoryIndex> index = (*image)->index();
    if (!index.ok()) {
      ++refused;
      continue;
    }
    for (const char* q : {"gateway", "jazz berlin", "caf\xc3\xa9"})
      (void)index->query(q, 5);
    for (uint32_t n = 0; n < index->doc_u32_to_id().size(); ++n)
      (void)index->record(n);
    (void)(*image)->record_keys();
  }
  EXPECT_GT(refused, 0u);
}

TEST(QueryImageTest, OpensFromAFileOnly) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kelvarin-query-image-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto bytes = encode_query_image(built(small_corpus()), "f");
  ASSERT_TRUE(bytes.ok());
  const std::filesystem::path path = dir / "image.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
  }
  auto image = QueryImage::open(path.string());
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  auto index = (*image)->index();
  ASSERT_TRUE(index.ok());
  image = Error("released");  // the index keeps the mapping alive
  expect_same_query_tables(built(small_corpus()), *index);

  std::filesystem::create_symlink(path, dir / "link.bin");
  EXPECT_FALSE(QueryImage::open((dir / "link.bin").string()).ok());
  EXPECT_FALSE(QueryImage::open((dir / "missing.bin").string()).ok());
  std::filesystem::remove_all(dir);
}

// Images written before the checksum became CRC-32C (version 5, zlib's CRC-32) still open, from
// bytes and from a file, and each version's checksum is refused in the other's header.
TEST(QueryImageTest, OpensImagesOfTheZlibVersion) {
  auto bytes = encode_query_image(built(small_corpus()), "f");
  ASSERT_TRUE(bytes.ok());
  const auto stamp = [](std::vector<uint8_t> image, uint32_t version, bool zlib) {
    for (int i = 0; i < 4; ++i)
      image[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(version >> (8 * i));
    const uint32_t crc =
        zlib ? static_cast<uint32_t>(crc32_z(0, image.data() + 16, image.size() - 16))
             : common::crc32c::extend(0, image.data() + 16, image.size() - 16);
    for (int i = 0; i < 4; ++i)
      image[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    return image;
  };
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kelvarin-query-image-v5-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    uint32_t version;
    bool zlib;
    bool opens;
  };
  const Case cases[] = {
      {kQueryImageVersion, false, true},
      {kQueryImageZlibVersion, true, true},
      {kQueryImageVersion, true, false},
      {kQueryImageZlibVersion, false, false},
  };
  for (const Case& c : cases) {
    // An image of version 5 was written before the record keys.
    const std::vector<uint8_t> image =
        stamp(c.version == kQueryImageZlibVersion ? without_record_keys(*bytes) : *bytes, c.version,
              c.zlib);
    const auto whole_crc = static_cast<uint32_t>(crc32_z(0, image.data(), image.size()));
    const std::filesystem::path path = dir / "image.bin";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
    }
    const std::string label = fmt::format("version {} zlib {}", c.version, c.zlib);
    auto from_bytes = QueryImage::from_bytes(image);
    auto from_file = QueryImage::open(path.string());
    auto without_crc = QueryImage::open(path.string(), {.file_crc32 = false});
    ASSERT_EQ(from_bytes.ok(), c.opens) << label;
    ASSERT_EQ(from_file.ok(), c.opens) << label;
    ASSERT_EQ(without_crc.ok(), c.opens) << label;
    if (!c.opens) {
      EXPECT_EQ(from_file.error().code(), ErrorCode::kCorrupt) << label;
      continue;
    }
    EXPECT_EQ((*from_bytes)->file_crc32(), whole_crc) << label;
    EXPECT_EQ((*from_file)->file_crc32(), whole_crc) << label;
    EXPECT_EQ((*without_crc)->file_crc32(), c.zlib ? whole_crc : 0u) << label;
    EXPECT_EQ((*from_file)->checksum(), QueryImage::header_checksum(image)) << label;
    auto index = (*from_file)->index();
    ASSERT_TRUE(index.ok()) << label;
    expect_same_query_tables(built(small_corpus()), *index);
  }
  std::filesystem::remove_all(dir);
}

// The keys of the records as a reader of the image gets them: (id, content hash, tags) in
// ascending byte order of the ids.
using Keys = std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>;

Keys keys_of_records(std::vector<records::DocRecord> records) {
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.doc_id < b.doc_id; });
  Keys out;
  for (const records::DocRecord& r : records)
    out.emplace_back(r.doc_id, r.content_hash, r.semantic_tags);
  return out;
}

std::optional<Keys> keys_of_image(const QueryImage& image) {
  auto keys = image.record_keys();
  if (!keys) return std::nullopt;
  Keys out;
  for (const QueryImage::RecordKey& key : *keys) {
    out.emplace_back(std::string(key.doc_id), std::string(key.content_hash),
                     std::vector<std::string>(key.semantic_tags.begin(), key.semantic_tags.end()));
  }
  return out;
}

// The bytes of a version 6 image of `bytes`, written before the record keys: their section
// renamed to the retired section 16, which no reader looks for, and the version and checksum
// stamped again.
std::vector<uint8_t> as_keyless_version(std::vector<uint8_t> bytes) {
  bytes = without_record_keys(std::move(bytes));
  bytes[8] = static_cast<uint8_t>(kQueryImageKeylessVersion);
  restamp(bytes);
  return bytes;
}

// A reader that needs only the records' ids, content hashes and tags reads them from the image
// without decoding a record; an image written before them opens without them and gains them when
// it is restated.
TEST(QueryImageTest, RecordKeysAreTheRecordsOwnAndOlderImagesGainThem) {
  const std::vector<records::DocRecord> records = rich_corpus();
  const Keys expected = keys_of_records(records);
  ASSERT_GT(expected.size(), 2u);
  auto bytes = encode_query_image(built(records), "f");
  ASSERT_TRUE(bytes.ok());
  auto image = QueryImage::from_bytes(*bytes);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(keys_of_image(**image), expected);

  auto older = QueryImage::from_bytes(as_keyless_version(*bytes));
  ASSERT_TRUE(older.ok()) << older.error().to_string();
  // The version is not under the checksum: one changed alone, either way, is refused.
  std::vector<uint8_t> relabelled = *bytes;
  relabelled[8] = static_cast<uint8_t>(kQueryImageKeylessVersion);
  EXPECT_EQ(QueryImage::from_bytes(relabelled).error().code(), ErrorCode::kCorrupt);
  std::vector<uint8_t> keyless = without_record_keys(*bytes);
  restamp(keyless);
  EXPECT_EQ(QueryImage::from_bytes(keyless).error().code(), ErrorCode::kCorrupt);
  EXPECT_EQ(keys_of_image(**older), std::nullopt);
  auto older_index = (*older)->index();
  ASSERT_TRUE(older_index.ok());
  expect_same_query_tables(built(records), *older_index);

  auto restated = (*older)->with_attachment(kFirstAttachmentId, "tie");
  ASSERT_TRUE(restated.ok()) << restated.error().to_string();
  EXPECT_EQ((*restated)[8], kQueryImageVersion);
  auto reopened = QueryImage::from_bytes(std::move(*restated));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(keys_of_image(**reopened), expected);
  const auto tie = (*reopened)->attachment(kFirstAttachmentId);
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(std::string(tie->begin(), tie->end()), "tie");

  // Restating an image that has them copies them as they are.
  auto again = (*image)->with_attachment(kFirstAttachmentId, "tie");
  ASSERT_TRUE(again.ok());
  auto again_image = QueryImage::from_bytes(std::move(*again));
  ASSERT_TRUE(again_image.ok());
  EXPECT_EQ(keys_of_image(**again_image), expected);
}

TEST(QueryImageTest, RefusesIndexesItCannotStandFor) {
  MemoryIndex index = built(small_corpus());
  MemoryIndexTestAccess::tables(index).unnumbered_ids.push_back("doc:elsewhere");
  auto bytes = encode_query_image(index, "f");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().code(), ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace kelvarin::index::model
