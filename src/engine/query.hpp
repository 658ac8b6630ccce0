// The search commands of the command line: a plain query (--query) and a language-model context
// request (--llm-context), answered as pretty JSON from the project's query index.
#pragma once

#include "cli/args.hpp"
#include "common/error.hpp"
#include "config.hpp"

namespace kelvarin::engine::query {

// Runs the context request when --llm-context is given, else the plain query.
Status run(const cli::Args& args, const config::Config& config);

}  // namespace kelvarin::engine::query
