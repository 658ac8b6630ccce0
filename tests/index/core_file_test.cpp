/*
 * Pins down the byte format of a persisted core, the faults its decoder reports and the checks
 * made on the decoded tables. The first tests run core_file::Encoder and core_file::Decoder on
 * hand-written bytes, so a format change shows up even when both sides still agree with each
 * other. The later ones pass a PersistedMemoryCore through encode() and back, from memory with
 * decode_core() or from a descriptor with decode_core_file(). Postings hold document numbers in
 * memory but id texts in the bytes, so decoding has to number them again. Decoding does not
 * require the tables to agree with each other; validate() is the separate step for that.
 */
#include "index/core_file.hpp"
#include "index/model/persisted_core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvarin::index {
namespace {

using Bytes = std::vector<uint8_t>;
using model::PersistedMemoryCore;

// Runs `f` against an encoder that appends to `out`. The encoder is still alive when `out` is
// returned, so its bytes have to be in `out` as soon as each call ends; an encoder that held bytes
// back until destruction would fail here.
Bytes encode_with(const std::function<void(core_file::Encoder&)>& f) {
  Bytes out;
  core_file::Encoder e(out);
  f(e);
  return out;
}

// Joins byte runs so that an expected file can be written as zero bytes for the empty tables
// around the one table under test.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decodes `bytes` from a file of their own, as a store's core file is read.
Result<std::pair<PersistedMemoryCore, size_t>> decode_from_file(std::span<const uint8_t> bytes) {
  testing::TempDir dir("core-file");
  const std::string path = dir / "core.bin";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file, so all the bytes are there before open() below reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, "opening core.bin");
  // The result is kept in a local so that the descriptor is closed on success and on failure
  // alike.
  auto decoded = PersistedMemoryCore::decode_core_file(fd);
  ::close(fd);
  return decoded;
}

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A small core whose tables are consistent with each other.
PersistedMemoryCore sample_core() {
  PersistedMemoryCore c;
  // The two document tables mirror each other: each id maps to a number, and that number is the
  // id's position in doc_u32_to_id. posting_number() gives an id its table number only when both
  // directions agree.
  c.doc_id_to_u32 = {{"doc:a", 0}, {"doc:b", 1}};
  c.doc_u32_to_id = {"doc:a", "doc:b"};
  c.entity_to_docs["berlin"] = {{0, 0.9f}};
  c.term_to_docs["jazz"] = {{0, 0.8f}, {1, 0.4f}};
  c.term_to_docs["music"] = {{1, 0.4f}};
  c.claim_to_docs["__evidence:participated_in"] = {{1, 0.7f}};
  c.topic_to_docs["music"] = {0, 1};
  c.doc_type_to_docs["note"] = {1};
  c.chunk_id_to_u32 = {{"chunk:1", 0}, {"chunk:2", 1}};
  // Each row is document number, chunk id and two more integers. The values 300 and 70000 need the
  // 2-byte and 4-byte integer forms, so the sample covers more than single-byte integers.
  c.chunks = {{0, "chunk:1", 1, 3}, {1, "chunk:2", 300, 70000}};
  // Indexed by document number and listing chunk numbers, in agreement with the document number
  // that starts each chunk row above.
  c.doc_to_chunks = {{0}, {1}};
  c.term_lexicon = {{"jazz", 0}, {"music", 1}};
  c.entity_lexicon = {{"berlin", 0}};
  // Indexed by the numbers of term_lexicon: list 0 belongs to "jazz" and list 1 to "music". Each
  // pair is a chunk number and a weight.
  c.term_postings_chunk = {{{0, 0.8f}, {1, 0.4f}}, {{1, 0.4f}}};
  c.entity_postings_chunk = {{{0, 0.9f}}};
  // The same relation seen from the chunks: chunk 0 is posted under term 0, and chunk 1 under
  // terms 0 and 1.
  c.chunk_terms = {{0}, {0, 1}};
  // Chunk 1 has no entities but still needs its empty list, because validate() wants one entry for
  // each chunk.
  c.chunk_entities = {{0}, {}};
  return c;
}

