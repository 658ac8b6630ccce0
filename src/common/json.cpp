/*
 * Turns JSON text into values, either as a whole tree or step by step, reads those values into
 * typed data, and writes typed data back as JSON. A recursive-descent Parser reads the text held
 * by a Storage and puts lists, members and decoded strings in that Storage's arena, so values are
 * plain views that last no longer than the Storage. Document runs the parser once over the text,
 * while Stream drives it one step at a time. Readers report faults through a per-thread ReadState,
 * which selects the message form and holds the current path. Writer works from a stack of flags
 * that decides where commas and indentation go.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "common/unicode.hpp"

namespace kelvarin::common::json {

namespace detail {

// Bump allocator for values, members and decoded strings: a document is freed as a whole, and all
// its parts are trivially destructible.
class Arena {
 public:
  // Returns uninitialised memory that stays at its address until the arena dies. Sizes are rounded
  // up to a multiple of 8 (13 becomes 20 & ~7 = 16), so the next allocation starts 8-byte aligned
  // as well.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (bytes > left_) grow(bytes);
    void* p = next_;
    next_ += bytes;
    left_ -= bytes;
    return p;
  }

  template <typename T>
  T* copy(const T* from, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    // An empty list takes no space and is a null pointer, so readers must go by the count that is
    // stored beside it.
    if (count == 0) return nullptr;
    T* to = static_cast<T*>(allocate(sizeof(T) * count));
    std::memcpy(static_cast<void*>(to), from, sizeof(T) * count);
    return to;
  }

  const char* copy_chars(std::string_view s) {
    // Unlike copy, this gives a valid pointer for empty text, so the view built from it does not
    // hold null.
    if (s.empty()) return "";
    char* to = static_cast<char*>(allocate(s.size()));
    std::memcpy(to, s.data(), s.size());
    return to;
  }

 private:
  void grow(std::size_t bytes) {
    // The size is doubled before use, so the first block has 4096 bytes, the next 8192, and so on
    // up to 1 MiB. What was left of the previous block is given up.
    next_block_ = std::min<std::size_t>(next_block_ * 2, 1 << 20);
    // A request larger than the planned block gets a block of its own size, which it then fills
    // completely.
    std::size_t size = std::max(bytes, next_block_);
    // The vector may move its pointers when it grows, but the blocks they own stay put, so earlier
    // allocations remain valid.
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 2048;
};

static_assert(sizeof(Value) == 32 && sizeof(Member) == 48,
              "values stay small: a document holds many");

// Values keep the address of this object and pointers into its text and arena, so it must not be
// moved or copied once parsing has begun. Its owners therefore move a pointer to it instead.
struct Storage {
  // The input. The scanner relies on the terminating zero byte that std::string keeps after the
  // last character: it peeks one byte ahead before checking for the end.
  std::string text;
  // Must be set after text is filled and before a Parser is made, because the Parser works out its
  // end from it.
  std::size_t size = 0;
  // Offsets just past each newline, ascending. All newlines of valid JSON are white space.
  std::vector<std::uint64_t> line_starts;
  Arena arena;
  Value root;
};

namespace {

// How this thread's readers report (ReadScope) and, while paths are tracked, the place of the
// value being read, outermost first. Keys point into the document being read.
struct PathEntry {
  // Just a view: the key's text must outlive the entry. It is used when is_key is set, and index
  // otherwise.
  std::string_view key;
  std::size_t index = 0;
  bool is_key = false;
};

// The path is filled by PathSegment and read at the moment an error is built, so a segment has to
// be alive while its value is being read.
struct ReadState {
  ReaderKind kind = ReaderKind::kText;
  std::vector<PathEntry> path;
};

// Being per thread, the state needs no lock, but a ReadScope opened on one thread has no effect on
// another.
ReadState& read_state() {
  thread_local ReadState state;
  return state;
}

// "[0].messages[2].role": positions in brackets, keys after a "." except at the start.
void append_path_entry(std::string& out, bool is_key, std::string_view key, std::size_t index) {
  if (is_key) {
    if (!out.empty()) out += '.';
    out += key;
  } else {
    fmt::format_to(std::back_inserter(out), "[{}]", index);
  }
}

std::string path_text(std::span<const PathEntry> path) {
  std::string out;
  for (const PathEntry& e : path)
    append_path_entry(out, e.is_key, e.key, e.index);
  return out;
}

struct LineColumn {
  std::uint64_t line;
  std::uint64_t column;  // bytes since the start of the line
};

LineColumn line_column(const Storage& st, std::uint64_t offset) {
  auto it = std::upper_bound(st.line_starts.begin(), st.line_starts.end(), offset);
  std::uint64_t start_of_line = it == st.line_starts.begin() ? 0 : *(it - 1);
  return {1 + static_cast<std::uint64_t>(it - st.line_starts.begin()), offset - start_of_line};
}

// The same for text whose newlines have not all been recorded (errors found while parsing).
LineColumn scan_line_column(std::string_view text, std::uint64_t offset) {
  std::string_view before = text.substr(0, offset);
  std::size_t last = before.rfind('\n');
  std::uint64_t start_of_line = last == std::string_view::npos ? 0 : last + 1;
  std::uint64_t line = 1 + std::count(before.begin(), before.begin() + start_of_line, '\n');
  return {line, offset - start_of_line};
}

Error positioned(std::string_view message, LineColumn at) {
  return Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

// Marks ASCII bytes that a string may hold as they are. The zero byte is not among them, so a loop
// over plain bytes stops by itself at the text's terminator.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

// Multiplying this by a byte value repeats that byte eight times, which lets one operation test
// eight bytes.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each of the eight bytes (in memory order) that is a quote, a backslash or a
// control character; the lowest bit set is exact, bits above it may be false (from a borrow).
inline std::uint64_t bytes_to_escape(std::uint64_t x) {
  // The xor turns a matching byte into 0. Subtracting 1 from a 0 byte borrows and sets its high
  // bit, and the `& ~` drops bytes whose high bit was set to begin with.
  std::uint64_t quote = x ^ (kOnes * '"');
  std::uint64_t backslash = x ^ (kOnes * '\\');
  std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  // A byte below 0x20 goes under zero here: 0x1F - 0x20 gives 0xFF. A non-ASCII byte such as 0xC3
  // also keeps its high bit after the subtraction (0xA3), but `& ~x` removes it.
  std::uint64_t control = (x - kOnes * 0x20) & ~x;
  return (zero_quote | zero_backslash | control) & kHighs;
}

// Whether any of the eight bytes is a quote, a backslash, a control character or non-ASCII.
inline bool has_special_byte(std::uint64_t x) {
  // False bits appear just above a true one, so comparing with zero gives an exact answer even
  // though single bits may not.
  return bytes_to_escape(x) != 0 || (x & kHighs) != 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; unicode_escape makes sure of both. For
// 0xE9 the two-byte form applies: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Recursive descent over padded text. Error positions follow the rule stated in the header: an
// error found after consuming a byte points at that byte, one found while peeking points at the
// peeked byte.
class Parser {
 public:
  // Keeps raw pointers into the Storage's text, so neither the text nor its size may change while
  // the parser is in use.
  explicit Parser(Storage& st)
      : st_(st), begin_(st.text.c_str()), p_(begin_), end_(begin_ + st.size) {}

  Status parse() {
    if (!value(st_.root)) return take_error();
    skip_ws();
    // A complete value is not enough: `1 2` is refused here, at the 2.
    if (p_ != end_) {
      fail_peek("trailing characters");
      return take_error();
    }
    return {};
  }

  // ---- stepwise reading, for Stream ----------------------------------------------------------
  // Each step checks the syntax exactly as parse() does at the same place, so a text read step by
  // step fails where and as the whole-text parse fails.

  void start_stream() { transient_strings_ = true; }
  // To be called after a step has returned false, and once per failure, as the stored error is
  // moved out.
  Error take_stream_error() { return take_error(); }
  std::uint32_t offset() const { return static_cast<std::uint32_t>(p_ - begin_); }

  // The first byte of the next value, white space passed over.
  char peek() {
    // Newlines passed here are recorded for error positions. The reader moves on past them, so a
    // later call does not record them again.
    skip_ws();
    // At the end of the text this is the terminating zero byte, which starts no value.
    return *p_;
  }

  // A value without content for an error message: an array or object of the next byte's kind
  // starting here, or any kind spanning [start, end).
  Value stub(Kind kind, std::uint32_t start, std::uint32_t end) const {
    Value v;
    v.kind_ = kind;
    v.doc_ = &st_;
    v.start_ = start;
    v.end_ = end;
    return v;
  }

  // The next value, parsed whole; its strings last as long as the document.
  bool whole_value(Value& v) {
    // Strings inside the tree must survive the reading of later strings, so decoding goes to the
    // arena for this one value and back to the scratch buffer afterwards, whether or not it
    // succeeded.
    transient_strings_ = false;
    const bool ok = value(v);
    transient_strings_ = true;
    return ok;
  }
  // The next value that is no array or object (a string's escaped text lasts until the next
  // string), or any value checked and passed over.
  bool scalar(Value& v) { return value(v); }
  bool skip() {
    // With this off, arrays and objects are checked and counted but not copied to the arena, so
    // skipping large parts does not make the document grow.
    keep_values_ = false;
    Value v;
    const bool ok = value(v);
    keep_values_ = true;
    return ok;
  }

  // Enters the array or object whose bracket is next.
  bool open() {
    // The limit is shared with the recursive array() and object(), so opened levels and nested
    // levels inside a whole value add up. Starting from 128, 127 nested containers pass and the
    // 128th fails.
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    // Anything but '[' is taken for an object, so the caller must have checked that a bracket
    // comes next and that white space has been passed over.
    frames_.push_back({*p_ == '[', true});
    ++p_;
    return true;
  }
  bool in_array() const { return frames_.back().is_array; }
  bool open_containers() const { return !frames_.empty(); }

  // Inside an array: `more` when an element follows (the reader stands at it), else the array is
  // closed.
  bool next_element(bool& more) {
    Frame& frame = frames_.back();
    skip_ws();
    // Before the first element no comma is expected. In `[,1]` the comma is therefore taken as the
    // start of an element, and reading that element fails with "expected value".
    if (frame.first) {
      frame.first = false;
      if (*p_ == ']') return close(more);
      // At the end of the text *p_ is zero, but a zero byte may also stand in the text itself;
      // comparing the pointer with end_ tells the two apart.
      if (p_ == end_) return fail_peek("EOF while parsing a list");
    } else if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (*p_ == ']') return fail_peek("trailing comma");
      if (p_ == end_) return fail_peek(kEofValue);
    } else if (*p_ == ']') {
      return close(more);
    } else if (p_ == end_) {
      return fail_peek("EOF while parsing a list");
    } else {
      return fail_peek("expected `,` or `]`");
    }
    // The reader has not consumed anything of the element; the caller must read or skip it before
    // asking for the next one.
    more = true;
    return true;
  }

  // Inside an object: `more` with the next key (lasting until the next string read) and the
  // offset just past its closing quote, the reader standing at its value; else the object is
  // closed.
  bool next_member(bool& more, std::string_view& key, std::uint32_t& key_end) {
    Frame& frame = frames_.back();
    skip_ws();
    if (frame.first) {
      frame.first = false;
      if (*p_ == '}') return close(more);
      if (p_ == end_) return fail_peek("EOF while parsing an object");
    } else if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (*p_ == '}') return fail_peek("trailing comma");
      if (p_ == end_) return fail_peek(kEofValue);
    } else if (*p_ == '}') {
      return close(more);
    } else if (p_ == end_) {
      return fail_peek("EOF while parsing an object");
    } else {
      return fail_peek("expected `,` or `}`");
    }
    if (*p_ != '"') return fail_peek("key must be a string");
    ++p_;
    const char* data;
    std::size_t size;
    if (!string(data, size)) return false;
    key = {data, size};
    // Taken before the white space and the colon, so that an error about the key points at the
    // key.
    key_end = offset();
    skip_ws();
    if (*p_ != ':') {
      if (p_ == end_) return fail_peek("EOF while parsing an object");
      return fail_peek("expected `:`");
    }
    // Past the colon, but possibly before white space, which the reading of the value passes over.
    ++p_;
    more = true;
    return true;
  }

  // After the outermost value: nothing but white space.
  bool finish() {
    skip_ws();
    if (p_ != end_) return fail_peek("trailing characters");
    return true;
  }

 private:
  bool close(bool& more) {
    ++p_;
    // Ends the life of the Frame the callers hold a reference to, so they return right after this.
    frames_.pop_back();
    // Gives back the level taken by open(), so that siblings do not count as nesting.
    ++depth_;
    more = false;
    return true;
  }

  static constexpr const char* kEofValue = "EOF while parsing a value";
  static constexpr const char* kEofString = "EOF while parsing a string";

  bool fail_at(std::string_view message, std::uint64_t offset) {
    // An offset just past a byte doubles as that byte's one-based column. The line is found by
    // scanning the text, which costs time in proportion to its length but happens once, on
    // failure.
    error_ = positioned(message, scan_line_column({begin_, st_.size}, offset));
    return false;
  }
  // After consuming the faulty byte: points at it.
  bool fail_here(std::string_view message) { return fail_at(message, p_ - begin_); }
  // While peeking at the faulty byte (or the end).
  bool fail_peek(std::string_view message) {
    // The +1 turns the peeked byte's index into its column: in `[1,]` the bracket at index 3 is
    // reported at column 4. At the end there is no byte to point at, so the offset is held to the
    // text's size.
    return fail_at(message, std::min<std::uint64_t>(st_.size, p_ - begin_ + 1));
  }
  bool fail_eof(std::string_view message) { return fail_at(message, st_.size); }

  // The error found, with the path of the value in which it was found when paths are tracked.
  // The path is gathered while the failure unwinds: each array or object whose element failed
  // adds that element's place, so a fault in a container's own syntax names the container.
  Error take_error() {
    // Requires that a failure has been recorded, since the optional is read without a check.
    Error error = std::move(*error_);
    const ReadState& state = read_state();
    if (state.kind != ReaderKind::kPathTracking) return error;
    // Starts with the path of the value being read when this parse began, so a JSON text nested in
    // a field is reported below that field.
    std::string path = path_text(state.path);
    // Entries were added from the inside out, so they are read backwards to print the outermost
    // first.
    for (auto it = error_path_.rbegin(); it != error_path_.rend(); ++it)
      append_path_entry(path, it->is_key, it->key, it->index);
    if (path.empty()) return error;
    return Error(fmt::format("{}: {}", path, error.message()));
  }

  // Places of the failed elements, innermost first; only written while a failure unwinds.
  struct FailedAt {
    std::string key;
    std::size_t index = 0;
    bool is_key = false;
  };
  bool fail_in_element(std::size_t index) {
    // Returning false here lets the caller record the place and pass the failure on in one
    // statement.
    error_path_.push_back({{}, index, false});
    return false;
  }
  bool fail_in_member(std::string_view key) {
    error_path_.push_back({std::string(key), 0, true});
    return false;
  }

  void skip_ws() {
    for (;;) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        // Stores the offset of the next line's first byte. The reader moves forward alone, so the
        // list stays sorted, as the binary search in line_column needs.
        st_.line_starts.push_back(p_ - begin_);
      } else {
        return;
      }
    }
  }

  bool value(Value& v) {
    skip_ws();
    v.doc_ = &st_;
    // The cast loses nothing, because both entry points refuse texts of 2^32 - 1 bytes or more.
    v.start_ = static_cast<std::uint32_t>(p_ - begin_);
    switch (*p_) {
      case '{':
        if (!object(v)) return false;
        break;
      case '[':
        if (!array(v)) return false;
        break;
      case '"': {
        // string() and its helpers expect to start just after the opening quote.
        ++p_;
        const char* s;
        std::size_t n;
        if (!string(s, n)) return false;
        v.kind_ = Kind::kString;
        v.str_ = s;
        v.size_ = static_cast<std::uint32_t>(n);
        break;
      }
      case 't':
        if (!ident("true")) return false;
        v.kind_ = Kind::kBool;
        v.flag_ = true;
        break;
      case 'f':
        if (!ident("false")) return false;
        v.kind_ = Kind::kBool;
        v.flag_ = false;
        break;
      case 'n':
        if (!ident("null")) return false;
        v.kind_ = Kind::kNull;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!number(v)) return false;
        break;
      default:
        if (p_ == end_) return fail_peek(kEofValue);
        return fail_peek("expected value");
    }
    // Set last, when the reader stands just past the value; white space after it does not belong
    // to the span.
    v.end_ = static_cast<std::uint32_t>(p_ - begin_);
    return true;
  }

  bool ident(std::string_view word) {
    // The first letter was matched by the caller's switch. A text that ends early is an
    // end-of-input error (`nul`), while a wrong letter is consumed and pointed at (`nulx` fails at
    // the x).
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_) return fail_eof(kEofValue);
      char c = *p_++;
      if (c != word[i]) return fail_here("expected ident");
    }
    return true;
  }

  bool number(Value& v) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    std::uint64_t magnitude = 0;
    bool is_float = false;
    if (*p_ == '0') {
      ++p_;
      // A leading zero may be followed by a fraction or an exponent but by no further digit: 0 and
      // 0.5 pass, 01 fails.
      if (is_digit(*p_)) return fail_peek("invalid number");
    } else if (is_digit(*p_)) {
      // Up to 19 digits always fit in u64; beyond that check each step and fall back to float.
      const char* digits = p_;
      while (is_digit(*p_) && p_ - digits < 19) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
      while (is_digit(*p_)) {
        std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
        // After an overflow magnitude holds a wrapped value, which is not used because is_float is
        // set. For 18446744073709551616 the multiplication by 10 still fits, adding the last 6
        // does not, and the number becomes a float.
        if (!is_float && (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
                          __builtin_add_overflow(magnitude, d, &magnitude))) {
          is_float = true;
        }
        ++p_;
      }
    } else {
      // Reached just after a minus sign, as the caller enters with a digit or a '-'. A lone `-` at
      // the end is an end-of-input error, and anything else is consumed so that the error points
      // at it.
      if (p_ == end_) return fail_eof(kEofValue);
      ++p_;
      return fail_here("invalid number");
    }
    if (*p_ == '.') {
      ++p_;
      if (!is_digit(*p_)) {
        if (p_ == end_) return fail_peek(kEofValue);
        return fail_peek("invalid number");
      }
      while (is_digit(*p_))
        ++p_;
      // The notation decides the kind, not the value: 1.0 and 1e2 are floats, and integer readers
      // refuse them.
      is_float = true;
    }
    if (*p_ == 'e' || *p_ == 'E') {
      ++p_;
      if (*p_ == '+' || *p_ == '-') ++p_;
      // Checked before the digit test, so that `1e` and `1e+` at the end of the text are reported
      // as cut short and not as invalid.
      if (p_ == end_) return fail_eof(kEofValue);
      if (!is_digit(*p_)) {
        ++p_;
        return fail_here("invalid number");
      }
      while (is_digit(*p_))
        ++p_;
      is_float = true;
    }
    v.kind_ = Kind::kNumber;
    if (!is_float && !negative) {
      v.number_kind_ = NumberKind::kUnsigned;
      v.u_ = magnitude;
      return true;
    }
    // -0 is a float, as is a negative integer below the i64 range.
    if (!is_float && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      v.number_kind_ = NumberKind::kNegative;
      // Negating as unsigned avoids overflow for the lowest value: 0 - 2^63 is 2^63 again, which
      // converts to the smallest i64.
      v.i_ = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
      return true;
    }
    v.number_kind_ = NumberKind::kFloat;
    // Floats stay as text and are converted when read. A float reader can then round once from the
    // decimal digits, and not a second time by way of double.
    v.str_ = start;
    v.size_ = static_cast<std::uint32_t>(p_ - start);
    return true;
  }

  // One UTF-8 sequence starting at p_ (a byte >= 0x80): well-formed and no surrogates.
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    unsigned char lead = s[0];
    int continuation;
    // The range of the second byte is narrowed for four lead bytes: E0 and F0 would otherwise
    // admit overlong forms, ED the surrogates, and F4 values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Covers stray continuation bytes, C0, C1 and F5 upwards. Consuming one byte makes the error
      // point at the lead byte, as do the other failures in this method.
      ++p_;
      return fail_here("invalid unicode code point");
    }
    // The zero byte after the text is never a continuation byte, so this stops there.
    if (s[1] < low || s[1] > high) {
      ++p_;
      return fail_here("invalid unicode code point");
    }
    for (int i = 2; i <= continuation; ++i) {
      // Bytes are tested in order and the loop stops at the first bad one, so it does not read
      // beyond the text's terminator.
      if ((s[i] & 0xC0) != 0x80) {
        ++p_;
        return fail_here("invalid unicode code point");
      }
    }
    // The reader moves only after the full sequence has been accepted.
    p_ += continuation + 1;
    return true;
  }

  // A string whose opening quote has been consumed. Without escapes the result points into the
  // text; with them it is decoded into the arena.
  bool string(const char*& out, std::size_t& size) {
    const char* start = p_;
    for (;;) {
      // Skips eight plain bytes at a time. When a chunk holds anything special, the code below
      // handles one byte or one sequence, and then the next chunk is tried.
      while (end_ - p_ >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p_, 8);
        if (has_special_byte(chunk)) break;
        p_ += 8;
      }
      auto c = static_cast<unsigned char>(*p_);
      if (kPlain[c]) {
        ++p_;
      } else if (c == '"') {
        // The result has no terminator of its own, because the closing quote follows it in the
        // text; it must be used together with its size.
        out = start;
        size = static_cast<std::size_t>(p_ - start);
        ++p_;
        return true;
      } else if (c == '\\') {
        // The start is passed along, so that what was read before the first backslash is not lost.
        return escaped_string(start, out, size);
      } else if (c < 0x20) {
        // The terminator is below 0x20 as well, so the end of the text has to be ruled out before
        // blaming a control character.
        if (p_ == end_) return fail_eof(kEofString);
        ++p_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (!utf8_sequence()) {
        return false;
      }
    }
  }

  bool hex4(std::uint16_t& out) {
    // Checked first, so the four reads below stay inside the text.
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_eof(kEofString);
    }
    int value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(p_[i]);
      ok = ok && d >= 0;
      value = value * 16 + (d < 0 ? 0 : d);
    }
    // All four digits are consumed even if one is bad, so the error points at the last of them.
    p_ += 4;
    if (!ok) return fail_here("invalid escape");
    out = static_cast<std::uint16_t>(value);
    return true;
  }

  bool unicode_escape() {
    std::uint16_t first = 0;
    if (!hex4(first)) return false;
    std::uint32_t cp = first;
    // A second half of a surrogate pair cannot come first.
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return fail_here("lone leading surrogate in hex escape");
    }
    if (first >= 0xD800 && first <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (p_ == end_) return fail_eof(kEofString);
        if (*p_++ != expected) return fail_here("unexpected end of hex escape");
      }
      std::uint16_t second = 0;
      if (!hex4(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) {
        return fail_here("lone leading surrogate in hex escape");
      }
      cp = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
           (static_cast<std::uint32_t>(second) - 0xDC00);
    }
    append_utf8(scratch_, cp);
    return true;
  }

  bool escaped_string(const char* start, const char*& out, std::size_t& size) {
    // The scratch buffer starts with the plain text read so far; p_ stands at the first backslash.
    // Its memory is reused from string to string.
    scratch_.assign(start, p_);
    for (;;) {
      auto c = static_cast<unsigned char>(*p_);
      if (kPlain[c]) {
        const char* run = p_;
        while (kPlain[static_cast<unsigned char>(*p_)])
          ++p_;
        scratch_.append(run, p_);
      } else if (c == '"') {
        ++p_;
        // In transient mode the result points into the scratch buffer, and the next escaped string
        // overwrites it. Otherwise it is copied to the arena and lasts as long as the document.
        out = transient_strings_ ? scratch_.data() : st_.arena.copy_chars(scratch_);
        size = scratch_.size();
        return true;
      } else if (c == '\\') {
        ++p_;
        if (p_ == end_) return fail_eof(kEofString);
        // Consumed before the switch, so an unknown escape is reported at the letter and not at
        // the backslash.
        char e = *p_++;
        switch (e) {
          case '"':
            scratch_ += '"';
            break;
          case '\\':
            scratch_ += '\\';
            break;
          case '/':
            scratch_ += '/';
            break;
          case 'b':
            scratch_ += '\b';
            break;
          case 'f':
            scratch_ += '\f';
            break;
          case 'n':
            scratch_ += '\n';
            break;
          case 'r':
            scratch_ += '\r';
            break;
          case 't':
            scratch_ += '\t';
            break;
          case 'u':
            if (!unicode_escape()) return false;
            break;
          default:
            return fail_here("invalid escape");
        }
      } else if (c < 0x20) {
        if (p_ == end_) return fail_eof(kEofString);
        ++p_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        const char* seq = p_;
        // Non-ASCII text is checked here just as in strings without escapes, and copied after it
        // has been accepted.
        if (!utf8_sequence()) return false;
        scratch_.append(seq, p_);
      }
    }
  }

  bool array(Value& v) {
    // A failing return leaves the depth and the stack of values as they are, so a parser that has
    // failed must not be read from again.
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++p_;
    // values_ is one stack shared by all nesting levels, and mark is where this array's part
    // begins. In `[1,[2,3]]` the inner array has mark 1: it pushes 2 and 3, copies both out, cuts
    // the stack back to one entry, and the outer loop then pushes the inner array itself.
    std::size_t mark = values_.size();
    skip_ws();
    if (*p_ == ']') {
      ++p_;
    } else {
      if (p_ == end_) return fail_peek("EOF while parsing a list");
      for (std::size_t index = 0;; ++index) {
        Value item;
        // When paths are tracked, the index goes into the message; outer levels add theirs as the
        // failure passes through them.
        if (!value(item)) return fail_in_element(index);
        values_.push_back(item);
        skip_ws();
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (*p_ == ']') return fail_peek("trailing comma");
          if (p_ == end_) return fail_peek(kEofValue);
        } else if (*p_ == ']') {
          ++p_;
          break;
        } else if (p_ == end_) {
          return fail_peek("EOF while parsing a list");
        } else {
          return fail_peek("expected `,` or `]`");
        }
      }
    }
    ++depth_;
    v.kind_ = Kind::kArray;
    v.size_ = static_cast<std::uint32_t>(values_.size() - mark);
    // The elements move to the arena in one piece once their number is known. When values are not
    // kept, the size is set but there is nothing behind it, so such a value must not be looked
    // into.
    v.items_ = keep_values_ ? st_.arena.copy(values_.data() + mark, v.size_) : nullptr;
    values_.resize(mark);
    return true;
  }

  bool object(Value& v) {
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++p_;
    // Works like array(), with a stack of its own, so arrays and objects can nest in one another
    // without mixing their parts.
    std::size_t mark = members_.size();
    skip_ws();
    if (*p_ == '}') {
      ++p_;
    } else {
      if (p_ == end_) return fail_peek("EOF while parsing an object");
      for (;;) {
        if (*p_ != '"') return fail_peek("key must be a string");
        ++p_;
        Member m;
        const char* key;
        std::size_t key_size;
        if (!string(key, key_size)) return false;
        m.key_data = key;
        m.key_size = static_cast<std::uint32_t>(key_size);
        // Kept with the member so that a duplicate key can be reported at the key rather than at
        // its value.
        m.key_end = static_cast<std::uint32_t>(p_ - begin_);
        skip_ws();
        if (*p_ != ':') {
          if (p_ == end_) return fail_peek("EOF while parsing an object");
          return fail_peek("expected `:`");
        }
        ++p_;
        if (!value(m.value)) return fail_in_member(m.key());
        // Repeated keys are all kept, in the order of the text. What to do about them is left to
        // the readers: find takes the last, read_struct refuses the second.
        members_.push_back(m);
        skip_ws();
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (*p_ == '}') return fail_peek("trailing comma");
          if (p_ == end_) return fail_peek(kEofValue);
        } else if (*p_ == '}') {
          ++p_;
          break;
        } else if (p_ == end_) {
          return fail_peek("EOF while parsing an object");
        } else {
          return fail_peek("expected `,` or `}`");
        }
      }
    }
    ++depth_;
    v.kind_ = Kind::kObject;
    v.size_ = static_cast<std::uint32_t>(members_.size() - mark);
    v.members_ = keep_values_ ? st_.arena.copy(members_.data() + mark, v.size_) : nullptr;
    members_.resize(mark);
    return true;
  }

  Storage& st_;
  const char* begin_;
  const char* p_;
  const char* end_;
  // One more than the nesting allowed, since reaching 0 is the failure.
  int depth_ = 128;
  // Stream reading: strings with escapes are decoded into `scratch_` and last until the next
  // string, and a passed-over value keeps no tree.
  bool transient_strings_ = false;
  bool keep_values_ = true;
  // The arrays and objects a stream has opened, innermost last.
  struct Frame {
    bool is_array = false;
    bool first = true;  // nothing read inside yet
  };
  std::vector<Frame> frames_;
  // Set by the fail functions and taken by take_error.
  std::optional<Error> error_;
  std::string scratch_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  std::vector<FailedAt> error_path_;
};

// Lets readers leave out the path bookkeeping when nobody will print it.
bool tracking_path() {
  return read_state().kind == ReaderKind::kPathTracking;
}

bool plain_text_reader() {
  return read_state().kind == ReaderKind::kText;
}

// Adds one place to this thread's path until the destructor removes it. Segments must therefore be
// destroyed in the reverse order of their making, which scoped local variables ensure.
PathSegment::PathSegment(std::size_t index) {
  read_state().path.push_back({{}, index, false});
}

PathSegment::PathSegment(std::string_view key) {
  // The key is not copied and must outlive the segment.
  read_state().path.push_back({key, 0, true});
}

PathSegment::~PathSegment() {
  read_state().path.pop_back();
}

}  // namespace detail

ReadScope::ReadScope(ReaderKind kind) {
  detail::ReadState& state = detail::read_state();
  previous_kind_ = state.kind;
  // The entries already there are kept, so errors inside the new scope still show the path that
  // led to it.
  previous_depth_ = state.path.size();
  state.kind = kind;
}

ReadScope::~ReadScope() {
  detail::ReadState& state = detail::read_state();
  state.kind = previous_kind_;
  // Cuts the path back to its length at the start of the scope, whatever was added since.
  state.path.resize(previous_depth_);
}

namespace {

constexpr float kF32Max = std::numeric_limits<float>::max();

// The power of ten of the leading significant digit of a JSON number ("123.4" → 2, "0.05" → -2,
// "5e3" → 3); used to tell overflow from underflow. Saturates for absurd exponents.
long leading_exponent(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long int_digits = 0;
  long leading_zeros_after_point = 0;
  bool seen_nonzero = false;
  for (; i < t.size() && detail::is_digit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    // Counts digits from the first non-zero one, so leading zeros do not raise the exponent.
    if (seen_nonzero) ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && detail::is_digit(t[i]); ++i) {
      if (!seen_nonzero) {
        if (t[i] != '0') {
          seen_nonzero = true;
        } else {
          // Zeros count here until the first non-zero digit; later ones do not move the leading
          // digit.
          ++leading_zeros_after_point;
        }
      }
    }
  }
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    // Reads the sign and steps over it in one go.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    for (; i < t.size() && detail::is_digit(t[i]); ++i) {
      // The cap stops absurdly long exponents from overflowing; beyond it just the sign of the
      // result matters.
      exponent = std::min(exponent * 10 + (t[i] - '0'), 1'000'000'000L);
    }
    if (negative) exponent = -exponent;
  }
  // For 0.05e3 there are no integer digits and one zero after the point, so lead is -(1 + 1) = -2,
  // and with the exponent 3 the result is 1.
  long lead = int_digits > 0 ? int_digits - 1 : -(leading_zeros_after_point + 1);
  return lead + exponent;
}

// Parses a float text straight to T. Out of range: ±infinity (overflow) or ±0 (underflow);
// `overflowed` tells which.
template <typename T>
T parse_float(std::string_view text, bool& overflowed) {
  overflowed = false;
  T out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  bool negative = !text.empty() && text[0] == '-';
  // from_chars uses this one code for numbers too large and too small and leaves out unchanged, so
  // the text itself has to tell which it was.
  if (r.ec == std::errc::result_out_of_range) {
    // 1e400 has leading exponent 400 and becomes infinity; 1e-400 has -400 and becomes zero.
    if (leading_exponent(text) > 0) {
      overflowed = true;
      out = std::numeric_limits<T>::infinity();
    } else {
      out = 0;
    }
    // Also gives a negative zero for a tiny negative number.
    if (negative) out = -out;
  }
  return out;
}

// Digits and decimal exponent of the shortest round-trip form of a finite, non-zero value.
struct Shortest {
  bool negative = false;
  char digits[32];
  int count = 0;
  int exponent = 0;  // of the first digit
};

template <typename T>
Shortest shortest(T value) {
  char buf[64];
  // For 1234.5 the buffer holds 1.2345e+03, which becomes the digits 12345, count 5 and exponent
  // 3.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.count++] = *p;
  }
  ++p;  // 'e'
  bool negative_exponent = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < r.ptr; ++p)
    e = e * 10 + (*p - '0');
  s.exponent = negative_exponent ? -e : e;
  return s;
}

// The writer's float form: shortest digits, fixed notation while the leading digit's power of ten
// lies in (min_exp, max_exp), exponent notation otherwise.
template <typename T>
void append_shortest(std::string& out, T value, int max_exp, int min_exp) {
  // Zero has no leading digit to scale by, and its sign would be lost by a plain comparison, so it
  // is handled on its own.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  Shortest s = shortest(value);
  if (s.negative) out += '-';
  // For 1234.5, n is 5, kk is 4 and k is -1, so the point falls inside the digits.
  int n = s.count;
  int kk = s.exponent + 1;  // digits before the decimal point
  int k = kk - n;           // value = digits × 10^k
  // Integral values get their missing zeros and ".0". With max_exp 16, 1e15 has kk 16 and is
  // written out in full, while 1e16 has kk 17 and becomes 1e16.
  if (k >= 0 && kk <= max_exp) {
    out.append(s.digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_exp) {
    out.append(s.digits, kk);
    out += '.';
    out.append(s.digits + kk, n - kk);
  } else if (kk > min_exp && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(s.digits, n);
  } else {
    // One digit stands before the point, so the exponent is kk - 1. No plus sign is written, and
    // no point when there is a single digit.
    out += s.digits[0];
    if (n > 1) {
      out += '.';
      out.append(s.digits + 1, n - 1);
    }
    out += 'e';
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

// A double as error messages show it: every digit written out, never an exponent, ".0" added to
// integral values.
std::string display_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  Shortest s = shortest(d);
  std::string out;
  if (s.negative) out += '-';
  int n = s.count;
  int e = s.exponent;
  // The digits end at or before the point, and zeros fill the gap: 1.5e10 has digits 15 and e 10,
  // so nine zeros follow.
  if (e >= n - 1) {
    out.append(s.digits, n);
    out.append(static_cast<std::size_t>(e - (n - 1)), '0');
    out += ".0";
  } else if (e >= 0) {
    out.append(s.digits, e + 1);
    out += '.';
    out.append(s.digits + e + 1, n - e - 1);
  } else {
    out += "0.";
    // One zero fewer than the exponent's size: 0.001 has e -3 and gets two zeros before its digit.
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(s.digits, n);
  }
  return out;
}

std::uint64_t type_error_offset(const Value& v) {
  // Arrays and objects are blamed at their opening bracket, which may be far from their end; other
  // values at their last byte.
  Position p = (v.is_array() || v.is_object()) ? v.start() : v.end();
  return p.offset;
}

bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The escape both message forms give a control byte by name, or null for one they spell out.
const char* named_control_escape(unsigned char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  // Goes byte by byte, so the bytes of non-ASCII characters pass through as they are. The unsigned
  // type keeps them from comparing as below 0x20.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!is_control_byte(c)) {
      out += static_cast<char>(c);
    } else if (const char* named = named_control_escape(c)) {
      out += named;
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += fmt::format("\\u{{{:x}}}", c);
    }
  }
  out += '"';
  return out;
}

std::string escape_for_display(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works by code points, because bytes of broken sequences are shown singly and the control
  // characters U+0080 to U+009F take two bytes. Quotes and backslashes stay unescaped, unlike in
  // quote_for_message.
  for (const unicode::CodePoint& cp : unicode::code_points(s)) {
    const std::string_view bytes = s.substr(cp.offset, cp.length);
    if (!cp.valid) {
      for (unsigned char c : bytes)
        out += fmt::format("\\x{:02x}", c);
    } else if (cp.code_point >= 0x80 && cp.code_point <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.code_point));
    } else if (cp.length > 1 || !is_control_byte(static_cast<unsigned char>(bytes[0]))) {
      out += bytes;
    } else if (const char* named = named_control_escape(static_cast<unsigned char>(bytes[0]))) {
      out += named;
    } else if (bytes[0] == '\x1b') {
      out += "\\e";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
    }
  }
  return out;
}

// ---- Value
// ---------------------------------------------------------------------------------------

double Value::to_double() const {
  // Meant for numbers, as the kind of the value itself is not checked. Integers beyond 2^53 may be
  // rounded.
  switch (number_kind_) {
    case NumberKind::kUnsigned:
      return static_cast<double>(u_);
    case NumberKind::kNegative:
      return static_cast<double>(i_);
    case NumberKind::kFloat:
      break;
  }
  bool overflowed;
  // The flag is not passed on: a text out of range comes back as infinity or zero.
  return parse_float<double>(float_text(), overflowed);
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // Searches from the back, so the last of several equal keys wins: in `{"a":1,"a":2}` the result
  // is 2. The search is linear and compares each key it passes.
  for (std::size_t i = size_; i-- > 0;) {
    if (members_[i].key() == key) return &members_[i].value;
  }
  return nullptr;
}

Position Value::start() const {
  // Values made by DocumentBuilder are not tied to a text and have no position.
  if (!doc_) return {};
  auto lc = detail::line_column(*doc_, start_);
  // line_column counts the bytes before the offset; adding 1 makes it the column of the byte at
  // the offset.
  return {start_, lc.line, lc.column + 1};
}

Position Value::end() const {
  if (!doc_) return {};
  auto lc = detail::line_column(*doc_, end_);
  // The end offset lies just past the value, so this is the column after its last byte. Error
  // messages leave out the +1 and so name the last byte itself.
  return {end_, lc.line, lc.column + 1};
}

// ---- Document
// ------------------------------------------------------------------------------------

Document::Document() : storage_(std::make_unique<detail::Storage>()) {}
Document::Document(std::unique_ptr<detail::Storage> storage) : storage_(std::move(storage)) {}
// Moving passes on the pointer to the Storage, which stays where it is, so values taken from the
// document remain valid. The source is left without one.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view text) {
  // The text is copied because the parser needs a string it owns, with the terminator that a view
  // does not promise.
  return parse(std::string(text));
}

Result<Document> Document::parse(const char* text) {
  return parse(std::string(text));
}

Result<Document> Document::parse(std::string&& text) {
  // Offsets are stored in 32 bits; the limit also leaves room for the +1 of a position just past a
  // byte.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return Error::format("JSON text too large: {} bytes (the limit is 4 GiB)", text.size());
  }
  auto st = std::make_unique<detail::Storage>();
  // Moved before the parser is made, because values will point into this string.
  st->text = std::move(text);
  st->size = st->text.size();
  detail::Parser parser(*st);
  KELVARIN_TRY_STATUS(parser.parse());
  return Document(std::move(st));
}

Result<Document> Document::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const Value& Document::root() const {
  static const Value null_value;
  // A moved-from document answers with a null value that is shared and constant.
  return storage_ ? storage_->root : null_value;
}

// ---- DocumentBuilder
// -----------------------------------------------------------------------------

DocumentBuilder::DocumentBuilder() : storage_(std::make_unique<detail::Storage>()) {}
DocumentBuilder::~DocumentBuilder() = default;

Value DocumentBuilder::boolean(bool b) const {
  Value v;
  v.kind_ = Kind::kBool;
  v.flag_ = b;
  return v;
}

Value DocumentBuilder::unsigned_number(std::uint64_t n) const {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_kind_ = NumberKind::kUnsigned;
  v.u_ = n;
  return v;
}

// For numbers below zero: readers of unsigned types refuse this kind outright, and signed readers
// check just the lower bound.
Value DocumentBuilder::negative_number(std::int64_t n) const {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_kind_ = NumberKind::kNegative;
  v.i_ = n;
  return v;
}

Value DocumentBuilder::float_number(double d) {
  char buf[64];
  // Shortest form that reads back as the same double. The number is kept as text like a parsed
  // float, so both kinds take the same path when read.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_kind_ = NumberKind::kFloat;
  v.size_ = static_cast<std::uint32_t>(r.ptr - buf);
  v.str_ = storage_->arena.copy_chars({buf, v.size_});
  return v;
}

Value DocumentBuilder::string(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  // The caller's text need not outlive the call.
  v.str_ = storage_->arena.copy_chars(s);
  v.size_ = static_cast<std::uint32_t>(s.size());
  return v;
}

Value DocumentBuilder::array(std::span<const Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  // Copies the row of values but not what they point to, so items with content should come from
  // this same builder.
  v.items_ = storage_->arena.copy(items.data(), items.size());
  v.size_ = static_cast<std::uint32_t>(items.size());
  return v;
}

Value DocumentBuilder::object(std::span<const Member> members) {
  // The given members are read-only, so keys are redirected to the arena in a local copy, which is
  // then moved there as a whole.
  std::vector<Member> copied(members.begin(), members.end());
  for (Member& m : copied)
    m.key_data = storage_->arena.copy_chars(m.key());
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = storage_->arena.copy(copied.data(), copied.size());
  v.size_ = static_cast<std::uint32_t>(copied.size());
  return v;
}

Document DocumentBuilder::finish(const Value& root) && {
  storage_->root = root;
  // Hands over the Storage and leaves the builder without one, so nothing can be added afterwards.
  return Document(std::move(storage_));
}

// ---- errors
// --------------------------------------------------------------------------------------

Error error_at_offset(const Value& v, std::uint64_t offset, std::string message) {
  const detail::ReadState& state = detail::read_state();
  if (state.kind == ReaderKind::kPathTracking && !state.path.empty()) {
    message = fmt::format("{}: {}", detail::path_text(state.path), message);
  }
  // Values without a text, and readers of the kValue kind, get the message alone.
  if (!v.doc_ || state.kind == ReaderKind::kValue) return Error(std::move(message));
  return detail::positioned(message, detail::line_column(*v.doc_, offset));
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber:
      // Floats are converted for display, so the message shows the value and not the spelling of
      // the text: 1.50 appears as 1.5.
      switch (v.number_kind()) {
        case NumberKind::kUnsigned:
          return fmt::format("integer `{}`", v.as_unsigned());
        case NumberKind::kNegative:
          return fmt::format("integer `{}`", v.as_negative());
        case NumberKind::kFloat:
          return fmt::format("floating point `{}`", display_double(v.to_double()));
      }
      break;
    case Kind::kString:
      return "string " + quote_for_message(v.as_string());
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at_offset(v, type_error_offset(v),
                         fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
  return error_at_offset(v, type_error_offset(v),
                         fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

Error invalid_length(const Value& container, std::size_t length, std::string_view expected) {
  return error_at_offset(container, container.end().offset,
                         fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(const Value& object, std::string_view field) {
  return error_at_offset(object, object.end().offset, fmt::format("missing field `{}`", field));
}

Error duplicate_field(const Member& member) {
  // Points just past the repeated key; the member's value serves to find the document.
  return error_at_offset(member.value, member.key_end,
                         fmt::format("duplicate field `{}`", member.key()));
}

Error unknown_variant(const Value& v, std::string_view variant,
                      std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    return error_at_offset(v, v.end().offset,
                           fmt::format("unknown variant `{}`, there are no variants", variant));
  }
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return error_at_offset(v, v.end().offset,
                         fmt::format("unknown variant `{}`, expected {}", variant, expected));
}

Error syntax_error_at(const Value& v, std::string_view message) {
  // The +1 makes the column that of the value's first byte, as the parser's own errors do for a
  // peeked byte.
  return error_at_offset(v, v.start().offset + 1, std::string(message));
}

Error trailing_characters(const Value& v) {
  return syntax_error_at(v, "trailing characters");
}

Error too_long_array(const Value& array, std::size_t size) {
  // Without positions the surplus element cannot be pointed at, so the message gives the array's
  // length instead. Otherwise the first element too many is blamed, which requires array to hold
  // more than size elements.
  if (detail::read_state().kind == ReaderKind::kValue) {
    return invalid_length(array, array.size(), "fewer elements in array");
  }
  return trailing_characters(array.items()[size]);
}

// ---- reading
// -------------------------------------------------------------------------------------

namespace {

// Writes out only on success. The name appears in the message as what was expected.
Status read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (!v.is_number()) return invalid_type(v, name);
  switch (v.number_kind()) {
    case NumberKind::kUnsigned:
      if (v.as_unsigned() > max) return invalid_value(v, name);
      out = v.as_unsigned();
      return {};
    case NumberKind::kNegative:
      // Zero does not get here as a negative: the parser makes -0 a float.
      return invalid_value(v, name);
    case NumberKind::kFloat:
      break;
  }
  // A number with a fraction or exponent is the right JSON type but not an acceptable integer.
  return invalid_value(v, name);
}

Status read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name,
                   std::int64_t& out) {
  if (!v.is_number()) return invalid_type(v, name);
  switch (v.number_kind()) {
    case NumberKind::kUnsigned:
      // Compared as unsigned, since values above the i64 range would turn negative if converted
      // first. The lower bound needs no test here, because the callers pass a min below zero.
      if (v.as_unsigned() > static_cast<std::uint64_t>(max)) return invalid_value(v, name);
      out = static_cast<std::int64_t>(v.as_unsigned());
      return {};
    case NumberKind::kNegative:
      if (v.as_negative() < min) return invalid_value(v, name);
      out = v.as_negative();
      return {};
    case NumberKind::kFloat:
      break;
  }
  // A number with a fraction or exponent is the right JSON type but not an acceptable integer.
  return invalid_value(v, name);
}

Status read_f32(const Value& v, float& out, bool clamp) {
  if (!v.is_number()) return invalid_type(v, "f32");
  switch (v.number_kind()) {
    // Even the largest 64-bit integer is far inside the range of float, so just the float texts
    // below need clamping.
    case NumberKind::kUnsigned:
      out = static_cast<float>(v.as_unsigned());
      return {};
    case NumberKind::kNegative:
      out = static_cast<float>(v.as_negative());
      return {};
    case NumberKind::kFloat:
      break;
  }
  bool overflowed;
  out = parse_float<float>(v.float_text(), overflowed);
  // A text such as 1e39 is too large for float and comes out as infinity, which becomes the
  // largest finite value of the same sign. Without clamp the infinity is passed on as it is.
  if (clamp && std::isinf(out)) out = std::copysign(kF32Max, out);
  return {};
}

}  // namespace

Status read(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out.assign(v.as_string());
  return {};
}

Status read(const Value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

Status read(const Value& v, std::uint64_t& out) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Status read(const Value& v, std::uint32_t& out) {
  // Read into a wide variable first, so that out keeps its old value when the number does not fit.
  std::uint64_t wide = 0;
  KELVARIN_TRY_STATUS(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", wide));
  out = static_cast<std::uint32_t>(wide);
  return {};
}

Status read(const Value& v, std::int64_t& out) {
  return read_signed(v, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "i64", out);
}

Status read(const Value& v, std::int32_t& out) {
  std::int64_t wide = 0;
  KELVARIN_TRY_STATUS(read_signed(v, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max(), "i32", wide));
  out = static_cast<std::int32_t>(wide);
  return {};
}

Status read_integer_literal(const Value& v, std::uint64_t& out, std::string_view expected) {
  // Here a fraction or exponent makes the value the wrong type, whereas read() for integers calls
  // it a wrong value; the messages differ accordingly.
  if (!v.is_number() || v.number_kind() == NumberKind::kFloat) return invalid_type(v, expected);
  if (v.number_kind() == NumberKind::kNegative) return invalid_value(v, expected);
  out = v.as_unsigned();
  return {};
}

Status read_integer_literal(const Value& v, std::int64_t& out, std::string_view expected) {
  if (!v.is_number() || v.number_kind() == NumberKind::kFloat) return invalid_type(v, expected);
  if (v.number_kind() == NumberKind::kNegative) {
    out = v.as_negative();
    return {};
  }
  // Tested before the cast, which would turn larger numbers negative.
  if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid_value(v, expected);
  }
  out = static_cast<std::int64_t>(v.as_unsigned());
  return {};
}

Status read(const Value& v, float& out) {
  return read_f32(v, out, false);
}

Status read_f32_clamped(const Value& v, float& out) {
  return read_f32(v, out, true);
}

Status read(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  if (v.number_kind() != NumberKind::kFloat) {
    out = v.to_double();
    return {};
  }
  bool overflowed;
  out = parse_float<double>(v.float_text(), overflowed);
  // Too large is an error for double, though the float reader lets it pass as infinity. Too small
  // is accepted and gives zero.
  if (overflowed) return error_at_offset(v, v.end().offset, "number out of range");
  return {};
}

Status read(const Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  // Cleared before reading, so after a failure the map holds the entries read up to then and none
  // of its old content.
  out.clear();
  const bool track = detail::tracking_path();
  for (const Member& m : v.members()) {
    std::string value;
    if (track) {
      // The segment has to live until the error is built, since the path is read at that moment;
      // hence the separate branch with its own scope.
      detail::PathSegment segment(m.key());
      KELVARIN_TRY_STATUS(read(m.value, value));
    } else {
      KELVARIN_TRY_STATUS(read(m.value, value));
    }
    // A repeated key replaces the earlier entry, in line with Value::find.
    out.insert_or_assign(std::string(m.key()), std::move(value));
  }
  return {};
}

Status detail::read_struct(const Value& v, std::string_view struct_name,
                           std::span<const FieldRef> fields) {
  // Accepts an object, whose members are matched by name, or an array, whose elements are matched
  // by position.
  const bool track = tracking_path();
  if (v.is_object()) {
    // One bit per field, by its index in fields, so there may be at most 64 of them.
    std::uint64_t seen = 0;
    for (const Member& m : v.members()) {
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != m.key())
        ++index;
      if (index == fields.size()) continue;  // unknown keys are skipped
      std::uint64_t bit = std::uint64_t{1} << index;
      // Checked before the value is read, so the second value does not overwrite the first.
      if (seen & bit) return duplicate_field(m);
      seen |= bit;
      if (track) {
        PathSegment segment(m.key());
        // Calls the typed reader stored with the field, which writes straight into the record.
        // Fields read before a failure keep their new values.
        KELVARIN_TRY_STATUS(fields[index].call(fields[index].reader, m.value));
      } else {
        KELVARIN_TRY_STATUS(fields[index].call(fields[index].reader, m.value));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Fields that are absent and not required keep what the record held before.
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::kRequired) {
        return missing_field(v, fields[i].name);
      }
    }
    return {};
  }
  if (v.is_array()) {
    std::span<const Value> items = v.items();
    std::size_t given = std::min(items.size(), fields.size());
    // The elements are read before the length is judged, so a faulty element is reported in
    // preference to a wrong count.
    for (std::size_t i = 0; i < given; ++i) {
      if (track) {
        PathSegment segment(i);
        KELVARIN_TRY_STATUS(fields[i].call(fields[i].reader, items[i]));
      } else {
        KELVARIN_TRY_STATUS(fields[i].call(fields[i].reader, items[i]));
      }
    }
    if (items.size() > fields.size()) return too_long_array(v, fields.size());
    for (std::size_t i = given; i < fields.size(); ++i) {
      // Stricter than the object form: a field has to be kDefault to be left out here, while by
      // name it is enough not to be kRequired.
      if (fields[i].presence != Presence::kDefault) {
        // The length given is the position of the first field that had to be there, which may
        // exceed the number of elements when defaulted fields come before it.
        return invalid_length(v, i,
                              fmt::format("struct {} with {} element{}", struct_name, fields.size(),
                                          fields.size() == 1 ? "" : "s"));
      }
    }
    return {};
  }
  return invalid_type(v, fmt::format("struct {}", struct_name));
}

// ---- writing
// -------------------------------------------------------------------------------------

namespace {

// 0: copied as is; otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 'u';
  // The short forms replace the 'u' set by the loop, so they must come after it. Bytes from 0x7F
  // up stay 0 and are copied unchanged.
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// The reader refuses ill-formed UTF-8, so it is repaired here as unicode::from_utf8_lossy repairs
// it (one U+FFFD per maximal subpart) and every written text reads back. The text is validated
// and escaped eight bytes at a time without a branch per byte; eight bytes that hold an ill-formed
// sequence, and the last few bytes, go byte by byte.
void append_escaped(std::string& out, std::string_view s) {
  // Turning a bit's number into a byte's index further down works only when the first byte in
  // memory is the lowest in the word.
  static_assert(std::endian::native == std::endian::little);
  out += '"';
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unicode::Utf8Validator utf8;
  std::size_t i = 0;
  std::size_t run = 0;  // the first byte not yet copied
  auto escape = [&](std::size_t at, char e) {
    // Copies the pending plain text up to the byte, writes the escape, and restarts the run after
    // it. For `a"b`, the call at 1 copies a, writes \" and sets run to 2, leaving b for later.
    out.append(s.data() + run, at - run);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[b[at] >> 4], kHex[b[at] & 0xF]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
    run = at + 1;
  };
  // Writes U+FFFD for the ill-formed sequence at `start` and goes on after its maximal subpart.
  auto replace = [&](std::size_t start) {
    out.append(s.data() + run, start - run);
    out.append(kReplacementUtf8);
    i = start + unicode::decode_next(s, start).length;
    run = i;
    // The validator starts afresh, because the broken sequence has been dealt with and the next
    // byte begins a new one.
    utf8 = unicode::Utf8Validator();
  };
  // The lead byte of the sequence in progress before `end`.
  auto lead_before = [&](std::size_t end) {
    // Steps back over continuation bytes to the first byte that is none. It needs a sequence to be
    // open before `end`, or it would run past the start.
    do {
      --end;
    } while ((b[end] & 0xC0) == 0x80);
    return end;
  };
  // Most keys, ids and many texts start with plain ASCII, or are nothing else.
  while (n - i >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, b + i, 8);
    if (detail::has_special_byte(chunk)) break;
    i += 8;
  }
  // Takes the plain bytes before the first special one, or the last few of a short text. What was
  // passed is ASCII, so the fresh validator is right for the position reached.
  while (i < n && detail::kPlain[b[i]])
    ++i;
  for (;;) {
    while (n - i >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, b + i, 8);
      const std::uint64_t to_escape = detail::bytes_to_escape(chunk);
      // The chunk is checked on a copy of the state. If it is rejected, nothing of it has been
      // escaped and utf8 still describes position i, so the byte loop can do the same bytes again.
      unicode::Utf8Validator next = utf8;
#pragma GCC unroll 8
      for (std::size_t k = 0; k < 8; ++k)
        next.feed(b[i + k]);
      if (next.rejected()) break;
      // Visits the marked bytes from first to last, clearing the lowest bit each time. A mark may
      // be false: in `"#` the borrow from the quote also marks the '#', but its table entry is 0
      // and it is left alone.
      for (std::uint64_t found = to_escape; found != 0; found &= found - 1) {
        // The mark is the high bit of its byte, so bits 7, 15 and 23 divide down to the indices 0,
        // 1 and 2.
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(found) / 8);
        if (char e = kEscape[b[at]]; e != 0) escape(at, e);
      }
      // Carries an unfinished sequence over to the next chunk, so characters may lie across the
      // border.
      utf8 = next;
      i += 8;
    }
    if (i == n) break;
    // Handles at most eight bytes before the faster loop gets another try.
    for (const std::size_t stop = std::min(n, i + 8); i < stop; ++i) {
      const unsigned char c = b[i];
      // ASCII inside an open sequence is not taken here: it breaks that sequence, so the validator
      // must see it.
      if (c < 0x80 && utf8.between_sequences()) {
        if (char e = kEscape[c]; e != 0) escape(i, e);
        continue;
      }
      const bool was_between = utf8.between_sequences();
      utf8.feed(c);
      if (utf8.rejected()) {
        // If no sequence was open, the byte itself is the fault; otherwise the fault began at the
        // earlier lead byte. For C3 followed by 'a', C3 is replaced and reading goes on at the
        // 'a'.
        replace(was_between ? i : lead_before(i));
        break;
      }
    }
    if (i == n) {
      // A sequence cut short by the end of the text: all of it is the maximal subpart.
      if (!utf8.between_sequences()) replace(lead_before(n));
      break;
    }
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

void append_f32(std::string& out, float f) {
  // With these limits 1e12 is written out in full and 1e13 is not; below 1, 0.000001 is written
  // out and 0.0000001 becomes 1e-7.
  append_shortest(out, f, 13, -6);
}

void append_f64(std::string& out, double d) {
  append_shortest(out, d, 16, -5);
}

void Writer::newline_indent() {
  out_ += '\n';
  // The stack has one entry per open container, so its size is the depth.
  out_.append(2 * has_value_.size(), ' ');
}

void Writer::before_value() {
  // After a key the comma and the line break are already written, so the value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the top level has nothing to be separated from.
  if (has_value_.empty()) return;
  if (has_value_.back()) out_ += ',';
  has_value_.back() = true;
  if (style_ == Style::kPretty) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  bool had_value = has_value_.back();
  // Removed before the line break, so the closing bracket lines up with the line that opened it.
  // An empty object stays on one line as {}.
  has_value_.pop_back();
  if (style_ == Style::kPretty && had_value) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  bool had_value = has_value_.back();
  has_value_.pop_back();
  if (style_ == Style::kPretty && had_value) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view name) {
  // To be called inside an open object, as the stack must not be empty. It does the separating
  // itself and leaves after_key_ set, so that the next value does not do it again.
  if (has_value_.back()) out_ += ',';
  has_value_.back() = true;
  if (style_ == Style::kPretty) newline_indent();
  append_escaped(out_, name);
  if (style_ == Style::kPretty) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  // The longest u64 has 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::f32(float f) {
  // JSON has no form for infinity or NaN. The test comes before before_value, because null() calls
  // that itself and a second comma would follow otherwise.
  if (!std::isfinite(f)) return null();
  before_value();
  append_f32(out_, f);
  return *this;
}

Writer& Writer::f64(double d) {
  if (!std::isfinite(d)) return null();
  before_value();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::f32_finite(float f, float nan_as) {
  // A replacement that is itself not finite still ends up as null, by way of f32.
  if (std::isnan(f)) return f32(nan_as);
  if (std::isinf(f)) return f32(std::copysign(kF32Max, f));
  return f32(f);
}

void FieldWriter::operator()(std::string_view name, float value, Presence /*presence*/,
                             FiniteF32 form) const {
  // The presence plays no part in writing: the field is written in any case.
  w_.key(name).f32_finite(value, form.nan_as);
}

