// Document dates: the first chunk timestamp that reads as a date, else the record's own; kept per
// document number by the index's build and load alike.
#include "index/model/doc_dates.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "index/index_fixture.hpp"
#include "index/model/memory_index.hpp"

namespace kelvarin::index::model {
namespace {

using common::date::Date;
using testing::chunk;
using testing::record;

// Covers the choice of date in four records: no chunks, a dated chunk after an undated one, an
// unreadable chunk stamp, and nothing readable at all.
std::vector<records::DocRecord> dated_records() {
  std::vector<records::DocRecord> out;
  auto add = [&](std::string id, std::optional<std::string> own,
                 std::vector<std::optional<std::string>> chunk_stamps) {
    records::DocRecord r = record(std::move(id), "Text.");
    r.timestamp = std::move(own);
    for (size_t i = 0; i < chunk_stamps.size(); ++i) {
      r.section_chunks.push_back(
          chunk("chunk:" + r.doc_id + std::to_string(i), "H", "c", i + 1, i + 1));
      r.section_chunks.back().timestamp = chunk_stamps[i];
    }
    out.push_back(std::move(r));
  };
  add("doc:own", "2024-03-05", {});  // the synthetic chunk
  // The chunk's date wins over the record's own. It is taken as written: in UTC this moment falls
  // on 2024-01-03, but 2024-01-02 is expected.
  add("doc:chunk", "2024-03-05", {std::nullopt, "2024-01-02T23:30:00-05:00"});
  // 1709596800 is midnight UTC on 2024-03-05, the date expected once "yesterday" has been passed
  // over.
  add("doc:bad-chunk", "1709596800", {"yesterday"});  // Unix seconds
  add("doc:none", "soon", {"later"});
  return out;
}

TEST(DocDatesTest, FirstReadableChunkThenTheRecord) {
  const std::vector<records::DocRecord> records = dated_records();
  const std::vector<std::optional<std::string>> expected = {"2024-03-05", "2024-01-02",
                                                            "2024-03-05", std::nullopt};
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<Date> date = document_date(records[i]);
    // Compared as optional text, so a missing date differs from any date and a failure prints
    // readable values.
    EXPECT_EQ(date ? std::optional<std::string>(date->to_string()) : std::nullopt, expected[i])
        << records[i].doc_id;
  }
}

TEST(DocDatesTest, BuildAndLoadKeepTheSameTable) {
  const std::vector<records::DocRecord> records = dated_records();
  const MemoryIndex built =
      MemoryIndex::from_records_internal(records, {.lexical_build = LexicalBuild::kSkip});
  ASSERT_EQ(built.doc_dates().size(), records.size());
  // Walks document numbers and finds each record through its id, so the check does not assume that
  // numbers follow the order of the input records.
  for (size_t n = 0; n < built.doc_u32_to_id().size(); ++n)
    EXPECT_EQ(built.doc_dates()[n], document_date(built.docs().map().at(built.doc_u32_to_id()[n])))
        << n;

  // The process id keeps test processes running at the same time from sharing a file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("kelvarin-doc-dates-" + std::to_string(::getpid()) + ".bin");
  ASSERT_TRUE(built.save_binary_core(path.string()).ok());
  Result<MemoryIndex> loaded = MemoryIndex::load_with_binary_core(
      records, path.string(), {.lexical_build = LexicalBuild::kSkip});
  // Removed before the result is checked, so a failed load does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->doc_dates(), built.doc_dates());
}

}  // namespace
}  // namespace kelvarin::index::model
