// A pull reader of strict JSON text: the caller walks the structure it expects, value by value,
// and no tree of the whole text is built. Large documents read once (such as the query expansion
// lexicons, some 17 MB of JSON) are read this way, where a whole-text tree would cost several
// times the time and memory of the records it holds.
//
//   json_pull::Reader r(text);
//   KELVARIN_TRY_STATUS(r.begin_array());
//   for (;;) {
//     KELVARIN_ASSIGN_OR_RETURN(bool more, r.next_element());
//     if (!more) break;
//     KELVARIN_ASSIGN_OR_RETURN(std::string_view s, r.string());
//   }
//   KELVARIN_TRY_STATUS(r.finish());
//
// Syntax and type errors read as those of common/json ("expected `,` or `]`", "invalid type:
// integer `5`, expected a string", "trailing characters", ...), each followed by " at line L
// column C" of the byte where the reader stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kelvarin::common::json_pull {

class Reader {
 public:
  // The text must outlive the reader and every view it hands out.
  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, from its first byte after white space; kNull also for a byte that
  // starts no value (reading it then fails with the right syntax error).
  common::json::Kind peek();

  // Opens the array or object that must come next.
  Status begin_array();
  Status begin_object();
  // Inside an array, before each element: true when an element follows, false at the closing
  // bracket (which closes the array).
  Result<bool> next_element();
  // Inside an object: the next key, positioned at its value; nothing at the closing brace (which
  // closes the object). The view lasts until the next read.
  Result<std::optional<std::string_view>> next_key();

  // The next value as a string (escapes resolved; the view lasts until the next read).
  Result<std::string_view> string();
  // The next value as a number, read straight from its decimal text as the nearest 32-bit float
  // (±infinity beyond the 32-bit range).
  Result<float> f32();
  // Passes over the next value, whatever it is.
  Status skip_value();
  // After the last value: nothing but white space may remain.
  Status finish();

  // "invalid type: <the next value>, expected <expected>" at the next value.
  Error invalid_type(std::string_view expected);
  // `message` at byte `offset` of the text.
  Error error_at(std::size_t offset, std::string message) const;
  // Where the reader stands (a byte offset of the text).
  std::size_t offset() const { return pos_; }

 private:
  void skip_white_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  Status expect_value_start(std::string_view eof_what);
  // Enters the array or object whose bracket is next.
  Status open();
  Result<std::string_view> read_string();
  // The text of the number that starts here, checked against the JSON grammar.
  Result<std::string_view> read_number();
  Status read_literal(std::string_view word);
  std::string describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
  // One entry per open array or object: whether no element or member has been read yet.
  std::vector<char> first_;  // (not vector<bool>: this is read at every element)
  std::string scratch_;      // a string with escapes, resolved
};

}  // namespace kelvarin::common::json_pull
