/*
 * Compiles patterns with PCRE2 and runs searches, iterations and replacements over them. Matching
 * goes through search(), which works in the calling thread's match data and copies the offsets
 * into spans before it returns. next() calls search() with a cursor to walk the matches in order,
 * and the find-all, capture-all and replace functions loop over next(). PCRE2 itself is reached
 * through a table of function pointers filled on first use.
 */
#include "common/regex.hpp"

// Must come before pcre2.h: it makes generic names such as pcre2_compile stand for the 8-bit
// functions, whose types the table below takes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/shared_library.hpp"
#include "common/unicode.hpp"

namespace kelvarin::common::regex {

namespace {

// PCRE2, opened when the first pattern is compiled: many commands match no regular expression,
// and the short ones an agent starts many times a minute should not load it. The functions are
// those of the 8-bit library (the symbols end in "_8").
struct Pcre2Functions {
  decltype(&::pcre2_get_error_message) get_error_message = nullptr;
  decltype(&::pcre2_match_context_create) match_context_create = nullptr;
  decltype(&::pcre2_jit_stack_create) jit_stack_create = nullptr;
  decltype(&::pcre2_jit_stack_assign) jit_stack_assign = nullptr;
  decltype(&::pcre2_match_data_free) match_data_free = nullptr;
  decltype(&::pcre2_jit_stack_free) jit_stack_free = nullptr;
  decltype(&::pcre2_match_context_free) match_context_free = nullptr;
  decltype(&::pcre2_match_data_create) match_data_create = nullptr;
  decltype(&::pcre2_compile) compile = nullptr;
  decltype(&::pcre2_jit_compile) jit_compile = nullptr;
  decltype(&::pcre2_pattern_info) pattern_info = nullptr;
  decltype(&::pcre2_code_free) code_free = nullptr;
  decltype(&::pcre2_substring_number_from_name) substring_number_from_name = nullptr;
  decltype(&::pcre2_match) match = nullptr;
  decltype(&::pcre2_get_ovector_pointer) get_ovector_pointer = nullptr;
};

// The _8 suffix is written out because the renaming macros of pcre2.h do not reach into string
// literals. The first symbol not found ends the load with its error.
Result<Pcre2Functions> pcre2_load() {
  constexpr std::string_view kWhat = "the regular expression library (PCRE2)";
  KELVARIN_ASSIGN_OR_RETURN(void* handle,
                            shared_library::open(kWhat, {"libpcre2-8.so.0", "libpcre2-8.so"}));
  Pcre2Functions f;
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_get_error_message_8", f.get_error_message));
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, "pcre2_match_context_create_8",
                                              f.match_context_create));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_jit_stack_create_8", f.jit_stack_create));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_jit_stack_assign_8", f.jit_stack_assign));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_match_data_free_8", f.match_data_free));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_jit_stack_free_8", f.jit_stack_free));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_match_context_free_8", f.match_context_free));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_match_data_create_8", f.match_data_create));
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, "pcre2_compile_8", f.compile));
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, "pcre2_jit_compile_8", f.jit_compile));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_pattern_info_8", f.pattern_info));
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, "pcre2_code_free_8", f.code_free));
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, "pcre2_substring_number_from_name_8",
                                              f.substring_number_from_name));
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, "pcre2_match_8", f.match));
  KELVARIN_TRY_STATUS(
      shared_library::resolve(handle, kWhat, "pcre2_get_ovector_pointer_8", f.get_ovector_pointer));
  return f;
}

// The library is a dependency of the program: without it, the first pattern ends the program.
const Pcre2Functions& pcre2() {
  static const Pcre2Functions loaded = [] {
    Result<Pcre2Functions> f = pcre2_load();
    if (!f.ok()) shared_library::fail(f.error());
    return *f;
  }();
  return loaded;
}