void FieldWriter::operator()(std::string_view name, const std::optional<std::vector<float>>& values,
                             Presence /*presence*/, FiniteF32 form) const {
  w_.key(name);
  if (!values) {
    // An absent list is written as null rather than left out.
    w_.null();
    return;
  }
  w_.begin_array();
  for (float value : *values)
    w_.f32_finite(value, form.nan_as);
  w_.end_array();
}

void FieldReaders::operator()(std::string_view name, float& value, Presence presence, FiniteF32) {
  // The member's type is hidden behind a void pointer and restored in the lambda. Member and
  // lambda must therefore agree on the type, and as the lambda captures nothing it converts to a
  // plain function pointer. The const_cast is sound because the member came in as a non-const
  // reference.
  add(name, presence, &value, [](const void* p, const Value& v) {
    return read_f32_clamped(v, *static_cast<float*>(const_cast<void*>(p)));
  });
}

void FieldReaders::operator()(std::string_view name, std::optional<std::vector<float>>& values,
                              Presence presence, FiniteF32) {
  add(name, presence, &values, [](const void* p, const Value& v) {
    auto& out = *static_cast<std::optional<std::vector<float>>*>(const_cast<void*>(p));
    // The clamped reader is applied to the single elements, so one oversized number does not turn
    // into an infinity in the list.
    return read_optional(v, out, [](const Value& list, std::vector<float>& to) {
      return read_list(list, to, read_f32_clamped);
    });
  });
}

