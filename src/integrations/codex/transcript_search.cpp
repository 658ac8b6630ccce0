/*
 * Finds a session's transcript by trying a given path first and then walking a configured folder
 * breadth first. The walk takes folders from a queue, has each one listed in name order, and tests
 * the entries against the rollout name pattern. One counter of looked-at entries and one set of
 * folder ids span the whole walk, so they bound its work and stop link loops. Failures of any kind
 * end as an empty result.
 */
#include "integrations/codex/transcript_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_settings.hpp"

namespace kelvarin::integrations::codex::transcript_search {
namespace {

namespace fs = std::filesystem;

using TranscriptSearchFolderId = std::pair<dev_t, ino_t>;

// The device and inode of a folder, links followed; none when it cannot be taken.
std::optional<TranscriptSearchFolderId> transcript_search_folder_id(const fs::path& path) {
  // Inode numbers are unique only within one device, so the id needs both.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return TranscriptSearchFolderId{info.st_dev, info.st_ino};
}

bool transcript_search_by_name(const fs::path& a, const fs::path& b) {
  return a.filename() < b.filename();
}

// The first `most` entries of a folder in name order; none when it cannot be listed. However
// large the folder, no more than twice `most` entries are held at a time.
std::optional<std::vector<fs::path>> transcript_search_listing(const fs::path& dir,
                                                               std::size_t most) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  // Once there are more than `most` entries, nth_element moves the smallest names to the front
  // without sorting them, and the rest are dropped.
  const auto keep_first = [&entries, most] {
    if (entries.size() <= most) return;
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(most),
                     entries.end(), transcript_search_by_name);
    entries.resize(most);
  };
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(it->path());
    // Cutting only at this size spreads the cost: with `most` 3, the eighth entry triggers a cut
    // back to three.
    if (entries.size() >= 2 * most + 2) keep_first();
  }
  // A failed increment turns the iterator into the end one, so the loop stops before its own check
  // sees the error.
  if (ec) return std::nullopt;
  keep_first();
  std::sort(entries.begin(), entries.end(), transcript_search_by_name);
  return entries;
}

}  // namespace

std::optional<fs::path> transcript_dir(const fs::path& root) {
  return hook_settings::hook_path_setting(root, "codex_transcript_dir");
}

bool is_rollout_name(std::string_view name, std::string_view session_id) {
  if (!common::unicode::is_valid_utf8(name)) return false;
  const std::string suffix = "-" + std::string(session_id) + ".jsonl";
  constexpr std::string_view kPrefix = "rollout-";
  // The length test stops prefix and suffix from sharing a hyphen: for session "abc",
  // "rollout-abc.jsonl" has 17 characters but needs 18.
  return name.size() >= kPrefix.size() + suffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(suffix);
}

std::optional<fs::path> search(const fs::path& dir, std::string_view session_id,
                               std::size_t max_entries) {
  std::set<TranscriptSearchFolderId> visited;
  if (const auto id = transcript_search_folder_id(dir)) visited.insert(*id);
  std::deque<fs::path> queue{dir};
  std::size_t looked = 0;
  while (!queue.empty()) {
    const fs::path folder = std::move(queue.front());
    queue.pop_front();
    // One entry past the budget is enough to tell that the budget runs out in this folder.
    const std::optional<std::vector<fs::path>> entries =
        transcript_search_listing(folder, max_entries - looked + 1);
    if (!entries) return std::nullopt;
    for (const fs::path& entry : *entries) {
      // With a budget of 10 and 8 looked at, up to three entries are listed; the third ends the
      // search. `looked` therefore never exceeds the budget when the next listing subtracts it.
      if (++looked > max_entries) return std::nullopt;
      std::error_code ec;
      const fs::file_status status = fs::status(entry, ec);
      if (ec) continue;  // a dangling link or an entry that cannot be read
      if (fs::is_directory(status)) {
        const std::optional<TranscriptSearchFolderId> id = transcript_search_folder_id(entry);
        // A folder already reached by another path is skipped, though its entry still counts.
        if (!id || !visited.insert(*id).second) continue;
        queue.push_back(entry);
        continue;
      }
      if (fs::is_regular_file(status) && is_rollout_name(entry.filename().native(), session_id)) {
        return entry;
      }
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_transcript(const fs::path& root,
                                        const std::optional<fs::path>& transcript_path,
                                        std::string_view session_id) {
  if (transcript_path) {
    std::error_code ec;
    // The error code overload makes a missing file fall through to the search instead of throwing.
    if (fs::is_regular_file(*transcript_path, ec)) return *transcript_path;
  }
  const std::optional<fs::path> dir = transcript_dir(root);
  if (!dir) return std::nullopt;
  return search(*dir, session_id);
}

}  // namespace kelvarin::integrations::codex::transcript_search
