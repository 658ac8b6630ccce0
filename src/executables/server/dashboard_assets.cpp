// The dashboard page and its assets.
#include "executables/server/router.hpp"

namespace kelvarin::executables::server {

// Takes the responder alone, with no service state, and calls it once before returning. The other
// asset routes below follow the same pattern, so each request gets its 501 answer immediately.
void dashboard(Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void dashboard_app(Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void dashboard_event_detail(Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void dashboard_styles(Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}
void dashboard_logo(Responder respond) {
  respond(HttpResponse::detail(501, "route not available yet"));
}

}  // namespace kelvarin::executables::server
