/*
 * Talks to a memory service over HTTP and hands its JSON answers back as typed results. Each
 * operation builds a path under /v1/memories, passes it to send, judges the status and then
 * decodes the body, maps the status to a plain result or builds an Error. Transport failures
 * become Errors inside send, while an HTTP status such as 404 or 500 comes back as an ordinary
 * Answer for the caller to judge. Requests share the one libcurl handle that create opens and
 * nothing here locks it, so calls on one client must not overlap.
 */
#include "remote_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "records/memory_api/receipts.hpp"
#include "records/memory_api/url_query.hpp"

namespace kelvarin::python {

namespace json = common::json;

namespace {

// One request as a whole: connecting, waiting for the answer and reading it.
constexpr long kRequestTimeoutMs = 30'000;

// Plain range tests keep the result independent of the locale, and bytes of 0x80 and above fail
// them, so non-ASCII text gets escaped.
bool remote_is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The phrases are string literals, so callers never free them. A code outside the table gives
// nullptr, which must be checked before formatting.
const char* remote_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

// Redirects count as failures too: send never asks libcurl to follow them, so a 301 reaches the
// caller as it is and fails this test.
bool remote_is_success(long status) {
  return status >= 200 && status <= 299;
}

// libcurl may call this several times for one answer, so each piece is appended. Returning
// anything other than the full byte count would make libcurl abort the transfer with a write
// error.
size_t remote_collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The answer records the client reads, with the member rules of the records' own readers.
struct RemoteAddAnswer {
  memory_api::AddResponse value;
};
// Only adjudication is marked optional. The wrapper is a type of its own, which gives this
// overload a signature distinct from a reader of the bare AddResponse.
Status read(const json::Value& v, RemoteAddAnswer& out) {
  memory_api::AddResponse& r = out.value;
  return json::read_struct(
      v, "AddResponse", json::field("success", r.success), json::field("request_id", r.request_id),
      json::field("user_id", r.user_id), json::field("session_id", r.session_id),
      json::field("adjudication", r.adjudication, json::Presence::kOptional));
}

struct RemoteListAnswer {
  memory_api::ListResponse value;
};
// next_cursor is optional here, unlike data.
Status read(const json::Value& v, RemoteListAnswer& out) {
  memory_api::ListResponse& r = out.value;
  return json::read_struct(v, "ListResponse", json::field("data", r.data),
                           json::field("next_cursor", r.next_cursor, json::Presence::kOptional));
}

template <typename T>
Result<T> remote_decode(const std::string& body) {
  // A named local, so the scope lasts until from_text has finished; an unnamed temporary would end
  // before parsing began.
  json::ReadScope scope(json::ReaderKind::kText);
  return json::from_text<T>(body);
}

// Puts the whole answer body in the message, so whatever the service wrote about the failure
// reaches the caller.
Error remote_request_failed(const long status, const std::string& body) {
  return Error(fmt::format("remote memory request failed ({}): {}", status_text(status), body));
}

}  // namespace

// Works byte by byte, so a slash inside an id cannot start a new path segment: "a/b" becomes
// "a%2Fb", as 0x2F splits into 2 and 15. A two-byte UTF-8 character becomes two escapes.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, a byte such as 0xC3 would be negative and its
  // shift would index before the start of kHex.
  for (unsigned char c : text) {
    if (remote_is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Gives "404 Not Found" for a listed code and "299 <unknown status code>" for one without a
// phrase.
std::string status_text(long status) {
  const char* phrase = remote_reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

std::string url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Searching from the right takes the last '@', so one inside the user part does not end up in
  // the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 literal holds colons itself, so it must be handled before the port is cut at the first
  // colon. In "[::1]" the bracket closes at index 4, so 3 characters are taken from index 1. With
  // no closing bracket, the rest is returned.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    return std::string(
        authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// Expects a bare host as url_host returns it, without brackets or port. Names are not resolved, so
// apart from "localhost" only numeric addresses can match.
bool is_loopback_host(std::string_view host) {
  const std::string lower = common::ascii::lower(host);
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
    // Comparing the parsed bytes accepts every spelling of the address, such as "0:0:0:0:0:0:0:1"
    // for "::1".
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

Result<std::unique_ptr<RemoteMemoryClient>> RemoteMemoryClient::create(
    std::string_view base_url, std::optional<std::string> api_key) {
  while (!base_url.empty() && base_url.back() == '/')
    base_url.remove_suffix(1);
  if (base_url.empty()) return Error("base_url must not be empty");
  // Without a key this block is skipped, so plain http to a remote host is accepted.
  if (api_key) {
    const std::size_t scheme_end = base_url.find("://");
    const std::string scheme = common::ascii::lower(
        base_url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end));
    const std::string host = url_host(base_url);
    if (scheme == "http" && !is_loopback_host(host)) {
      return Error(
          fmt::format("refusing to send api_key over plain http to non-loopback host {}", host));
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error("failed to initialize the HTTP client");
  return std::unique_ptr<RemoteMemoryClient>(
      new RemoteMemoryClient(std::string(base_url), std::move(api_key), curl));
}

// Takes ownership of the handle, which create has already checked for null; the destructor
// releases it.
RemoteMemoryClient::RemoteMemoryClient(std::string base_url, std::optional<std::string> api_key,
                                       void* curl)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), curl_(curl) {}

RemoteMemoryClient::~RemoteMemoryClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Returns an Error only when no complete answer was obtained. The path must start with a slash and
// be encoded already, since it is appended to the base URL unchanged.
Result<RemoteMemoryClient::Answer> RemoteMemoryClient::send(
    Method method, const std::string& path, const std::optional<std::string>& body) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Clears the options of the previous request, such as a custom verb or a post body, which would
  // otherwise carry over. Open connections survive the reset and can be reused.
  curl_easy_reset(curl);
  const std::string url = base_url_ + path;
  std::string received;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  // A failed append returns null and leaves the existing list intact, so headers is replaced only
  // on success and can still be freed.
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) return false;
    headers = next;
    return true;
  };
  bool headers_ok = true;
  if (api_key_) {
    // A header value cannot hold line breaks or NUL: such a key would split the request.
    if (api_key_->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // No header has been appended yet, so this return has no list to free. Adding headers before
      // this check would leak them here.
      return Error("failed to build the request: invalid header value for Authorization");
    }
    headers_ok = headers_ok && add_header("Authorization: Bearer " + *api_key_);
  }
  // A body is JSON; a POST without one carries no content type at all (libcurl would add one).
  headers_ok = headers_ok && add_header(body ? "Content-Type: application/json" : "Content-Type:");
  // Send the body at once instead of waiting for a "100 Continue".
  headers_ok = headers_ok && add_header("Expect:");
  // After one failure the && chain skips the remaining appends, so a single check covers them all.
  if (!headers_ok) {
    curl_slist_free_all(headers);
    return Error("failed to build the request headers");
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so the list must live until curl_easy_perform has returned.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, remote_collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  switch (method) {
    case Method::kGet:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      break;
    // Nothing to set here: supplying post fields below already turns the request into a POST.
    case Method::kPost:
      break;
    case Method::kPatch:
      // Replaces only the verb. The body is still supplied through the post fields below, which
      // would otherwise send it as POST.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case Method::kDelete:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  // A POST without a body still enters here and sends zero bytes; skipping it would leave the
  // request a GET.
  if (method == Method::kPost || body) {
    const std::string& content = body ? *body : std::string();
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once. Without it
    // libcurl would measure the text up to the first NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, content.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Connecting, waiting and reading all count: a service that takes the connection and never
    // answers, or trickles its answer, ends here.
    return Error(ErrorCode::kTimedOut,
                 fmt::format("error sending request for url ({}): timed out after {} ms waiting "
                             "for the service",
                             url, kRequestTimeoutMs));
  }
  if (code != CURLE_OK) {
    // error_text starts out zeroed, so an empty first character means libcurl wrote no detail and
    // the generic text for the code is used.
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return Error(fmt::format("error sending request for url ({}): {}", url, detail));
  }
  Answer answer;
  // libcurl writes through a pointer to long, so the status member must keep that type.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = common::unicode::from_utf8_lossy(received);
  return answer;
}

Result<memory_api::AddResponse> RemoteMemoryClient::add(const memory_api::AddRequest& request) {
  KELVARIN_ASSIGN_OR_RETURN(Answer answer,
                            send(Method::kPost, "/v1/memories", json::to_text(request)));
  if (!remote_is_success(answer.status)) return remote_request_failed(answer.status, answer.body);
  KELVARIN_ASSIGN_OR_RETURN(RemoteAddAnswer decoded, remote_decode<RemoteAddAnswer>(answer.body));
  // A member of a local is not moved implicitly on return, so without std::move the response would
  // be copied.
  return std::move(decoded.value);
}

// An empty optional means the service answered 404; other non-2xx statuses are Errors.
Result<std::optional<memory_api::MemoryRecord>> RemoteMemoryClient::get(
    const memory_api::GetRequest& request) {
  std::string path = "/v1/memories/" + encode_path_segment(request.memory_id) + "?";
  std::string query;
  memory_api::append_query_pair(query, "user_id", request.user_id);
  memory_api::append_query_pair(query, "include_inactive",
                                request.include_inactive ? "true" : "false");
  KELVARIN_ASSIGN_OR_RETURN(Answer answer, send(Method::kGet, path + query, std::nullopt));
  // Must come before the success test, which would turn a missing record into an Error.
  if (answer.status == 404) return std::optional<memory_api::MemoryRecord>();
  if (!remote_is_success(answer.status)) return remote_request_failed(answer.status, answer.body);
  KELVARIN_ASSIGN_OR_RETURN(memory_api::MemoryRecord record,
                            remote_decode<memory_api::MemoryRecord>(answer.body));
  return std::optional<memory_api::MemoryRecord>(std::move(record));
}

// Has no special case for 404, which is reported here as a failed request.
Result<memory_api::ListResponse> RemoteMemoryClient::list(const memory_api::ListRequest& request) {
  KELVARIN_ASSIGN_OR_RETURN(
      Answer answer,
      send(Method::kGet, "/v1/memories?" + memory_api::to_query(request), std::nullopt));
  if (!remote_is_success(answer.status)) return remote_request_failed(answer.status, answer.body);
  KELVARIN_ASSIGN_OR_RETURN(RemoteListAnswer decoded, remote_decode<RemoteListAnswer>(answer.body));
  return std::move(decoded.value);
}

// Gives true for any 2xx, false for 404 and an Error otherwise. The body is not decoded, so an
// empty 204 answer counts as a deletion.
Result<bool> RemoteMemoryClient::delete_(std::string_view user_id, std::string_view memory_id) {
  std::string query;
  memory_api::append_query_pair(query, "user_id", user_id);
  KELVARIN_ASSIGN_OR_RETURN(
      Answer answer,
      send(Method::kDelete, "/v1/memories/" + encode_path_segment(memory_id) + "?" + query,
           std::nullopt));
  if (answer.status == 404) return false;
  if (remote_is_success(answer.status)) return true;
  return Error(fmt::format("remote memory deletion failed ({})", status_text(answer.status)));
}

// Only the data member of the decoded answer is handed on.
Result<std::vector<memory_api::SearchMemory>> RemoteMemoryClient::search(
    const memory_api::SearchRequest& request) {
  KELVARIN_ASSIGN_OR_RETURN(Answer answer,
                            send(Method::kPost, "/v1/memories/search", json::to_text(request)));
  if (!remote_is_success(answer.status)) return remote_request_failed(answer.status, answer.body);
  KELVARIN_ASSIGN_OR_RETURN(memory_api::SearchResponse decoded,
                            remote_decode<memory_api::SearchResponse>(answer.body));
  return std::move(decoded.data);
}

// Treats 404 as get does, with an empty optional. On success the record comes from the service's
// answer, not from the request.
Result<std::optional<memory_api::MemoryRecord>> RemoteMemoryClient::update(
    const memory_api::UpdateRequest& request) {
  KELVARIN_ASSIGN_OR_RETURN(
      Answer answer, send(Method::kPatch, "/v1/memories/" + encode_path_segment(request.memory_id),
                          json::to_text(request)));
  if (answer.status == 404) return std::optional<memory_api::MemoryRecord>();
  if (!remote_is_success(answer.status)) return remote_request_failed(answer.status, answer.body);
  KELVARIN_ASSIGN_OR_RETURN(memory_api::MemoryRecord record,
                            remote_decode<memory_api::MemoryRecord>(answer.body));
  return std::optional<memory_api::MemoryRecord>(std::move(record));
}

// Posts with no body, so send transmits zero bytes and no content type. Any 2xx is success and the
// answer text is ignored, even in the error message.
Status RemoteMemoryClient::refresh() {
  KELVARIN_ASSIGN_OR_RETURN(Answer answer,
                            send(Method::kPost, "/v1/memories/refresh", std::nullopt));
  if (remote_is_success(answer.status)) return {};
  return Error(fmt::format("remote memory refresh failed ({})", status_text(answer.status)));
}

}  // namespace kelvarin::python
