// The project status report and the index inspection: read-mostly commands over the stores in
// the project's state directory, without walking its Markdown files.
#pragma once

#include "cli/args.hpp"
#include "common/error.hpp"

namespace kelvarin::engine::status {

// --status: the project, its state directory and every index store in it.
Status print_status(const cli::Args& args);

// --inspect-index: one view (--inspect-view) of one store as pretty JSON.
Status inspect_index(const cli::Args& args);

}  // namespace kelvarin::engine::status
