// Puts arbitrary bytes in place of one segment file of a directory index, beside a valid segment
// and commit file, opens the directory and runs term, phrase, fuzzy and boolean queries. Each
// input is tried as it is and with its checksums recomputed, so that the structural checks behind
// the checksums meet every damaged number. Whatever opens must query without fault and verify as
// damaged or sound; a segment that opens must merge with its neighbour into one that opens again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fulltext/error.hpp"
#include "fulltext/merge.hpp"
#include "fulltext/segment.hpp"
#include "fulltext_fuzz_support.hpp"

namespace ft = kelvarin::fulltext;

namespace {

void try_segment(const ft::fuzzing::Fixture& f, const std::string& bytes) {
  ft::fuzzing::write_file(f.segment_files[0], bytes);
  auto index = ft::Index::open_in_dir(f.dir);
  if (!index.ok()) {
    if (!ft::is_kind(index.error(), ft::ErrorKind::kCorrupt)) std::abort();
    return;
  }
  auto reader = index->reader();
  if (!reader.ok()) std::abort();
  const ft::Searcher searcher = reader->searcher();
  ft::fuzzing::run_queries(f, searcher);
  auto verified = index->verify();
  if (!verified.ok() && !ft::is_kind(verified.error(), ft::ErrorKind::kCorrupt)) std::abort();

  std::vector<const ft::SegmentReader*> segments;
  for (size_t i = 0; i < searcher.num_segments(); ++i)
    segments.push_back(&searcher.segment(i));
  auto merged = ft::merge_segments(searcher.schema(), segments);
  if (!merged.ok()) {
    if (!ft::is_kind(merged.error(), ft::ErrorKind::kInvalidArgument)) std::abort();
    return;
  }
  auto reopened =
      ft::SegmentReader::open(ft::SegmentData::from_bytes(std::move(*merged)), searcher.schema());
  if (!reopened.ok() || !(*reopened)->verify().ok()) std::abort();
  ft::fuzzing::run_queries(f, ft::Searcher(searcher.schema(), {*reopened}, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ft::fuzzing::Fixture fixture = ft::fuzzing::make_fixture();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try_segment(fixture, bytes);
  ft::seal_segment_image(bytes);
  try_segment(fixture, bytes);
  return 0;
}
