// Puts arbitrary bytes in place of the commit file of a directory index whose segment files are
// valid, opens the directory and runs term, phrase, fuzzy and boolean queries. Each input is tried
// as it is and as the body of a commit file with a valid footer, so that the reading of the JSON
// meets every damaged value. Opening must refuse with one of the engine's kinds or give an index
// that queries without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fulltext/error.hpp"
#include "fulltext/footer.hpp"
#include "fulltext_fuzz_support.hpp"

namespace ft = kelvarin::fulltext;

namespace {

void try_commit(const ft::fuzzing::Fixture& f, const std::string& bytes) {
  ft::fuzzing::write_file(f.commit_file, bytes);
  auto index = ft::Index::open_in_dir(f.dir);
  if (!index.ok()) {
    switch (ft::error_kind(index.error())) {
      case ft::ErrorKind::kCorrupt:
      case ft::ErrorKind::kNotAnIndex:
      case ft::ErrorKind::kFormatVersion:
        return;
      default:
        std::abort();
    }
  }
  auto reader = index->reader();
  if (!reader.ok()) std::abort();
  // The schema is the commit's own: the fixture's handles may name fields it lacks, which the
  // queries refuse as invalid arguments.
  ft::fuzzing::run_queries(f, reader->searcher());
  auto verified = index->verify();
  if (!verified.ok() && !ft::is_kind(verified.error(), ft::ErrorKind::kCorrupt)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ft::fuzzing::Fixture fixture = ft::fuzzing::make_fixture();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try_commit(fixture, bytes);
  ft::append_footer(bytes, ft::kCommitFooterMagic);
  try_commit(fixture, bytes);
  return 0;
}
