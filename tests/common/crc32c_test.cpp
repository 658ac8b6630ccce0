#include "common/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::common::crc32c {
namespace {

using Extend = std::function<uint32_t(uint32_t, const void*, size_t)>;

struct Way {
  const char* name;
  Extend extend;
};

std::vector<Way> ways() {
  std::vector<Way> out = {{"portable", extend_portable}, {"dispatched", extend}};
  if (hardware_available()) out.push_back({"hardware", extend_hardware});
  return out;
}

// "123456789" is the check value of the CRC catalogues; the 32-byte ones are RFC 3720's.
TEST(Crc32cTest, KnownVectorsOnEveryPath) {
  std::string ascending;
  std::string descending;
  for (int i = 0; i < 32; ++i) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  struct Case {
    std::string input;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
      {descending, 0x113FDB5Cu},
  };
  for (const Way& way : ways()) {
    for (const Case& c : cases) {
      EXPECT_EQ(way.extend(0, c.input.data(), c.input.size()), c.expected)
          << way.name << " over " << c.input.size() << " bytes";
    }
  }
  EXPECT_EQ(value("123456789"), 0xE3069283u);
}

// Every split point and every alignment of the start gives the CRC of the whole: the hardware
// loop's head, body and tail, and the table loop's 8-byte steps, all meet.
TEST(Crc32cTest, PiecesAndAlignmentsAgreeWithTheWhole) {
  std::string bytes(1000, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  for (const Way& way : ways()) {
    for (size_t start = 0; start < 9; ++start) {
      for (const size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63},
                                  size_t{500}, bytes.size() - 9}) {
        const char* p = bytes.data() + start;
        const uint32_t whole = extend_portable(0, p, length);
        EXPECT_EQ(way.extend(0, p, length), whole) << way.name << " " << start << "+" << length;
        for (const size_t cut : {size_t{0}, length / 3, length / 2, length}) {
          const uint32_t first = way.extend(0, p, cut);
          EXPECT_EQ(way.extend(first, p + cut, length - cut), whole)
              << way.name << " " << start << "+" << length << " cut at " << cut;
        }
      }
    }
  }
}

TEST(Crc32cTest, CombinedCrcsAreTheCrcOfTheJoinedBytes) {
  std::string text;
  for (size_t i = 0; text.size() < 70'000; ++i)
    text += "{\"doc_id\":\"doc-" + std::to_string(i) + "\",\"content\":\"note " +
            std::to_string(i * 7919) + " of the week\"},";
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4096},
                           size_t{65'537}, text.size() - 1, text.size()}) {
    const std::string_view first = std::string_view(text).substr(0, cut);
    const std::string_view second = std::string_view(text).substr(cut);
    EXPECT_EQ(combine(value(first), value(second), second.size()), value(text)) << "cut at " << cut;
  }
  EXPECT_EQ(combine(0, 0, 0), 0u);
}

}  // namespace
}  // namespace kelvarin::common::crc32c