// Values up to 250 are one byte. Above that a marker gives the width of a little-endian payload:
// 0xFB for 2 bytes, 0xFC for 4 and 0xFD for 8. The cases sit on both sides of each switch, so 251,
// the first value that would collide with a marker, becomes FB FB 00.
TEST(CoreFileTest, UnsignedIntegersUseTheShortestForm) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {250, {0xFA}},
      {251, {0xFB, 0xFB, 0x00}},
      {65535, {0xFB, 0xFF, 0xFF}},
      {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
      {4294967295ull, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296ull, {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {std::numeric_limits<uint64_t>::max(),
       {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_with([&](auto& e) { e.unsigned_int(c.value); }), c.bytes) << c.value;
    core_file::Decoder d(c.bytes);
    auto v = d.u64();
    ASSERT_TRUE(v.ok()) << c.value << ": " << v.error().message();
    EXPECT_EQ(*v, c.value);
    // Nothing may be left over: a decoder that got the value right but consumed the wrong number
    // of bytes would misread the field that follows.
    EXPECT_EQ(d.remaining(), 0u);
  }
}

// The decoder is more lenient than the encoder: 5 written in the 2-byte form is accepted, although
// the encoder would use one byte. A marker wider than the requested type is refused from the
// marker alone, even if the value would fit, as with 1 behind a u64 marker read as u32.
TEST(CoreFileTest, DecoderIntegerMarkersAndLongForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Chooses between Decoder::u32() and Decoder::u64(), whose accepted markers and error texts
    // differ.
    bool as_u32;
    std::optional<uint64_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"long form of 5", {0xFB, 0x05, 0x00}, true, 5, ""},
      {"u32 in 4 bytes", {0xFC, 0x01, 0x00, 0x00, 0x00}, true, 1, ""},
      {"u32 with u64 marker",
       {0xFD, 1, 0, 0, 0, 0, 0, 0, 0},
       true,
       std::nullopt,
       "Invalid integer type: expected u32, found u64"},
      {"u32 with u128 marker",
       {0xFE},
       true,
       std::nullopt,
       "Invalid integer type: expected u32, found u128"},
      {"u64 with u128 marker",
       {0xFE},
       false,
       std::nullopt,
       "Invalid integer type: expected u64, found u128"},
      {"u32 with reserved marker",
       {0xFF},
       true,
       std::nullopt,
       "Invalid integer type: expected u32, found reserved"},
      {"u64 with reserved marker",
       {0xFF},
       false,
       std::nullopt,
       "Invalid integer type: expected u64, found reserved"},
      {"nothing", {}, false, std::nullopt, "Unexpected end of input (need 1 more bytes)"},
      {"2-byte payload cut",
       {0xFB, 0x01},
       true,
       std::nullopt,
       "Unexpected end of input (need 1 more bytes)"},
      {"8-byte payload cut",
       {0xFD, 0x01, 0x02},
       false,
       std::nullopt,
       "Unexpected end of input (need 6 more bytes)"},
  };
  for (const auto& c : cases) {
    core_file::Decoder d(c.bytes);
    // Only one read may touch the decoder, since a read moves it forward. For u32 cases `v` starts
    // as a placeholder error and is replaced below by the u32 result, widened so that both kinds
    // share the same checks.
    Result<uint64_t> v = c.as_u32 ? Result<uint64_t>(Error("x")) : d.u64();
    if (c.as_u32) {
      auto v32 = d.u32();
      v = v32.ok() ? Result<uint64_t>(uint64_t{*v32}) : Result<uint64_t>(v32.error());
    }
    if (c.value) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
      EXPECT_EQ(*v, *c.value) << c.name;
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
    }
  }
}

