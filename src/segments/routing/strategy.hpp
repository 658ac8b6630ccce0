// The routing strategy of a segmented index: how a query picks the segments it runs on. Stored
// in one byte; the resident service's segment-routing setting names the strategies by text.
//
//   routing::from_service_name("coverage-local")                 // CoverageLocal
//   routing::service_name(SegmentRoutingStrategy::Sparse)        // "sparse"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvarin::segments::routing {

enum class SegmentRoutingStrategy : std::uint8_t {
  Sparse = 0,
  DistributionDivergence = 1,  // benchmark harnesses only; no service name
  LocalDistinctiveness = 2,
  CoverageLocal = 3,
  TeamCoverageLocal = 4,
  CoverageTeam = 5,
  TypedEvidenceAdditive = 6,
  TypedEvidenceMultiplicative = 7,  // the service calls it "gated-coverage-local"
  GatedCoverageTeam = 8,
};

inline constexpr std::array<SegmentRoutingStrategy, 9> kAllSegmentRoutingStrategies = {
    SegmentRoutingStrategy::Sparse,
    SegmentRoutingStrategy::DistributionDivergence,
    SegmentRoutingStrategy::LocalDistinctiveness,
    SegmentRoutingStrategy::CoverageLocal,
    SegmentRoutingStrategy::TeamCoverageLocal,
    SegmentRoutingStrategy::CoverageTeam,
    SegmentRoutingStrategy::TypedEvidenceAdditive,
    SegmentRoutingStrategy::TypedEvidenceMultiplicative,
    SegmentRoutingStrategy::GatedCoverageTeam,
};

// The service's name of the strategy; nothing for DistributionDivergence.
std::optional<std::string_view> service_name(SegmentRoutingStrategy strategy);

// The strategy the service name selects (exact, lower case); nothing for any other text.
std::optional<SegmentRoutingStrategy> from_service_name(std::string_view name);

}  // namespace kelvarin::segments::routing
