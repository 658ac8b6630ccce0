// Program body "server": the resident memory service of one workspace. It owns the workspace's
// memory store, serves the memory HTTP API on a loopback TCP address (or, as a resident service,
// on the workspace's local transports) and stages every write through its writer thread.
#pragma once

#include "common/error.hpp"

namespace kelvarin::server {

// Reads the process arguments, then runs the service they configure (startup.hpp); returns once
// serving has ended and the writer is flushed, or with the first start-up error.
Status main();

}  // namespace kelvarin::server
