// What the command engine's commands share: output to the standard streams, the project's lint
// configuration as the command line asks for it, the corpus walk limits handed to servers, and
// the answer of a command whose subsystem comes later.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/corpus_walk_limits.hpp"
#include "workspace/config.hpp"

namespace kelvarin::workspace::graph {
struct Graph;
}  // namespace kelvarin::workspace::graph

namespace kelvarin::engine::support {

// Writes `text` to standard output and flushes it; a failed write (a full disk, a closed pipe) is
// the command's error.
Status print(std::string_view text);

// Writes a warning line (already ending in a line feed) to standard error; a failure to write it
// never fails the command.
void warn(std::string_view line);

// A path as messages show it: its bytes, with invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);
// A path as human-readable lines show it: display(path) with control characters escaped
// (common::json::escape_for_display). JSON output uses display(path): it escapes on its own.
std::string display_name(const std::filesystem::path& path);

// Fails with "index path does not exist: {path}" when nothing is at `path` (symbolic links
// followed, so a dangling link names nothing): a command over a corpus that is not there must
// neither answer as if it were empty nor leave a cache of it behind.
Status require_existing_path(const std::filesystem::path& path);

// An optional path option as the targets take it.
std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text);

// workspace::config::load_config with the command line's --config, --strict-config and
// --max-config-bytes for the project at `root`.
Result<workspace::config::Config> load_config(const cli::Args& args,
                                              const std::filesystem::path& root);

// The configuration's ignored paths and the command line's four corpus walk limits.
integrations::CorpusWalkLimits walk_limits(const cli::Args& args,
                                           const workspace::config::Config& config);

// The Markdown graph of the corpus under the walk limits, without the configuration's ignored
// paths; the walk's skips are written to standard error as a warning (walk_warnings).
Result<workspace::graph::Graph> project_graph(const cli::Args& args,
                                              const workspace::config::Config& config);

// The warning lines (each ending in a line feed) that project_graph writes for the graph.
std::vector<std::string> walk_warnings(const workspace::graph::Graph& graph);

// Keeps `object` alive until the process ends and never destroys it: a command about to end
// leaves its large structures to the operating system instead of freeing them piece by piece.
// Reachable through a static pointer, so leak checkers do not report it. Called from the
// command's own thread.
template <typename T>
void keep_until_exit(T object) {
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::make_shared<T>(std::move(object)));
}

}  // namespace kelvarin::engine::support
