// Decodes arbitrary bytes as a segment catalog cache file. What decodes must encode to bytes that
// decode to the same catalog; what the acceptance check takes for a fixed pair of segments is
// queried through the catalog's operations; and now and then the bytes go through the whole
// load-or-build path from a file, which must give a catalog of exactly those segments.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "index/model/memory_index.hpp"
#include "records/document.hpp"
#include "segments/catalog/cache.hpp"
#include "segments/model/segment.hpp"

namespace {

using kelvarin::records::DocRecord;
using kelvarin::segments::catalog::PersistedSegmentCatalog;
using kelvarin::segments::catalog::SegmentCatalog;
using kelvarin::segments::catalog::SegmentConnectionProfile;
using kelvarin::segments::catalog::TermSet;
using kelvarin::segments::model::MemoryIndexSegment;
namespace catalog = kelvarin::segments::catalog;
namespace routing = kelvarin::segments::routing;

// content_hash comes from the id, not from the content, so it differs whenever the ids do; the
// date and the important term are the same in each record.
DocRecord note(std::string id, std::string content) {
  DocRecord r;
  r.doc_id = std::move(id);
  r.content = std::move(content);
  r.content_hash = "h-" + r.doc_id;
  r.timestamp = "2024-05-01";
  r.important_terms = {{"jazz budget", 0.5f, "t"}};
  return r;
}

// Built on the first call and kept for the whole run, so every input is judged against the same
// pair: "a" with d1 and d2, "b" with d3.
const std::vector<MemoryIndexSegment>& segments() {
  static const std::vector<MemoryIndexSegment> built = [] {
    std::vector<MemoryIndexSegment> s;
    s.push_back(kelvarin::segments::model::build_memory_index_segment_with_lexical_root(
        "a", {note("d1", "Alice plays jazz"), note("d2", "budget review")}, std::nullopt));
    s.push_back(kelvarin::segments::model::build_memory_index_segment_with_lexical_root(
        "b", {note("d3", "hiking trip planned")}, std::nullopt));
    return s;
  }();
  return built;
}

const std::string& fingerprint() {
  static const std::string fp = catalog::catalog_fingerprint(segments());
  return fp;
}

// Results are thrown away; the point is that the operations finish without a crash. Callers pass
// only a catalog that was accepted for segments() or came from load_or_build.
void use(const SegmentCatalog& c) {
  TermSet query{"jazz", "budget", "hike", ""};
  (void)c.bounded_candidate_segment_ids(query);
  SegmentConnectionProfile profile;
  profile.people = {"alic"};
  profile.times = {"2024-05-01"};
  (void)c.typed_candidate_segment_ids(profile);
  for (const std::string& id : c.segment_ids) {
    const auto& summary = c.summary_or_empty(id);
    for (auto strategy : routing::kAllSegmentRoutingStrategies)
      (void)summary.score_query_terms_with_strategy(query, strategy, c);
    (void)summary.team_coverage_gain(query, c, {"jazz"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto decoded = catalog::decode_persisted_catalog(bytes);
  // Bytes that do not decode are an ordinary outcome and can still reach the file path below.
  if (decoded.ok()) {
    const std::vector<uint8_t> encoded = catalog::encode_persisted_catalog(*decoded);
    auto again = catalog::decode_persisted_catalog(encoded);
    if (!again.ok()) std::abort();
    // Compares the two encodings, not the input, so bytes that decode but differ from what the
    // encoder writes still pass.
    if (catalog::encode_persisted_catalog(*again) != encoded) std::abort();
    if (catalog::accepts_persisted_catalog(*decoded, segments(), fingerprint())) {
      use(decoded->catalog);
    }
  }
  // Only sizes divisible by 16, zero included, pay for the disk work, whether or not the bytes
  // decoded above.
  if (size % 16 == 0) {
    // One scratch folder per process, removed at exit.
    static const struct Scratch {
      // The process id keeps fuzzers running side by side out of each other's folder.
      std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                  ("kelvarin-catalog-fuzz-" + std::to_string(::getpid()));
      Scratch() { std::filesystem::create_directories(dir); }
      ~Scratch() {
        std::error_code ec;
        // The error_code overload reports a filesystem error without throwing, which inside this
        // destructor would end the process.
        std::filesystem::remove_all(dir, ec);
      }
    } scratch;
    const std::string path = (scratch.dir / "catalog.bin").string();
    {
      // The inner block closes the stream, flushing it before the load reads the file; trunc drops
      // what a longer earlier input left.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const SegmentCatalog c = SegmentCatalog::load_or_build(segments(), 3, path, fingerprint());
    // Whatever the file held, the result must carry the requested generation 3 and both segments.
    if (c.generation != 3 || c.segment_count != 2 || c.segment_ids.size() != 2 ||
        c.summary("a") == nullptr || c.summary("b") == nullptr) {
      std::abort();
    }
    use(c);
  }
  return 0;
}