// PCRE2 returns the length of the text, or a negative code when it has none for this number; the
// bare number then serves as the message.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2().get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// Match data and JIT stack are per thread, so a compiled pattern is shared freely. The match
// data only holds offsets, which are copied out before any caller code runs, so a callback may
// itself use regular expressions on the same thread.
class ThreadMatchState {
 public:
  ThreadMatchState() {
    context_ = pcre2().match_context_create(nullptr);
    // The stack starts at 32 KiB and may grow to 4 MiB; a JIT match that needs more ends with an
    // error, which search() turns into no match.
    jit_stack_ = pcre2().jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (context_ == nullptr || jit_stack_ == nullptr) {
      std::fprintf(stderr, "fatal: out of memory creating regular expression match state\n");
      std::abort();
    }
    // With a null callback PCRE2 takes the last argument as the stack itself, so matches that pass
    // this context run their JIT code on it.
    pcre2().jit_stack_assign(context_, nullptr, jit_stack_);
  }
  ~ThreadMatchState() {
    pcre2().match_data_free(data_);
    pcre2().jit_stack_free(jit_stack_);
    pcre2().match_context_free(context_);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;

  // Returns match data with room for at least `pairs` offset pairs. The block only grows and
  // starts at 16 or more: requests for 3 and then 10 share one block, and 20 replaces it. A
  // pointer from an earlier call must not be kept, since growing frees the old block.
  pcre2_match_data* data(uint32_t pairs) {
    if (pairs > pairs_) {
      pcre2().match_data_free(data_);
      pairs_ = std::max<uint32_t>(pairs, 16);
      data_ = pcre2().match_data_create(pairs_, nullptr);
      if (data_ == nullptr) {
        std::fprintf(stderr, "fatal: out of memory creating regular expression match data\n");
        std::abort();
      }
    }
    return data_;
  }
  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_data* data_ = nullptr;
  uint32_t pairs_ = 0;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* jit_stack_ = nullptr;
};

ThreadMatchState& thread_match_state() {
  thread_local ThreadMatchState state;
  return state;
}

constexpr size_t kNoGroup = static_cast<size_t>(-1);

// A replacement template cut into literal text and group references.
struct TemplatePart {
  std::string literal;
  size_t group = kNoGroup;  // kNoGroup: literal text; otherwise the group to insert
  bool missing = false;     // a reference to a group the pattern does not have
};

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Resolves a reference written as digits or a name.
TemplatePart reference(const Regex& re, std::string_view ref) {
  TemplatePart part;
  if (std::all_of(ref.begin(), ref.end(), is_digit)) {
    size_t n = 0;
    for (char c : ref) {
      n = n * 10 + static_cast<size_t>(c - '0');
      // Stopping here keeps a long run of digits from overflowing n. With 2 groups, "137" gives 1,
      // then 13, and the loop ends; 13 > 2 marks the reference as missing.
      if (n > re.capture_count()) break;
    }
    part.group = n;
    part.missing = n > re.capture_count();
  } else {
    const auto index = re.group_index(ref);
    // The 0 for an unknown name is only a placeholder: replace_all tests `missing` before it uses
    // the group.
    part.group = index.value_or(0);
    part.missing = !index.has_value();
  }
  return part;
}

// Scans left to right, gathering plain characters in `literal` and flushing them before each
// reference, so the parts keep the order of the output. "a$1b" gives the literal "a", group 1 and
// the literal "b".
std::vector<TemplatePart> parse_template(const Regex& re, std::string_view text) {
  std::vector<TemplatePart> parts;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) parts.push_back({std::move(literal), kNoGroup, false});
    literal.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$' || i + 1 == text.size()) {
      literal.push_back(c);
      ++i;
      continue;
    }
    const char d = text[i + 1];
    if (d == '$') {
      literal.push_back('$');
      i += 2;
    } else if (d == '{') {
      const size_t close = text.find('}', i + 2);
      const std::string_view ref =
          close == std::string_view::npos ? std::string_view() : text.substr(i + 2, close - i - 2);
      const bool valid =
          !ref.empty() &&
          (std::all_of(ref.begin(), ref.end(), is_digit) ||
           (is_name_start(ref[0]) && std::all_of(ref.begin(), ref.end(), is_name_char)));
      // Only the $ is consumed as text and scanning resumes at the brace, so a reference inside
      // still counts: "${$1}" gives "${", group 1 and "}". An unclosed brace also ends up here,
      // through the empty ref.
      if (!valid) {
        literal.push_back('$');
        ++i;
        continue;
      }
      flush();
      parts.push_back(reference(re, ref));
      i = close + 1;
    } else if (is_digit(d) || is_name_start(d)) {
      size_t j = i + 1;
      // The first character decides how far the reference runs: "$1x" is group 1 followed by "x",
      // while "$ax" is the group named "ax".
      if (is_digit(d)) {
        while (j < text.size() && is_digit(text[j]))
          ++j;
      } else {
        while (j < text.size() && is_name_char(text[j]))
          ++j;
      }
      flush();
      parts.push_back(reference(re, text.substr(i + 1, j - i - 1)));
      i = j;
    } else {
      literal.push_back('$');
      ++i;
    }
  }
  flush();
  return parts;
}

}  // namespace

