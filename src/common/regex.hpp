// Regular expressions: a thin wrapper over PCRE2 with Unicode semantics. Patterns are compiled in
// UTF mode with Unicode properties (\w \d \s \b and case-insensitive matching follow Unicode, so
// \b\w+\b finds "Café" whole, never "Caf"), JIT-compiled when the processor allows, and matched
// with per-thread match data, so one Regex may be used from any number of threads at once.
// Subjects need not be well-formed UTF-8: an ill-formed sequence simply never matches.
// All offsets are byte offsets into the subject.
//
// Compile each pattern once per process, on first use, with a function-local static:
//
//   const common::regex::Regex& word_re() {
//     static const common::regex::Regex re(R"(\b\w+\b)");
//     return re;
//   }
//   for (const auto& span : word_re().find_all(text)) use(span.in(text));
//
// A pattern written in the code that fails to compile is a programmer error: the constructor
// prints the pattern, the offset and PCRE2's message, then aborts. Patterns that come from
// outside (configuration, users) go through Regex::compile, which returns the error instead.
//
// Iteration never reports an empty match that begins where the previous match ended, so "a*"
// over "baaa" yields 0..0 and 1..4, and replace_all inserts nothing after the last "aaa".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

struct pcre2_real_code_8;  // PCRE2's compiled pattern, kept out of this header

namespace kelvarin::common::regex {

struct Options {
  bool case_insensitive = false;  // (?i), with Unicode case folding
  bool multiline = false;         // (?m): ^ and $ also match at line breaks
  bool dot_all = false;           // (?s): . also matches a line feed
  bool extended = false;          // (?x): white space and # comments in the pattern are ignored
  bool dollar_end_only = false;   // $ matches only at the very end, never before a final newline
};

// A byte range [start, end) of the subject.
struct Span {
  size_t start = 0;
  size_t end = 0;
  size_t size() const { return end - start; }
  bool empty() const { return start == end; }
  std::string_view in(std::string_view subject) const { return subject.substr(start, size()); }
  bool operator==(const Span&) const = default;
};

class Regex;

// One match with its capture groups. Refers to the subject and the Regex it came from; both must
// outlive it.
class Match {
 public:
  std::string_view str() const { return subject_.substr(spans_[0].start, spans_[0].size()); }
  size_t start() const { return spans_[0].start; }
  size_t end() const { return spans_[0].end; }
  Span span() const { return spans_[0]; }

  // Number of groups including group 0 (the whole match).
  size_t size() const { return spans_.size(); }
  // Group i, or nothing when the group did not take part in the match (or does not exist).
  std::optional<Span> span(size_t i) const;
  std::optional<std::string_view> group(size_t i) const;
  // A named group (?<name>...); nothing when there is no such group or it did not take part.
  std::optional<std::string_view> group(std::string_view name) const;
  // Group i as text, empty when it did not take part.
  std::string_view operator[](size_t i) const { return group(i).value_or(std::string_view()); }

 private:
  friend class Regex;
  static constexpr size_t kUnset = static_cast<size_t>(-1);
  const Regex* regex_ = nullptr;
  std::string_view subject_;
  std::vector<Span> spans_;  // {kUnset, kUnset} for groups that did not take part
};

class Regex {
 public:
  // Compiles a pattern written in the code; aborts with a clear message if it is invalid.
  explicit Regex(std::string_view pattern, Options options = {});
  // Compiles a pattern from outside; a bad pattern gives an Error naming the pattern and offset.
  static Result<Regex> compile(std::string_view pattern, Options options = {});

  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  // Number of capture groups, not counting group 0.
  size_t capture_count() const { return capture_count_; }
  // The number of a named group.
  std::optional<size_t> group_index(std::string_view name) const;

  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  // The first match that starts at or after byte `start` (text before `start` still serves as
  // look-behind and for \b).
  std::optional<Span> find(std::string_view subject, size_t start = 0) const;
  std::vector<Span> find_all(std::string_view subject) const;
  std::optional<Match> captures(std::string_view subject, size_t start = 0) const;
  std::vector<Match> captures_all(std::string_view subject) const;

  // Calls f(const Span&) for every match, left to right, without overlap.
  template <typename F>
  void for_each_match(std::string_view subject, F&& f) const {
    Cursor cursor;
    std::vector<Span> spans;
    while (next(subject, cursor, spans, false))
      f(spans[0]);
  }

  // Replaces every match by the template: $n or ${n} is group n (all the digits that follow),
  // ${name} or $name a named group, $$ a dollar; a group that did not take part (or does not exist)
  // gives nothing, and any other $ is kept as written.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Replaces every match by what the callback returns for it.
  std::string replace_all_with(std::string_view subject,
                               const std::function<std::string(const Match&)>& replacer) const;

 private:
  // Where iteration stands: the next search position and where the last match ended.
  struct Cursor {
    size_t pos = 0;
    size_t last_end = static_cast<size_t>(-1);
  };
  Regex() = default;
  // The first match at or after `start`: `spans` gets group 0, and every group when
  // `all_groups`.
  bool search(std::string_view subject, size_t start, std::vector<Span>& spans,
              bool all_groups) const;
  // The next match of an iteration; false at the end.
  bool next(std::string_view subject, Cursor& cursor, std::vector<Span>& spans,
            bool all_groups) const;
  Match make_match(std::string_view subject, std::vector<Span> spans) const;

  std::string pattern_;
  pcre2_real_code_8* code_ = nullptr;  // owned; null only after a move
  size_t capture_count_ = 0;
};

}  // namespace kelvarin::common::regex
