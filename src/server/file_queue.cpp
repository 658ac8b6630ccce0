#include "server/file_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json_tree.hpp"
#include "local_ipc/paths.hpp"

namespace kelvarin::server {

namespace fs = std::filesystem;

namespace {

// Only the owner's processes can write into the queue's folders; the cap keeps a runaway file
// from exhausting memory all the same.
constexpr std::size_t kFileQueueRequestReadLimit = 256 * 1024 * 1024;

Result<std::string> file_queue_read_text(const fs::path& file) {
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd fd,
                            common::files::open_regular_file(file.string()));
  Result<std::string> text = common::files::read_all(fd.get(), kFileQueueRequestReadLimit);
  if (!text.ok()) return std::move(text).error().context("could not read " + file.string());
  return text;
}

// The id and route of a request record that is well-formed JSON but nested deeper than the
// strict reader reads, so that its client still hears why it was refused. Only the record's own
// members are built; everything nested in them, the payload included, is skipped as it is read.
std::optional<std::pair<std::string, std::string>> file_queue_too_deep_envelope(
    std::string_view text) {
  const nlohmann::json::parser_callback_t shallow =
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        return depth == 0 || (event != nlohmann::json::parse_event_t::object_start &&
                              event != nlohmann::json::parse_event_t::array_start);
      };
  const nlohmann::json record = nlohmann::json::parse(text, shallow, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto id = record.find("id");
  const auto path = record.find("path");
  if (id == record.end() || !id->is_string() || path == record.end() || !path->is_string()) {
    return std::nullopt;
  }
  return std::pair(id->get<std::string>(), path->get<std::string>());
}

// A route of this service: one leading "/" (a "//" would read as an authority).
bool file_queue_route_ok(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//");
}

// Bytes that no HTTP request line can carry.
bool file_queue_target_ok(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// Runs the request through the router and waits for its one answer.
HttpResponse file_queue_call(const Router& router, HttpRequest request) {
  auto answer = std::make_shared<std::promise<HttpResponse>>();
  std::future<HttpResponse> ready = answer->get_future();
  router.dispatch(std::move(request),
                  [answer](HttpResponse response) { answer->set_value(std::move(response)); });
  return ready.get();
}

local_ipc::QueueResponse file_queue_response(const HttpResponse& response) {
  local_ipc::QueueResponse queued;
  queued.status = response.status;
  Result<nlohmann::json> body = common::json_tree::parse_tree(response.body);
  queued.body =
      body.ok() ? std::move(body).value() : nlohmann::json{{"detail", body.error().message()}};
  return queued;
}

// "{id}.tmp" made anew (an existing one fails the write), then renamed over "{id}.json". A failed
// write or rename leaves the temporary file behind.
Status file_queue_write_response(const fs::path& responses, const std::string& id,
                                 const local_ipc::QueueResponse& response) {
  const fs::path temporary = responses / (id + ".tmp");
  const fs::path final_path = responses / (id + ".json");
  common::files::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Error::from_errno(errno, "could not create " + temporary.string());
  KELVARIN_TRY_STATUS(common::files::write_all(fd.get(), local_ipc::queue_response_json(response))
                          .context("could not write " + temporary.string()));
  KELVARIN_TRY_STATUS(fd.close().context("could not write " + temporary.string()));
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    return Error::from_errno(errno, "could not rename " + temporary.string());
  }
  return ok_status();
}

// The id names the answer's files: one that could leave the responses folder is refused before
// the request runs, as is a route that no request line could carry.
Status file_queue_check_envelope(std::string_view id, std::string_view path) {
  if (!local_ipc::valid_queue_id(id))
    return Error(ErrorCode::kInvalidArgument, "invalid queued request id");
  if (!file_queue_route_ok(path)) return Error(ErrorCode::kInvalidArgument, "invalid queued route");
  if (!file_queue_target_ok(path)) {
    return Error(ErrorCode::kInvalidArgument, "invalid queued request target");
  }
  return ok_status();
}

Status file_queue_run(const Router& router, const ClaimedRequest& claimed) {
  KELVARIN_ASSIGN_OR_RETURN(std::string text, file_queue_read_text(claimed.claimed_file));
  // The whole record is held to the strict reader's depth before the payload is copied or
  // written out again, both of which recurse: a deeper one is answered 400 as the router answers
  // such a body.
  if (Result<nlohmann::json> bounded = common::json_tree::parse_tree(text); !bounded.ok()) {
    if (auto envelope = file_queue_too_deep_envelope(text)) {
      const auto& [id, path] = *envelope;
      KELVARIN_TRY_STATUS(file_queue_check_envelope(id, path));
      const std::string detail =
          fmt::format("Failed to parse the request body as JSON: {}", bounded.error().message());
      return file_queue_write_response(
          claimed.responses_dir, id,
          local_ipc::QueueResponse{400, nlohmann::json{{"detail", detail}}});
    }
  }
  KELVARIN_ASSIGN_OR_RETURN(local_ipc::QueueRequest queued, local_ipc::parse_queue_request(text));
  KELVARIN_TRY_STATUS(file_queue_check_envelope(queued.id, queued.path));

  HttpRequest request;
  request.method = "POST";
  request.target = queued.path;
  request.headers = {{"content-type", "application/json"}};
  try {
    request.body = queued.payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorCode::kInvalidArgument, e.what()).context("invalid queued payload");
  }
  // Left unread, as a transport does with a body over the limit: the router answers 413.
  if (request.body.size() > router.body_limit()) {
    request.body.clear();
    request.body_too_large = true;
  }
  request.local_ipc = true;

