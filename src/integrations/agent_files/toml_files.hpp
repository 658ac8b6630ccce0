// TOML files of the agents: reading them, writing a tree in the standard form, and editing a
// user's file so that every line the edit does not concern keeps its text.
//
//   KELVARIN_ASSIGN_OR_RETURN(toml::value tree, agent_files::parse_toml(text, path.string()));
//   agent_files::TomlEdit edit;
//   edit.parent = "mcp_servers";
//   edit.removed = {"kelvarin", "vostrel"};
//   edit.added = {"kelvarin", server_table};
//   const std::string new_text = agent_files::edit_toml(text, tree, edit);
//
// Only the sources of the installers include this header: it brings in the TOML library.
#pragma once

#include <toml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::integrations::agent_files {

// The document in `text` as a tree (a table); text that is empty or white space only is an empty
// table. A syntax error is the parser's message, which names `name` and the line.
Result<toml::value> parse_toml(std::string_view text, const std::string& name);

// The table `table` as TOML text in the standard form: the plain members of every table first,
// then its sub-tables, each group in byte order of the names; a sub-table under a bracketed
// dotted header, left out when it holds only sub-tables; arrays (arrays of tables included, as
// inline tables) and inline values on one line. Every line ends with a line feed, and a blank
// line parts two tables. An empty table gives the empty text.
std::string toml_standard_form(const toml::value& table);

// A change to a TOML document. Everything it names sits in a table at the top level of the
// document.
struct TomlEdit {
  // The top-level table the members below belong to ("mcp_servers").
  std::string parent;
  // Members taken out of `parent`, each with everything under it.
  std::vector<std::string> removed;
  // Whether `parent` itself goes when the removal leaves it empty.
  bool drop_emptied_parent = false;
  // A member set in `parent` after the removal (`parent` is made when missing), written at the
  // end of the document in the standard form.
  std::optional<std::pair<std::string, toml::value>> added;
  // Plain values set in top-level tables: the value of a member that is there is replaced where
  // it stands, a missing member is put after the table's last member, a missing table is added
  // at the end of the document.
  struct Flag {
    std::string table;
    std::string key;
    toml::value value;
  };
  std::vector<Flag> flags;
};

// `tree` with `edit` applied. `tree` is a table whose `parent` and flag tables are tables or
// missing.
toml::value apply_toml_edit(toml::value tree, const TomlEdit& edit);

// The document `text` (whose tree is `tree`) with `edit` applied. Lines the edit does not concern
// keep their text; additions follow the rest after a blank line, in the standard form, and a
// document that was empty becomes the standard form of the new tree. When the document holds a
// shape that cannot be edited line by line (an inline `parent` or flag table, their members
// given as dotted keys at the top level), or the edited text would not read back as the new
// tree, the answer is the standard form of the new tree.
std::string edit_toml(std::string_view text, const toml::value& tree, const TomlEdit& edit);

}  // namespace kelvarin::integrations::agent_files
