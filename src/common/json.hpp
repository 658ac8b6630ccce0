// The strict reader and writer of kelvarin's own records.
//
// Reader: `Document::parse` turns JSON text into a small tree of `Value`s that remembers where
// every value starts and ends, keeps an object's members in input order (a repeated key stays
// visible) and keeps integers exact over the whole u64/i64 range. Record readers are written
// against `Value` with `read_struct` and the `read` overloads below, so that one reader serves JSON
// text, JSON bytes and an in-memory JSON tree (json_tree.hpp converts such a tree to a Document).
//
// Error texts follow the forms every reader of the system shares (they are what agents and people
// see, so they are fixed here once):
//   invalid type: <found>, expected <what>          a value of the wrong JSON type
//   invalid value: <found>, expected <what>         right type, unacceptable value (-1 for u64)
//   invalid length N, expected struct X with M elements   ("with 1 element" for one field)
//   invalid length N, expected a tuple of size 2          (a pair given as a short array)
//   missing field `x`        duplicate field `x`
//   unknown variant `x`, expected `a`              (one name)
//                             expected `a` or `b`   (two names)
//                             expected one of `a`, `b`, `c`   (three or more)
// <found> is one of: null, boolean `true`, integer `5`, integer `-5`, floating point `1.5`,
// string "abc", sequence, map. A float is shown with all the digits needed to read it back as a
// 64-bit double, never in exponent form, and with ".0" when integral (`1e20` shows as
// `100000000000000000000.0`). A string is shown in double quotes with `\"`, `\\`, `\n`, `\r`,
// `\t`, `\0` and other control characters as `\u{1b}`. Integers beyond the u64/i64 range, `-0`
// and every number with a fraction or exponent are floating point. <what> names the expectation:
// "a string", "a boolean", "u64", "i64", "u32", "f32", "f64", "usize", "a sequence", "a map",
// "a tuple of size 2", "struct X".
//
// Syntax errors: "EOF while parsing a value|a string|a list|an object", "expected value",
// "expected ident", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
// "key must be a string", "trailing comma", "trailing characters", "invalid number",
// "number out of range", "invalid escape", "invalid unicode code point" (also for invalid UTF-8),
// "control character (\u0000-\u001F) found while parsing a string",
// "lone leading surrogate in hex escape", "unexpected end of hex escape",
// "recursion limit exceeded" (128 levels of arrays and objects; the 128th opening bracket fails).
//
// Every error of a value that came from text ends with " at line L column C"; values converted
// from a JSON tree have no position and their errors no suffix. Lines count from 1. The column is
// counted in bytes: for syntax errors and for type errors of strings, numbers, booleans and null it
// is the column (from 1) of the last byte read, so a type error points at the value's last byte;
// a type error of an array or object points just before its opening bracket; missing-field and
// invalid-length errors point at the closing bracket of their object or array; a duplicate field
// points at the closing quote of the repeated key.
//
// How a reader reports depends on the ReadScope of the calling thread (see ReaderKind): a text
// reader as above; a path-tracking text reader also names the failing value's place, as in
// "[0].messages[2].role: invalid type: integer `5`, expected a string at line 1 column 80"; a
// reader of a generic value (a JSON tree) gives bare messages and refuses a record given as too
// long an array with "invalid length N, expected fewer elements in array" instead of "trailing
// characters".
//
// Stream: the same reading without the tree, step by step over the text, for texts too large to
// hold twice (common/json_stream.hpp reads records with it).
//
// Writer: `Writer` appends compact or pretty (two-space) JSON to a string in the order the caller
// writes keys. See the class for number and string forms.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {

class Document;
struct Member;
class DocumentBuilder;
namespace detail {
struct Storage;
class Parser;
}  // namespace detail

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// How a number was written: a non-negative integer that fits in u64, a negative integer that fits
// in i64, or anything else (fraction, exponent, `-0`, an integer beyond those ranges).
enum class NumberKind : std::uint8_t { kUnsigned, kNegative, kFloat };

