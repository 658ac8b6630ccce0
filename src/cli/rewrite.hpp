// The argument rewriter of the `kelvarin` command line: it turns the friendly command syntax
// ("query TEXT", "install codex", "export graph json", ...) into the flat options that are all the
// parser knows, by editing the argument vector as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::cli {

// Renames an option throughout `argv`: "OLD" and "OLD=value" become "NEW" and "NEW=value"; a value
// that follows "OLD" as its own element is left as it is.
void replace_option(std::vector<std::string>& argv, std::string_view old_name,
                    std::string_view new_name);

// Renames a switch throughout `argv`: only elements exactly equal to `old_name` change.
void replace_switch(std::vector<std::string>& argv, std::string_view old_name,
                    std::string_view new_name);

// Turns the friendly command syntax into flat options. Element 0 is the program path and stays.
// Never fails: a command it cannot place becomes "--unknown-command VALUE", which the engine
// reports.
std::vector<std::string> rewrite_arguments(std::vector<std::string> argv);

}  // namespace kelvarin::cli
