// The dashboard page and its assets, compiled into the program from the files in assets/ (the
// build writes them into a generated source as byte strings, cmake/embed-files.cmake). Each answer
// forbids the page to load anything from elsewhere and to run inline script or style.
#include <string>
#include <string_view>
#include <utility>

#include "server/router.hpp"
#include "server/routes.hpp"

namespace kelvarin::server {

namespace dashboard_files {
extern const std::string_view dashboard_html;
extern const std::string_view app_js;
extern const std::string_view event_detail_js;
extern const std::string_view styles_css;
extern const std::string_view quorel_logo_png;
}  // namespace dashboard_files

namespace {

constexpr std::string_view kDashboardContentSecurityPolicy = "default-src 'self'";

void dashboard_answer(const Responder& respond, std::string_view content_type,
                      std::string_view bytes) {
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("content-type", std::string(content_type));
  response.headers.emplace_back("content-security-policy",
                                std::string(kDashboardContentSecurityPolicy));
  response.body.assign(bytes.data(), bytes.size());
  respond(std::move(response));
}

void dashboard(Responder respond) {
  dashboard_answer(respond, "text/html; charset=utf-8", dashboard_files::dashboard_html);
}
void dashboard_app(Responder respond) {
  dashboard_answer(respond, "application/javascript; charset=utf-8", dashboard_files::app_js);
}
void dashboard_event_detail(Responder respond) {
  dashboard_answer(respond, "application/javascript; charset=utf-8",
                   dashboard_files::event_detail_js);
}
void dashboard_styles(Responder respond) {
  dashboard_answer(respond, "text/css; charset=utf-8", dashboard_files::styles_css);
}
void dashboard_logo(Responder respond) {
  dashboard_answer(respond, "image/png", dashboard_files::quorel_logo_png);
}

// The page and its files answer at once, on the dispatching thread.
void dashboard_asset_route(RouteTable& table, std::string_view path, std::string name,
                           void (*handler)(Responder)) {
  table.add(
      path, "GET", std::move(name),
      [handler](const RequestContext&, Responder respond) { handler(std::move(respond)); },
      /*quick=*/true);
}

}  // namespace

void add_dashboard_asset_routes(RouteTable& table) {
  dashboard_asset_route(table, "/dashboard", "dashboard", &dashboard);
  dashboard_asset_route(table, "/dashboard/app.js", "dashboard_app", &dashboard_app);
  dashboard_asset_route(table, "/dashboard/event-detail.js", "dashboard_event_detail",
                        &dashboard_event_detail);
  dashboard_asset_route(table, "/dashboard/styles.css", "dashboard_styles", &dashboard_styles);
  dashboard_asset_route(table, "/dashboard/quorel-logo.png", "dashboard_logo", &dashboard_logo);
}

}  // namespace kelvarin::server