void FieldWriter::operator()(std::string_view name, float value, Presence /*presence*/,
                             NonFiniteAs form) const {
  // Replaces both infinities as well as NaN by one value, whereas the FiniteF32 form keeps the
  // sign of an infinity by writing the largest float.
  w_.key(name).f32(std::isfinite(value) ? value : form.value);
}

void FieldReaders::operator()(std::string_view name, float& value, Presence presence, NonFiniteAs) {
  add(name, presence, &value, [](const void* p, const Value& v) {
    return read_f32_clamped(v, *static_cast<float*>(const_cast<void*>(p)));
  });
}

void FieldReaders::operator()(std::string_view name, std::uint64_t& value, Presence presence,
                              IntegerOnly) {
  add(name, presence, &value, [](const void* p, const Value& v) {
    // With this form 5 is accepted, but 5.0 and 5e0 are refused as the wrong type.
    return read_integer_literal(v, *static_cast<std::uint64_t*>(const_cast<void*>(p)));
  });
}

void FieldReaders::operator()(std::string_view name, std::int64_t& value, Presence presence,
                              IntegerOnly) {
  add(name, presence, &value, [](const void* p, const Value& v) {
    return read_integer_literal(v, *static_cast<std::int64_t*>(const_cast<void*>(p)));
  });
}

