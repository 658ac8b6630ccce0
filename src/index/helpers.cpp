#include "index/helpers.hpp"

#include <vector>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "lang.hpp"
#include "tokenizer.hpp"

namespace kelvarin::index::helpers {

namespace {

// The words kept from transliterated text: the placeholder of untransliterable characters and
// all punctuation other than "_" and "-" inside a word fall away.
const common::regex::Regex& fallback_re() {
  static const common::regex::Regex re("[A-Za-z0-9][A-Za-z0-9_-]*");
  return re;
}

void ascii_lower_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string sanitize_bm25_query(std::string_view text) {
  std::vector<std::string> tokens;
  lang::for_each_run(text, [&](lang::CharClass cls, std::string_view run, size_t) {
    switch (cls) {
      case lang::CharClass::Han:
        for (std::string& t : tokenizer::han_tokens(run))
          tokens.push_back(std::move(t));
        break;
      case lang::CharClass::Hangul:
        for (std::string& t : tokenizer::hangul_eojeol_tokens(run))
          tokens.push_back(std::move(t));
        break;
      case lang::CharClass::Other: {
        std::string ascii = common::unicode::transliterate_to_ascii(run);
        ascii_lower_in_place(ascii);
        for (const common::regex::Span& span : fallback_re().find_all(ascii))
          tokens.emplace_back(span.in(ascii));
        break;
      }
    }
  });
  std::string out;
  for (const std::string& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

}  // namespace kelvarin::index::helpers
