/*
 * Parses JSON on demand by moving a byte position through the text as the caller asks for each
 * value. Every open array or object has a flag on a stack: open() pushes it, and next_element() or
 * next_key() pops it on meeting the closing bracket, so those two may only run while a container
 * of their kind is innermost. Between two such calls the caller must consume exactly one value, by
 * reading it, entering and finishing it, or skipping it. Strings without escapes are returned as
 * views of the text, the others as views of one shared buffer that the next escaped string
 * overwrites. Errors carry the line and column, and a failed call does not restore position or
 * stack, so reading cannot resume after one.
 */
#include "common/json_pull.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/unicode.hpp"

namespace kelvarin::common::json_pull {

namespace json = common::json;
namespace unicode = common::unicode;

namespace {

// The nesting depth common/json accepts: the 128th opening bracket fails.
constexpr std::size_t kMaxDepth = 127;

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes a string scan must stop at: the closing quote, escapes, control characters and the
// start of a multi-byte character (checked for well-formed UTF-8).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b)
    table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
  return table;
}();

// The value of a short plain decimal ("0.866", "-12", "1.5") when it can be had exactly: with at
// most 7 digits the digits form an integer that a 32-bit float holds exactly, and so does the
// power of ten below 10^11 it is divided by, so one correctly rounded division gives the float
// nearest to the decimal, as a full conversion would. Nothing for any other text.
std::optional<float> simple_decimal(std::string_view text) {
  // Indexed by the number of digits after the point: "0.866" gives mantissa 866 and fraction 3,
  // hence 866 / 1000.
  static constexpr float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                           1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  std::uint32_t digits = 0;
  std::uint32_t mantissa = 0;
  std::size_t fraction = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    // Leading zeros count towards the 7 digits too, so "0.1234567" has 8 and takes the full
    // conversion. An exponent letter or a second point also ends up here.
    if (!is_digit(c) || ++digits > 7) return std::nullopt;
    mantissa = mantissa * 10 + static_cast<std::uint32_t>(c - '0');
    if (in_fraction) ++fraction;
  }
  if (digits == 0 || fraction >= std::size(kPowersOfTen)) return std::nullopt;
  const float value = static_cast<float>(mantissa) / kPowersOfTen[fraction];
  // The sign is applied after the division because the integer mantissa cannot hold a negative
  // zero: "-0" becomes -0.0f.
  return negative ? -value : value;
}

// Returns -1 for a byte that is no hex digit, which the caller must test before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error Reader::error_at(std::size_t offset, std::string message) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(ErrorCode::kCorrupt,
               fmt::format("{} at line {} column {}", message, line, offset - line_start + 1));
}

json::Kind Reader::peek() {
  skip_white_space();
  if (pos_ >= text_.size()) return json::Kind::kNull;
  switch (text_[pos_]) {
    case '{':
      return json::Kind::kObject;
    case '[':
      return json::Kind::kArray;
    case '"':
      return json::Kind::kString;
    case 't':
    case 'f':
      return json::Kind::kBool;
    case '-':
      return json::Kind::kNumber;
    default:
      return is_digit(text_[pos_]) ? json::Kind::kNumber : json::Kind::kNull;
  }
}

// Once this succeeds, text_[pos_] is in range and is not white space; the callers index it without
// a further check.
Status Reader::expect_value_start(std::string_view eof_what) {
  skip_white_space();
  if (pos_ >= text_.size()) return error_at(pos_, fmt::format("EOF while parsing {}", eof_what));
  return {};
}

// The caller has already seen the bracket at pos_. Checking the depth before pushing also bounds
// the recursion of skip_value(), which enters every nested container through here.
Status Reader::open() {
  if (first_.size() >= kMaxDepth) return error_at(pos_, "recursion limit exceeded");
  ++pos_;
  first_.push_back(1);
  return {};
}

Status Reader::begin_array() {
  KELVARIN_TRY_STATUS(expect_value_start("a value"));
  if (text_[pos_] != '[') return invalid_type("a sequence");
  return open();
}

Status Reader::begin_object() {
  KELVARIN_TRY_STATUS(expect_value_start("a value"));
  if (text_[pos_] != '{') return invalid_type("a map");
  return open();
}

Result<bool> Reader::next_element() {
  skip_white_space();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a list");
  const char c = text_[pos_];
  // The flag separates "[]", where a closing bracket may come at once, from "[1,]", where one
  // after a comma is an error. It is cleared on the first element, so every later call demands a
  // comma or the bracket.
  if (first_.back()) {
    if (c == ']') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    first_.back() = 0;
    // The byte found here is not checked to start a value; for "[,1]" it is the read that follows
    // which reports the error.
    return true;
  }
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (c != ',') return error_at(pos_, "expected `,` or `]`");
  ++pos_;
  skip_white_space();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a value");
  if (text_[pos_] == ']') return error_at(pos_, "trailing comma");
  return true;
}