// Where a value sits in its text: byte offset from the start, line from 1, column from 1 (bytes).
struct Position {
  std::uint64_t offset = 0;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// One JSON value of a Document. A Value points into its Document and must not outlive it.
class Value {
 public:
  Value() : u_(0) {}  // null, without position

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return flag_; }
  std::string_view as_string() const { return {str_, size_}; }
  NumberKind number_kind() const { return number_kind_; }
  std::uint64_t as_unsigned() const { return u_; }               // NumberKind::kUnsigned
  std::int64_t as_negative() const { return i_; }                // NumberKind::kNegative
  std::string_view float_text() const { return {str_, size_}; }  // NumberKind::kFloat
  // The number as the nearest double (±infinity beyond its range).
  double to_double() const;
  std::span<const Value> items() const { return {items_, size_}; }
  std::span<const Member> members() const;
  // Elements of an array, members of an object, bytes of a string.
  std::size_t size() const { return size_; }
  // The last member named `key` of an object, or null when there is none.
  const Value* find(std::string_view key) const;

  // Whether the value came from text (and so has positions).
  bool has_position() const { return doc_ != nullptr; }
  // First byte of the value, and the byte just past its end.
  Position start() const;
  Position end() const;

 private:
  friend class detail::Parser;
  friend class DocumentBuilder;
  friend Error error_at_offset(const Value& v, std::uint64_t offset, std::string message);

  Kind kind_ = Kind::kNull;
  NumberKind number_kind_ = NumberKind::kUnsigned;
  bool flag_ = false;
  std::uint32_t size_ = 0;
  union {
    const char* str_;
    const Value* items_;
    const Member* members_;
    std::uint64_t u_;
    std::int64_t i_;
  };
  std::uint32_t start_ = 0;  // byte offsets; texts are limited to 4 GiB
  std::uint32_t end_ = 0;
  const detail::Storage* doc_ = nullptr;
};

struct Member {
  Member() = default;
  Member(std::string_view key, const Value& value)
      : key_data(key.data()), key_size(static_cast<std::uint32_t>(key.size())), value(value) {}

  std::string_view key() const { return {key_data, key_size}; }

  const char* key_data = "";
  std::uint32_t key_size = 0;
  std::uint32_t key_end = 0;  // offset just past the key's closing quote
  Value value;
};

inline std::span<const Member> Value::members() const {
  return {members_, size_};
}

// A parsed JSON text (or a converted JSON tree) that owns every value, string and number text.
// Moving a Document keeps its Values valid.
class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Strict JSON: one value, white space around it, nothing else. Texts of 4 GiB or more are
  // refused.
  static Result<Document> parse(std::string_view text);  // copies the text
  static Result<Document> parse(const char* text);
  static Result<Document> parse(std::string&& text);  // keeps the buffer, no copy
  static Result<Document> parse(std::span<const std::uint8_t> bytes);

  const Value& root() const;

 private:
  friend class DocumentBuilder;
  explicit Document(std::unique_ptr<detail::Storage> storage);
  std::unique_ptr<detail::Storage> storage_;
};

// Builds a Document value by value, without positions (used to convert an in-memory JSON tree).
// Every call copies its texts and lists into the document under construction; `finish` hands it
// over with the given root. Values made by one builder belong to it alone.
class DocumentBuilder {
 public:
  DocumentBuilder();
  ~DocumentBuilder();

  Value null() const { return Value(); }
  Value boolean(bool b) const;
  Value unsigned_number(std::uint64_t n) const;
  Value negative_number(std::int64_t n) const;  // n < 0
  // A number with a fraction or exponent, kept as its shortest double text.
  Value float_number(double d);
  Value string(std::string_view s);
  Value array(std::span<const Value> items);
  Value object(std::span<const Member> members);

  Document finish(const Value& root) &&;

 private:
  std::unique_ptr<detail::Storage> storage_;
};

namespace detail {
// Whether the calling thread's readers report as ReaderKind::kText.
bool plain_text_reader();
}  // namespace detail

// The steps of a stream reader (common/json_stream.hpp, which reads records with them): the text
// is read once, front to back, with the syntax checks and messages of Document::parse, and no
// tree is kept.
class Stream {
 public:
  // Refuses texts of 4 GiB or more as Document::parse does.
  static Result<Stream> open(std::string&& text);

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // What comes next, from its first byte.
  bool at_array();
  bool at_object();
  bool at_null();

