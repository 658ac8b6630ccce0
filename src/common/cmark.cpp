#include "common/cmark.hpp"

#include <cstring>
#include <vector>

#include "common/shared_library.hpp"

namespace kelvarin::common::cmark {

namespace {

constexpr size_t kNone = std::string_view::npos;

bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// What may follow a list marker: the parser takes any white space, or the end of the line.
bool ends_list_marker(std::string_view text, size_t i) {
  if (i >= text.size()) return true;
  switch (text[i]) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
      return true;
    default:
      return false;
  }
}

// Whether the rest of the line from `i` is a thematic break made of `c`: three or more of it,
// with only spaces and tabs besides.
bool is_thematic_break(std::string_view text, size_t i, char c) {
  size_t count = 0;
  for (; i < text.size() && !is_line_end(text[i]); ++i) {
    if (text[i] == c) {
      ++count;
    } else if (text[i] != ' ' && text[i] != '\t') {
      return false;
    }
  }
  return count >= 3;
}

// The next position of one byte at or after a point that only moves forward, searched once per
// occurrence so that finding every line end stays linear.
class NextByte {
 public:
  explicit NextByte(char c) : c_(c) {}
  size_t find(std::string_view text, size_t from) {
    if (!searched_ || (at_ != kNone && at_ < from)) {
      searched_ = true;
      const void* hit =
          from < text.size() ? std::memchr(text.data() + from, c_, text.size() - from) : nullptr;
      at_ =
          hit == nullptr ? kNone : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    }
    return at_;
  }

 private:
  char c_;
  size_t at_ = kNone;
  bool searched_ = false;
};

// Where the marker beyond the depth limit lies in the line starting at `pos` (the byte to escape),
// or kNone when the line stays within it.
size_t surplus_marker(std::string_view text, size_t pos) {
  size_t markers = 0;
  size_t white_columns = 0;  // leading white space, less the one column a marker may take
  size_t column = 0;         // tab stops every four columns, as the parser counts
  bool after_marker = false;
  for (size_t i = pos; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      size_t width = c == ' ' ? 1 : 4 - column % 4;
      column += width;
      if (after_marker) {
        --width;
        after_marker = false;
      }
      white_columns += width;
      ++i;
      continue;
    }
    size_t delimiter = kNone;  // the byte whose escape keeps the marker from opening a container
    size_t length = 0;
    if (c == '>') {
      delimiter = i;
      length = 1;
    } else if ((c == '-' || c == '+' || c == '*') && ends_list_marker(text, i + 1)) {
      delimiter = i;
      length = 1;
    } else if (is_digit(c)) {
      size_t j = i;
      while (j < text.size() && j - i < 9 && is_digit(text[j]))
        ++j;
      if (j < text.size() && (text[j] == '.' || text[j] == ')') && ends_list_marker(text, j + 1)) {
        delimiter = j;
        length = j + 1 - i;
      }
    }
    if (length == 0) return kNone;
    if (markers + white_columns / 2 >= kMaxContainerDepth) {
      if ((c == '-' || c == '*') && is_thematic_break(text, i, c)) return kNone;
      return delimiter;
    }
    ++markers;
    i += length;
    column += length;
    after_marker = true;
  }
  return kNone;
}

}  // namespace

std::string_view bounded_for_parse(std::string_view text, std::string& storage) {
  std::vector<size_t> escapes;
  NextByte next_lf('\n');
  NextByte next_cr('\r');
  // The parser skips a byte order mark before the first line.
  size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (pos < text.size()) {
    if (size_t at = surplus_marker(text, pos); at != kNone) escapes.push_back(at);
    // Lines end at "\n", "\r" or "\r\n", as the parser splits them.
    const size_t lf = next_lf.find(text, pos);
    const size_t cr = next_cr.find(text, pos);
    const size_t end = lf < cr ? lf : cr;
    if (end == kNone) break;
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  if (escapes.empty()) return text;

  storage.clear();
  storage.reserve(text.size() + escapes.size());
  size_t from = 0;
  for (size_t at : escapes) {
    storage.append(text.substr(from, at - from));
    storage.push_back('\\');
    from = at;
  }
  storage.append(text.substr(from));
  return storage;
}

CmarkTree::CmarkTree(std::string_view text) {
  std::string storage;
  const std::string_view bounded = bounded_for_parse(text, storage);
  root = functions().cmark_parse_document(bounded.data(), bounded.size(), CMARK_OPT_DEFAULT);
}

namespace {

Result<Functions> cmark_load() {
  constexpr std::string_view kWhat = "the Markdown parser (cmark-gfm)";
  KELVARIN_ASSIGN_OR_RETURN(
      void* handle,
      shared_library::open(kWhat, {"libcmark-gfm.so.0.29.0.gfm.6", "libcmark-gfm.so"}));
  Functions f;
#define KELVARIN_CMARK_RESOLVE(name) \
  KELVARIN_TRY_STATUS(shared_library::resolve(handle, kWhat, #name, f.name));
  KELVARIN_CMARK_FUNCTIONS(KELVARIN_CMARK_RESOLVE)
#undef KELVARIN_CMARK_RESOLVE
  return f;
}

}  // namespace

const Functions& functions() {
  static const Functions loaded = [] {
    Result<Functions> f = cmark_load();
    if (!f.ok()) shared_library::fail(f.error());
    return *f;
  }();
  return loaded;
}

}  // namespace kelvarin::common::cmark
