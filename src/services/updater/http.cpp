/*
 * Fetches an address with libcurl, whose functions are reached through a table obtained at run
 * time. Both public calls go through perform, which checks the address, sets up one handle per
 * transfer and blocks until it ends. During the transfer libcurl calls back on the same thread:
 * on_write passes the body to the sink and on_progress watches for cancelling and stalls. Each
 * notes in the shared Transfer why it aborted, and perform turns that note into the error
 * returned.
 */
#include "services/updater/http.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/updater/libraries.hpp"
#include "services/updater/settings.hpp"

namespace kelvarin::services::updater {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Carries the cleanup function as a pointer because it comes from the run-time table; decltype
// only names its type and calls nothing.
struct EasyDeleter {
  decltype(&::curl_easy_cleanup) cleanup;
  void operator()(CURL* curl) const { cleanup(curl); }
};

// What the callbacks learn during one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  const std::function<Status(std::string_view)>* sink = nullptr;
  std::uint64_t received = 0;
  // Keeps the sink's own error, since libcurl would report only a failed write.
  std::optional<Error> sink_error;
  bool too_large = false;
  bool cancelled = false;
  bool stalled = false;
  std::uint64_t last_seen = 0;  // bytes received at the last progress report that saw some
  // Starts with the transfer's record, so time spent connecting counts towards the stall limit
  // too.
  SteadyClock::time_point last_change = SteadyClock::now();
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Tested before the piece is handed on, so the sink never gets more than max_bytes. With a limit
  // of 10, pieces of 6 and 5 bytes deliver the first and refuse the second.
  if (t->received + bytes > t->request->max_bytes) {
    t->too_large = true;
    return 0;  // any other count than `bytes` aborts the transfer
  }
  t->received += bytes;
  Status status = (*t->sink)(std::string_view(data, bytes));
  if (!status.ok()) {
    t->sink_error = std::move(status).error();
    return 0;
  }
  return bytes;
}

// libcurl calls this also while no data moves, which is what lets a silent connection be noticed.
// A non-zero result aborts the transfer.
int on_progress(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t,
                curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& r = *t->request;
  // Relaxed order is enough, as the flag alone matters and no other data is read on the strength
  // of it.
  if (r.cancel != nullptr && r.cancel->load(std::memory_order_relaxed)) {
    t->cancelled = true;
    return 1;
  }
  const auto now = SteadyClock::now();
  const auto received = static_cast<std::uint64_t>(download_now < 0 ? 0 : download_now);
  if (received != t->last_seen) {
    t->last_seen = received;
    t->last_change = now;
  } else if (r.stall_limit.count() > 0 && now - t->last_change > r.stall_limit) {
    t->stalled = true;
    return 1;
  }
  if (r.progress) {
    r.progress(received, static_cast<std::uint64_t>(download_total < 0 ? 0 : download_total));
  }
  return 0;
}

// Whole seconds are named as such: 30000 gives "30 seconds", 1500 gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

Error failure(const HttpRequest& r, ErrorCode code, std::string_view reason) {
  return Error(code, fmt::format("could not fetch {}: {}", r.url, reason));
}

Status perform(const HttpRequest& r, const std::function<Status(std::string_view)>& sink) {
  // libcurl would refuse other schemes too; saying so here gives the clearer message.
  if (r.url.rfind("https://", 0) != 0) {
    return failure(r, ErrorCode::kInvalidArgument, "only https addresses are allowed");
  }
  const Result<const CurlFunctions*> loaded = curl_functions();
  if (!loaded.ok()) return failure(r, ErrorCode::kUnavailable, loaded.error().message());
  const CurlFunctions& lib = *loaded.value();
  // Global setup has to come before the first handle; otherwise easy_init would do it implicitly,
  // perhaps on several threads at once.
  prepare_http();
  std::unique_ptr<CURL, EasyDeleter> curl(lib.easy_init(), EasyDeleter{lib.easy_cleanup});
  if (!curl) return failure(r, ErrorCode::kInternal, "the HTTP client could not be set up");
  CURL* c = curl.get();

  Transfer t;
  t.request = &r;
  t.sink = &sink;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string user_agent = fmt::format("kelvarin/{}", kCurrentVersion);

  lib.easy_setopt(c, CURLOPT_URL, r.url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.ca_file.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
  // Signals would reach whichever thread; the time limits work without them.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Answers of 400 and above fail without their error page reaching the sink. Lower codes pass,
  // hence the status test at the end.
  lib.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  lib.easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Refuses an answer whose announced size is too large; on_write counts the bytes for those that
  // announce none.
  lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_bytes));
  if (r.total_limit.count() > 0) {
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_limit.count()));
  }
  if (r.connect_limit.count() > 0) {
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_limit.count()));
  }
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress reports are off by default, and without them neither the cancel flag nor the stall
  // limit would work.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = lib.easy_perform(c);
  // The callbacks' notes are read before the result code, which says only that a callback aborted
  // the transfer.
  if (t.sink_error) return std::move(*t.sink_error);
  if (t.cancelled) return failure(r, ErrorCode::kUnavailable, "the transfer was cancelled");
  if (t.stalled) {
    return failure(r, ErrorCode::kTimedOut,
                   fmt::format("nothing received for {}", limit_text(r.stall_limit)));
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return failure(r, ErrorCode::kCorrupt,
                   fmt::format("the answer is larger than {} bytes", r.max_bytes));
  }
  if (rc != CURLE_OK) {
    // libcurl may leave the buffer empty, and then the general text for the code is used.
    const std::string reason = error_buffer[0] != '\0' ? error_buffer : lib.easy_strerror(rc);
    return failure(
        r, rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimedOut : ErrorCode::kUnavailable, reason);
  }
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Other successes such as 204 fail here too, as does a redirect answer that was not followed.
  if (status != 200) {
    return failure(r, ErrorCode::kUnavailable, fmt::format("the server answered HTTP {}", status));
  }
  return {};
}

}  // namespace

void prepare_http() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without the library there is nothing to set up; the transfers report why.
    const Result<const CurlFunctions*> lib = curl_functions();
    if (lib.ok()) lib.value()->global_init(CURL_GLOBAL_DEFAULT);
  });
}

Result<std::string> http_get(const HttpRequest& request) {
  std::string body;
  // On failure the macro returns the error, and the part of the body gathered so far is dropped.
  KELVARIN_TRY_STATUS(perform(request, [&body](std::string_view bytes) -> Status {
    body.append(bytes);
    return {};
  }));
  return body;
}

// The sink gets its pieces before the outcome is known, so after a failure the caller must treat
// whatever it has stored as incomplete.
Status http_download(const HttpRequest& request,
                     const std::function<Status(std::string_view bytes)>& sink) {
  return perform(request, sink);
}

}  // namespace kelvarin::services::updater
