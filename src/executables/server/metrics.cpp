// The metrics routes.
#include "executables/server/router.hpp"

namespace kelvarin::executables::server {

// Ignores the state and answers 501 through the responder before returning, as does the JSON-named
// route below.
void metrics(const AppState&, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void api_metrics(const AppState&, Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}

}  // namespace kelvarin::executables::server
