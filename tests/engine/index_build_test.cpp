/*
 * Checks the two steps that lead from a command line to an index held in memory. The first test
 * compares the pipeline options made from parsed arguments with options set by hand. The second
 * writes two pages, builds a graph from them, passes graph and options to build_memory_index and
 * inspects the documents that come out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "engine/analysis.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "support/temp_dir.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::analysis {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using pipeline::config::ChunkStrategy;
using pipeline::config::IndexLocation;
using pipeline::config::PipelineOptions;
using pipeline::config::Tier1NerProvider;
using pipeline::config::Tier1TermRankerKind;

TEST(MemoryIndexPipelineOptionsTest, CommandLineSettingsOverTheDefaults) {
  struct Case {
    std::string name;
    PipelineOptions options;
    PipelineOptions expected;
  };
  // The command line starts from the library defaults but differs in two fields: it selects Spacy
  // and turns key phrase extraction off.
  PipelineOptions command_line_defaults = PipelineOptions::defaults();
  command_line_defaults.tier1_ner_provider = Tier1NerProvider::Spacy;
  command_line_defaults.key_phrase_extraction = false;

  PipelineOptions every_setting = PipelineOptions::defaults();
  every_setting.tier1_ner_provider = Tier1NerProvider::Heuristic;
  every_setting.spacy_model = "ko_core_news_sm";
  every_setting.tier1_term_ranker = Tier1TermRankerKind::Textrank;
  every_setting.chunk_strategy = ChunkStrategy::Hybrid;
  every_setting.chunk_lines = 7;
  every_setting.chunk_overlap = 2;
  every_setting.chunk_target_tokens = 100;
  every_setting.chunk_max_tokens = 200;
  every_setting.lang = text::lang::Lang::Ko;
  // The path given as second argument ends up here as an explicit folder; with nullopt the default
  // location stays.
  every_setting.index_location = IndexLocation::explicit_dir("cache/key-lexical");
  every_setting.key_phrase_extraction = false;

  cli::Args given;
  given.tier1_ner_provider = Tier1NerProvider::Heuristic;
  given.spacy_model = "ko_core_news_sm";
  given.tier1_term_ranker = Tier1TermRankerKind::Textrank;
  given.chunk_strategy = ChunkStrategy::Hybrid;
  given.chunk_lines = 7;
  given.chunk_overlap = 2;
  given.chunk_target_tokens = 100;
  given.chunk_max_tokens = 200;
  given.lang = text::lang::Lang::Ko;
  given.result_count = 3;  // a setting the index build does not read

  const Case cases[] = {
      {"the command line's defaults", memory_index_pipeline_options(cli::Args{}, std::nullopt),
       command_line_defaults},
      {"every setting given", memory_index_pipeline_options(given, "cache/key-lexical"),
       every_setting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole struct is compared, so a setting that lands in the wrong field, or one that should
    // have been ignored, fails here too.
    EXPECT_EQ(c.options, c.expected);
    // What the service around the index must not do for one command.
    EXPECT_FALSE(c.options.key_phrase_extraction);
  }
}

TEST(BuildMemoryIndexTest, OneDocumentPerPage) {
  TempDir dir;
  // The corpus must stay the sole entry of the temporary folder, because the last check counts the
  // entries and expects 1.
  const fs::path root = dir.path() / "corpus";
  fs::create_directories(root / "sub");
  std::ofstream(root / "alpha.md") << "# Alpha\n\nThe Storage Team owns the cache.\n";
  // This page has two headings and must still give one document, with its sections kept as chunks
  // of that record.
  std::ofstream(root / "sub" / "beta.md") << "# Beta\n\nSee [[alpha]].\n\n## Notes\n\nMore.\n";
  Result<workspace::graph::Graph> graph =
      workspace::graph::Graph::build(root, 5'000'000, 50'000, 20, 100'000'000);
  ASSERT_TRUE(graph.ok());

  PipelineOptions options = memory_index_pipeline_options(cli::Args{}, std::nullopt);
  // The options made from empty arguments select Spacy, so the provider is replaced before the
  // options are moved into the build.
  options.tier1_ner_provider = Tier1NerProvider::Heuristic;
  Result<index::model::MemoryIndex> index = build_memory_index(*graph, std::move(options));
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  ASSERT_EQ(index->docs().size(), 2u);
  std::vector<std::string> sources;
  for (const auto& [id, record] : index->docs().map()) {
    EXPECT_EQ(id, record.doc_id);
    EXPECT_FALSE(record.section_chunks.empty()) << id;
    sources.push_back(record.source);
  }
  // The test assumes no order for the map of documents, so the sources are sorted before the
  // comparison.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"alpha.md", "sub/beta.md"}));
  // Held in memory: nothing is written beside the corpus.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvarin::engine::analysis