// Works as next_element() does, with the key and colon read as well. White space after the colon
// is left for the value's own read to skip.
Result<std::optional<std::string_view>> Reader::next_key() {
  skip_white_space();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing an object");
  if (first_.back()) {
    first_.back() = 0;
    if (text_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return std::optional<std::string_view>();
    }
  } else {
    if (text_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return std::optional<std::string_view>();
    }
    if (text_[pos_] != ',') return error_at(pos_, "expected `,` or `}`");
    ++pos_;
    skip_white_space();
    if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a value");
    if (text_[pos_] == '}') return error_at(pos_, "trailing comma");
  }
  if (text_[pos_] != '"') return error_at(pos_, "key must be a string");
  KELVARIN_ASSIGN_OR_RETURN(const std::string_view key, read_string());
  skip_white_space();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing an object");
  if (text_[pos_] != ':') return error_at(pos_, "expected `:`");
  ++pos_;
  return std::optional<std::string_view>(key);
}

Result<std::string_view> Reader::read_string() {
  // At the opening quote. Plain strings are handed out as views of the text; only a string with
  // escapes is copied into the scratch buffer.
  const std::size_t start = ++pos_;
  bool escaped = false;
  while (true) {
    // Plain ASCII runs in one tight loop; anything else is looked at below.
    const char* const begin = text_.data();
    std::size_t at = pos_;
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be a negative
    // index.
    while (at < text_.size() && !kNeedsCare[static_cast<unsigned char>(begin[at])])
      ++at;
    pos_ = at;
    if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a string");
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') break;
    if (byte == '\\') {
      escaped = true;
      break;
    }
    if (byte < 0x20) {
      return error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (byte < 0x80) {
      ++pos_;
      continue;
    }
    const unicode::Decoded d = unicode::decode_next(text_, pos_);
    if (!d.valid) return error_at(pos_, "invalid unicode code point");
    pos_ += d.length;
  }
  // pos_ is at the closing quote; the post-increment measures the length up to it and then steps
  // past it.
  if (!escaped) return text_.substr(start, pos_++ - start);

  // Everything before the first backslash has been checked already, so it is copied whole, and the
  // loop below starts on the backslash itself.
  scratch_.assign(text_.substr(start, pos_ - start));
  while (true) {
    if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a string");
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      ++pos_;
      return std::string_view(scratch_);
    }
    if (byte < 0x20) {
      return error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (byte >= 0x80) {
      const unicode::Decoded d = unicode::decode_next(text_, pos_);
      if (!d.valid) return error_at(pos_, "invalid unicode code point");
      scratch_.append(text_.substr(pos_, d.length));
      pos_ += d.length;
      continue;
    }
    if (byte != '\\') {
      scratch_ += static_cast<char>(byte);
      ++pos_;
      continue;
    }
    if (++pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a string");
    const char e = text_[pos_++];
    // A `continue` in these cases goes on with the outer loop, the escape being complete; only `u`
    // breaks out of the switch to the hex digits below.
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_ += e;
        continue;
      case 'b':
        scratch_ += '\b';
        continue;
      case 'f':
        scratch_ += '\f';
        continue;
      case 'n':
        scratch_ += '\n';
        continue;
      case 'r':
        scratch_ += '\r';
        continue;
      case 't':
        scratch_ += '\t';
        continue;
      case 'u':
        break;
      default:
        return error_at(pos_ - 1, "invalid escape");
    }
    const auto hex4 = [&]() -> Result<std::uint32_t> {
      // pos_ never exceeds the text size here, so the unsigned subtraction cannot wrap.
      if (text_.size() - pos_ < 4) return error_at(text_.size(), "unexpected end of hex escape");
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_value(text_[pos_ + i]);
        if (h < 0) return error_at(pos_ + i, "invalid escape");
        value = value * 16 + static_cast<std::uint32_t>(h);
      }
      pos_ += 4;
      return value;
    };
    KELVARIN_ASSIGN_OR_RETURN(std::uint32_t cp, hex4());
    // A trailing surrogate is only valid after a leading one, so meeting it first is an error.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at(pos_ - 1, "invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") {
        return error_at(pos_, "lone leading surrogate in hex escape");
      }
      pos_ += 2;
      KELVARIN_ASSIGN_OR_RETURN(const std::uint32_t low, hex4());
      if (low < 0xDC00 || low > 0xDFFF) return error_at(pos_ - 1, "invalid unicode code point");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    unicode::append_utf8(scratch_, static_cast<char32_t>(cp));
  }
}

Result<std::string_view> Reader::read_number() {
  const std::size_t start = pos_;
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
    return pos_ - from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a value");
  // A leading zero stands alone, as JSON requires. For "012" the number read is "0", and the "12"
  // left behind fails at the next structural step, such as the comma check in next_element().
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return error_at(pos_, "invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return error_at(pos_, "invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return error_at(pos_, "invalid number");
  }
  return text_.substr(start, pos_ - start);
}