void FieldReaders::operator()(std::string_view name, std::optional<std::uint64_t>& value,
                              Presence presence, IntegerOnly) {
  add(name, presence, &value, [](const void* p, const Value& v) {
    auto& out = *static_cast<std::optional<std::uint64_t>*>(const_cast<void*>(p));
    // The inner lambda picks the right overload and supplies the default for the expected text,
    // neither of which a bare function name could do here.
    return read_optional(
        v, out, [](const Value& e, std::uint64_t& n) { return read_integer_literal(e, n); });
  });
}

void FieldReaders::operator()(std::string_view name, std::optional<std::int64_t>& value,
                              Presence presence, IntegerOnly) {
  add(name, presence, &value, [](const void* p, const Value& v) {
    auto& out = *static_cast<std::optional<std::int64_t>*>(const_cast<void*>(p));
    return read_optional(
        v, out, [](const Value& e, std::int64_t& n) { return read_integer_literal(e, n); });
  });
}

void FieldReaders::operator()(std::string_view name, std::uint64_t& value, Presence presence,
                              Usize) {
  add(name, presence, &value, [](const void* p, const Value& v) {
    // Differs from the IntegerOnly form just in the type named in messages.
    return read_integer_literal(v, *static_cast<std::uint64_t*>(const_cast<void*>(p)), "usize");
  });
}