// Floats are compared through their bytes, because value comparison would hide what matters here:
// -0.0f equals 0.0f, and a NaN never equals itself.
TEST(CoreFileTest, FloatsAreTheirFourBytesBitForBit) {
  EXPECT_EQ(encode_with([](auto& e) { e.f32(1.0f); }), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(encode_with([](auto& e) { e.f32(-0.0f); }), (Bytes{0x00, 0x00, 0x00, 0x80}));
  // A NaN with extra payload bits. They must survive both directions, so neither side may replace
  // it with a standard NaN.
  const uint32_t nan_bits = 0x7FC01234u;
  const Bytes nan_bytes = {0x34, 0x12, 0xC0, 0x7F};
  EXPECT_EQ(encode_with([&](auto& e) { e.f32(std::bit_cast<float>(nan_bits)); }), nan_bytes);
  for (const Bytes& bytes : {Bytes{0x00, 0x00, 0x00, 0x80}, nan_bytes, Bytes{1, 2, 3, 4}}) {
    core_file::Decoder d(bytes);
    auto f = d.f32();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(encode_with([&](auto& e) { e.f32(*f); }), bytes);
  }
  core_file::Decoder short_float(Bytes{1, 2, 3});
  EXPECT_EQ(short_float.f32().error().message(), "Unexpected end of input (need 1 more bytes)");
}

// A text is a length in the integer format followed by that many bytes of UTF-8. The length is
// held against the remaining input first: a declared 10 with 2 bytes present reports 8 missing.
// The huge case declares 2^63 - 1 with one byte present and must report 2^63 - 2 missing rather
// than try to allocate it.
TEST(CoreFileTest, TextsAreCheckedBeforeAnythingIsReserved) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string value;
    // Only the start of the message is compared, because the UTF-8 errors go on with a detail
    // after the offset. An empty prefix marks a case that must succeed.
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"empty", {0x00}, "", ""},
      {"ascii", cat({{0x03}, text_bytes("abc")}), "abc", ""},
      {"two-byte letter", {0x02, 0xC3, 0xA9}, "\xC3\xA9", ""},
      {"invalid at 0", {0x02, 0xFF, 0xFE}, "", "UTF-8 error at byte offset 0: "},
      {"invalid after prefix", {0x03, 'a', 'b', 0xC3}, "", "UTF-8 error at byte offset 2: "},
      {"surrogate", {0x03, 0xED, 0xA0, 0x80}, "", "UTF-8 error at byte offset 0: "},
      {"overlong", {0x02, 0xC0, 0xAF}, "", "UTF-8 error at byte offset 0: "},
      {"length beyond the data",
       {0x0A, 'a', 'b'},
       "",
       "Unexpected end of input (need 8 more bytes)"},
      {"huge length",
       {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
       "",
       "Unexpected end of input (need 9223372036854775806 more bytes)"},
  };
  for (const auto& c : cases) {
    core_file::Decoder d(c.bytes);
    auto s = d.text();
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      EXPECT_EQ(*s, c.value) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message().rfind(c.error_prefix, 0), 0u)
          << c.name << ": " << s.error().message();
    }
  }
}

// Fixes the layout of one chunk row and of one posting inside an otherwise empty core. Each empty
// table costs one zero byte, its count, so the zero runs also fix the position of the filled table
// among the sixteen.
TEST(CoreFileTest, ChunkRowAndPostingBytes) {
  PersistedMemoryCore c;
  const std::string id = "chunk:0123456789abcdef";  // 22 characters
  c.chunks = {{3, id, 300, 70000}};
  const Bytes bytes = c.encode();
  // Eight empty tables, then one row: document 3, text length 0x16 (22) and the id. Then come 300
  // as FB 2C 01 and 70000, which is 0x11170, as FC 70 11 01 00. Seven empty tables follow.
  const Bytes expected = cat({Bytes(8, 0x00),
                              {0x01, 0x03, 0x16},
                              text_bytes(id),
                              {0xFB, 0x2C, 0x01, 0xFC, 0x70, 0x11, 0x01, 0x00},
                              Bytes(7, 0x00)});
  EXPECT_EQ(bytes, expected);

  PersistedMemoryCore p;
  // "d" is in no document table, yet it gets a number and can be posted. The bytes below carry the
  // text "d" and not that number, so postings in the file do not depend on the numbering in
  // memory.
  p.term_to_docs["k"] = {{p.posting_number("d"), 1.0f}};
  const Bytes posting = p.encode();
  const Bytes expected_posting =
      cat({{0x00, 0x01, 0x01, 'k', 0x01, 0x01, 'd', 0x00, 0x00, 0x80, 0x3F}, Bytes(14, 0x00)});
  EXPECT_EQ(posting, expected_posting);
}

