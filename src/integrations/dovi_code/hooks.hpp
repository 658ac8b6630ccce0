// The Dovi Code hook runtime: one lifecycle event per process.
#pragma once

#include <filesystem>

#include "cli/args.hpp"
#include "common/error.hpp"

namespace kelvarin::integrations::dovi_code::hooks {

// Handles one hook event for the project at `root`: the event's input on standard input, the
// reply on standard output. Fails open: a problem of the hook itself is a warning, not an error.
Status run_hook(cli::DoviHook event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::dovi_code::hooks
