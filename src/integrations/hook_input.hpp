// What every agent hook command shares: the bounded reader of the hook's standard input, the
// members of its JSON record and the status line. The paths a hook settles are in
// integrations/hook_paths.hpp; the hook settings, the budget runner and the timing line in
// integrations/hook_settings.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kelvarin::integrations {

// The most bytes one hook input may hold; one byte more is refused.
inline constexpr std::size_t kHookInputLimit = 8'388'608;

// Reads `fd` to its end, at most kHookInputLimit + 1 bytes; more than the limit fails with
// "hook input exceeds 8388608 bytes" and the rest is left unread. Read errors are returned.
Result<std::string> read_bounded_input(int fd);

// The whole of standard input (or of `fd`) as text, bounded as read_bounded_input; bytes that are
// not UTF-8 are refused.
Result<std::string> read_bounded_stdin(int fd = STDIN_FILENO);

// The bounded input decoded as one JSON document (surrounding white space allowed), with the
// strict reader's messages. For the plain JSON value, the decoded tree.
Result<nlohmann::json> decode_hook_json(std::string_view text);

// Standard input (or `fd`) read as read_bounded_input does and decoded as one JSON document of
// type T: nlohmann::json for the plain value, else a record with a common::json `read` overload.
template <typename T>
Result<T> read_bounded_json(int fd = STDIN_FILENO) {
  KELVARIN_ASSIGN_OR_RETURN(std::string bytes, read_bounded_input(fd));
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return decode_hook_json(bytes);
  } else {
    return common::json::from_text<T>(bytes);
  }
}

// ---- members of a hook record -------------------------------------------------------------------

// The member `name` of a record as a text: "missing member `{name}`" when it is absent,
// "member `{name}` is not a string" when it is of another type.
Result<std::string> required_text_member(const nlohmann::json& record, std::string_view name);
// The member `name` into `into` when present and not null; another type than a text fails as
// above, and `into` is then left as it was.
Status optional_text_member(const nlohmann::json& record, std::string_view name,
                            std::optional<std::string>& into);
// As optional_text_member for a boolean ("member `{name}` is not a boolean").
Status optional_bool_member(const nlohmann::json& record, std::string_view name,
                            std::optional<bool>& into);
// The member's value when present and not null.
std::optional<nlohmann::json> optional_value_member(const nlohmann::json& record,
                                                    std::string_view name);
// The text, or JSON null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& text);

// ---- status lines ------------------------------------------------------------------------------

// The project folder a status line's input names: "workspace" -> "current_dir", else "cwd" (each
// only when it is a text), else "." (also for input that is not JSON). Used as given.
std::filesystem::path status_line_project_folder(std::string_view input_text);
// Whether a recording switch object holds "enabled": true.
bool recording_switch_on(const nlohmann::json& state);
// Prints "Kelvarin:{ON|OFF} | Record:{ON|OFF}" and a line feed, or `line` as given, and flushes.
Status print_status_line(bool memory_on, bool recording_on);
Status print_status_line(std::string_view line);

}  // namespace kelvarin::integrations