  const HttpResponse response = file_queue_call(router, std::move(request));
  return file_queue_write_response(claimed.responses_dir, queued.id, file_queue_response(response));
}

}  // namespace

Result<std::vector<ClaimedRequest>> claim_pending_requests(const fs::path& root,
                                                           std::size_t limit) {
  KELVARIN_ASSIGN_OR_RETURN(local_ipc::QueueDirs dirs, local_ipc::queue_dirs(root));

  std::error_code error;
  fs::directory_iterator entries(dirs.pending, error);
  if (error) {
    return Error::from_errno(error.value(), "could not list " + dirs.pending.string());
  }
  std::vector<fs::path> names;
  // An entry that cannot be read ends the listing; the rest waits for the next pass.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    fs::path name = entries->path().filename();
    // Clients write "{id}.tmp" and rename it: only complete requests are taken.
    if (name.extension() == ".json") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  if (names.size() > limit) names.resize(limit);

  std::vector<ClaimedRequest> claimed;
  for (const fs::path& name : names) {
    // The rename is the one point of exclusion: a consumer that loses it skips the file.
    fs::path target = dirs.claimed / name;
    if (::rename((dirs.pending / name).c_str(), target.c_str()) != 0) continue;
    claimed.push_back(ClaimedRequest{std::move(target), dirs.responses});
  }
  return claimed;
}

Status process_claimed_request(const Router& router, const ClaimedRequest& request) {
  Status result;
  try {
    result = file_queue_run(router, request);
  } catch (const std::exception& e) {
    result = Error(ErrorCode::kInternal, e.what());
  }
  // A request runs at most once: its file goes whatever became of it.
  ::unlink(request.claimed_file.c_str());
  return result;
}

Status process_queue_once(const fs::path& root, const Router& router) {
  KELVARIN_ASSIGN_OR_RETURN(std::vector<ClaimedRequest> claimed, claim_pending_requests(root));

  std::vector<Status> results(claimed.size());
  std::vector<std::thread> workers;
  workers.reserve(claimed.size());
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    auto work = [&router, &claimed, &results, i] {
      results[i] = process_claimed_request(router, claimed[i]);
    };
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      work();  // no thread to spare: this one runs here
    }
  }
  for (std::thread& worker : workers)
    worker.join();

  for (const Status& result : results) {
    if (!result.ok()) {
      fmt::print(stderr, "resident file-queue request failed: {}\n", result.error().to_string());
    }
  }
  return ok_status();
}

}  // namespace kelvarin::server
