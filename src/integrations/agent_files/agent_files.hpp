// The toolkit of the agent installers: reading and writing the agents' own JSON and Markdown
// files so that a user's entries survive, a crash never leaves a torn file behind and a second
// install changes nothing.
//
//   KELVARIN_ASSIGN_OR_RETURN(nlohmann::json settings,
//                             agent_files::read_json_object(path, "Claude settings must be ..."));
//   settings["statusLine"] = ...;
//   KELVARIN_TRY_STATUS(agent_files::write_json_object(path, settings));
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace kelvarin::integrations::agent_files {

// ---- JSON files -------------------------------------------------------------------------------

// The top-level object of the JSON file at `path`, read with the strict reader: a member given
// twice at the top level fails with "duplicate field `{name}`". A path that cannot be examined
// (a missing file included) gives an empty object; a read failure is the I/O error; text that is
// not JSON (an empty file included) is the reader's error; JSON that is not an object is
// `not_object`.
Result<nlohmann::json> read_json_object(const std::filesystem::path& path,
                                        std::string_view not_object);

// As read_json_object, but JSON that is not an object fails as a record reader's type error
// ("invalid type: sequence, expected {expected} at line 1 column 0").
Result<nlohmann::json> read_json_record(const std::filesystem::path& path,
                                        std::string_view expected);

// Two blanks per level, every object's members in byte order of their names, no final line feed.
std::string pretty_json(const nlohmann::json& value);

// Writes `object` as pretty_json through write_file.
Status write_json_object(const std::filesystem::path& path, const nlohmann::json& object);

// ---- whole files ------------------------------------------------------------------------------

// Replaces the file at `path` with `bytes` so that it holds either the old or the new content,
// whatever happens: a temporary file in the same folder with the existing file's mode (a new
// file gets 0666 less the umask) is written, synced and renamed over the file, and the folder is
// synced. Missing parent folders are made. A symbolic link is followed and its target replaced,
// so that files kept elsewhere by a dotfile manager stay where they are. Errors are the
// operating system's, naming the path.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of the file at `path`; a missing file is std::nullopt. Other failures are the
// operating system's error, naming the path.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// ---- the project ------------------------------------------------------------------------------

// The canonical form of the project folder an install names; failure: the system's error under
// "failed to canonicalize {root}" (the path as given).
Result<std::filesystem::path> canonical_project(const std::filesystem::path& root);

// ---- command lines ----------------------------------------------------------------------------

// Always between single quotes, a single quote inside written as '\'' (POSIX shell quoting).
std::string shell_quote(std::string_view text);

// Bare when every character is alphanumeric (letters and digits of any script) or one of
// "+-./_", else shell_quote.
std::string shell_quote_if_needed(std::string_view text);

// The path of the running program as text, from the operating system (never looked up through
// PATH). A path that is gone (" (deleted)") or is not valid UTF-8 is refused, as is a failure to
// read it: "failed to locate kelvarin executable; refusing PATH-based installation" over the
// cause.
Result<std::string> executable_text();

// Makes executable_text answer `answer` (an error when it holds none) until the guard ends, when
// the answer before it is back in force.
class ExecutableOverride {
 public:
  explicit ExecutableOverride(std::optional<std::string> answer);
  ~ExecutableOverride();
  ExecutableOverride(const ExecutableOverride&) = delete;
  ExecutableOverride& operator=(const ExecutableOverride&) = delete;

 private:
  std::optional<std::optional<std::string>> previous_;
};

// ---- marked Markdown blocks -------------------------------------------------------------------

struct Markers {
  std::string_view start;
  std::string_view end;
};

// Where the block lies in `text`: from the first start marker to the end of the first end marker,
// when both are there and the end marker begins after the start marker.
std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text,
                                                              const Markers& markers);

// The text with `block` (trailing white space removed) in it: an existing block replaced in
// place, the text around it kept byte for byte; else the block and a line feed after the text
// with its trailing white space removed and two line feeds, or alone when the text is missing,
// empty or white space only.
std::string splice_block(const std::optional<std::string>& text, std::string_view block,
                         const Markers& markers);

// The text without its block, or std::nullopt when it has none.
std::optional<std::string> cut_block(std::string_view text, const Markers& markers);

// ---- hook groups ------------------------------------------------------------------------------

// A hook group running `command`: {"hooks": [{"command", "timeout", "type": "command"}]}, with
// "matcher" when given.
nlohmann::json hook_group(std::string_view command, int timeout,
                          std::optional<std::string_view> matcher = std::nullopt);

// Whether the group's "hooks" array holds a handler whose "command" text contains `mark`.
bool is_owned_group(const nlohmann::json& group, std::string_view mark);

// Takes the handlers whose "command" text contains `mark` out of every group of every array
// member of `hooks` (an object); drops groups and members emptied by that, and reports whether
// anything was removed. The caller drops `hooks` itself when it became empty.
bool remove_owned_handlers(nlohmann::json& hooks, std::string_view mark);

}  // namespace kelvarin::integrations::agent_files
