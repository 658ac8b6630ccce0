/*
 * Maps routing strategies to their service names and back, with the switch as the sole table: the
 * reverse lookup tries each listed strategy through it.
 */
#include "segments/routing/strategy.hpp"

namespace kelvarin::segments::routing {

std::optional<std::string_view> service_name(SegmentRoutingStrategy strategy) {
  switch (strategy) {
    case SegmentRoutingStrategy::Sparse:
      return "sparse";
    case SegmentRoutingStrategy::DistributionDivergence:
      return std::nullopt;
    case SegmentRoutingStrategy::LocalDistinctiveness:
      return "local-distinctiveness";
    case SegmentRoutingStrategy::CoverageLocal:
      return "coverage-local";
    case SegmentRoutingStrategy::TeamCoverageLocal:
      return "team-coverage-local";
    case SegmentRoutingStrategy::CoverageTeam:
      return "coverage-team";
    case SegmentRoutingStrategy::TypedEvidenceAdditive:
      return "typed-evidence-additive";
    case SegmentRoutingStrategy::TypedEvidenceMultiplicative:
      return "gated-coverage-local";
    case SegmentRoutingStrategy::GatedCoverageTeam:
      return "gated-coverage-team";
  }
  // Reached only by a value outside the enumerators, such as a byte of 9 cast to the type.
  return std::nullopt;
}

std::optional<SegmentRoutingStrategy> from_service_name(std::string_view name) {
  for (SegmentRoutingStrategy strategy : kAllSegmentRoutingStrategies) {
    // An empty optional never equals a string_view, so the unnamed DistributionDivergence is
    // passed over without a separate check.
    if (service_name(strategy) == name) return strategy;
  }
  return std::nullopt;
}

}  // namespace kelvarin::segments::routing