// An empty core is its sixteen table counts and nothing else: there is no header, version or
// checksum around them in these bytes.
TEST(CoreFileTest, EmptyCoreIsSixteenZeroBytes) {
  const Bytes bytes = PersistedMemoryCore{}.encode();
  EXPECT_EQ(bytes, Bytes(16, 0x00));
  auto decoded = PersistedMemoryCore::decode_core(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->first, PersistedMemoryCore{});
  EXPECT_EQ(decoded->second, 16u);
}

// The second member of the result is the number of bytes the core took. It must not grow with a
// tail, since it tells a caller where the core ends.
TEST(CoreFileTest, RoundTripIgnoresTrailingBytes) {
  const PersistedMemoryCore core = sample_core();
  Bytes bytes = core.encode();
  const size_t size = bytes.size();
  auto decoded = PersistedMemoryCore::decode_core(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->first, core);
  EXPECT_EQ(decoded->second, size);

  bytes.insert(bytes.end(), {0xFF, 0xFE, 0x00, 0x42});
  auto with_tail = PersistedMemoryCore::decode_core(bytes);
  ASSERT_TRUE(with_tail.ok());
  EXPECT_EQ(with_tail->first, core);
  EXPECT_EQ(with_tail->second, size);
}

// The map tables have no fixed iteration order, so encode() has to put the keys in an order of its
// own. If it wrote them as iterated, equal cores could give different files.
TEST(CoreFileTest, EqualTablesGiveEqualBytesWhateverTheInsertionOrder) {
  PersistedMemoryCore a = sample_core();
  PersistedMemoryCore b;
  // Same content, inserted in the opposite order and after a rehash.
  b = a;
  b.term_to_docs.clear();
  // Makes the bucket count differ from that of `a`, so the two maps are likely to iterate
  // differently despite equal content.
  b.term_to_docs.reserve(1000);
  b.term_to_docs["music"] = a.term_to_docs["music"];
  b.term_to_docs["jazz"] = a.term_to_docs["jazz"];
  EXPECT_EQ(a.encode(), b.encode());
}

// Each count and length is written before what it announces, so a proper prefix is always missing
// something the decoder still expects. A cut must therefore never pass as a smaller valid core,
// nor surface as another kind of error.
TEST(CoreFileTest, EveryCutFailsWithEndOfInput) {
  const Bytes bytes = sample_core().encode();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto decoded = PersistedMemoryCore::decode_core(std::span(bytes.data(), cut));
    ASSERT_FALSE(decoded.ok()) << "cut at " << cut;
    EXPECT_EQ(decoded.error().message().rfind("Unexpected end of input (need ", 0), 0u)
        << "cut at " << cut << ": " << decoded.error().message();
  }
}

TEST(CoreFileTest, RepeatedMapKeyKeepsTheLaterValue) {
  // topic_to_docs (the fourth table) with "t" twice.
  const Bytes bytes = cat({Bytes(3, 0x00),
                           {0x02, 0x01, 't', 0x01, 0x01, 'a', 0x01, 't', 0x01, 0x01, 'b'},
                           Bytes(12, 0x00)});
  auto decoded = PersistedMemoryCore::decode_core(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_EQ(decoded->first.topic_to_docs.size(), 1u);
  EXPECT_EQ(decoded->first.ids_of(decoded->first.topic_to_docs.at("t")),
            std::vector<std::string>{"b"});
}

TEST(CoreFileTest, HugeCountsFailAtTheEndWithoutReserving) {
  // chunks (the ninth table) declaring 2^40 rows, followed by nothing.
  const Bytes bytes = cat({Bytes(6, 0x00), {0x00, 0x00}, {0xFD, 0, 0, 0, 0, 0, 1, 0, 0}});
  auto decoded = PersistedMemoryCore::decode_core(bytes);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(), "Unexpected end of input (need 1 more bytes)");
  // A declared count is only a hint for reserving. It is capped at 1 MiB worth of elements: with
  // 16-byte elements 2^40 becomes 65536, while 5 stays 5.
  EXPECT_EQ(core_file::capped_reservation(uint64_t{1} << 40, 16), (size_t{1} << 20) / 16);
  EXPECT_EQ(core_file::capped_reservation(5, 16), 5u);
}