void FieldReaders::add(std::string_view name, Presence presence, void* member,
                       Status (*call)(const void* member, const Value& v)) {
  // Surplus fields are counted but not stored, and read_record turns the count into an error. The
  // member's address is kept, so the record must stay in place until it has been read.
  if (size_ < kMaxFields) refs_[size_] = detail::FieldRef{name, presence, member, call};
  ++size_;
}

Status FieldReaders::read_record(const Value& v, std::string_view struct_name) const {
  // Comes before the span is built, which would otherwise reach beyond the array.
  if (size_ > kMaxFields) {
    return Error::format("struct {} has {} fields, more than {}", struct_name, size_, kMaxFields);
  }
  return detail::read_struct(v, struct_name, std::span<const detail::FieldRef>(refs_, size_));
}

void write(Writer& w, const std::map<std::string, std::string>& map) {
  w.begin_object();
  // std::map yields its keys in sorted order, so equal maps give equal text.
  for (const auto& [k, v] : map)
    w.key(k).string(v);
  w.end_object();
}

// ---- Stream
// --------------------------------------------------------------------------------------

struct Stream::State {
  explicit State(std::string&& text) {
    st.text = std::move(text);
    // Taken from the moved string and set before the parser is created, whose constructor computes
    // the end from it.
    st.size = st.text.size();
    parser.emplace(st);
    parser->start_stream();
  }

