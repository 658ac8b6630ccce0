// The remote backend of the Python `Memory` class: every call is one HTTP request to the
// /v1/memories routes of a running resident service, carrying the memory API records as JSON
// bodies or URL queries and decoding the answers with the records' strict readers.
//
//   auto client = RemoteMemoryClient::create("http://127.0.0.1:8080/", std::nullopt);
//   auto added = client->add(request);      // POST /v1/memories
//   auto found = client->get(get_request);  // none when the service answers 404
//
// The client validates nothing itself (the service does), keeps no cache and never retries. It
// holds one libcurl easy handle, so it serves one call at a time; the Python binding keeps each
// instance on one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::python {

namespace memory_api = records::memory_api;

// The percent encoding of a memory id for one path segment: the unreserved characters of RFC 3986
// as they are, every other byte as "%XX" (upper-case hexadecimal).
std::string encode_path_segment(std::string_view text);

// "404 Not Found": the status and its standard reason phrase, "<unknown status code>" for a code
// without one.
std::string status_text(long status);

// The host of an http or https URL (brackets of an IPv6 literal removed), or empty when the text
// has no "scheme://" authority.
std::string url_host(std::string_view url);

// Whether `host` is "localhost", an address in 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

class RemoteMemoryClient {
 public:
  // Strips every trailing "/" ("base_url must not be empty" when nothing is left) and builds the
  // HTTP client (30 s per request). A key is refused for plain http to a host that is not on the
  // loopback interface, where it would cross the network unencrypted.
  static Result<std::unique_ptr<RemoteMemoryClient>> create(std::string_view base_url,
                                                            std::optional<std::string> api_key);

  RemoteMemoryClient(const RemoteMemoryClient&) = delete;
  RemoteMemoryClient& operator=(const RemoteMemoryClient&) = delete;
  ~RemoteMemoryClient();

  Result<memory_api::AddResponse> add(const memory_api::AddRequest& request);
  Result<std::optional<memory_api::MemoryRecord>> get(const memory_api::GetRequest& request);
  Result<memory_api::ListResponse> list(const memory_api::ListRequest& request);
  Result<bool> delete_(std::string_view user_id, std::string_view memory_id);
  Result<std::vector<memory_api::SearchMemory>> search(const memory_api::SearchRequest& request);
  Result<std::optional<memory_api::MemoryRecord>> update(const memory_api::UpdateRequest& request);
  Status refresh();

  const std::string& base_url() const { return base_url_; }

 private:
  struct Answer {
    long status = 0;
    std::string body;  // lossy UTF-8
  };
  enum class Method { kGet, kPost, kPatch, kDelete };

  RemoteMemoryClient(std::string base_url, std::optional<std::string> api_key, void* curl);

  // Sends one request to base_url + path; `body` is JSON, or none for no body at all.
  Result<Answer> send(Method method, const std::string& path,
                      const std::optional<std::string>& body);

  std::string base_url_;
  std::optional<std::string> api_key_;
  void* curl_;  // CURL*, owned
};

}  // namespace kelvarin::python