// posting_number() uses the table number when id and number name each other. Otherwise it appends
// the id to unnumbered_ids and returns the table size plus its position there. With two documents
// "doc:b" becomes 2 and "doc:z" 3, and asking for "doc:b" again returns 2 without a second entry.
TEST(CoreFileTest, PostingIdsAreNumberedThroughTheDocumentTable) {
  PersistedMemoryCore c = sample_core();
  // Named one way only: "doc:b" numbers 1 but document 1 is "doc:c"; "doc:z" is unknown.
  c.doc_u32_to_id[1] = "doc:c";
  c.term_to_docs["jazz"] = {{c.posting_number("doc:a"), 0.8f},
                            {c.posting_number("doc:b"), 0.4f},
                            {c.posting_number("doc:z"), 0.2f},
                            {c.posting_number("doc:b"), 0.1f}};
  EXPECT_EQ(c.term_to_docs.at("jazz"),
            (model::PostingList{{0, 0.8f}, {2, 0.4f}, {3, 0.2f}, {2, 0.1f}}));
  EXPECT_EQ(c.unnumbered_ids, (std::vector<std::string>{"doc:b", "doc:z"}));
  c.topic_to_docs["music"] = {c.posting_number("doc:a"), c.posting_number("doc:b")};
  auto decoded = PersistedMemoryCore::decode_core(c.encode());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Ids are compared here instead of numbers. Postings that still hold 1 are written as "doc:c",
  // which has no entry in doc_id_to_u32, so the decoded core need not number the outside ids as
  // `c` did.
  EXPECT_EQ(decoded->first.with_ids(decoded->first.term_to_docs.at("jazz")),
            (std::vector<model::TermPosting>{
                {"doc:a", 0.8f}, {"doc:b", 0.4f}, {"doc:z", 0.2f}, {"doc:b", 0.1f}}));
  EXPECT_EQ(decoded->first.ids_of(decoded->first.topic_to_docs.at("music")),
            (std::vector<std::string>{"doc:a", "doc:b"}));
  EXPECT_EQ(decoded->first.encode(), c.encode());
  // The two document tables disagree about number 1 and the core still validates: the check is on
  // ranges, not on the tables mirroring each other.
  EXPECT_TRUE(decoded->first.validate().ok());
  // Numbers up to the document count plus unnumbered_ids.size() are valid in postings. This is the
  // first one past that range, so posting it must make validate() fail.
  const auto past = static_cast<uint32_t>(2 + decoded->first.unnumbered_ids.size());
  decoded->first.claim_to_docs["x"] = {{past, 1.0f}};
  EXPECT_FALSE(decoded->first.validate().ok());
}

// A core several read pieces long decodes from a file as from memory: the same tables, length
// and faults, with values and a text longer than a piece straddling the piece boundaries.
TEST(CoreFileTest, FileDecodeMatchesMemoryDecode) {
  PersistedMemoryCore c = sample_core();
  auto& many = c.term_to_docs["many"];
  // A posting here is 10 bytes: one for the length, five for "doc:a" or "doc:b" and four for the
  // weight. 300000 of them make about 3 MB, so many must lie across a piece boundary.
  for (uint32_t i = 0; i < 300000; ++i)
    many.push_back({i % 2, static_cast<float>(i)});
  c.term_to_docs["elsewhere"] = {{c.posting_number("doc:elsewhere"), 1.0f}};
  c.chunks.push_back({1, std::string(size_t{3} << 20, 'x'), 5, 6});
  Bytes bytes = c.encode();
  bytes.insert(bytes.end(), {0xFF, 0x01});  // trailing bytes are not looked at
  const size_t full = bytes.size();
  // `full - 2` is exactly the core without its tail and must decode; `full - 3` lacks the core's
  // last byte and must fail. The 1 MiB cuts fall among the postings and the 5 MiB cut inside the
  // long text.
  for (const size_t cut : {full, full - 2, full - 3, size_t{1} << 20, (size_t{1} << 20) + 1,
                           size_t{5} << 20, size_t{40}}) {
    SCOPED_TRACE(cut);
    auto from_file = decode_from_file(std::span(bytes.data(), cut));
    auto from_memory = PersistedMemoryCore::decode_core(std::span(bytes.data(), cut));
    ASSERT_EQ(from_file.ok(), from_memory.ok());
    if (!from_memory.ok()) {
      EXPECT_EQ(from_file.error().message(), from_memory.error().message());
      // The remaining checks read values, which exist only when both decoders succeeded.
      continue;
    }
    // EXPECT_TRUE on the comparison keeps a mismatch from printing whole tables of this size.
    EXPECT_TRUE(from_file->first == from_memory->first);
    EXPECT_EQ(from_file->second, from_memory->second);
    EXPECT_EQ(from_file->second, full - 2);
    EXPECT_TRUE(from_file->first == c);
  }
}

