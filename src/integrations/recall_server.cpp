// The recall server: a long-lived process that another program drives over standard input and
// output. It opens the project's document index once, says {"ready":true}, then answers each JSON
// request line with one compact JSON line, opening the project's memory stores on first use.
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "index/model/search_results.hpp"
#include "integrations/recall.hpp"
#include "memory_api/workspace.hpp"
#include "records/document.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::integrations::recall {

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using services::MemoryService;

// The document index the server keeps for the project, and the legacy store merged into it.
constexpr std::string_view kServerIndexStore = "desktop-document-index";
constexpr std::string_view kServerLegacyStore = "desktop-empty-memory";

// How deep below the root a memory store may lie, and the folders the walk never enters.
constexpr int kStoreWalkDepth = 5;
constexpr std::array<std::string_view, 6> kStoreWalkSkipped = {".git",   "dist",   "build",
                                                               "target", "vendor", "node_modules"};

bool rs_skipped(std::string_view name) {
  return std::find(kStoreWalkSkipped.begin(), kStoreWalkSkipped.end(), name) !=
         kStoreWalkSkipped.end();
}

bool rs_is_store(const fs::path& dir) {
  return dir.filename() == "memory" && dir.parent_path().filename() == ".kelvarin";
}

// Opens the stores at and below `dir` (at `depth`) in name order, appending them to `stores`.
Status rs_walk(const fs::path& dir, int depth, std::vector<MemoryService>& stores) {
  if (rs_is_store(dir)) {
    KELVARIN_ASSIGN_OR_RETURN(
        MemoryService store,
        MemoryService::at_path(dir, memory_api::workspace::segmented_store_options()));
    stores.push_back(std::move(store));
  }
  if (depth >= kStoreWalkDepth) return {};
  std::error_code error;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& child = it->path();
    if (rs_skipped(child.filename().native())) continue;
    std::error_code type_error;
    if (it->is_directory(type_error) && !it->is_symlink(type_error)) children.push_back(child);
  }
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const fs::path& child : children)
    KELVARIN_TRY_STATUS(rs_walk(child, depth + 1, stores));
  return {};
}

// Answers go out whole: one line, then a flush.
Status rs_write_line(std::FILE* out, std::string line) {
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return Error::from_errno(errno != 0 ? errno : EIO, "failed to write to standard output");
  }
  return {};
}

// The hits of one store's results, in result order; results without a stored record are left
// out. The search asks for no more hits than the store has documents, which answers the same.
Status rs_search(MemoryService& service, const RecallServerRequest& request,
                 std::vector<RecallHit>& hits) {
  const std::uint64_t wanted =
      std::min<std::uint64_t>(request.result_count, service.store().document_count());
  if (wanted == 0) return {};
  KELVARIN_ASSIGN_OR_RETURN(std::vector<index::model::SearchResult> results,
                            service.query_plain(request.query, wanted));
  for (const index::model::SearchResult& result : results) {
    const records::DocRecord* record = service.store().record_by_id(result.doc_id);
    if (record != nullptr) hits.push_back(hit_from(result, *record, request.query));
  }
  return {};
}

// Holds the locks of both streams for the server's whole run.
class RsStreamLock {
 public:
  RsStreamLock(std::FILE* in, std::FILE* out) : in_(in), out_(out) {
    flockfile(in_);
    flockfile(out_);
  }
  ~RsStreamLock() {
    funlockfile(out_);
    funlockfile(in_);
  }
  RsStreamLock(const RsStreamLock&) = delete;
  RsStreamLock& operator=(const RsStreamLock&) = delete;

 private:
  std::FILE* in_;
  std::FILE* out_;
};

// The line getline(3) reads into, grown as it needs.
struct RsLineBuffer {
  RsLineBuffer() = default;
  RsLineBuffer(const RsLineBuffer&) = delete;
  RsLineBuffer& operator=(const RsLineBuffer&) = delete;
  ~RsLineBuffer() { std::free(data); }
  char* data = nullptr;
  std::size_t capacity = 0;
};

}  // namespace

std::string default_source() {
  return "documents";
}

