// Block postings: random lists encoded and decoded again, every posting read back, the block
// table's last documents and bounds as the blocks hold them, and a skip to every target (first
// and last of a block, between postings, past the end) landing on the first posting at or after
// it; and the checks that refuse damaged lists.
#include "fulltext/postings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>

namespace kelvarin::fulltext::postings {
namespace {

struct Posting {
  uint32_t doc;
  uint32_t freq;
  std::string positions;
};

struct Encoded {
  std::string bytes;      // the list, then the section's padding
  std::string positions;  // the term's positions
  uint64_t size = 0;      // of the list alone
};

Encoded encode(const std::vector<Posting>& list, bool freqs, bool positions,
               const uint32_t* norms) {
  PostingsWriter writer(freqs, positions, norms);
  for (const Posting& p : list)
    writer.add(p.doc, p.freq, p.positions);
  EXPECT_EQ(writer.doc_freq(), list.size());
  Encoded out;
  writer.finish(out.bytes, out.positions);
  out.size = out.bytes.size();
  out.bytes.append(kPadding, '\0');
  return out;
}

const uint8_t* data(const Encoded& e) {
  return reinterpret_cast<const uint8_t*>(e.bytes.data());
}

struct Case {
  std::string name;
  size_t count;
  uint32_t max_gap;  // gaps drawn from [1, max_gap]
  uint32_t max_freq;
  bool freqs;
  bool positions;
  uint32_t first = 0;  // the first document
};

std::vector<Posting> random_list(const Case& c, std::mt19937& rng) {
  std::vector<Posting> out;
  uint64_t doc = c.first;
  for (size_t i = 0; i < c.count; ++i) {
    if (i > 0) doc += std::uniform_int_distribution<uint32_t>(1, c.max_gap)(rng);
    Posting p{static_cast<uint32_t>(doc),
              c.freqs ? std::uniform_int_distribution<uint32_t>(1, c.max_freq)(rng) : 1, ""};
    if (c.positions) {
      // Stand-ins for varint positions: one byte per occurrence, up to four.
      for (uint32_t k = 0; k < std::min<uint32_t>(p.freq, 4); ++k)
        p.positions.push_back(static_cast<char>(rng() % 128));
    }
    out.push_back(std::move(p));
  }
  return out;
}

TEST(Postings, RoundTripAndSkipToEveryTarget) {
  const std::vector<Case> cases = {
      {"one posting at 0", 1, 1, 1, true, true},
      {"one posting far out", 1, 1, 7, true, false, 4'000'000'000u},
      {"one block less one", 127, 3, 5, true, true},
      {"one full block", 128, 3, 5, true, true},
      {"one block and one", 129, 3, 5, true, false},
      {"two full blocks", 256, 2, 9, true, true},
      {"consecutive documents, frequency 1", 300, 1, 1, true, true},
      {"many blocks, small gaps", 2000, 9, 40, true, true},
      {"without frequencies", 777, 12, 1, false, false},
      {"large gaps", 300, 10'000'000, 3, true, false},
      {"gaps of 31 bits", 3, 2'000'000'000u, 1, true, false},
      {"huge frequencies", 200, 5, 4'000'000'000u, true, false},
  };
  std::mt19937 rng(15);
  for (const Case& c : cases) {
    const std::vector<Posting> list = random_list(c, rng);
    const uint32_t last = list.back().doc;
    const uint32_t max_doc = last + 1;
    // Lengths of the documents around the postings; only their minimum per block matters.
    std::vector<uint32_t> norms;
    const bool with_norms = max_doc < (1u << 24);
    if (with_norms) {
      norms.resize(max_doc);
      for (auto& n : norms)
        n = 1 + rng() % 1000;
    }
    const Encoded e = encode(list, c.freqs, c.positions, with_norms ? norms.data() : nullptr);
    ASSERT_EQ(e.size % 8, 0u) << c.name;
    const char* fault = check(data(e), e.size, c.freqs, c.positions, max_doc, e.positions.size());
    ASSERT_EQ(fault, nullptr) << c.name << ": " << fault;
    EXPECT_NE(check(data(e), e.size, c.freqs, c.positions, last, e.positions.size()), nullptr)
        << c.name << ": a document at max_doc passes";
    const PostingsList pl = PostingsList::at(data(e), c.freqs, c.positions);
    ASSERT_EQ(pl.doc_freq, list.size()) << c.name;
    ASSERT_EQ(pl.num_blocks, (list.size() + kBlockSize - 1) / kBlockSize) << c.name;

    // Every posting, and the block table as the blocks hold it.
    std::string positions;
    {
      PostingsCursor cur(pl);
      for (size_t i = 0; i < list.size(); ++i, cur.next()) {
        ASSERT_EQ(cur.doc(), list[i].doc) << c.name << " posting " << i;
        ASSERT_EQ(cur.freq(), list[i].freq) << c.name << " posting " << i;
        ASSERT_EQ(cur.block(), i / kBlockSize) << c.name;
        ASSERT_EQ(cur.index_in_block(), i % kBlockSize) << c.name;
        positions += list[i].positions;
      }
      EXPECT_EQ(cur.doc(), kEnd) << c.name;
      cur.next();  // stays at the end
      EXPECT_EQ(cur.doc(), kEnd) << c.name;
    }
    EXPECT_EQ(e.positions, positions) << c.name;
    uint64_t positions_end = 0;
    for (uint32_t b = 0; b < pl.num_blocks; ++b) {
      const size_t from = size_t{b} * kBlockSize;
      const size_t to = std::min(list.size(), from + kBlockSize);
      uint32_t max_freq = 0;
      uint32_t min_norm = UINT32_MAX;
      for (size_t i = from; i < to; ++i) {
        max_freq = std::max(max_freq, list[i].freq);
        if (with_norms) min_norm = std::min(min_norm, norms[list[i].doc]);
        positions_end += list[i].positions.size();
      }
      EXPECT_EQ(pl.entries[b].last_doc, list[to - 1].doc) << c.name << " block " << b;
      EXPECT_EQ(pl.entries[b].max_freq, max_freq) << c.name << " block " << b;
      EXPECT_EQ(pl.entries[b].min_norm, with_norms ? min_norm : 0) << c.name << " block " << b;
      if (c.positions) {
        EXPECT_EQ(pl.positions_ends[b], positions_end) << c.name << " block " << b;
      }
    }
    EXPECT_EQ(c.positions, pl.positions_ends != nullptr) << c.name;

    // Targets: every document, its neighbours, 0 and past the end.
    std::set<uint64_t> targets = {0, uint64_t{last} + 1, kEnd};
    for (const Posting& p : list) {
      targets.insert(p.doc);
      if (p.doc > 0) targets.insert(p.doc - 1);
      targets.insert(uint64_t{p.doc} + 1);
    }
    auto expected = [&](uint64_t target) {
      auto it = std::lower_bound(list.begin(), list.end(), target,
                                 [](const Posting& p, uint64_t t) { return p.doc < t; });
      return it == list.end() ? std::pair<uint32_t, uint32_t>{kEnd, 0}
                              : std::pair<uint32_t, uint32_t>{it->doc, it->freq};
    };
    PostingsCursor walking(pl);  // one cursor through every target in order
    for (uint64_t t : targets) {
      if (t > kEnd) continue;
      const auto target = static_cast<uint32_t>(t);
      const auto [want_doc, want_freq] = expected(t);
      PostingsCursor fresh(pl);
      fresh.advance(target);
      ASSERT_EQ(fresh.doc(), want_doc) << c.name << " target " << t;
      walking.advance(target);
      ASSERT_EQ(walking.doc(), want_doc) << c.name << " target " << t;
      if (want_doc != kEnd) {
        ASSERT_EQ(fresh.freq(), want_freq) << c.name << " target " << t;
        ASSERT_EQ(walking.freq(), want_freq) << c.name << " target " << t;
      }
    }
    // Skipping from each block's first posting straight to the next block's first and last.
    for (uint32_t b = 0; b + 1 < pl.num_blocks; ++b) {
      PostingsCursor cur(pl);
      cur.advance(list[size_t{b} * kBlockSize].doc);
      const size_t next_first = size_t{b + 1} * kBlockSize;
      const size_t next_last = std::min(list.size(), next_first + kBlockSize) - 1;
      cur.advance(list[next_last].doc);
      EXPECT_EQ(cur.doc(), list[next_last].doc) << c.name << " block " << b;
      EXPECT_EQ(cur.index_in_block(), next_last % kBlockSize) << c.name;
      cur.next();
      EXPECT_EQ(cur.doc(), next_last + 1 < list.size() ? list[next_last + 1].doc : kEnd) << c.name;
    }
  }
}

TEST(Postings, EmptyCursorIsAtTheEnd) {
  PostingsCursor cur{PostingsList{}};
  EXPECT_EQ(cur.doc(), kEnd);
  cur.next();
  cur.advance(5);
  EXPECT_EQ(cur.doc(), kEnd);
}

TEST(Postings, ChecksRefuseDamagedLists) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 300; ++d)
    list.push_back({d * 3, 1 + d % 7, std::string(1 + d % 2, '\x01')});
  const Encoded good = encode(list, true, true, nullptr);
  const uint64_t entries = 8;
  const uint64_t payload = 8 + 3 * sizeof(BlockEntry) + 3 * 8;
  struct Damage {
    std::string name;
    std::function<void(std::string&)> apply;
    std::string says;
  };
  auto put32 = [](std::string& b, uint64_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  const std::vector<Damage> cases = {
      {"no postings", [&](std::string& b) { put32(b, 0, 0); }, "empty postings"},
      {"one block too many", [&](std::string& b) { put32(b, 4, 4); }, "block count"},
      {"last document of a block", [&](std::string& b) { put32(b, entries, 7); },
       "document ids out of order"},
      {"largest frequency of a block", [&](std::string& b) { put32(b, entries + 4, 1); },
       "block table does not match"},
      {"block length", [&](std::string& b) { put32(b, entries + 12, 3); },
       "block length does not match"},
      {"block beyond the list", [&](std::string& b) { put32(b, entries + 12, 1u << 30); },
       "block out of bounds"},
      {"document width", [&](std::string& b) { b[payload] = 40; }, "block widths"},
      {"positions past the term's",
       [&](std::string& b) {
         const uint64_t big = 1000;
         std::memcpy(b.data() + 8 + 3 * sizeof(BlockEntry), &big, 8);
       },
       "positions out of order"},
  };
  ASSERT_EQ(check(data(good), good.size, true, true, 900, good.positions.size()), nullptr);
  for (const Damage& d : cases) {
    Encoded bad = good;
    d.apply(bad.bytes);
    const char* fault = check(data(bad), bad.size, true, true, 900, bad.positions.size());
    ASSERT_NE(fault, nullptr) << d.name;
    EXPECT_NE(std::string(fault).find(d.says), std::string::npos) << d.name << ": " << fault;
  }
  EXPECT_NE(check(data(good), 4, true, true, 900, good.positions.size()), nullptr);
  EXPECT_NE(check(data(good), good.size - 8, true, true, 900, good.positions.size()), nullptr);
}

}  // namespace
}  // namespace kelvarin::fulltext::postings
