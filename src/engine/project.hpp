// The project commands: what the command line does with one project folder's Markdown files when
// no earlier command matched and no query is asked. The lint review runs when nothing else is
// selected.
#pragma once

#include "cli/args.hpp"
#include "common/error.hpp"
#include "workspace/config.hpp"

namespace kelvarin::engine::project {

// Builds the project's graph (its walk warning, if any, on standard error), drops the pages and
// tier-0 records of the configuration's ignored paths, and runs the first project command the
// options select. The index command fails first when the corpus path names nothing
// (support::require_existing_path).
Status run(const cli::Args& args, const workspace::config::Config& config);

}  // namespace kelvarin::engine::project
