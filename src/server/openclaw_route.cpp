// POST /integrations/openclaw/hooks/:kind: OpenClaw's hook script and observer plugin hand their
// events to the workspace the event names. The route checks the kind and the service mode, settles
// the workspace from the body's workspace members, admits one hook per workspace at a time (the
// workspace's mutation lock, tried without waiting) and runs the OpenClaw hook logic on this
// blocking-pool thread, storing each captured document through the workspace's staged writer.
//
// The lock's guard lives until the hook returns, also when the client has given up waiting (the
// router then drops the answer), so a hook always finishes its captures before the next one starts.
#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args.hpp"
#include "common/unicode.hpp"
#include "integrations/openclaw/hooks.hpp"
#include "records/source.hpp"
#include "server/request_readers.hpp"
#include "server/route_answers.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"
#include "server/workspaces.hpp"

namespace kelvarin::server {

namespace {

namespace fs = std::filesystem;

// The body's members that may name the workspace, in the order they are read: the observer
// plugin's context, the hook script's event context, the event itself.
const std::vector<std::vector<std::string_view>> kOpenClawWorkspaceMembers = {
    {"ctx", "workspaceDir"}, {"event", "context", "workspaceDir"}, {"event", "workspaceDir"}};

// The member at `path` (object members only) when it is a text that is not blank, trimmed.
std::optional<std::string> openclaw_workspace_member(const nlohmann::json& body,
                                                     const std::vector<std::string_view>& path) {
  const nlohmann::json* at = &body;
  for (std::string_view name : path) {
    if (!at->is_object()) return std::nullopt;
    auto member = at->find(name);
    if (member == at->end()) return std::nullopt;
    at = &*member;
  }
  if (!at->is_string()) return std::nullopt;
  const std::string_view trimmed =
      common::unicode::trim_white_space(at->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The workspace folder the body names (the primary workspace's root when it names none), or the
// refusal: a member that is no existing folder, or members that name different folders.
std::variant<fs::path, HttpResponse> openclaw_workspace(const AppState& state,
                                                        const nlohmann::json& body) {
  std::optional<fs::path> root;
  for (const std::vector<std::string_view>& path : kOpenClawWorkspaceMembers) {
    std::optional<std::string> member = openclaw_workspace_member(body, path);
    if (!member) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(*member), error);
    if (error || !fs::is_directory(canonical, error) || error) return HttpResponse::bare(403);
    if (root && *root != canonical) {
      return HttpResponse::detail(403, "hook workspace fields do not match");
    }
    root = std::move(canonical);
  }
  return root ? std::move(*root) : state.project_root;
}

void openclaw_hook(AppState state, std::string kind_text, nlohmann::json body, Responder respond) {
  const std::optional<cli::OpenClawHook> kind = cli::value_from_name<cli::OpenClawHook>(kind_text);
  if (!kind) return respond(HttpResponse::detail(404, "unknown OpenClaw hook"));
  if (state.tenant_id) {
    return respond(HttpResponse::detail(403, "workspace hooks are unavailable in tenant mode"));
  }

  auto workspace = openclaw_workspace(state, body);
  if (auto* refused = std::get_if<HttpResponse>(&workspace)) return respond(std::move(*refused));
  if (!state.registry) {
    const auto error = WorkspaceResolveError::kInitializationFailed;
    return respond(HttpResponse::detail(resolve_error_status(error), resolve_error_detail(error)));
  }
  auto resolved = state.registry->resolve(
      fs::path(common::unicode::from_utf8_lossy(std::get<fs::path>(workspace).string())));
  if (const auto* error = std::get_if<WorkspaceResolveError>(&resolved)) {
    return respond(
        HttpResponse::detail(resolve_error_status(*error), resolve_error_detail(*error)));
  }
  const std::shared_ptr<WorkspaceRuntime> runtime =
      std::get<std::shared_ptr<WorkspaceRuntime>>(std::move(resolved));

  std::optional<DirectWriteLock::Guard> guard = runtime->direct_write_lock->try_lock();
  if (!guard) return respond(writer_busy());

  const server_writer::StagedWriter writer = runtime->writer;
  nlohmann::json answer;
  try {
    answer = integrations::openclaw::hooks::process_http_hook_with_writer(
        *kind, body, runtime->project_root,
        [&writer](const records::source::SourceDocument& document) -> Status {
          std::vector<records::source::SourceDocument> documents;
          documents.push_back(document);
          return writer.upsert_documents_blocking(std::move(documents));
        });
  } catch (const std::exception&) {
    guard.reset();  // free before the answer goes, as on success
    return respond(HttpResponse::bare(500));
  }
  guard.reset();
  respond(HttpResponse::json_value(200, answer));
}

}  // namespace

void add_openclaw_routes(RouteTable& table) {
  table.add("/integrations/openclaw/hooks/:kind", "POST", "openclaw_hook",
            [](const RequestContext& context, Responder respond) {
              nlohmann::json body;
              if (auto rejected = read_json(context, body)) return respond(std::move(*rejected));
              openclaw_hook(*context.state, context.params.at("kind"), std::move(body),
                            std::move(respond));
            });
}

}  // namespace kelvarin::server