  // The next value when it is no array or object: a scalar whose string lasts until the next
  // string is read. For an array or object, a value without content that stands for it in an
  // "invalid type" error (it names "sequence" or "map" at its start) and stays unread.
  Result<Value> scalar_or_stand_in();
  // The next value as a whole tree, for the odd form a stream reader hands to a Value reader.
  Result<Value> whole_value();
  // Checks the next value and passes over it.
  Status skip();

  // Opens the array or object that comes next; its first byte's offset, for container_value.
  Result<std::uint32_t> begin();
  // Inside an array: true when an element follows, false when the array has closed.
  Result<bool> next_element();
  // Inside an object: the next key (lasting until the next string is read) or none when the
  // object has closed. `key_end` gets the offset just past the key's closing quote.
  Result<std::optional<std::string_view>> next_key(std::uint32_t& key_end);

  // The container opened at `start` and just closed, for errors that point at its end.
  Value container_value(Kind kind, std::uint32_t start) const;
  // A value standing at the reader's place (the start of the next value), for errors that
  // point at it.
  Value here() const;
  // "duplicate field `key`" at the key that ended at `key_end`.
  Error duplicate_field(std::string_view key, std::uint32_t key_end) const;

  // After the outermost value: nothing but white space may follow.
  Status finish();
  // The error a whole-text read gives when reading met `error`: a syntax error (the reader's own)
  // as it is, else the first syntax error in the rest of the text, else `error`.
  Error settle(Error error);

 private:
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  Status syntax_failure();

  std::unique_ptr<State> state_;
};

// ---- how readers report ------------------------------------------------------------------------

enum class ReaderKind : std::uint8_t {
  // Errors of values from text end with " at line L column C"; a record or tuple given as too long
  // an array fails with "trailing characters" at its first extra element.
  kText,
  // As kText, and the path of the failing value goes in front of the message, followed by ": ":
  // array positions as "[i]", object keys with a "." in front except at the start
  // ("[0].messages[2].role"). An error of the outermost value, or of an object's or array's own
  // syntax at the outermost level, has no path. Syntax errors name the path too.
  kPathTracking,
  // A generic JSON value's reader: no position, and a too long array fails with
  // "invalid length N, expected fewer elements in array" (N the array's length).
  kValue,
};

// Sets how the readers of the calling thread report until it ends; scopes nest, the innermost one
// holds. Readers without a scope report as kText.
class ReadScope {
 public:
  explicit ReadScope(ReaderKind kind);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  ReaderKind previous_kind_;
  std::size_t previous_depth_;
};

namespace detail {
// Whether the calling thread tracks paths (a kPathTracking scope is active).
bool tracking_path();
// The place of the value read next, while tracking paths; the guard removes it again.
class PathSegment {
 public:
  explicit PathSegment(std::size_t index);
  explicit PathSegment(std::string_view key);
  ~PathSegment();
  PathSegment(const PathSegment&) = delete;
  PathSegment& operator=(const PathSegment&) = delete;
};
}  // namespace detail

// ---- errors tied to a value's position
// -----------------------------------------------------------

// `message` with " at line L column C" of byte offset `offset` when `v` has a position (and the
// reader kind is not kValue), after the path of the value being read when paths are tracked.
Error error_at_offset(const Value& v, std::uint64_t offset, std::string message);

// How a value is named in "invalid type"/"invalid value" errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);
// A string as those errors show it: in double quotes, with `\"`, `\\`, `\n`, `\r`, `\t`, `\0`, and
// every other control character (below 0x20, and DEL) as `\u{1b}`; other bytes as they are.
std::string quote_for_message(std::string_view s);
// A name (a file, a page, a store) as a human-readable line shows it, so that the name can
// neither drive the terminal nor start a line of its own: `\n`, `\r`, `\t`, `\e` for ESC and
// `\x1f` for every other control character below 0x20 and DEL; the C1 controls U+0080..U+009F as
// `\u{9b}`; each byte outside well-formed UTF-8 as `\xff`; everything else, printable UTF-8 and
// the backslash included, as it is. Machine-readable output escapes in its own way and never
// goes through this.
std::string escape_for_display(std::string_view s);

Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
// `container` is the array that held `length` values.
Error invalid_length(const Value& container, std::size_t length, std::string_view expected);
Error missing_field(const Value& object, std::string_view field);
Error duplicate_field(const Member& member);
// `v` is the string that named the unknown variant.
Error unknown_variant(const Value& v, std::string_view variant,
                      std::span<const std::string_view> variants);
