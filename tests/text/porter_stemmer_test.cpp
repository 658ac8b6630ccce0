/*
 * Fixes the stems that a table of words must give, then checks that stemming gives the same answer
 * on a repeated call and from eight threads at once.
 */
#include "text/porter_stemmer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "text/query_expansion.hpp"

namespace kelvarin::text::porter_stemmer {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

TEST(PorterStemmerTest, EnglishSnowball) {
  const Case cases[] = {
      {"", ""},
      {"running", "run"},
      {"runners", "runner"},
      {"does", "doe"},
      {"the", "the"},
      {"generalizations", "general"},
      {"because", "becaus"},
      {"caresses", "caress"},
      {"ponies", "poni"},
      {"knightly", "knight"},
      {"dying", "die"},
      {"news", "news"},
      {"café", "café"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stemmer().stem(c.text), c.expected) << c.text;
  // A second lookup answers from the cache with the same stem.
  EXPECT_EQ(stemmer().stem("running"), "run");
  // A word too long for the cache.
  EXPECT_EQ(stemmer().stem("electroencephalographically"), "electroencephalograph");
}

TEST(PorterStemmerTest, EachThreadHasItsOwnStemmer) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread runs. Each thread
    // writes only its own slot of a vector sized beforehand, so no lock is needed, and the slots
    // are read after all threads are joined.
    threads.emplace_back([&results, i] {
      std::string all;
      for (int k = 0; k < 2000; ++k)
        all = text::query_expansion::normalize_for_index("Running generalizations quickly");
      results[i] = all;
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& r : results)
    EXPECT_EQ(r, "run general quick");
}

}  // namespace
}  // namespace kelvarin::text::porter_stemmer
