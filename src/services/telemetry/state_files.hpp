// How the telemetry writers reach their files in the project state directory without following
// a symbolic link: the project root is resolved once (it may be given through links or ".."), and
// from there `.kelvarin`, its sub-folders and every file are opened with O_NOFOLLOW, so a planted
// link can neither redirect nor truncate a telemetry file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace kelvarin::services::telemetry::detail {

// Status and telemetry files are bounded by their windows to a few megabytes; anything larger
// was not written by this system and is not read into memory.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{64} << 20;

// An open directory inside the project state directory and its path (for file names handed to
// path-based writers and for messages).
struct StateDir {
  common::files::UniqueFd fd;
  std::filesystem::path path;
};

// `<root>/.kelvarin/<sub>` (sub may be empty), the root resolved first.
std::filesystem::path state_dir_path(const std::filesystem::path& root, std::string_view sub = {});

// Creates the directory `<root>/.kelvarin/<sub>` with its missing parents (private: 0700) and
// opens it; a link at `.kelvarin` or below is refused.
Result<StateDir> create_state_dir(const std::filesystem::path& root, std::string_view sub = {});

// Opens the directory if it exists: nothing when it (or a parent) is missing, an error when a
// link is met or it cannot be opened.
Result<std::optional<StateDir>> open_state_dir(const std::filesystem::path& root,
                                               std::string_view sub = {});

// The content of the regular file `name` in `dir`: nothing when its metadata cannot be read (it
// does not exist); an error when it cannot be read (a link, not a regular file, too large).
Result<std::optional<std::string>> read_file_if_present(const StateDir& dir,
                                                        const std::string& name);

// Replaces `name` in `dir` through the crash-safe writer (temporary file, sync, rename); the file
// is private (0600).
Status replace_file(const StateDir& dir, const std::string& name, std::string_view bytes);

// A record read strictly from a file's text; the reader keeps the buffer instead of copying it.
template <typename T>
Result<T> parse_record(std::string&& text) {
  KELVARIN_ASSIGN_OR_RETURN(common::json::Document doc,
                            common::json::Document::parse(std::move(text)));
  return common::json::from_value<T>(doc.root());
}

// A record as pretty JSON, its buffer sized once from the text it replaces.
template <typename T>
std::string pretty_text(const T& record, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint + size_hint / 8 + 4096);
  common::json::Writer w(out, common::json::Style::kPretty);
  write(w, record);
  return out;
}

}  // namespace kelvarin::services::telemetry::detail