// A syntax-style error at the first byte of `v`, e.g. "expected value" for a value that can not
// start what the reader wants.
Error syntax_error_at(const Value& v, std::string_view message);
// "trailing characters" at the first byte of `v` (the first value past a record's last field).
Error trailing_characters(const Value& v);
// An array longer than the `size` values its reader takes: "trailing characters" at the first
// extra element, or for a kValue reader "invalid length N, expected fewer elements in array".
Error too_long_array(const Value& array, std::size_t size);

// ---- typed reading ----------------------------------------------------------------------------
// `read` fills `out` from `v` or returns the error that names the expected type. Record types take
// part by declaring `Status read_json(const json::Value&, T&)` in their own namespace; the
// overloads for std::vector and std::optional then work for them too. Read into a
// default-constructed value: fields a record leaves out keep their defaults.

Status read(const Value& v, std::string& out);
Status read(const Value& v, bool& out);
Status read(const Value& v, std::uint64_t& out);
Status read(const Value& v, std::int64_t& out);
Status read(const Value& v, std::uint32_t& out);
Status read(const Value& v, std::int32_t& out);
// Any number as the nearest 32-bit float, parsed straight from its decimal text; beyond the 32-bit
// range it becomes ±infinity.
Status read(const Value& v, float& out);
// As above, but beyond the 32-bit range it becomes ±3.4028235e38, so that a value written back is
// a number again.
Status read_f32_clamped(const Value& v, float& out);
// Integers given only as integer literals, the rule of the memory API's records: a number with a
// fraction or exponent is of the wrong type ("invalid type: floating point `1.5`, expected i64"),
// an integer out of range the wrong value. `expected` names the type in messages.
Status read_integer_literal(const Value& v, std::uint64_t& out, std::string_view expected = "u64");
Status read_integer_literal(const Value& v, std::int64_t& out, std::string_view expected = "i64");
// Any number as the nearest double; beyond the double range fails with "number out of range".
Status read(const Value& v, double& out);
// A string map; a key repeated inside the object keeps its last value. Expected: "a map".
Status read(const Value& v, std::map<std::string, std::string>& out);

template <typename T>
requires requires(const Value& v, T& t) {
  { read_json(v, t) } -> std::same_as<Status>;
}
Status read(const Value& v, T& out) {
  return read_json(v, out);
}

// `null` reads as absent; anything else as T with `read_element(const Value&, T&)`.
template <typename T, typename F>
Status read_optional(const Value& v, std::optional<T>& out, F&& read_element) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  KELVARIN_TRY_STATUS(read_element(v, value));
  out = std::move(value);
  return {};
}

// A JSON array read element by element with `read_element`; the first bad element fails the list.
// Expected: "a sequence".
template <typename T, typename F>
Status read_list(const Value& v, std::vector<T>& out, F&& read_element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  if (detail::tracking_path()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      detail::PathSegment segment(i);
      T element{};
      KELVARIN_TRY_STATUS(read_element(v.items()[i], element));
      out.push_back(std::move(element));
    }
    return {};
  }
  for (const Value& item : v.items()) {
    T element{};
    KELVARIN_TRY_STATUS(read_element(item, element));
    out.push_back(std::move(element));
  }
  return {};
}

// A JSON array of exactly two values read with `read(const Value&, A&)` and `read(..., B&)`.
// Expected: "a tuple of size 2"; a short array fails with "invalid length N, expected a tuple of
// size 2" (N the values present) after the values it has, a long one as too_long_array says.
template <typename A, typename B>
Status read(const Value& v, std::pair<A, B>& out);

template <typename T>
Status read(const Value& v, std::optional<T>& out) {
  return read_optional(v, out, [](const Value& e, T& t) { return read(e, t); });
}

template <typename T>
Status read(const Value& v, std::vector<T>& out) {
  return read_list(v, out, [](const Value& e, T& t) { return read(e, t); });
}

namespace detail {
// The value at `index` of a tuple's array with its path segment, or the short-array error.
template <typename T>
Status read_tuple_element(const Value& v, std::size_t index, std::size_t size, T& out) {
  if (index >= v.size()) {
    return invalid_length(v, index, "a tuple of size " + std::to_string(size));
  }
  if (tracking_path()) {
    PathSegment segment(index);
    return read(v.items()[index], out);
  }
  return read(v.items()[index], out);
}
}  // namespace detail

