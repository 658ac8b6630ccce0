/*
 * Answers the server command with an error and does nothing else.
 */
#include "executables/server.hpp"

namespace kelvarin::executables::server {

Status main() {
  return Error("command not available yet: server");
}

}  // namespace kelvarin::executables::server