  detail::Storage st;
  std::optional<detail::Parser> parser;  // reads `st`, which stays in place
  bool pending = true;                   // the reader stands at a value it has not read
  bool failed = false;                   // a syntax error has ended the reading
};

Result<Stream> Stream::open(std::string&& text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return Error::format("JSON text too large: {} bytes (the limit is 4 GiB)", text.size());
  }
  // The State lives on the heap, so moving a Stream leaves the parser's pointers into it valid.
  return Stream(std::make_unique<State>(std::move(text)));
}

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Status Stream::syntax_failure() {
  // Noted so that settle does not go on reading after the parser has stopped in the middle of
  // something.
  state_->failed = true;
  return state_->parser->take_stream_error();
}

bool Stream::at_array() {
  return state_->parser->peek() == '[';
}

bool Stream::at_object() {
  return state_->parser->peek() == '{';
}

bool Stream::at_null() {
  // Looks at the first letter alone; `nul` passes this test and fails when the value is read.
  return state_->parser->peek() == 'n';
}

Result<Value> Stream::scalar_or_stand_in() {
  detail::Parser& parser = *state_->parser;
  const char c = parser.peek();
  if (c == '[' || c == '{') {
    // Nothing is consumed and the value stays pending, so the caller may still enter or skip the
    // container. The empty span at the bracket is enough for a type error to point at the right
    // place.
    return parser.stub(c == '[' ? Kind::kArray : Kind::kObject, parser.offset(), parser.offset());
  }
  Value v;
  if (!parser.scalar(v)) return syntax_failure().error();
  // Cleared after success; on failure the flag no longer matters, since failed is set.
  state_->pending = false;
  return v;
}

