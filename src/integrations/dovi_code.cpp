/*
 * Answers each call with an error, using neither the root nor the limits.
 */
#include "integrations/dovi_code.hpp"

namespace kelvarin::integrations::dovi_code {

Status run_server(const std::filesystem::path& /*root*/, const CorpusWalkLimits& /*limits*/) {
  return Error("command not available yet: serve dovi");
}

}  // namespace kelvarin::integrations::dovi_code
