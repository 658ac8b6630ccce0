// The store's image: it answers every lookup as the store it was compiled from does, the one built
// into the program is the image of the built-in lexicons byte for byte, and a damaged image is
// refused with a reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/query_expansion.hpp"
#include "text/query_expansion/image.hpp"

namespace kelvarin::text::query_expansion {
namespace {

// Both stores hold the same keys and, for every key, the same related terms in the same order
// with the same written text, key form, confidence (to the bit) and relation; the key forms of
// the related terms find the same lists too, including the empty ones.
void expect_same_store(const LexicalStore& expected, const LexicalStore& actual) {
  const std::vector<std::string_view> keys = expected.keys();
  ASSERT_EQ(actual.keys(), keys);
  ASSERT_EQ(actual.size(), expected.size());
  for (const std::string_view key : keys) {
    const LexicalStore::Links want = expected.related(key);
    const LexicalStore::Links got = actual.related(key);
    ASSERT_EQ(got.size(), want.size()) << key;
    ASSERT_FALSE(got.empty()) << key;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const LexicalStore::Link w = want[i];
      const LexicalStore::Link g = got[i];
      ASSERT_EQ(g.term->text, w.term->text) << key << " #" << i;
      ASSERT_EQ(g.term->key, w.term->key) << key << " #" << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(g.confidence),
                std::bit_cast<std::uint32_t>(w.confidence))
          << key << " #" << i;
      ASSERT_EQ(g.relation, w.relation) << key << " #" << i;
      ASSERT_EQ(actual.related(w.term->key).size(), expected.related(w.term->key).size())
          << w.term->key;
    }
  }
}

// A store that reaches every corner of the layout: links back, equal strengths, a term without a
// key form, texts that differ from their key forms, a text longer than one length byte holds, and
// many keys in few buckets.
LexicalStore corner_store() {
  LexicalStore store;
  add_related(store, "run", {"sprint", Relation::Synonym, 0.5f});
  add_related(store, "run", {"jog", Relation::SimilarTo, 0.9f});
  add_related(store, "run", {"runner", Relation::RelatedTo, 0.99f});
  add_related(store, "run", {"Running", Relation::Synonym, 0.7f});
  add_related(store, "run", {"!!", Relation::Synonym, 0.7f});
  add_related(store, "cafe", {"Café au lait", Relation::Synonym, 0.866f});
  add_related(store, "long", {std::string(300, 'x') + " word", Relation::Synonym, 0.5f});
  for (int i = 0; i < 100; ++i) {
    const std::string key = "key" + std::to_string(i);
    add_related(store, key, {"term" + std::to_string(i % 7), Relation::SimilarTo, 0.95f});
  }
  store.sort_lists();
  return store;
}

std::vector<std::uint8_t> open_and_recompile(const std::vector<std::uint8_t>& image) {
  const auto opened = LexicalStore::from_image(image);
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  return opened.ok() ? compile_image(*opened) : std::vector<std::uint8_t>{};
}