Status read_json(const json::Value& v, RecallServerRequest& out) {
  constexpr std::string_view kName = "RecallServerRequest";
  if (!v.is_object()) {
    return json::read_struct(
        v, kName, json::field("query", out.query),
        json::field("result_count", out.result_count, json::Presence::kDefault),
        json::field("source", out.source, json::Presence::kDefault));
  }
  // "session_provider" and "source" name one field: together they are a repeated field.
  bool source_seen = false;
  for (const json::Member& member : v.members()) {
    if (member.key() != "source" && member.key() != "session_provider") continue;
    if (source_seen) return json::duplicate_field(member);
    source_seen = true;
  }
  return json::read_struct(v, kName, json::field("query", out.query),
                           json::field("result_count", out.result_count, json::Presence::kDefault),
                           json::field("source", out.source, json::Presence::kDefault),
                           json::field("session_provider", out.source, json::Presence::kDefault));
}

Result<std::vector<MemoryService>> open_memory_stores(const fs::path& root) {
  std::vector<MemoryService> stores;
  fs::path normal = root.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  if (rs_skipped(normal.filename().native())) return stores;
  std::error_code error;
  if (!fs::is_directory(root, error)) return stores;
  KELVARIN_TRY_STATUS(rs_walk(root, 0, stores));
  return stores;
}

Status run_recall_server(const fs::path& root, const CorpusWalkLimits& limits, std::FILE* in,
                         std::FILE* out) {
  const services::WalkerLimits walker{limits.max_bytes, limits.max_files, limits.max_depth,
                                      limits.max_total_bytes};
  KELVARIN_ASSIGN_OR_RETURN(MemoryService documents,
                            MemoryService::open_persistent_workspace(
                                root, kServerIndexStore, kServerLegacyStore, limits.ignore_paths,
                                services::markdown_page_builder(walker), limits.ignore_paths));
  // "claude" and "codex" find the same stores; one opened list serves both, so that no store
  // folder is opened twice in this process.
  std::optional<std::vector<MemoryService>> memory_stores;

  const RsStreamLock lock(in, out);
  KELVARIN_TRY_STATUS(rs_write_line(out, R"({"ready":true})"));
  RsLineBuffer buffer;
  for (;;) {
    errno = 0;
    const ssize_t length = ::getline(&buffer.data, &buffer.capacity, in);
    if (length < 0) {
      if (std::ferror(in) != 0) {
        return Error::from_errno(errno != 0 ? errno : EIO, "failed to read standard input");
      }
      return {};
    }
    const std::string_view line(buffer.data, static_cast<std::size_t>(length));
    if (common::unicode::trim_white_space(line).empty()) continue;
    KELVARIN_ASSIGN_OR_RETURN(RecallServerRequest request,
                              json::from_text<RecallServerRequest>(line));

    const auto start = std::chrono::steady_clock::now();
    std::vector<RecallHit> hits;
    if (request.source == "claude" || request.source == "codex") {
      if (!memory_stores) {
        KELVARIN_TRY_STATUS(memory_api::workspace::migrate_legacy_provider_memory_dirs(root));
        KELVARIN_ASSIGN_OR_RETURN(memory_stores, open_memory_stores(root));
      }
      for (MemoryService& store : *memory_stores)
        KELVARIN_TRY_STATUS(rs_search(store, request, hits));
    } else {
      KELVARIN_TRY_STATUS(rs_search(documents, request, hits));
    }
    // Best first over the total order of 32-bit floats; equal scores keep store, then result
    // order.
    std::stable_sort(hits.begin(), hits.end(), [](const RecallHit& a, const RecallHit& b) {
      return std::strong_order(a.score, b.score) > 0;
    });
    if (hits.size() > request.result_count) hits.resize(request.result_count);

    RecallOutput output;
    output.query = std::move(request.query);
    output.root = root.string();
    output.results = std::move(hits);
    output.elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    KELVARIN_TRY_STATUS(rs_write_line(out, json::to_text(output)));
  }
}

Status run_recall_server(const fs::path& root, const CorpusWalkLimits& limits) {
  return run_recall_server(root, limits, stdin, stdout);
}

}  // namespace kelvarin::integrations::recall