Result<Value> Stream::whole_value() {
  Value v;
  if (!state_->parser->whole_value(v)) return syntax_failure().error();
  state_->pending = false;
  return v;
}

Status Stream::skip() {
  if (!state_->parser->skip()) return syntax_failure();
  state_->pending = false;
  return {};
}

Result<std::uint32_t> Stream::begin() {
  detail::Parser& parser = *state_->parser;
  // Passes over white space first, because open() looks at the current byte directly and the start
  // must be that of the bracket.
  parser.peek();
  const std::uint32_t start = parser.offset();
  if (!parser.open()) return syntax_failure().error();
  state_->pending = false;
  // The caller keeps this offset to build a container_value once the container has been read.
  return start;
}

Result<bool> Stream::next_element() {
  bool more = false;
  if (!state_->parser->next_element(more)) return syntax_failure().error();
  // A further element means an unread value is waiting; a closed container leaves nothing pending.
  state_->pending = more;
  return more;
}

Result<std::optional<std::string_view>> Stream::next_key(std::uint32_t& key_end) {
  bool more = false;
  std::string_view key;
  if (!state_->parser->next_member(more, key, key_end)) return syntax_failure().error();
  state_->pending = more;
  if (!more) return std::optional<std::string_view>();
  // The view may point into the parser's scratch buffer, so it must be used or copied before the
  // next string is read.
  return std::optional<std::string_view>(key);
}

