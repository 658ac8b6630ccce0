/*
 * Builds board identifiers and converts boards to and from the JSON content and filter maps they
 * are stored with. One member list, fields(), drives both writing and reading, so the two
 * directions stay in step. The functions keep no state: a default board takes its identity from
 * the session through board_id_for, and is_default_board recomputes that id to compare.
 */
#include "services/board.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/unicode.hpp"

namespace kelvarin::services::board {

namespace {

using common::json::MaybeConst;

// A member added here also becomes a required key on reading, so contents stored without it no
// longer parse as a board.
template <MaybeConst<Board> Self, typename Field>
void fields(Self& b, Field&& field) {
  field("board_id", b.board_id);
  field("owner", b.owner);
  field("workspace", b.workspace);
  field("key", b.key);
  field("title", b.title);
  field("created_at", b.created_at);
}

std::string escape_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  // One pass over the input, so the percent sign put in for a colon is not escaped again: "a:b%"
  // becomes "a%3Ab%25".
  for (char c : part) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string board_id_for(std::string_view owner, std::string_view workspace, std::string_view key) {
  return fmt::format("board:{}:{}:{}", escape_part(owner), escape_part(workspace),
                     escape_part(key));
}

Board default_board(std::string_view owner, std::string_view workspace,
                    std::string_view session_id) {
  Board board;
  // Session "s7" of owner "a:b" in workspace "w" gives "board:a%3Ab:w:session%3As7". The id cannot
  // be rebuilt from board.key, which is "default" for each session.
  board.board_id = board_id_for(owner, workspace, fmt::format("session:{}", session_id));
  board.owner = std::string(owner);
  board.workspace = std::string(workspace);
  board.key = "default";
  board.title = fmt::format("{} (session {})", "Default board", session_id);
  return board;
}

bool is_default_alias(std::string_view key) {
  return common::unicode::trim_white_space(key) == "default";
}

bool is_default_board(std::string_view board_id, std::string_view owner, std::string_view workspace,
                      std::string_view session_id) {
  return board_id == default_board(owner, workspace, session_id).board_id;
}

std::string board_doc_content(const Board& board) {
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  fields(board, common::json::FieldWriter(w));
  w.end_object();
  return out;
}

std::optional<Board> board_from_doc_content(std::string_view content) {
  Result<common::json::Document> doc = common::json::Document::parse(content);
  if (!doc.ok()) return std::nullopt;
  // Only the object form is a board's content.
  if (!doc->root().is_object()) return std::nullopt;
  Board board;
  common::json::FieldReaders readers;
  // Binds the readers to the local board's members; read_record fills them, and on failure the
  // partly read board is dropped.
  fields(board, readers);
  if (!readers.read_record(doc->root(), "Board").ok()) return std::nullopt;
  return board;
}

std::map<std::string, std::string> board_doc_filters(const Board& board) {
  return {
      {"doc_kind", "board"},        {"board_id", board.board_id},
      {"board_owner", board.owner}, {"board_workspace", board.workspace},
      {"board_key", board.key},
  };
}

std::map<std::string, std::string> board_post_doc_filters(const BoardPost& post,
                                                          std::string_view request_id) {
  std::map<std::string, std::string> filters = {
      {"doc_kind", "board_post"},
      {"board_id", post.board_id},
      {"author_agent_id", post.author_agent_id},
      {"provider", post.provider},
      {"sequence", fmt::format("{}", post.sequence)},
  };
  if (!request_id.empty()) filters.emplace("request_id", std::string(request_id));
  return filters;
}

}  // namespace kelvarin::services::board
