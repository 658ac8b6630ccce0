#include "pipeline/watcher/watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"
#include "pipeline/file_access.hpp"
#include "pipeline/watcher/inotify_source.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::pipeline::watcher {
namespace {

constexpr std::string_view kErrorKind = "watcher_error";
constexpr std::string_view kErrorPath = "<watcher-error>";

std::uint64_t now_ms() {
  std::int64_t ms = common::clock::unix_millis(common::clock::now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

WorkspaceChangeEvent error_event() {
  return {std::string(kErrorKind), std::string(kErrorPath), std::nullopt, std::nullopt, now_ms()};
}

// The baseline's key of a path's text: forward slashes only.
std::string path_key(std::string key) {
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

bool name_is_sensitive(std::string_view raw_name) {
  // Credential files of common tools besides keys and environment files: each would otherwise
  // enter the baseline and from there the indexed memory.
  static constexpr std::array<std::string_view, 18> kNames = {
      ".env",       ".ssh",        ".aws",
      ".gnupg",     "id_rsa",      "id_ecdsa",
      "id_ed25519", "credentials", "credentials.json",
      ".netrc",     "_netrc",      ".git-credentials",
      ".npmrc",     ".pypirc",     ".envrc",
      "id_dsa",     ".docker",     ".kube"};
  static constexpr std::array<std::string_view, 6> kSuffixes = {".pem", ".key", ".p12",
                                                                ".pfx", ".jks", ".keystore"};
  std::string name = common::unicode::from_utf8_lossy(raw_name);
  common::ascii::lower_in_place(name);
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  if (name.starts_with(".env.")) return true;
  return std::any_of(kSuffixes.begin(), kSuffixes.end(),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// The current text of `path`, or nothing when it is not a regular file reached without a
// symbolic link, is larger than kLargestFileBytes or is not UTF-8.
std::optional<std::string> read_current_text(const std::string& path) {
  auto fd = file_access::open_regular_file(path);
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kLargestFileBytes) {
    return std::nullopt;
  }
  // Fails once more than the limit is read, so a file that grew since fstat is not read whole.
  auto bytes = common::files::read_all(fd->get(), kLargestFileBytes);
  if (!bytes.ok() || !common::unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

bool workspace_path_is_sensitive(std::string_view path) {
  // Anything but plain names (an absolute path, a leading ".", "..") could reach outside the
  // workspace; "." after the first component and repeated slashes mean nothing.
  if (path.starts_with('/')) return true;
  bool first = true;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty()) continue;
    if (component == ".") {
      if (first) return true;
      continue;
    }
    first = false;
    if (component == "..") return true;
    if (name_is_sensitive(component)) return true;
  }
  return false;
}

bool pipeline_workspace_path_is_ignored(std::string_view path,
                                        std::span<const std::string> patterns) {
  if (workspace_path_is_sensitive(path)) return true;
  std::string text = common::unicode::to_lower(path_key(common::unicode::from_utf8_lossy(path)));
  std::string_view rest = text;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == ".kelvarin" || segment == ".git") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return text.find(pattern) != std::string::npos;
  });
}

WorkspaceWatcher::WorkspaceWatcher(std::string root, std::vector<std::string> ignore_patterns)
    : root_(std::move(root)), ignore_patterns_(std::move(ignore_patterns)) {}

WorkspaceWatcher::~WorkspaceWatcher() {
  // Joins the watch thread before the channel it sends into goes away.
  source_.reset();
}

Result<std::unique_ptr<WorkspaceWatcher>> WorkspaceWatcher::create(
    const std::string& root, std::vector<std::string> ignore_patterns) {
  return create_with_source(root, std::move(ignore_patterns),
                            std::make_unique<InotifyEventSource>(kDebounceWindow));
}

Result<std::unique_ptr<WorkspaceWatcher>> WorkspaceWatcher::create_with_source(
    const std::string& root, std::vector<std::string> ignore_patterns,
    std::unique_ptr<EventSource> source) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return Error::from_errno(ec.value());
  std::unique_ptr<WorkspaceWatcher> watcher(
      new WorkspaceWatcher(canonical.string(), std::move(ignore_patterns)));
  if (auto started = source->start(watcher->root_, watcher->events_); !started.ok()) {
    return std::move(started).error();
  }
  watcher->source_ = std::move(source);
  return watcher;
}

std::uint64_t WorkspaceWatcher::baseline_bytes() const {
  std::lock_guard lock(baseline_mutex_);
  return baseline_bytes_;
}

void WorkspaceWatcher::seed_baseline(std::span<const records::source::SourceDocument> documents) {
  std::lock_guard lock(baseline_mutex_);
  for (const records::source::SourceDocument& document : documents) {
    const std::string& text = document.content;
    if (text.size() > kLargestFileBytes) continue;
    if (pipeline_workspace_path_is_ignored(document.source, ignore_patterns_)) continue;
    std::string key = path_key(document.source);
    if (baseline_.contains(key)) continue;
    std::uint64_t total = saturating_add(baseline_bytes_, text.size());
    if (total > kBaselineBudgetBytes) return;
    baseline_bytes_ = total;
    baseline_.emplace(std::move(key), text);
  }
}

std::vector<WorkspaceChangeEvent> WorkspaceWatcher::take_file_changes() {
  std::lock_guard drain(drain_mutex_);
  std::vector<WorkspaceChangeEvent> changes;
  std::unordered_set<std::string> reported;
  EventBatch batch;
  while (true) {
    switch (events_->try_receive(batch)) {
      case BatchChannel::Receive::kEmpty:
        return changes;
      case BatchChannel::Receive::kDisconnected:
        changes.push_back(error_event());
        return changes;
      case BatchChannel::Receive::kBatch:
        break;
    }
    if (batch.is_error()) {
      changes.push_back(error_event());
      return changes;
    }
    for (const DebouncedEvent& event : batch.events) {
      if (event.kind == EventKind::kAccess) continue;
      for (const std::string& path : event.paths) {
        std::string_view relative;
        if (root_ == "/") {
          if (!path.starts_with('/')) continue;
          relative = path;
        } else if (path.starts_with(root_) &&
                   (path.size() == root_.size() || path[root_.size()] == '/')) {
          relative = std::string_view(path).substr(root_.size());
        } else {
          continue;
        }
        while (relative.starts_with('/'))
          relative.remove_prefix(1);
        if (pipeline_workspace_path_is_ignored(relative, ignore_patterns_)) continue;
        // The text a page's source gives the same file (workspace::graph::path_text), so that its
        // events find the text its document was seeded with.
        std::string key = path_key(workspace::graph::path_text(relative));
        if (!reported.insert(key).second) continue;

        std::optional<std::string> previous;
        {
          std::lock_guard lock(baseline_mutex_);
          if (auto it = baseline_.find(key); it != baseline_.end()) previous = it->second;
        }
        std::string full = root_;
        if (!relative.empty()) {
          if (full.back() != '/') full.push_back('/');
          full.append(relative);
        }
        std::optional<std::string> current = read_current_text(full);
        {
          std::lock_guard lock(baseline_mutex_);
          if (auto it = baseline_.find(key); it != baseline_.end()) {
            baseline_bytes_ -= std::min<std::uint64_t>(baseline_bytes_, it->second.size());
            baseline_.erase(it);
          }
          if (current && saturating_add(baseline_bytes_, current->size()) <= kBaselineBudgetBytes) {
            baseline_bytes_ += current->size();
            baseline_.emplace(key, *current);
          }
        }
        changes.push_back({"file_" + std::string(event_kind_name(event.kind)), std::move(key),
                           std::move(previous), std::move(current), now_ms()});
      }
    }
  }
}

}  // namespace kelvarin::pipeline::watcher
