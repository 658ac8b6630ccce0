#include "engine/query.hpp"

#include "engine/support.hpp"

namespace kelvarin::engine::query {

Status run(const cli::Args& args, const config::Config& /*config*/) {
  return support::not_available(args.llm_context ? "context" : "query");
}

}  // namespace kelvarin::engine::query