// ---- Match ------------------------------------------------------------------------------------

std::optional<Span> Match::span(size_t i) const {
  if (i >= spans_.size() || spans_[i].start == kUnset) return std::nullopt;
  return spans_[i];
}

std::optional<std::string_view> Match::group(size_t i) const {
  const auto s = span(i);
  if (!s) return std::nullopt;
  return s->in(subject_);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  if (regex_ == nullptr) return std::nullopt;
  const auto index = regex_->group_index(name);
  if (!index) return std::nullopt;
  return group(*index);
}

// ---- Regex ------------------------------------------------------------------------------------

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  // PCRE2_MATCH_INVALID_UTF lets a subject with ill-formed UTF-8 be searched; without it the match
  // call would return an error for such a subject.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2().compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     flags, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    return Error::format("invalid regular expression `{}` at offset {}: {}", pattern, error_offset,
                         pcre2_message(error_code));
  }
  // Without JIT support (some processors, hardened kernels) the interpreter runs the pattern.
  pcre2().jit_compile(code, PCRE2_JIT_COMPLETE);

  uint32_t captures = 0;
  pcre2().pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);

  Regex re;
  re.pattern_ = std::string(pattern);
  re.code_ = code;
  re.capture_count_ = captures;
  return re;
}

// Moves the compiled result over this still empty object, which takes over the code pointer, so
// the pattern is freed only once.
Regex::Regex(std::string_view pattern, Options options) {
  Result<Regex> compiled = compile(pattern, options);
  if (!compiled.ok()) {
    std::fprintf(stderr, "fatal: %s\n", compiled.error().message().c_str());
    std::abort();
  }
  *this = std::move(compiled).value();
}

Regex::~Regex() {
  if (code_ != nullptr) pcre2().code_free(code_);
}

// The exchange leaves `other` with a null code_, so its destructor does not free the pattern this
// object now owns.
Regex::Regex(Regex&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(std::exchange(other.code_, nullptr)),
      capture_count_(other.capture_count_) {}

// Frees the pattern held so far before taking the new one; without the self-check, assigning an
// object to itself would free the code it goes on using.
Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (code_ != nullptr) pcre2().code_free(code_);
    pattern_ = std::move(other.pattern_);
    code_ = std::exchange(other.code_, nullptr);
    capture_count_ = other.capture_count_;
  }
  return *this;
}

// PCRE2 needs a zero-terminated name, which a string_view does not promise, hence the copy. A
// negative result means there is no single group number for the name.
std::optional<size_t> Regex::group_index(std::string_view name) const {
  const std::string terminated(name);
  const int n =
      pcre2().substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

// Matches with the whole subject in view, not a cut-off tail, so look-behind and \b can see the
// text before `start`. When it returns false, `spans` is left as it was.
bool Regex::search(std::string_view subject, size_t start, std::vector<Span>& spans,
                   bool all_groups) const {
  // `start` equal to the size is allowed, because an empty match can lie at the very end.
  if (start > subject.size()) return false;
  ThreadMatchState& state = thread_match_state();
  // One pair for the whole match and one per group. With this much room rc cannot be 0, PCRE2's
  // sign that the offsets did not fit.
  const uint32_t pairs = static_cast<uint32_t>(capture_count_ + 1);
  pcre2_match_data* data = state.data(pairs);
  const int rc = pcre2().match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               start, 0, data, state.context());
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    // Resource limits (backtracking, JIT stack) on a pathological subject: report, treat as no
    // match rather than fail the caller.
    std::fprintf(stderr, "warning: regular expression `%s` gave up: %s\n", pattern_.c_str(),
                 pcre2_message(rc).c_str());
    return false;
  }
  // These offsets live in the thread's match data, which the next search on this thread
  // overwrites.
  const PCRE2_SIZE* ovector = pcre2().get_ovector_pointer(data);
  const size_t wanted = all_groups ? pairs : 1;
  spans.resize(wanted);
  // Both tests are needed. For (a)|(b)|(c) on "b", rc is 3: group 1 is below rc but PCRE2_UNSET,
  // group 2 is 0..1, and group 3 lies past rc.
  for (size_t i = 0; i < wanted; ++i) {
    // rc counts the pairs set; groups after the last one set did not take part.
    if (i < static_cast<size_t>(rc) && ovector[2 * i] != PCRE2_UNSET) {
      spans[i] = {ovector[2 * i], ovector[2 * i + 1]};
    } else {
      spans[i] = {Match::kUnset, Match::kUnset};
    }
  }
  return true;
}

