#include "server/main.hpp"

#include "common/process_arguments.hpp"
#include "server/args.hpp"
#include "server/startup.hpp"

namespace kelvarin::server {

Status main() {
  // 1. Options: a usage error, --help and --version end the process here.
  return run(parse_args_or_exit(common::process_arguments::get()));
}

}  // namespace kelvarin::server
