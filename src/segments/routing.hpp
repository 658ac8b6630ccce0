// Segment routing: how a query picks the segments it runs on. The strategy setting lives in
// segments/routing/strategy.hpp, which the catalog's routing summaries read without depending on
// the router.
#pragma once

#include "segments/routing/strategy.hpp"