Value Stream::container_value(Kind kind, std::uint32_t start) const {
  // Called after the container has been closed, it spans from the bracket to just past its
  // partner, as in a parsed tree, so errors about missing fields land in the same place.
  return state_->parser->stub(kind, start, state_->parser->offset());
}

Value Stream::here() const {
  const std::uint32_t at = state_->parser->offset();
  return state_->parser->stub(Kind::kNull, at, at);
}

Error Stream::duplicate_field(std::string_view key, std::uint32_t key_end) const {
  Member member(key, state_->parser->stub(Kind::kNull, key_end, key_end));
  member.key_end = key_end;
  return json::duplicate_field(member);
}

Status Stream::finish() {
  if (!state_->parser->finish()) return syntax_failure();
  return {};
}

Error Stream::settle(Error error) {
  // A syntax error is already the final answer, and the parser cannot go on from it.
  if (state_->failed) return error;
  detail::Parser& parser = *state_->parser;
  // The value at which the caller gave up is passed over first, so that the reader stands where a
  // comma or a closing bracket may follow.
  if (state_->pending && !parser.skip()) return syntax_failure().error();
  // Reads the rest of the text for syntax alone. A turn either passes over one element or member,
  // or closes one container, so the loop ends at the outermost level. In `{"a":1,]` a complaint
  // about the 1 thus gives way to the syntax error after it, as it would if the text had been
  // parsed whole.
  while (parser.open_containers()) {
    bool more = false;
    bool ok;
    if (parser.in_array()) {
      ok = parser.next_element(more);
    } else {
      std::string_view key;
      std::uint32_t key_end = 0;
      ok = parser.next_member(more, key, key_end);
    }
    if (!ok || (more && !parser.skip())) return syntax_failure().error();
  }
  if (!parser.finish()) return syntax_failure().error();
  // The remaining text was well formed, so the caller's own error stands.
  return error;
}

}  // namespace kelvarin::common::json
