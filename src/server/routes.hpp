// The route groups of the resident service's HTTP API. Each adds its routes to the table that
// app_router builds the router from, in this order; its handlers are its own file's.
#pragma once

namespace kelvarin::server {

class RouteTable;

// GET /dashboard and its files (dashboard_assets.cpp).
void add_dashboard_asset_routes(RouteTable& table);
// The dashboard's data: GET /api/status, /api/timeseries, /api/integrations, /api/sessions,
// /api/sessions/:session_key/events and /api/events (dashboard_api.cpp).
void add_dashboard_routes(RouteTable& table);
// GET /api/metrics and /metrics (metrics.cpp).
void add_metrics_routes(RouteTable& table);
// The searches and the lookup of one memory: POST /search, /v1/memories/search and
// /provider-memory/search, GET /v1/memories/:memory_id (search_routes.cpp).
void add_search_routes(RouteTable& table);
// The memory routes that write, and the listing (memory_routes.cpp).
void add_memory_routes(RouteTable& table);
// The agent-side routes: the provider batch of adds, the MCP tool call and the captured documents
// (provider_routes.cpp).
void add_provider_routes(RouteTable& table);
// POST /integrations/openclaw/hooks/:kind (openclaw_route.cpp).
void add_openclaw_routes(RouteTable& table);

}  // namespace kelvarin::server