// Stops at the first byte that differs. What follows the word is not examined: in "truex" the x is
// left for the next call to reject.
Status Reader::read_literal(std::string_view word) {
  for (const char c : word) {
    if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a value");
    if (text_[pos_] != c) return error_at(pos_, "expected ident");
    ++pos_;
  }
  return {};
}

Result<std::string_view> Reader::string() {
  KELVARIN_TRY_STATUS(expect_value_start("a value"));
  if (text_[pos_] != '"') return invalid_type("a string");
  return read_string();
}

Result<float> Reader::f32() {
  KELVARIN_TRY_STATUS(expect_value_start("a value"));
  if (peek() != json::Kind::kNumber) return invalid_type("f32");
  KELVARIN_ASSIGN_OR_RETURN(const std::string_view text, read_number());
  if (const std::optional<float> simple = simple_decimal(text)) return *simple;
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars leaves value untouched when the result is out of range, so the text is
  // converted again. std::strtod needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Too large gives ±infinity, too small the nearest 32-bit float (zero or a subnormal).
    value = static_cast<float>(std::strtod(std::string(text).c_str(), nullptr));
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return error_at(pos_, "invalid number");
  }
  return value;
}

// Skipped content is still fully checked, since it goes through the same readers as wanted values.
// Nested containers recurse, and an error inside one passes straight up.
Status Reader::skip_value() {
  KELVARIN_TRY_STATUS(expect_value_start("a value"));
  switch (text_[pos_]) {
    case '[': {
      KELVARIN_TRY_STATUS(open());
      while (true) {
        KELVARIN_ASSIGN_OR_RETURN(const bool more, next_element());
        if (!more) return {};
        KELVARIN_TRY_STATUS(skip_value());
      }
    }
    case '{': {
      KELVARIN_TRY_STATUS(open());
      while (true) {
        KELVARIN_ASSIGN_OR_RETURN(const auto key, next_key());
        if (!key) return {};
        KELVARIN_TRY_STATUS(skip_value());
      }
    }
    case '"': {
      auto s = read_string();
      if (!s.ok()) return std::move(s).error();
      return {};
    }
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case 'n':
      return read_literal("null");
    default:
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) return error_at(pos_, "expected value");
      auto number = read_number();
      if (!number.ok()) return std::move(number).error();
      return {};
  }
}

// The stack of open containers is not consulted, so each array or object must already have been
// read to its closing bracket.
Status Reader::finish() {
  skip_white_space();
  if (pos_ < text_.size()) return error_at(pos_, "trailing characters");
  return {};
}

// The caller must make sure that pos_ is inside the text and at a byte that can start a value.
std::string Reader::describe_next() {
  // Reads the value to name it; the reader is failing anyway, so its place no longer matters.
  const std::size_t start = pos_;
  switch (text_[pos_]) {
    case '[':
      return "sequence";
    case '{':
      return "map";
    case 't':
      return "boolean `true`";
    case 'f':
      return "boolean `false`";
    case 'n':
      return "null";
    case '"': {
      const auto s = read_string();
      pos_ = start;
      return s.ok() ? "string " + json::quote_for_message(*s) : "string";
    }
    default: {
      const auto number = read_number();
      pos_ = start;
      if (!number.ok()) return "value";
      const std::string_view text = *number;
      const bool integral = text.find_first_of(".eE") == std::string_view::npos;
      // Integers are printed from their parsed value. "-0", and integers too large for 64 bits
      // such as 18446744073709551616, are described as floating point with their text unchanged.
      if (integral && text != "-0") {
        if (text[0] == '-') {
          std::int64_t v = 0;
          const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
          if (r.ec == std::errc()) return fmt::format("integer `{}`", v);
        } else {
          std::uint64_t v = 0;
          const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
          if (r.ec == std::errc()) return fmt::format("integer `{}`", v);
        }
      }
      return fmt::format("floating point `{}`", text);
    }
  }
}

// A byte that starts no value is a syntax error, not a type mismatch, so it is reported as
// "expected value". Describing a string with escapes rewrites scratch_, so a view of that buffer
// obtained earlier must not be passed as `expected`.
Error Reader::invalid_type(std::string_view expected) {
  skip_white_space();
  if (pos_ >= text_.size()) return error_at(pos_, "EOF while parsing a value");
  const char c = text_[pos_];
  const bool starts_value = c == '[' || c == '{' || c == '"' || c == 't' || c == 'f' || c == 'n' ||
                            c == '-' || is_digit(c);
  if (!starts_value) return error_at(pos_, "expected value");
  // Saved first because describe_next() moves pos_ while it reads, and the error must point at the
  // start of the value.
  const std::size_t at = pos_;
  return error_at(at, fmt::format("invalid type: {}, expected {}", describe_next(), expected));
}

}  // namespace kelvarin::common::json_pull