// For "a*" over "baaa" the first call accepts 0..0. The second finds 0..0 again, steps over the
// "b" and accepts 1..4. The third finds 4..4, where the last match ended, sets pos to 5 and
// returns false.
bool Regex::next(std::string_view subject, Cursor& cursor, std::vector<Span>& spans,
                 bool all_groups) const {
  while (cursor.pos <= subject.size()) {
    if (!search(subject, cursor.pos, spans, all_groups)) {
      cursor.pos = subject.size() + 1;
      return false;
    }
    const Span m = spans[0];
    // last_end starts as the largest size_t, so an empty first match is not skipped.
    if (m.empty() && m.start == cursor.last_end) {
      // An empty match where the previous match ended: step over one character and look again.
      cursor.pos = m.start < subject.size()
                       ? m.start + unicode::decode_next(subject, m.start).length
                       : subject.size() + 1;
      continue;
    }
    cursor.pos = m.end;
    cursor.last_end = m.end;
    return true;
  }
  return false;
}

// The Match stores the address of this Regex, so moving the Regex while a Match is in use breaks
// lookups by name.
Match Regex::make_match(std::string_view subject, std::vector<Span> spans) const {
  Match match;
  match.regex_ = this;
  match.subject_ = subject;
  match.spans_ = std::move(spans);
  return match;
}

std::optional<Span> Regex::find(std::string_view subject, size_t start) const {
  std::vector<Span> spans;
  if (!search(subject, start, spans, false)) return std::nullopt;
  return spans[0];
}

std::vector<Span> Regex::find_all(std::string_view subject) const {
  std::vector<Span> out;
  for_each_match(subject, [&](const Span& span) { out.push_back(span); });
  return out;
}

std::optional<Match> Regex::captures(std::string_view subject, size_t start) const {
  std::vector<Span> spans;
  if (!search(subject, start, spans, true)) return std::nullopt;
  return make_match(subject, std::move(spans));
}

std::vector<Match> Regex::captures_all(std::string_view subject) const {
  std::vector<Match> out;
  Cursor cursor;
  std::vector<Span> spans;
  // next() refills the same vector on each round, so each Match gets its own copy.
  while (next(subject, cursor, spans, true))
    out.push_back(make_match(subject, spans));
  return out;
}

// Copies the text between matches and writes the template parts in place of each match. Replacing
// (\d+) by "<$1>" in "a12b" appends "a", then "<", "12" and ">", sets `copied` to 3, and the tail
// "b" completes "a<12>b".
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  const std::vector<TemplatePart> parts = parse_template(*this, replacement);
  // Group offsets are copied out only when the template refers to a group other than 0; for "[$0]"
  // the whole match is enough.
  const bool needs_groups = std::any_of(parts.begin(), parts.end(), [](const TemplatePart& p) {
    return p.group != kNoGroup && p.group != 0;
  });
  std::string out;
  out.reserve(subject.size());
  size_t copied = 0;
  Cursor cursor;
  std::vector<Span> spans;
  while (next(subject, cursor, spans, needs_groups)) {
    out.append(subject.substr(copied, spans[0].start - copied));
    for (const TemplatePart& part : parts) {
      // The order of the tests matters: a missing numbered group, like kNoGroup, is an index past
      // the end of `spans`.
      if (part.group == kNoGroup) {
        out.append(part.literal);
      } else if (!part.missing && spans[part.group].start != Match::kUnset) {
        out.append(spans[part.group].in(subject));
      }
    }
    copied = spans[0].end;
  }
  out.append(subject.substr(copied));
  return out;
}

// Text from the replacer goes in as it is, with no $ expansion. Its Match has its own spans, and
// the loop's state is local, so the replacer may itself search on this thread.
std::string Regex::replace_all_with(
    std::string_view subject, const std::function<std::string(const Match&)>& replacer) const {
  std::string out;
  out.reserve(subject.size());
  size_t copied = 0;
  Cursor cursor;
  std::vector<Span> spans;
  while (next(subject, cursor, spans, true)) {
    out.append(subject.substr(copied, spans[0].start - copied));
    copied = spans[0].end;
    out.append(replacer(make_match(subject, spans)));
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace kelvarin::common::regex
