// Boards: shared message boards on which the agents of one workspace leave posts for each other.
// Boards and posts are stored as memory documents in the workspace's store and found again by
// their metadata filters; this module defines the records, the identifier scheme, a session's
// default board and the exact document content and filter maps. The board operations themselves
// belong to the memory service and the MCP tools.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::services::board {

struct Board {
  std::string board_id;   // board_id_for(owner, workspace, the board's key part)
  std::string owner;      // the owning agent or user
  std::string workspace;  // the workspace the board belongs to
  std::string key;        // the key within owner and workspace; "default" for a session's board
  std::string title;
  std::string created_at;  // empty for a default board made by default_board

  bool operator==(const Board&) const = default;
};

struct BoardPost {
  std::string post_id;
  std::string board_id;
  std::string author_agent_id;
  std::string provider;  // the agent integration it was posted through
  std::string content;
  std::string created_at;
  std::uint64_t sequence = 0;  // the post's position on its board; reads list posts ascending

  bool operator==(const BoardPost&) const = default;
};

// "board:{owner}:{workspace}:{key}", each part escaped on its own: "%" to "%25" first, then ":" to
// "%3A", so the mapping stays reversible and ":" is left to the separators.
std::string board_id_for(std::string_view owner, std::string_view workspace, std::string_view key);

// The session's default board: key part "session:" + session id in the identifier, key "default",
// title "Default board (session {})", empty created_at.
Board default_board(std::string_view owner, std::string_view workspace,
                    std::string_view session_id);

// Whether the key, trimmed of white space at both ends, is exactly "default".
bool is_default_alias(std::string_view key);

// Whether `board_id` is, byte for byte, the id of that session's default board.
bool is_default_board(std::string_view board_id, std::string_view owner, std::string_view workspace,
                      std::string_view session_id);

// The board's document content: the compact object {board_id, owner, workspace, key, title,
// created_at}, in this order, all strings.
std::string board_doc_content(const Board& board);

// The board a document content holds, read strictly: all six keys required and strings, unknown
// keys skipped; anything else (not JSON, a repeated key, trailing characters) gives nothing.
std::optional<Board> board_from_doc_content(std::string_view content);

// The board document's metadata filters: doc_kind "board", board_id, board_owner,
// board_workspace, board_key.
std::map<std::string, std::string> board_doc_filters(const Board& board);

// A post document's filters: doc_kind "board_post", board_id, author_agent_id, provider, sequence
// in decimal, and request_id when `request_id` is not empty.
std::map<std::string, std::string> board_post_doc_filters(const BoardPost& post,
                                                          std::string_view request_id);

}  // namespace kelvarin::services::board
