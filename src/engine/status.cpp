#include "engine/status.hpp"

#include "engine/support.hpp"

namespace kelvarin::engine::status {

Status print_status(const cli::Args& /*args*/) {
  return support::not_available("status");
}

Status inspect_index(const cli::Args& /*args*/) {
  return support::not_available("inspect-index");
}

}  // namespace kelvarin::engine::status
