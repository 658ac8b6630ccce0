// Ends a benchmark run on a failed step: a figure of a run that did not do its work means nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvarin::bench {

// A benchmark's way of ending its run on a failure it found: prints `why`, cleans up, exits 1.
// It never returns.
using FailRun = void (*)(const std::string& why);

// `result` is a Result or a Status; on failure prints "{what} failed: {error}" and exits 1.
template <typename R>
void check(const R& result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().to_string().c_str());
    std::exit(1);
  }
}

}  // namespace kelvarin::bench