template <typename A, typename B>
Status read(const Value& v, std::pair<A, B>& out) {
  if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
  KELVARIN_TRY_STATUS(detail::read_tuple_element(v, 0, 2, out.first));
  KELVARIN_TRY_STATUS(detail::read_tuple_element(v, 1, 2, out.second));
  if (v.size() > 2) return too_long_array(v, 2);
  return {};
}

// ---- records ----------------------------------------------------------------------------------

// What a record reader does when a field is not given.
enum class Presence : std::uint8_t {
  kRequired,  // object: "missing field `x`"; array form: "invalid length N, ..."
  kOptional,  // object: may be left out (keeps its default); array form: must be given
  kDefault,   // may be left out in both forms
};

template <typename F>
struct FieldReader {
  std::string_view name;
  Presence presence;
  F read;  // Status(const Value&)
};

// A field read with the `read` overload for T's type.
template <typename T>
auto field(std::string_view name, T& out, Presence presence = Presence::kRequired) {
  auto reader = [&out](const Value& v) { return read(v, out); };
  return FieldReader<decltype(reader)>{name, presence, reader};
}

// A field read with `reader(const Value&) -> Status`.
template <typename F>
auto field_with(std::string_view name, Presence presence, F reader) {
  return FieldReader<F>{name, presence, std::move(reader)};
}

namespace detail {
struct FieldRef {
  std::string_view name;
  Presence presence;
  const void* reader;
  Status (*call)(const void* reader, const Value& v);
};
Status read_struct(const Value& v, std::string_view struct_name, std::span<const FieldRef> fields);
}  // namespace detail

// Reads a record given as an object (keys in any order, unknown keys skipped, a repeated known key
// refused, required keys checked after the whole object in field order) or as an array of its
// values in field order (a short array fails at the first missing field that is not kDefault,
// "invalid length I, expected struct NAME with N elements" with I that field's position, so a
// kDefault field before it counts as given; a long one as too_long_array says). Anything else:
// "invalid type: ..., expected struct NAME".
template <typename... Fs>
Status read_struct(const Value& v, std::string_view struct_name, const FieldReader<Fs>&... fields) {
  static_assert(sizeof...(Fs) <= 64, "a record has at most 64 fields");
  const detail::FieldRef refs[] = {detail::FieldRef{
      fields.name, fields.presence, &fields.read, [](const void* reader, const Value& value) {
        return (*static_cast<const Fs*>(reader))(value);
      }}...};
  return detail::read_struct(v, struct_name, refs);
}

// ---- writing ----------------------------------------------------------------------------------

enum class Style : std::uint8_t { kCompact, kPretty };

// Appends JSON to a string. Compact: no white space. Pretty: each member and element on a line of
// its own indented by two spaces per level, `"key": value`, `{}` and `[]` when empty, no final
// newline. Keys come out in the order they are written; the caller keeps the structure balanced.
//
// Strings: `"` `\` and the control characters escaped as `\"` `\\` `\b` `\f` `\n` `\r` `\t`, other
// bytes below 0x20 as `\u00xx` (lower-case hex); nothing else is escaped ('/' and non-ASCII stay).
// Ill-formed UTF-8 is written as U+FFFD, one for each maximal subpart (as
// unicode::from_utf8_lossy), so every written text reads back.
// Floats: the shortest text that reads back to the same value, always with a '.' or an exponent:
// integral values as `1.0`; exponent form `1e-7`, `1.5e20` when the decimal exponent of the
// leading digit is 13 or more or -6 or less for a 32-bit float (16 or more, -5 or less for a
// 64-bit double); non-finite values as `null`.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f32(float f);
  Writer& f64(double d);
  // A 32-bit float that is never written as null: ±infinity as ±3.4028235e38, NaN as `nan_as`.
  Writer& f32_finite(float f, float nan_as);

  // key(name) and then the value with `write`.
  template <typename T>
  Writer& field(std::string_view name, const T& value);

  Style style() const { return style_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  bool after_key_ = false;
  std::vector<bool> has_value_;  // one per open object/array
};

