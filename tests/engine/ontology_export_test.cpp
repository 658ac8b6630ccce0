/*
 * Checks the ontology export twice over: by calling the export function on small hand-built
 * indexes, and by running the project command over fixture pages. The direct tests build records
 * with chunk and doc, place them in a MemoryIndex through index_of, and let exported write the
 * file under a fixed clock and hand back its text. That text is compared byte for byte where
 * layout matters, and parsed as ordered JSON where only certain values do. The clock override and
 * the working directory are shared process state, so both are held by scoped objects that put them
 * back when a test ends, even by an early return.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/clock.hpp"
#include "engine/export.hpp"
#include "engine/run.hpp"
#include "index/memory_index_access.hpp"
#include "index/model/memory_index.hpp"
#include "records/document.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::engine::export_ {
namespace {

namespace fs = std::filesystem;
using index::model::MemoryIndex;
using kelvarin::testing::TempDir;
using nlohmann::ordered_json;
using records::DocRecord;
using records::SectionChunk;

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened
// yields an empty string, not an error, so a missing export shows up as a text mismatch.
std::string slurp_ontology(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The heading is built from c.chunk_id because id has already been moved from by then. Tests rely
// on the resulting label, so chunk "chunk:1" gets "Heading of chunk:1".
SectionChunk chunk(std::string id, std::vector<std::string> entities) {
  SectionChunk c;
  c.chunk_id = std::move(id);
  c.heading = "Heading of " + c.chunk_id;
  c.start_line = 1;
  c.end_line = 4;
  c.key_entities = std::move(entities);
  return c;
}

DocRecord doc(std::string id, std::vector<SectionChunk> chunks) {
  DocRecord d;
  d.doc_id = std::move(id);
  d.source = d.doc_id + ".md";
  d.section_chunks = std::move(chunks);
  return d;
}

// Fills the document table directly through the test access, so the index holds just the given
// records without a build. The id is copied out first because the record it belongs to is moved
// into the map in the same call.
MemoryIndex index_of(std::vector<DocRecord> docs) {
  MemoryIndex index;
  records::DocMap records;
  for (DocRecord& d : docs) {
    std::string id = d.doc_id;
    records.emplace(std::move(id), std::move(d));
  }
  index::model::MemoryIndexTestAccess::tables(index).heavy->docs =
      index::model::DocTable(std::move(records));
  return index;
}

// Exports `index` at a fixed time and returns the file's text.
std::string exported(const MemoryIndex& index, std::int64_t unix_seconds = 1'700'000'000) {
  // The "out" folder is not made here, so a successful export also shows that it creates the
  // parent folder.
  TempDir dir;
  common::clock::FixedClock clock(common::clock::from_unix_seconds(unix_seconds));
  // Declared after the clock it points to, so the override ends before that clock is destroyed.
  common::clock::ScopedClockOverride fixed(clock);
  const std::string path = (dir.path() / "out" / "ontology.json").string();
  Result<std::string> result = export_ontology_json(index, path, "my corpus");
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  // An ASSERT cannot be used in a function that returns a value, so a failed export is recorded
  // above and ends here with empty text. Reading *result without this check would be invalid.
  if (!result.ok()) return {};
  EXPECT_EQ(*result, path);
  return slurp_ontology(path);
}

TEST(OntologyExportTest, NoDocuments) {
  // Both lists are still written when empty, as [] on one line, and the file ends at the closing
  // brace with no newline after it.
  EXPECT_EQ(exported(index_of({})),
            "{\n"
            "  \"version\": \"v0.1-seed\",\n"
            "  \"generated_at_unix\": 1700000000,\n"
            "  \"corpus_path\": \"my corpus\",\n"
            "  \"node_count\": 0,\n"
            "  \"edge_count\": 0,\n"
            "  \"nodes\": [],\n"
            "  \"edges\": []\n"
            "}");
}

TEST(OntologyExportTest, ClockBeforeTheEpoch) {
  // A time before 1970 is clamped: -5 seconds is written as 0, not as a negative number.
  const ordered_json file = ordered_json::parse(exported(index_of({}), -5));
  EXPECT_EQ(file["generated_at_unix"], 0);
}

TEST(OntologyExportTest, WholeFile) {
  // "API Gateway" and "api-gateway" normalise to one id, while the blank text becomes
  // entity:unknown. The ids already contain "doc:" and "chunk:", which shows that the export adds
  // its prefix regardless, giving "doc:doc:b".
  DocRecord d =
      doc("doc:b", {chunk("chunk:1", {"API Gateway", "api-gateway", "  "}), chunk("chunk:2", {})});
  d.timestamp = "1700000000";
  d.probable_topic = "gateways";
  // Nodes appear in the order they are first met, so chunk 1's entities precede chunk 2. The 5
  // nodes are one document, two chunks and two entities. The 6 edges are two belongs_to, three
  // mentions (one per listed spelling, repeats included) and one co_occurs, which comes after all
  // the others. The unset doc_type_guess is written as null, not left out.
  EXPECT_EQ(exported(index_of({std::move(d)})), R"({
  "version": "v0.1-seed",
  "generated_at_unix": 1700000000,
  "corpus_path": "my corpus",
  "node_count": 5,
  "edge_count": 6,
  "nodes": [
    {
      "id": "doc:doc:b",
      "node_type": "doc",
      "label": "doc:b.md",
      "metadata": {
        "doc_id": "doc:b",
        "doc_type_guess": null,
        "probable_topic": "gateways",
        "source": "doc:b.md",
        "timestamp": "1700000000"
      }
    },
    {
      "id": "chunk:chunk:1",
      "node_type": "chunk",
      "label": "Heading of chunk:1",
      "metadata": {
        "chunk_id": "chunk:1",
        "doc_id": "doc:b",
        "end_line": 4,
        "start_line": 1
      }
    },
    {
      "id": "entity:api_gateway",
      "node_type": "entity",
      "label": "API Gateway",
      "metadata": {
        "aliases": [
          "API Gateway",
          "api-gateway"
        ]
      }
    },
    {
      "id": "entity:unknown",
      "node_type": "entity",
      "label": "  ",
      "metadata": {
        "aliases": [
          "  "
        ]
      }
    },
    {
      "id": "chunk:chunk:2",
      "node_type": "chunk",
      "label": "Heading of chunk:2",
      "metadata": {
        "chunk_id": "chunk:2",
        "doc_id": "doc:b",
        "end_line": 4,
        "start_line": 1
      }
    }
  ],
  "edges": [
    {
      "source": "chunk:chunk:1",
      "target": "doc:doc:b",
      "edge_type": "belongs_to",
      "weight": 1.0,
      "confidence": 1.0,
      "provenance": {
        "source": "chunk-structure"
      }
    },
    {
      "source": "chunk:chunk:1",
      "target": "entity:api_gateway",
      "edge_type": "mentions",
      "weight": 1.0,
      "confidence": 0.8,
      "provenance": {
        "source": "tier1_chunk_entities"
      }
    },
    {
      "source": "chunk:chunk:1",
      "target": "entity:api_gateway",
      "edge_type": "mentions",
      "weight": 1.0,
      "confidence": 0.8,
      "provenance": {
        "source": "tier1_chunk_entities"
      }
    },
    {
      "source": "chunk:chunk:1",
      "target": "entity:unknown",
      "edge_type": "mentions",
      "weight": 1.0,
      "confidence": 0.8,
      "provenance": {
        "source": "tier1_chunk_entities"
      }
    },
    {
      "source": "chunk:chunk:2",
      "target": "doc:doc:b",
      "edge_type": "belongs_to",
      "weight": 1.0,
      "confidence": 1.0,
      "provenance": {
        "source": "chunk-structure"
      }
    },
    {
      "source": "entity:api_gateway",
      "target": "entity:unknown",
      "edge_type": "co_occurs",
      "weight": 1.0,
      "confidence": 0.6,
      "provenance": {
        "count": 1,
        "source": "chunk_cooccurrence"
      }
    }
  ]
})");
}

// The export's edge cases, each file read back as JSON.
TEST(OntologyExportTest, EdgeCases) {
  // The name labels failures through SCOPED_TRACE, and check receives the parsed file.
  struct Case {
    std::string name;
    std::vector<DocRecord> docs;
    std::function<void(const ordered_json& file)> check;
  };
  // Keeps the file's edge order, which the pair checks below depend on.
  auto edges_of_type = [](const ordered_json& file, const std::string& type) {
    std::vector<ordered_json> out;
    for (const ordered_json& e : file["edges"])
      if (e["edge_type"] == type) out.push_back(e);
    return out;
  };
  auto ids = [](const ordered_json& file) {
    std::vector<std::string> out;
    for (const ordered_json& n : file["nodes"])
      out.push_back(n["id"]);
    return out;
  };
  // Every chunk lists three spellings but only two distinct entities, so each adds three mentions
  // and a single alpha-beta pair.
  std::vector<SectionChunk> five_chunks;
  for (int i = 0; i < 5; ++i)
    five_chunks.push_back(chunk("c" + std::to_string(i), {"Beta", "alpha", "beta"}));
  const Case cases[] = {
      {"a chunk without entities: its node and its belongs_to edge",
       {doc("d", {chunk("c", {})})},
       [&](const ordered_json& f) {
         EXPECT_EQ(ids(f), (std::vector<std::string>{"doc:d", "chunk:c"}));
         // Guards the indexing below. A failed ASSERT leaves only this lambda, so the remaining
         // cases still run.
         ASSERT_EQ(f["edges"].size(), 1u);
         EXPECT_EQ(f["edges"][0]["edge_type"], "belongs_to");
         EXPECT_EQ(f["node_count"], 2);
         EXPECT_EQ(f["edge_count"], 1);
       }},
      {"one distinct entity, listed twice: two mentions, no pair",
       {doc("d", {chunk("c", {"Alpha", "alpha"})})},
       [&](const ordered_json& f) {
         EXPECT_EQ(ids(f), (std::vector<std::string>{"doc:d", "chunk:c", "entity:alpha"}));
         EXPECT_EQ(edges_of_type(f, "mentions").size(), 2u);
         EXPECT_TRUE(edges_of_type(f, "co_occurs").empty());
         EXPECT_EQ(f["nodes"][2]["label"], "Alpha");
       }},
      {"three distinct entities: three pairs, smaller id first",
       {doc("d", {chunk("c", {"gamma", "Beta", "alpha"})})},
       [&](const ordered_json& f) {
         const std::vector<ordered_json> pairs = edges_of_type(f, "co_occurs");
         ASSERT_EQ(pairs.size(), 3u);
         // The chunk lists gamma, Beta, alpha, so this order can only come from sorting the
         // normalised ids, not from the order of mention.
         const std::pair<std::string, std::string> expected[] = {{"entity:alpha", "entity:beta"},
                                                                 {"entity:alpha", "entity:gamma"},
                                                                 {"entity:beta", "entity:gamma"}};
         for (size_t i = 0; i < 3; ++i) {
           EXPECT_EQ(pairs[i]["source"], expected[i].first);
           EXPECT_EQ(pairs[i]["target"], expected[i].second);
           EXPECT_EQ(pairs[i]["provenance"]["count"], 1);
         }
       }},
      {"five co-occurrences: weight 5.0 and count 5",
       {doc("d", five_chunks)},
       [&](const ordered_json& f) {
         const std::vector<ordered_json> pairs = edges_of_type(f, "co_occurs");
         ASSERT_EQ(pairs.size(), 1u);
         EXPECT_EQ(pairs[0]["weight"], 5.0);
         EXPECT_EQ(pairs[0]["provenance"]["count"], 5);
         // JSON comparison treats 5 and 5.0 as equal, so the dumped text is what pins the weight
         // as a floating-point number. It also pins the order of the keys.
         EXPECT_EQ(pairs[0].dump(), R"({"source":"entity:alpha","target":"entity:beta",)"
                                    R"("edge_type":"co_occurs","weight":5.0,"confidence":0.6,)"
                                    R"("provenance":{"count":5,"source":"chunk_cooccurrence"}})");
         // Five chunks with three listed entities each give 15 mentions; repeats within a chunk
         // are not merged.
         EXPECT_EQ(edges_of_type(f, "mentions").size(), 15u);
         // The entity node keeps the spelling met first; the aliases are sorted.
         EXPECT_EQ(f["nodes"][2]["label"], "Beta");
         // Ten mentions of this entity leave two aliases, since each spelling is kept once. Upper
         // case sorts first by byte value.
         EXPECT_EQ(f["nodes"][2]["metadata"]["aliases"], ordered_json({"Beta", "beta"}));
       }},
      {"an empty entity text is unknown",
       {doc("d", {chunk("c", {"", " \t"})})},
       [&](const ordered_json& f) {
         // The empty and the blank text share one id, so there is one entity node, yet both raw
         // spellings survive as aliases.
         EXPECT_EQ(ids(f), (std::vector<std::string>{"doc:d", "chunk:c", "entity:unknown"}));
         EXPECT_EQ(f["nodes"][2]["metadata"]["aliases"], ordered_json({"", " \t"}));
       }},
      {"documents in doc_id order; a repeated chunk id is one node with two edges",
       {doc("z", {chunk("shared", {})}), doc("a", {chunk("shared", {})})},
       [&](const ordered_json& f) {
         // The documents are passed as z, then a. Document a is exported first, so the shared
         // chunk's node carries a's doc_id, and z adds only its own node and a second belongs_to
         // edge.
         EXPECT_EQ(ids(f), (std::vector<std::string>{"doc:a", "chunk:shared", "doc:z"}));
         ASSERT_EQ(f["edges"].size(), 2u);
         EXPECT_EQ(f["edges"][1]["target"], "doc:z");
         EXPECT_EQ(f["nodes"][1]["metadata"]["doc_id"], "a");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The documents are copied because index_of takes them by value and moves from them.
    const std::string text = exported(index_of(c.docs));
    c.check(ordered_json::parse(text));
  }
}

TEST(OntologyExportTest, RefusedPathWritesNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  // A relative link target resolves against the link's own folder, so this points at the "real"
  // folder beside it.
  fs::create_symlink("real", dir.path() / "link");
  const std::string target = (dir.path() / "link" / "ontology.json").string();
  Result<std::string> result = export_ontology_json(index_of({}), target, ".");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "refusing to write: parent path component is a symlink (" +
                                            (dir.path() / "link").string() + ")");
  // Checked through the real folder, where a write that followed the link would have landed.
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

// Copies the analysis fixture's pages to `to` with fixed file times (the documents' timestamps):
// 1,700,000,000 seconds plus 1,000 per Markdown file in byte order of the paths.
void copy_analysis_pages(const fs::path& to) {
  // Copying a folder recursively creates `to` itself, but its parent has to exist already.
  fs::copy(fs::path(KELVARIN_FIXTURES_DIR) / "analysis" / "pages", to, fs::copy_options::recursive);
  std::vector<fs::path> files;
  // Each regular file takes one step of 1,000 seconds, so adding a page shifts the time of every
  // page sorted after it.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(to))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no specified order; without the sort, the same page could get a
  // different time on another machine.
  std::sort(files.begin(), files.end());
  std::int64_t t = 1'700'000'000;
  for (const fs::path& file : files) {
    kelvarin::testing::set_file_time(file, t);
    t += 1000;
  }
}

// Changes the working directory of the whole process for one scope. The old path is saved before
// the switch, and the destructor restores it even when an ASSERT returns early.
class OntologyScopedCwd {
 public:
  explicit OntologyScopedCwd(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~OntologyScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The project command over the analysis fixture, at a fixed time: the golden file of the
// end-to-end test (which cannot fix the program's clock) comes from here.
TEST(OntologyExportTest, ProjectCommandGolden) {
  TempDir dir;
  // The golden file is read after the working directory has changed, so the fixtures macro must be
  // an absolute path.
  const fs::path fixture = fs::path(KELVARIN_FIXTURES_DIR) / "analysis";
  copy_analysis_pages(dir.path() / "corpus");
  // Declared after the temporary folder, so the process leaves that folder before it is destroyed.
  // The relative paths in args then keep the folder's varying name out of the printed message.
  OntologyScopedCwd cwd(dir.path());
  common::clock::FixedClock clock(common::clock::from_unix_seconds(1'700'000'000));
  common::clock::ScopedClockOverride fixed(clock);

  cli::Args args;
  args.path = "corpus";
  args.export_ontology = true;
  args.ontology_out = "out/ontology.json";
  args.tier1_ner_provider = pipeline::config::Tier1NerProvider::Heuristic;
  ::testing::internal::CaptureStdout();
  const Status status = engine::run::run(args);
  // Capturing ends before the first assertion, so an early return cannot leave stdout redirected
  // for later tests.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(out, "Wrote ontology export with 5 docs to out/ontology.json\n");

  const std::string text = slurp_ontology(dir.path() / "out" / "ontology.json");
  const fs::path golden = fixture / "golden" / "ontology.json";
  // With this variable set to any value, even an empty one, the golden file is replaced by the new
  // text first. The comparison below then reads back what was just written, so such a run updates
  // the file and does not test it.
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << text;
  }
  EXPECT_EQ(text, slurp_ontology(golden));
  // Nothing else is written: no query cache, no state directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(dir.path() / "corpus" / ".kelvarin"));
}

}  // namespace
}  // namespace kelvarin::engine::export_
