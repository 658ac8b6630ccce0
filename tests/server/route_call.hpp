// One request through the router, in process, without a transport: the handler tests' client.
#pragma once

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "server/router.hpp"

namespace kelvarin::server {

struct RouteCall {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Sends the call (a body goes out as "application/json") and waits for the answer.
inline HttpResponse route_send(const Router& router, const RouteCall& call) {
  HttpRequest request;
  request.method = call.method;
  request.target = call.target;
  request.body = call.body;
  request.headers = call.headers;
  if (!call.body.empty()) request.headers.emplace_back("content-type", "application/json");
  std::promise<HttpResponse> answered;
  router.dispatch(std::move(request),
                  [&](HttpResponse response) { answered.set_value(std::move(response)); });
  return answered.get_future().get();
}

}  // namespace kelvarin::server
