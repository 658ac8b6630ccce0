/*
 * Running this program just returns a "command not available yet" error.
 */
#include "executables/query_repl.hpp"

namespace kelvarin::executables::query_repl {

Status main() {
  return Error("command not available yet: query_repl");
}

}  // namespace kelvarin::executables::query_repl
