// Where the checkout that a benchmark program was built from lies, and the real Markdown corpora
// kept beside it (<checkout>/../shared/corpora), for the benchmarks that read files there.
//
//   const fs::path self = fs::read_symlink("/proc/self/exe");
//   fs::path corpora = kelvarin::bench::default_corpora_dir(self);
#pragma once

#include <filesystem>

namespace kelvarin::bench {

// The checkout's root folder, found from this header's own path (<checkout>/bench/support/). The
// compiler may have been given that path relative to the build folder (a compiler cache rewrites
// absolute paths), which is where the program `self` is built.
inline std::filesystem::path checkout_dir(const std::filesystem::path& self) {
  const std::filesystem::path header = __FILE__;
  std::filesystem::path root = header.parent_path().parent_path().parent_path();
  if (!root.is_absolute()) root = self.parent_path() / root;
  root = root.lexically_normal();
  // "/a/b/.." normalises to "/a/": the folder without its trailing separator.
  return root.has_filename() ? root : root.parent_path();
}

// The folder of real Markdown corpora beside the checkout.
inline std::filesystem::path default_corpora_dir(const std::filesystem::path& self) {
  return (checkout_dir(self) / ".." / "shared" / "corpora").lexically_normal();
}

}  // namespace kelvarin::bench