// Shortest forms as the writer writes them (finite values only).
void append_f32(std::string& out, float f);
void append_f64(std::string& out, double d);
void append_escaped(std::string& out, std::string_view s);  // with the surrounding quotes

inline void write(Writer& w, std::string_view s) {
  w.string(s);
}
inline void write(Writer& w, const std::string& s) {
  w.string(s);
}
inline void write(Writer& w, const char* s) {
  w.string(s);
}
inline void write(Writer& w, bool b) {
  w.boolean(b);
}
inline void write(Writer& w, std::uint64_t n) {
  w.u64(n);
}
inline void write(Writer& w, std::uint32_t n) {
  w.u64(n);
}
inline void write(Writer& w, std::int64_t n) {
  w.i64(n);
}
inline void write(Writer& w, std::int32_t n) {
  w.i64(n);
}
inline void write(Writer& w, float f) {
  w.f32(f);
}
inline void write(Writer& w, double d) {
  w.f64(d);
}
void write(Writer& w, const std::map<std::string, std::string>& map);  // keys in byte order

template <typename T>
requires requires(Writer& w, const T& t) {
  write_json(w, t);
}
void write(Writer& w, const T& value) {
  write_json(w, value);
}

// An absent value as `null`.
template <typename T>
void write(Writer& w, const std::optional<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    w.null();
  }
}

template <typename T>
void write(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& element : list)
    write(w, element);
  w.end_array();
}

template <typename T>
Writer& Writer::field(std::string_view name, const T& value) {
  key(name);
  write(*this, value);
  return *this;
}

// ---- one field list for both directions -------------------------------------------------------
//
// A record lists its fields once, in order, in a `fields` function template found by
// argument-dependent lookup, and `write_fields` and `read_fields` visit that one list, so the
// written order and the reader's array form cannot drift apart:
//
//   template <json::MaybeConst<Claim> Self, typename Field>
//   void fields(Self& c, Field&& field) {
//     field("subject", c.subject);  // required
//     field("confidence", c.confidence, Presence::kRequired, json::FiniteF32{0.1f});
//     field("status", c.status, Presence::kDefault, json::kOmitAbsent);
//   }
//   void write_json(Writer& w, const Claim& c) { json::write_fields(w, c); }
//   Status read_json(const Value& v, Claim& out) { return json::read_fields(v, "Claim", out); }
//
// A field is a name, a member, its Presence (used by the reader only) and, where the type's own
// `write` and `read` are not the form, one of the forms below.

// Self is T or const T: the record as written (const) or as read.
template <typename Self, typename T>
concept MaybeConst = std::same_as<std::remove_const_t<Self>, T>;

// An absent optional leaves its key out of the written object instead of writing null.
struct OmitAbsent {};
inline constexpr OmitAbsent kOmitAbsent{};

// A 32-bit float (or an optional list of them, absent as null) never written as null: written
// with Writer::f32_finite(value, nan_as), read with read_f32_clamped.
struct FiniteF32 {
  float nan_as;
};

// A 32-bit float written as `value` when it is not finite (NaN and ±infinity alike), read with
// read_f32_clamped, so whatever is written reads back.
struct NonFiniteAs {
  float value;
};

// A list whose key is left out of the written object when it is empty.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// An integer (u64, i64 or an optional one) read with read_integer_literal.
struct IntegerOnly {};
inline constexpr IntegerOnly kIntegerOnly{};

// A u64 read with read_integer_literal under the name "usize" (a count of the platform's word
// size).
struct Usize {};
inline constexpr Usize kUsize{};

// The visitor that writes each field as a key and its value.
class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}

  template <typename T>
  void operator()(std::string_view name, const T& value,
                  Presence /*presence*/ = Presence::kRequired) const {
    w_.field(name, value);
  }
  template <typename T>
  void operator()(std::string_view name, const std::optional<T>& value, Presence /*presence*/,
                  OmitAbsent) const {
    if (value) w_.field(name, *value);
  }
  void operator()(std::string_view name, float value, Presence presence, FiniteF32 form) const;
  void operator()(std::string_view name, const std::optional<std::vector<float>>& values,
                  Presence presence, FiniteF32 form) const;
  void operator()(std::string_view name, float value, Presence presence, NonFiniteAs form) const;
  template <typename T>
  void operator()(std::string_view name, const std::vector<T>& value, Presence /*presence*/,
                  OmitEmpty) const {
    if (!value.empty()) w_.field(name, value);
  }
  template <typename T>
  void operator()(std::string_view name, const T& value, Presence /*presence*/, IntegerOnly) const {
    w_.field(name, value);
  }
  void operator()(std::string_view name, std::uint64_t value, Presence /*presence*/, Usize) const {
    w_.field(name, value);
  }

 private:
  Writer& w_;
};

