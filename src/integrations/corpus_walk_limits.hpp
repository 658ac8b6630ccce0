// What every MCP server and the recall server of a project need to index its Markdown files the
// way the command line does: the configuration's ignored paths and the four corpus walk limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvarin::integrations {

struct CorpusWalkLimits {
  std::vector<std::string> ignore_paths;  // the configuration's list, as written
  std::uint64_t max_bytes = 0;
  std::uint64_t max_files = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t max_total_bytes = 0;
};

}  // namespace kelvarin::integrations
