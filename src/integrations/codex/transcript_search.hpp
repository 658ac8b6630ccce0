// Finding a Codex session transcript. Codex keeps one "rollout" file per session, named
// "rollout-{date and time}-{session id}.jsonl", somewhere below its sessions folder (by year and
// month). A hook input that names no usable transcript is served by searching the folder that the
// workspace's hook settings name (`hooks.codex_transcript_dir` in `.kelvarin/settings.toml`).
//
//   std::optional<fs::path> found = transcript_search::find_transcript(root, path, session_id);
//
// The search is breadth first, follows folder links, visits each folder (device and inode) once,
// lists each folder sorted by name, and gives up after looking at 10,000 entries in all. None of
// its failures is reported: they mean that there is no transcript.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvarin::integrations::codex::transcript_search {

// The most entries (files and folders alike) one search looks at.
inline constexpr std::size_t kMaxEntries = 10'000;

// The folder `hooks.codex_transcript_dir` names: as it stands when absolute, else joined to
// `root`. None when the settings file cannot be read or parsed, or the key is missing or not a
// string.
std::optional<std::filesystem::path> transcript_dir(const std::filesystem::path& root);

// Whether `name` is the rollout file name of the session: valid UTF-8, beginning with "rollout-"
// and ending with "-{session_id}.jsonl".
bool is_rollout_name(std::string_view name, std::string_view session_id);

// The first regular file below `dir` (breadth first, each listing in name order) whose name is the
// session's rollout name. None when there is none, when a folder cannot be listed, or when more
// than `max_entries` entries would have to be looked at.
std::optional<std::filesystem::path> search(const std::filesystem::path& dir,
                                            std::string_view session_id,
                                            std::size_t max_entries = kMaxEntries);

// The transcript of a Codex hook input: `transcript_path` when it is a regular file (links
// followed), else the search of the configured folder.
std::optional<std::filesystem::path> find_transcript(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& transcript_path,
    std::string_view session_id);

}  // namespace kelvarin::integrations::codex::transcript_search
