/*
 * Checks the conversions between a message board's parts, its id, its stored JSON text and its
 * search filters. An id joins the escaped parts with colons, and the default board puts its
 * session id through the same escaping. The JSON text must read back to an equal board, while
 * malformed text gives no value. The filter maps repeat the ids as plain strings beside a document
 * kind. The tests work on literal values and share no state, so their order does not matter.
 */
#include "services/board.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kelvarin::services::board {
namespace {

TEST(BoardTest, Identifiers) {
  struct Case {
    std::string owner, workspace, key;
    std::string expected;
  };
  // A colon separates parts, so one inside a part becomes %3A. The percent sign is escaped too:
  // the key "%3A" becomes "%253A" and cannot collide with the key ":". An empty workspace keeps
  // its place between two colons.
  const std::vector<Case> cases = {
      {"a:b", "w", "50%", "board:a%3Ab:w:50%25"},
      {"o", "w", "%3A", "board:o:w:%253A"},
      {"o", "", "k", "board:o::k"},
      {"claude", "ws", "notes", "board:claude:ws:notes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(board_id_for(c.owner, c.workspace, c.key), c.expected) << c.expected;
  }
}

TEST(BoardTest, DefaultBoard) {
  const Board board = default_board("claude", "ws", "s1");
  EXPECT_EQ(board.board_id, "board:claude:ws:session%3As1");
  EXPECT_EQ(board.owner, "claude");
  EXPECT_EQ(board.workspace, "ws");
  // The key field says "default" while the id ends in the session part, so board_id_for on the
  // fields of this board would not give back its board_id.
  EXPECT_EQ(board.key, "default");
  EXPECT_EQ(board.title, "Default board (session s1)");
  EXPECT_EQ(board.created_at, "");
  // The session id is escaped like any part.
  EXPECT_EQ(default_board("o", "w", "a:b").board_id, "board:o:w:session%3Aa%3Ab");

  EXPECT_TRUE(is_default_board("board:claude:ws:session%3As1", "claude", "ws", "s1"));
  EXPECT_FALSE(is_default_board("board:claude:ws:session%3As1", "claude", "ws", "s2"));
  // The comparison is with the escaped id; the same session written with a bare colon does not
  // match.
  EXPECT_FALSE(is_default_board("board:claude:ws:session:s1", "claude", "ws", "s1"));
}

TEST(BoardTest, DefaultAlias) {
  struct Case {
    std::string key;
    bool expected;
  };
  // Surrounding white space is ignored, but case counts and the whole word must match. An empty
  // key is not taken as the default.
  const std::vector<Case> cases = {
      {"default", true},  {" default ", true},  {"\tdefault\n", true},
      {"Default", false}, {"default-2", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_default_alias(c.key), c.expected) << "'" << c.key << "'";
  }
}

TEST(BoardTest, ContentRoundTrip) {
  const Board board = default_board("claude", "ws", "s1");
  const std::string content = board_doc_content(board);
  // The text is compared exactly, so key order and the lack of spaces are fixed, and an empty
  // created_at is still written.
  EXPECT_EQ(content,
            "{\"board_id\":\"board:claude:ws:session%3As1\",\"owner\":\"claude\","
            "\"workspace\":\"ws\",\"key\":\"default\",\"title\":\"Default board (session s1)\","
            "\"created_at\":\"\"}");
  EXPECT_EQ(board_from_doc_content(content), board);
  EXPECT_EQ(board_from_doc_content(" \n" + content + "\n "), board);

  Board named{"board:o:w:k", "o", "w", "k", "Notes \"quoted\"", "2024-01-01T00:00:00Z"};
  EXPECT_EQ(board_from_doc_content(board_doc_content(named)), named);

  const std::string all_keys =
      R"("board_id":"b","owner":"o","workspace":"w","key":"k","title":"t","created_at":"c")";
  // An unknown key is skipped whatever the type of its value, here an array.
  EXPECT_TRUE(board_from_doc_content("{" + all_keys + ",\"extra\":[1]}").has_value());
  // Each of the six keys must appear once with a string value, in an object with nothing but white
  // space around it. The array holds the right values in the right order and is still refused.
  const std::vector<std::string> unreadable = {
      R"({"board_id":"b","owner":"o","workspace":"w","key":"k","created_at":"c"})",  // no title
      "{" + all_keys + ",\"title\":\"again\"}",                                      // repeated
      R"({"board_id":"b","owner":"o","workspace":"w","key":"k","title":1,"created_at":"c"})",
      "{" + all_keys + "} x",
      "[\"b\",\"o\",\"w\",\"k\",\"t\",\"c\"]",
      "",
      "not json",
  };
  for (const std::string& text : unreadable) {
    EXPECT_FALSE(board_from_doc_content(text).has_value()) << text;
  }
}

TEST(BoardTest, Filters) {
  const Board board{"board:o:w:k", "o", "w", "k", "t", "c"};
  EXPECT_EQ(board_doc_filters(board), (std::map<std::string, std::string>{
                                          {"doc_kind", "board"},
                                          {"board_id", "board:o:w:k"},
                                          {"board_owner", "o"},
                                          {"board_workspace", "w"},
                                          {"board_key", "k"},
                                      }));

  BoardPost post{"p1", "board:o:w:k", "agent-1", "codex", "hello", "2024", 0};
  // An empty request id leaves the request_id key out instead of storing an empty value.
  const std::map<std::string, std::string> without_request = {
      {"doc_kind", "board_post"}, {"board_id", "board:o:w:k"}, {"author_agent_id", "agent-1"},
      {"provider", "codex"},      {"sequence", "0"},
  };
  EXPECT_EQ(board_post_doc_filters(post, ""), without_request);

  // The largest uint64_t must be printed digit for digit; a detour through a signed or floating
  // type would change it.
  post.sequence = 18446744073709551615u;
  std::map<std::string, std::string> with_request = without_request;
  with_request["sequence"] = "18446744073709551615";
  with_request["request_id"] = "req-1";
  EXPECT_EQ(board_post_doc_filters(post, "req-1"), with_request);
}

}  // namespace
}  // namespace kelvarin::services::board