// The visitor that collects each field's reader for read_struct's rules (see there).
class FieldReaders {
 public:
  template <typename T>
  void operator()(std::string_view name, T& value, Presence presence = Presence::kRequired) {
    add(name, presence, &value, [](const void* p, const Value& v) {
      return read(v, *static_cast<T*>(const_cast<void*>(p)));
    });
  }
  template <typename T>
  void operator()(std::string_view name, std::optional<T>& value, Presence presence, OmitAbsent) {
    (*this)(name, value, presence);
  }
  void operator()(std::string_view name, float& value, Presence presence, FiniteF32 form);
  void operator()(std::string_view name, std::optional<std::vector<float>>& values,
                  Presence presence, FiniteF32 form);
  void operator()(std::string_view name, float& value, Presence presence, NonFiniteAs form);
  template <typename T>
  void operator()(std::string_view name, std::vector<T>& value, Presence presence, OmitEmpty) {
    (*this)(name, value, presence);
  }
  void operator()(std::string_view name, std::uint64_t& value, Presence presence, IntegerOnly);
  void operator()(std::string_view name, std::int64_t& value, Presence presence, IntegerOnly);
  void operator()(std::string_view name, std::optional<std::uint64_t>& value, Presence presence,
                  IntegerOnly);
  void operator()(std::string_view name, std::optional<std::int64_t>& value, Presence presence,
                  IntegerOnly);
  void operator()(std::string_view name, std::uint64_t& value, Presence presence, Usize);

  // The record read from `v` into the members visited.
  Status read_record(const Value& v, std::string_view struct_name) const;

 private:
  void add(std::string_view name, Presence presence, void* member,
           Status (*call)(const void* member, const Value& v));

  static constexpr std::size_t kMaxFields = 64;
  detail::FieldRef refs_[kMaxFields];
  std::size_t size_ = 0;
};

// The record as an object of its fields in list order.
template <typename T>
void write_fields(Writer& w, const T& record) {
  w.begin_object();
  fields(record, FieldWriter(w));
  w.end_object();
}

// The record from an object or the array form, with read_struct's rules.
template <typename T>
Status read_fields(const Value& v, std::string_view struct_name, T& record) {
  FieldReaders readers;
  fields(record, readers);
  return readers.read_record(v, struct_name);
}

// ---- whole texts ------------------------------------------------------------------------------

template <typename T>
std::string to_text(const T& value, Style style = Style::kCompact) {
  std::string out;
  Writer w(out, style);
  write(w, value);
  return out;
}

template <typename T>
Result<T> from_value(const Value& v) {
  T out{};
  KELVARIN_TRY_STATUS(read(v, out));
  return out;
}

template <typename T>
Result<T> from_text(std::string_view text) {
  KELVARIN_ASSIGN_OR_RETURN(Document doc, Document::parse(text));
  return from_value<T>(doc.root());
}

template <typename T>
Result<T> from_bytes(std::span<const std::uint8_t> bytes) {
  KELVARIN_ASSIGN_OR_RETURN(Document doc, Document::parse(bytes));
  return from_value<T>(doc.root());
}

// As from_text, with the path of the failing value in front of the message (ReaderKind
// kPathTracking), for request bodies whose faults a client must find.
template <typename T>
Result<T> from_text_with_path(std::string_view text) {
  ReadScope scope(ReaderKind::kPathTracking);
  return from_text<T>(text);
}

// As from_value, reporting as a generic value's reader does (ReaderKind kValue): for a value that
// stands for buffered content, whose positions are not part of the message.
template <typename T>
Result<T> from_generic_value(const Value& v) {
  ReadScope scope(ReaderKind::kValue);
  return from_value<T>(v);
}

}  // namespace kelvarin::common::json
