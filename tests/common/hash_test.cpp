/*
 * Checks the hashes and hex formatters against fixed vectors, and the incremental hashers against
 * the same input given in one call. The vectors pin exact output, so a change of algorithm, key,
 * byte order or framing fails here even if the code still agrees with itself. Feeding the input in
 * other piece sizes then shows that the result depends on the bytes and not on how they were
 * split.
 */
#include "common/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::common::hash {
namespace {

TEST(HashTest, Fnv1a64Vectors) {
  struct Case {
    std::string input;
    uint64_t expected;
  };
  // The "\xff" row catches sign extension: the byte must enter the hash as 255, even where char is
  // signed.
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {"\xff", 0xaf64724c8602eb6eULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a64(c.input), c.expected) << c.input;
    // Byte by byte gives the same state as all at once.
    Fnv1a64 h;
    for (char ch : c.input)
      h.update(&ch, 1);
    EXPECT_EQ(h.digest(), c.expected) << c.input;
  }
  // Evaluated by the compiler, so the build breaks if fnv1a64 stops being constexpr.
  static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL, "usable at compile time");
}

// Vectors from tests/fixtures/hash/siphash13.py, an independent implementation run once by hand.
TEST(HashTest, SipHash13Vectors) {
  struct Piece {
    char kind;  // 's' text, 'u' integer, 'b' raw bytes
    std::string text;
    uint64_t number = 0;
  };
  auto bytes = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out.push_back(static_cast<char>(i));
    return out;
  };
  struct Case {
    std::vector<Piece> pieces;
    const char* expected;
  };
  // Raw inputs of 7, 8, 15 and 64 bytes fall on and just short of the hash's eight-byte words. The
  // pairs "ab", "c" and "a", "bc" hold the same letters but must differ, because the end of a
  // string is hashed too.
  const Case cases[] = {
      {{}, "d1fba762150c532c"},
      {{{'b', "a"}}, "407448d2b89b1813"},
      {{{'b', bytes(7)}}, "2f098ab0c751325a"},
      {{{'b', bytes(8)}}, "ead411e67ebe2eea"},
      {{{'b', bytes(15)}}, "f30eb725bb91c9ea"},
      {{{'b', bytes(64)}}, "75e05fd5bbc870c6"},
      {{{'s', ""}}, "30406ea523c53def"},
      {{{'s', "alice"}, {'s', "s1"}}, "2ba6040a5166ed02"},
      {{{'s', "alice"}, {'s', "s20"}}, "03c93d1379fcd82d"},
      {{{'s', "ab"}, {'s', "c"}}, "483b522d8a90da0b"},
      {{{'s', "a"}, {'s', "bc"}}, "6752b020134185f3"},
      {{{'u', "", 0}}, "bd60acb658c79e45"},
      {{{'u', "", ~uint64_t{0}}}, "2f205be2fec8e38d"},
      {{{'s', "é中"}, {'u', "", 42}, {'s', "x"}}, "59d0dfa7d0b55e60"},
  };
  for (const Case& c : cases) {
    SipHasher13 h;
    SipHasher13 bytewise;  // the same input fed one byte at a time
    for (const Piece& p : c.pieces) {
      if (p.kind == 's') h.write_str(p.text);
      if (p.kind == 'u') h.write_u64(p.number);
      if (p.kind == 'b') h.write(p.text);
      std::string raw = p.text;
      // write_str adds this byte after the text. It does not occur in UTF-8, so it marks the end
      // of a string unambiguously.
      if (p.kind == 's') raw.push_back('\xFF');
      if (p.kind == 'u') {
        raw.clear();
        // Integers go in as eight bytes, lowest first: 42 becomes 2a followed by seven zero bytes.
        for (int i = 0; i < 8; ++i)
          raw.push_back(static_cast<char>(p.number >> (8 * i)));
      }
      for (char ch : raw)
        bytewise.write(std::string_view(&ch, 1));
    }
    EXPECT_EQ(hex_u64(h.finish()), c.expected);
    EXPECT_EQ(hex_u64(bytewise.finish()), c.expected);
  }
  // Drops the leading zero that the padded form keeps, but a zero value still gives one digit.
  EXPECT_EQ(hex_u64_unpadded(0x03c93d1379fcd82dULL), "3c93d1379fcd82d");
  EXPECT_EQ(hex_u64_unpadded(0), "0");
}

TEST(HashTest, Sha256Vectors) {
  struct Case {
    std::string input;
    const char* expected;
  };
  // The third input is 56 bytes long. With the marker byte and the eight-byte length it no longer
  // fits one 64-byte block, so the padding runs into a second.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.expected) << c.input.size();
    // Incremental in uneven pieces gives the same digest.
    Sha256 h;
    // Seven does not divide 64, so pieces straddle the block boundaries. substr shortens the last
    // piece where the input runs out.
    for (size_t i = 0; i < c.input.size(); i += 7)
      h.update(std::string_view(c.input).substr(i, 7));
    EXPECT_EQ(h.finish_hex(), c.expected) << c.input.size();
  }
}

// The one-shot hash computes short inputs itself and hands longer ones to OpenSSL, as the
// incremental hasher always does: both agree on every length of the final block's padding (one
// or two blocks) and on either side of the hand-over.
TEST(HashTest, Sha256OneShotAgreesWithIncrementalAtEveryLength) {
  std::string input;
  for (size_t i = 0; i < 16 * 1024 + 130; ++i)
    input.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  std::vector<size_t> lengths;
  // Covers more than three blocks. 55 bytes is the longest input whose padding fits a single
  // block; 56 needs another.
  for (size_t n = 0; n <= 200; ++n)
    lengths.push_back(n);
  for (size_t n : {1000, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 16 * 1024 + 130})
    lengths.push_back(n);
  for (size_t n : lengths) {
    const std::string_view bytes = std::string_view(input).substr(0, n);
    Sha256 h;
    h.update(bytes);
    EXPECT_EQ(sha256(bytes), h.finish()) << n;
  }
}

TEST(HashTest, Sha256StartsOverAfterFinishAndMoves) {
  Sha256 h;
  h.update("abc");
  EXPECT_EQ(to_hex(h.finish()), sha256_hex("abc"));
  // finish() resets the hasher, so finishing again without input gives the digest of the empty
  // string.
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));
  h.update("ab");
  // The two bytes already absorbed must move along, since adding "c" has to complete "abc".
  Sha256 moved = std::move(h);
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
}

TEST(HashTest, Hex) {
  struct Case {
    uint64_t value;
    const char* expected;
  };
  const Case cases[] = {
      {0, "0000000000000000"},
      {0xF, "000000000000000f"},
      {0x0123456789abcdefULL, "0123456789abcdef"},
      {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_u64(c.value), c.expected);
  // The length is given because the text begins with a zero byte, where a view built from the
  // pointer alone would stop. The bytes 80 and ff must print as two digits without sign extension.
  EXPECT_EQ(to_hex(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(to_hex(std::string_view()), "");
}

}  // namespace
}  // namespace kelvarin::common::hash
