// Drives one memory service from JSON-lines commands on standard input, one JSON answer per line
// on standard output, so that tests can write, reopen and read stores the way a client does.
//
//   {"cmd":"open","path":"/tmp/p/.kelvarin/memory"}   a store directory ("layout": "single" or
//                                                      "segmented" for a new one; default
//                                                      segmented); no path: in memory
//   {"cmd":"add","request":{...}}                      an add request
//   {"cmd":"add_batch","requests":[...]}
//   {"cmd":"get","user_id":"u","memory_id":"m","include_inactive":false}
//   {"cmd":"list","user_id":"u","session_id":"s","limit":2,"cursor":"c","include_inactive":false}
//   {"cmd":"update","request":{...}}                   an update request
//   {"cmd":"delete","user_id":"u","doc_id":"m"}
//   {"cmd":"expire","user_id":"u"}
//   {"cmd":"supersede","user_id":"u","replacement_id":"a","old_id":"b"}
//   {"cmd":"flush"}
//   {"cmd":"quit"}
//
// Answers: {"ok":true,"result":...} or {"ok":false,"error":"..."}. A line that is not a command
// is answered with an error too; the driver goes on with the next line.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/write.hpp"
#include "services/memory_service.hpp"

namespace {

using nlohmann::json;
using kelvarin::Error;
using kelvarin::ErrorCode;
using kelvarin::Result;
using kelvarin::services::MemoryService;
namespace memory_api = kelvarin::records::memory_api;
namespace store = kelvarin::pipeline::store;

json failure(const Error& error) { return json{{"ok", false}, {"error", error.message()}}; }

template <typename T>
T field_or(const json& command, const char* key, T fallback) {
  auto found = command.find(key);
  if (found == command.end() || found->is_null()) return fallback;
  return found->get<T>();
}

std::optional<std::string> optional_text(const json& command, const char* key) {
  auto found = command.find(key);
  if (found == command.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

Result<MemoryService> open(const json& command) {
  const std::optional<std::string> path = optional_text(command, "path");
  const std::string layout = field_or<std::string>(command, "layout", "segmented");
  kelvarin::pipeline::config::PipelineOptions options =
      layout == "single" ? kelvarin::pipeline::config::PipelineOptions{}
                         : store::segmented_store_options();
  if (!path) return MemoryService::new_(store::IndexStore::new_(std::move(options)));
  const std::filesystem::path dir(*path);
  std::error_code ec;
  if (std::filesystem::exists(dir / "metadata.json", ec)) options = store::store_open_options(dir);
  return MemoryService::at_path(dir, std::move(options));
}

Result<json> run(std::optional<MemoryService>& service, const std::string& cmd,
                 const json& command) {
  if (cmd == "open") {
    service.reset();
    auto opened = open(command);
    if (!opened.ok()) return std::move(opened).error();
    service.emplace(std::move(opened).value());
    return json(nullptr);
  }
  if (!service) return Error(ErrorCode::kInvalidArgument, "no service is open");
  if (cmd == "add") {
    KELVARIN_ASSIGN_OR_RETURN(
        auto requests, memory_api::add_requests_from_json("[" + command.at("request").dump() + "]"));
    KELVARIN_ASSIGN_OR_RETURN(memory_api::AddResponse response, service->add(requests.at(0)));
    return memory_api::to_value(response);
  }
  if (cmd == "add_batch") {
    KELVARIN_ASSIGN_OR_RETURN(auto requests,
                              memory_api::add_requests_from_json(command.at("requests").dump()));
    KELVARIN_ASSIGN_OR_RETURN(auto responses, service->add_batch(requests));
    return memory_api::to_value(responses);
  }
  if (cmd == "get") {
    memory_api::GetRequest request;
    request.user_id = field_or<std::string>(command, "user_id", "");
    request.memory_id = field_or<std::string>(command, "memory_id", "");
    request.include_inactive = field_or<bool>(command, "include_inactive", false);
    KELVARIN_ASSIGN_OR_RETURN(auto record, service->get(request));
    return record ? memory_api::to_value(*record) : json(nullptr);
  }
  if (cmd == "list") {
    memory_api::ListRequest request;
    request.user_id = field_or<std::string>(command, "user_id", "");
    request.session_id = optional_text(command, "session_id");
    request.limit = field_or<uint64_t>(command, "limit", 100);
    request.cursor = optional_text(command, "cursor");
    request.include_inactive = field_or<bool>(command, "include_inactive", false);
    KELVARIN_ASSIGN_OR_RETURN(memory_api::ListResponse page, service->list(request));
    json data = json::array();
    for (const memory_api::MemoryRecord& record : page.data)
      data.push_back(memory_api::to_value(record));
    return json{{"data", std::move(data)},
                {"next_cursor", page.next_cursor ? json(*page.next_cursor) : json(nullptr)}};
  }
  if (cmd == "update") {
    KELVARIN_ASSIGN_OR_RETURN(memory_api::UpdateRequest request,
                              memory_api::update_request_from_json(command.at("request").dump()));
    KELVARIN_ASSIGN_OR_RETURN(auto record, service->update(request));
    return record ? memory_api::to_value(*record) : json(nullptr);
  }
  if (cmd == "delete") {
    KELVARIN_ASSIGN_OR_RETURN(memory_api::DeleteRequest request,
                              memory_api::delete_request_from_value(command));
    KELVARIN_ASSIGN_OR_RETURN(bool removed, service->delete_(request.user_id, request.doc_id));
    return json(removed);
  }
  if (cmd == "expire") {
    KELVARIN_ASSIGN_OR_RETURN(uint64_t count,
                              service->expire(field_or<std::string>(command, "user_id", "")));
    return json(count);
  }
  if (cmd == "supersede") {
    KELVARIN_ASSIGN_OR_RETURN(memory_api::SupersedeRequest request,
                              memory_api::supersede_request_from_value(command));
    KELVARIN_ASSIGN_OR_RETURN(
        bool marked, service->supersede(request.user_id, request.replacement_id, request.old_id));
    return json(marked);
  }
  if (cmd == "flush") {
    KELVARIN_TRY_STATUS(service->flush());
    return json(nullptr);
  }
  return Error(ErrorCode::kInvalidArgument, "unknown command: " + cmd);
}

}  // namespace

int main() {
  std::optional<MemoryService> service;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      const json command = json::parse(line);
      const std::string cmd = command.at("cmd").get<std::string>();
      if (cmd == "quit") break;
      Result<json> result = run(service, cmd, command);
      answer = result.ok() ? json{{"ok", true}, {"result", std::move(result).value()}}
                           : failure(result.error());
    } catch (const std::exception& e) {
      answer = json{{"ok", false}, {"error", std::string("bad command: ") + e.what()}};
    }
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}
