// The engine's writer of output files and the tier-0 index export. (The namespace is export_:
// `export` is a keyword.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/markdown.hpp"
#include "common/error.hpp"

namespace kelvarin::engine::export_ {

// Writes `content` as the whole file at `output_path`. Refuses, creating nothing, an output path
// that is a directory (links followed), a symbolic link (also a dangling one), or whose parent
// part holds a ".." component or runs through a symbolic link (checked from "/" or the working
// directory, only the components written), each with the guard's message ("refusing to write:
// ..."). Creates missing parent directories. The file is replaced as a whole through a temporary
// file beside it, so a failed write leaves the previous content intact; a new file gets 0666 less
// the umask. Other errors are the operating system's, without added text.
Status safe_write_text_file(const std::string& output_path, std::string_view content);

// The path the tier-0 index is written to: `output_path` with ".json" appended when its file name
// has no extension. A name ending in a dot has an (empty) extension and is kept, as is a path
// without a file name.
std::string tier0_index_path(const std::string& output_path);

// Writes the tier-0 index of `records` (in graph order; a later record replaces an earlier one of
// the same id) for the corpus at `corpus_path` as pretty JSON without a final line feed, and
// returns the path written (tier0_index_path of `output_path`).
Result<std::string> write_tier0_index(const std::string& output_path,
                                      const std::vector<adapters::markdown::Tier0Record>& records,
                                      const std::string& corpus_path);

}  // namespace kelvarin::engine::export_
