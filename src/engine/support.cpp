/*
 * Helpers that commands call around their real work: writing output, turning paths into text, and
 * passing command-line options on to the configuration loader, the walk limits and the graph
 * builder. A failed write to standard output or a missing path comes back as an error, while the
 * outcome of writing a warning is dropped. project_graph joins several steps: it builds the graph,
 * sends the skip summary through warn, then removes the ignored paths.
 */
#include "engine/support.hpp"

#include <errno.h>
#include <stdio.h>

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "workspace/adapters/source_documents.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::support {

Status print(std::string_view text) {
  // The flush is part of the check: standard output may be buffered, so fwrite can accept the
  // whole text and a full disk shows up when fflush writes it out.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error::from_errno(errno, "writing standard output");
  }
  return ok_status();
}

void warn(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string display(const std::filesystem::path& path) {
  return common::unicode::from_utf8_lossy(path.native());
}

std::string display_name(const std::filesystem::path& path) {
  return common::json::escape_for_display(display(path));
}

Status require_existing_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // A status that cannot be read, for instance behind a directory without search permission, gets
  // the same message as a missing path.
  if (ec || !std::filesystem::exists(status)) {
    return Error::format("index path does not exist: {}", display(path));
  }
  return ok_status();
}

std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

Result<workspace::config::Config> load_config(const cli::Args& args,
                                              const std::filesystem::path& root) {
  return workspace::config::load_config(optional_path(args.config), root, args.strict_config,
                                        args.max_config_bytes);
}

integrations::CorpusWalkLimits walk_limits(const cli::Args& args,
                                           const workspace::config::Config& config) {
  return integrations::CorpusWalkLimits{
      .ignore_paths = config.ignore_paths,
      .max_bytes = args.max_bytes,
      .max_files = args.max_files,
      .max_depth = args.max_depth,
      .max_total_bytes = args.max_total_bytes,
  };
}

std::vector<std::string> walk_warnings(const workspace::graph::Graph& graph) {
  if (!graph.skipped.any()) return {};
  return {fmt::format("warning: {}\n", graph.skipped.summary())};
}

Result<workspace::graph::Graph> project_graph(const cli::Args& args,
                                              const workspace::config::Config& config) {
  KELVARIN_ASSIGN_OR_RETURN(
      workspace::graph::Graph graph,
      workspace::graph::Graph::build(args.path, args.max_bytes, args.max_files, args.max_depth,
                                     args.max_total_bytes));
  // Taken from the graph before ignored paths are applied, so the summary describes the walk
  // itself, including skips below an ignored path.
  for (const std::string& line : walk_warnings(graph))
    warn(line);
  if (!config.ignore_paths.empty()) {
    graph = workspace::adapters::apply_ignore_paths(std::move(graph), config.ignore_paths);
  }
  return graph;
}

}  // namespace kelvarin::engine::support
