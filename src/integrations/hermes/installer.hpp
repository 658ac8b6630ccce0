// The Hermes installer's text builders and its line editor of Hermes' YAML configuration. The
// install entry points are declared in integrations/hermes.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/hermes.hpp"

namespace kelvarin::integrations::hermes {

// `text` as a YAML double-quoted scalar: backslashes doubled, double quotes escaped, line feed,
// tab and carriage return as \n, \t and \r, the other C0 controls, DEL and the C1 controls as
// \xNN, U+2028 and U+2029 as \uNNNN, so that no text can end the scalar or start a new line.
std::string yaml_string(std::string_view text);

// The YAML lines of the server entry, each ending with a line feed:
//   {indent}kelvarin:
//   {indent}  command: {yaml_string(executable)}
//   {indent}  args: ["--hermes-serve", {yaml_string(root)}]
std::string server_block(std::string_view indent, std::string_view executable,
                         std::string_view root);

// The configuration text with the server entry put in: a missing or blank text becomes the
// `mcp_servers` mapping alone; without a `mcp_servers:` header line the mapping is appended and
// the old text kept byte for byte; else the header becomes a bare "mcp_servers:", a legacy
// vostrel entry is removed and the kelvarin entry replaced in place (or inserted first). Refuses
// a text holding a tab ("config contains tab indentation") and a top-level `mcp_servers` with an
// inline value ("mcp_servers has an inline value that is not an empty mapping").
Result<std::string> merge_server_entry(std::optional<std::string_view> text,
                                       std::string_view executable, std::string_view root);

}  // namespace kelvarin::integrations::hermes
