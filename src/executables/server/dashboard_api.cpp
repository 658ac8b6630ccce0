// The dashboard data routes.
#include "executables/server/router.hpp"

namespace kelvarin::executables::server {

// Answers before it returns, on the caller's thread, with status 501 and a short detail text. The
// state parameter is unnamed because the answer does not depend on it.
void api_status(const AppState&, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void api_timeseries(const AppState&, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void api_integrations(const AppState&, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void api_sessions(const AppState&, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
// The string argument is unnamed as well, so whatever value it has gets the same 501 answer.
void api_session_events(const AppState&, std::string, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void api_events(const AppState&, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}

}  // namespace kelvarin::executables::server