// A core whose posting tables and lists of lists span many read pieces decodes, from memory and
// from a file, to the tables it was encoded from: ids outside the document table numbered in
// order of first sight across the whole file.
TEST(CoreFileTest, LargeTablesDecodeToTheirTables) {
  PersistedMemoryCore c;
  for (uint32_t n = 0; n < 300; ++n) {
    c.doc_u32_to_id.push_back(fmt::format("doc:{:04}", n));
    c.doc_id_to_u32.emplace(c.doc_u32_to_id.back(), n);
  }
  c.doc_id_to_u32["doc:0007"] = 8;       // named one way only: its postings go past the table
  // posting_number() numbers outside ids in call order, the decoder in file order. Zero-padded
  // keys make both orders the same; otherwise the decoded numbers would differ from those in `c`.
  for (uint32_t k = 0; k < 4000; ++k) {  // keys in byte order: the order the file has them in
    auto& list = c.term_to_docs[fmt::format("k{:04}", k)];
    for (uint32_t j = 0; j < 100; ++j) {
      // Picks j = 5, 42 and 79, so each list has three ids from outside the table, drawn from 101
      // different ones.
      const std::string id = j % 37 == 5 ? fmt::format("doc:out{}", (k * 7 + j) % 101)
                                         : fmt::format("doc:{:04}", (k + j * 3) % 300);
      list.push_back({c.posting_number(id), static_cast<float>(j) / 4.0f});
    }
  }
  // Called after the loop because the topic table follows the term table in the file. "doc:new"
  // must be the last outside id to get its number.
  c.topic_to_docs["music"] = {c.posting_number("doc:new"), c.posting_number("doc:0001")};
  // These postings name chunks although there are no chunk rows. Decoding accepts that; only
  // validate() would object.
  for (uint32_t t = 0; t < 4000; ++t) {
    auto& chunks = c.term_postings_chunk.emplace_back();
    for (uint32_t j = 0; j < 100; ++j)
      chunks.emplace_back(t * 31 + j * 977, static_cast<float>(j));
  }
  // List lengths run from 0 to 199. The first value of a list is small, while later ones are at
  // least 65537 and take five bytes, so the varied widths shift the values against the piece
  // boundaries.
  for (uint32_t m = 0; m < 6000; ++m) {
    auto& terms = c.chunk_terms.emplace_back();
    for (uint32_t j = 0; j < m % 200; ++j)
      terms.push_back(m + j * 65537);
  }
  c.chunk_entities.resize(10);
  ASSERT_GT(c.unnumbered_ids.size(), 100u);
  const Bytes bytes = c.encode();
  ASSERT_GT(bytes.size(), size_t{8} << 20);

  auto from_memory = PersistedMemoryCore::decode_core(bytes);
  ASSERT_TRUE(from_memory.ok()) << from_memory.error().message();
  EXPECT_TRUE(from_memory->first == c);
  EXPECT_EQ(from_memory->second, bytes.size());

  auto from_file = decode_from_file(bytes);
  ASSERT_TRUE(from_file.ok()) << from_file.error().message();
  EXPECT_TRUE(from_file->first == c);
  EXPECT_EQ(from_file->second, bytes.size());
}

