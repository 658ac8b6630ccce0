/*
 * Running this program does no work and returns a "command not available yet" error.
 */
#include "executables/locomo_benchmark_search_server.hpp"

namespace kelvarin::executables::locomo_benchmark_search_server {

Status main() {
  return Error("command not available yet: locomo_benchmark_search_server");
}

}  // namespace kelvarin::executables::locomo_benchmark_search_server
