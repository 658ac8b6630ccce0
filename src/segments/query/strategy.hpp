// The strategies of a routed segmented query (segments/query/routed.hpp): how many routes a
// query takes and what widens, repairs or rescores them. Each strategy is a tag type, some with
// their settings.
//
//   query::SegmentQueryStrategy strategy = query::strategy::Adaptive{1, 5, "2024-05-20"};
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace kelvarin::segments::query {

namespace strategy {
// The first route_limit routes of the router; the hits merged as they are.
struct TopRoutes {};
// As TopRoutes, the hits rescored against their routes before the cut.
struct TopRoutesRouteAware {};
// As TopRoutes, each hit lifted by up to 0.25 for its route's score; aggregated by session.
struct TopRoutesBlended {};
// As TopRoutes, widened by segments dated close to the routed ones.
struct TemporalPathExpansion {};
// As TopRoutes, widened by connected segments; blended and aggregated by session.
struct ConnectedExpansion {};
// As TopRoutes, the weakest route swapped for one covering missing query terms.
struct MissingCoverageRecovery {};
// Between min_routes and max_routes routes, chosen for coverage of the query terms; the
// reference date goes to every segment query.
struct Adaptive {
  size_t min_routes = 1;
  size_t max_routes = 1;
  std::optional<std::string> reference_date;
};
// As Adaptive, the hits rescored against their routes.
struct AdaptiveRouteAware {
  size_t min_routes = 1;
  size_t max_routes = 1;
  std::optional<std::string> reference_date;
};
}  // namespace strategy

// The variant's index is the strategy's fixed tag (0 to 7).
using SegmentQueryStrategy =
    std::variant<strategy::TopRoutes, strategy::TopRoutesRouteAware, strategy::TopRoutesBlended,
                 strategy::TemporalPathExpansion, strategy::ConnectedExpansion,
                 strategy::MissingCoverageRecovery, strategy::Adaptive,
                 strategy::AdaptiveRouteAware>;

}  // namespace kelvarin::segments::query