// A key repeated after more than a read piece of postings keeps its later list, and ids are
// numbered in order of first sight even when the later list is dropped.
TEST(CoreFileTest, RepeatedKeyFarApartKeepsTheLaterValue) {
  const Bytes topics = encode_with([](core_file::Encoder& e) {
    e.unsigned_int(3);
    e.text("t");
    // 700000 one-letter ids at two bytes each put about 1.4 MB between the two "t" keys. The first
    // id is "c", since i = 0 is even.
    e.unsigned_int(700000);
    for (int i = 0; i < 700000; ++i)
      e.text(i % 2 ? "a" : "c");
    e.text("t");
    e.unsigned_int(1);
    e.text("b");
    e.text("u");
    e.unsigned_int(1);
    e.text("c");
  });
  const Bytes bytes = cat({Bytes(3, 0x00), topics, Bytes(12, 0x00)});
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file);
    Result<std::pair<PersistedMemoryCore, size_t>> decoded =
        file ? decode_from_file(bytes) : PersistedMemoryCore::decode_core(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const PersistedMemoryCore& core = decoded->first;
    ASSERT_EQ(core.topic_to_docs.size(), 2u);
    EXPECT_EQ(core.ids_of(core.topic_to_docs.at("t")), std::vector<std::string>{"b"});
    // With no document table, numbers start at 0 in order of first sight: "c" 0, "a" 1 and "b" 2.
    // "a" keeps its place in unnumbered_ids although the dropped list was the only one to use it.
    EXPECT_EQ(core.topic_to_docs.at("u"), std::vector<uint32_t>{0});
    EXPECT_EQ(core.unnumbered_ids, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(decoded->second, bytes.size());
  }
}

// Each case breaks one rule of the consistent sample. Numbers must lie below the size of the table
// they point into, per-document and per-chunk tables need one entry per document or chunk, and a
// lexicon must be as large as its posting table.
TEST(CoreFileTest, ValidateRefusesNumbersOutsideTheirTables) {
  struct Case {
    const char* name;
    std::function<void(PersistedMemoryCore&)> damage;
  };
  const std::vector<Case> cases = {
      {"doc number", [](auto& c) { c.doc_id_to_u32["doc:a"] = 2; }},
      {"doc_to_chunks length", [](auto& c) { c.doc_to_chunks.pop_back(); }},
      {"chunk number in chunk map", [](auto& c) { c.chunk_id_to_u32["chunk:2"] = 7; }},
      {"chunk row document", [](auto& c) { c.chunks[1].doc_index = 2; }},
      {"doc_to_chunks entry",
       [](auto& c) {
         c.doc_to_chunks[0] = {0, 2};
       }},
      {"term lexicon size", [](auto& c) { c.term_lexicon.erase("music"); }},
      {"term lexicon number", [](auto& c) { c.term_lexicon["music"] = 2; }},
      {"term posting chunk",
       [](auto& c) {
         c.term_postings_chunk[1].push_back({9, 0.4f});
       }},
      {"entity posting chunk", [](auto& c) { c.entity_postings_chunk[0][0].first = 2; }},
      {"chunk_terms length", [](auto& c) { c.chunk_terms.emplace_back(); }},
      {"chunk_terms entry", [](auto& c) { c.chunk_terms[0] = {2}; }},
      {"chunk_entities length", [](auto& c) { c.chunk_entities.pop_back(); }},
      {"chunk_entities entry", [](auto& c) { c.chunk_entities[1] = {1}; }},
      {"entity lexicon number", [](auto& c) { c.entity_lexicon["berlin"] = 1; }},
  };
  // The undamaged sample has to pass first; otherwise a failure below would not prove that the
  // damage caused it.
  ASSERT_TRUE(sample_core().validate().ok());
  for (const auto& c : cases) {
    // A fresh sample for each case, so that damage does not add up.
    PersistedMemoryCore core = sample_core();
    c.damage(core);
    Status st = core.validate();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message().rfind("invalid binary core: ", 0), 0u)
        << c.name << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace kelvarin::index
