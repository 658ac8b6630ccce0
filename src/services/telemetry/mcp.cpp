#include "services/telemetry/mcp.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "services/telemetry/query.hpp"
#include "services/telemetry/sanitize.hpp"
#include "services/telemetry/state_files.hpp"

namespace kelvarin::services::telemetry {

std::string mcp_call_line(std::uint64_t timestamp_ms, const McpCall& call,
                          const std::optional<nlohmann::json>& request_id,
                          const nlohmann::json& arguments, const nlohmann::json& response) {
  std::string line;
  common::json::Writer w(line);
  w.begin_object().field("timestamp_ms", timestamp_ms).field("provider", call.provider);
  w.field("tool", call.tool).key("request_id");
  if (request_id) {
    write_value(w, *request_id);
  } else {
    w.null();
  }
  w.key("arguments");
  write_value(w, mask_secrets(arguments));
  w.field("duration_ms", call.duration_ms).field("error", call.error).key("response");
  write_value(w, mask_secrets(response));
  w.end_object();
  line.push_back('\n');
  return line;
}

Status record_mcp_call(const std::filesystem::path& root, const McpCall& call,
                       std::optional<nlohmann::json> request_id, const nlohmann::json& arguments,
                       nlohmann::json response) {
  KELVARIN_ASSIGN_OR_RETURN(detail::StateDir dir, detail::create_state_dir(root));
  const std::string line = mcp_call_line(now_millis(), call, request_id, arguments, response);
  const std::string name(kMcpCallHistoryFileName);
  KELVARIN_ASSIGN_OR_RETURN(
      common::files::AppendFile opened,
      common::files::open_for_append(dir.fd.get(), name, common::files::kPrivateFileMode));
  common::files::UniqueFd& file = opened.fd;
  // One write of the whole line with O_APPEND: appends of other writers never interleave with
  // it, so the file needs no lock and no call waits for another.
  KELVARIN_TRY_STATUS(common::files::write_all(file.get(), line));
  return file.close();
}

}  // namespace kelvarin::services::telemetry