TEST(LexiconImageTest, AnswersAsTheStoreItWasCompiledFrom) {
  LexicalStore empty;
  empty.sort_lists();
  const LexicalStore corners = corner_store();
  const LexicalStore* stores[] = {&empty, &corners};
  for (const LexicalStore* store : stores) {
    const std::vector<std::uint8_t> image = compile_image(*store);
    const auto opened = LexicalStore::from_image(image);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    expect_same_store(*store, *opened);
    for (const char* absent : {"", "cars", "runn", "zzz", "key100"})
      EXPECT_TRUE(opened->related(absent).empty()) << absent;
    // The same store gives the same bytes, whether it was built or read from an image.
    EXPECT_TRUE(compile_image(*store) == image) << "compiled twice, two images";
    EXPECT_TRUE(open_and_recompile(image) == image) << "the image of the image differs";
  }

  const std::vector<std::uint8_t> image = compile_image(corners);  // outlives the store
  const auto store = LexicalStore::from_image(image);
  ASSERT_TRUE(store.ok());
  const struct {
    std::vector<std::string> terms;
    std::vector<std::string> expected;
  } cases[] = {
      {{"run"}, {"runner", "jog", "sprint"}},  {{"Jogging"}, {"run"}}, {{"cafe"}, {"cafe au lait"}},
      {{"term3"}, {"key3", "key10", "key17"}}, {{"zzz"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_query_terms(&*store, c.terms, text::lang::Lang::En), c.expected)
        << ::testing::PrintToString(c.terms);
    EXPECT_EQ(expand_query_terms(&*store, c.terms, text::lang::Lang::En),
              expand_query_terms(&corners, c.terms, text::lang::Lang::En));
  }
}

// The built-in lexicons loaded as they always were, once for the tests below.
const LexicalStore& store_of_the_builtin_lexicons() {
  static const LexicalStore store = [] {
    const LexiconBlobs blobs = builtin_lexicon_blobs();
    auto built = LexicalStore::from_blobs(blobs.first, blobs.second);
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    return built.ok() ? std::move(*built) : LexicalStore();
  }();
  return store;
}

TEST(LexiconImageTest, BuiltInImageHoldsTheStoreOfTheBuiltInLexicons) {
  ::testing::internal::CaptureStderr();
  const LexicalStore* image = STORE.get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(image, nullptr);
  const LexicalStore& built = store_of_the_builtin_lexicons();
  ASSERT_GT(built.size(), 50000u);
  expect_same_store(built, *image);
}

TEST(LexiconImageTest, BuiltInImageIsTheImageOfTheBuiltInLexicons) {
  const std::span<const std::uint8_t> builtin = builtin_lexicon_image();
  const std::vector<std::uint8_t> compiled = compile_image(store_of_the_builtin_lexicons());
  ASSERT_EQ(compiled.size(), builtin.size());
  EXPECT_TRUE(std::equal(compiled.begin(), compiled.end(), builtin.begin()))
      << "the image built into the program differs from the image of its lexicons";
}

// The image with the 32-bit field at `at` set to `value`.
std::vector<std::uint8_t> with_field(std::vector<std::uint8_t> image, std::size_t at,
                                     std::uint32_t value) {
  for (int k = 0; k < 4; ++k)
    image[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
  return image;
}

TEST(LexiconImageTest, RefusesDamagedImages) {
  const std::vector<std::uint8_t> good = compile_image(corner_store());
  ASSERT_TRUE(LexicalStore::from_image(good).ok());
  std::vector<std::uint8_t> magic = good;
  magic[0] = 'K';
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  const std::uint32_t buckets = image::load_u32(good.data() + 20);
  const std::uint32_t bucket_bytes = image::load_u32(good.data() + 24);
  struct Damage {
    const char* name;
    std::vector<std::uint8_t> image;
    ErrorCode code;
    std::string message;
  };
  const std::string size = std::to_string(good.size());
  const Damage cases[] = {
      {"empty", {}, ErrorCode::kCorrupt, "lexicon image: 0 bytes, too short for a header"},
      {"header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 63),
       ErrorCode::kCorrupt, "lexicon image: 63 bytes, too short for a header"},
      {"magic", magic, ErrorCode::kCorrupt, "lexicon image: not a lexicon image"},
      {"version", with_field(good, 8, 7), ErrorCode::kFormatVersion,
       "lexicon image: version 7, expected 1"},
      {"buckets", with_field(good, 20, 3), ErrorCode::kCorrupt, "lexicon image: 3 buckets"},
      {"more buckets", with_field(good, 20, buckets * 2), ErrorCode::kCorrupt,
       "lexicon image: " + size + " bytes, expected " + std::to_string(good.size() + buckets * 4)},
      {"more keys", with_field(good, 12, 1000), ErrorCode::kCorrupt,
       "lexicon image: " + std::to_string(bucket_bytes) + " bytes of buckets for " +
           std::to_string(buckets) + " buckets, 1000 keys and "},
      {"cut", std::vector<std::uint8_t>(good.begin(), good.end() - 1), ErrorCode::kCorrupt,
       "lexicon image: " + std::to_string(good.size() - 1) + " bytes, expected " + size},
      {"longer", longer, ErrorCode::kCorrupt,
       "lexicon image: " + std::to_string(good.size() + 1) + " bytes, expected " + size},
  };
  for (const Damage& c : cases) {
    const auto opened = LexicalStore::from_image(c.image);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().code(), c.code) << c.name;
    EXPECT_THAT(opened.error().to_string(), ::testing::StartsWith(c.message)) << c.name;

    // The process store over such an image: one warning, no expansion.
    const LazyLexicalStore lazy([&] { return LexicalStore::from_image(c.image); });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(expand_query_terms(lazy.get(), {"run"}, text::lang::Lang::En).empty()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: query expansion lexicon unavailable: " + opened.error().to_string() + "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::text::query_expansion
