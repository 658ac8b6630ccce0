// Content languages, the Han / Hangul / other character classes every text-analysis step shares,
// language detection from character statistics and the rewrite of Chinese numerals as digits.
//
//   text::lang::detect_lang("el perro y la casa de mi madre")   // Lang::Es
//   text::lang::normalize_chinese_numbers("三个人")              // "3个人"
//   text::lang::for_each_run(text, [](text::lang::CharClass c, std::string_view run, size_t offset)
//   {...});
//
// Everything here is a pure function of its input and safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"

namespace kelvarin::text::lang {

// ---- languages --------------------------------------------------------------------------------

// The content languages. `Auto` asks for detection; detect_lang never returns it.
enum class Lang : uint8_t { Auto = 0, En = 1, Zh = 2, Ko = 3, Es = 4 };

inline constexpr std::array<Lang, 5> kAllLangs = {Lang::Auto, Lang::En, Lang::Zh, Lang::Ko,
                                                  Lang::Es};

// The command-line value: "auto", "en", "zh", "ko", "es".
std::string_view value_name(Lang lang);
// The debug name: "Auto", "En", "Zh", "Ko", "Es".
std::string_view debug_name(Lang lang);
// The language whose command-line value is `name` (exact, lower case); nothing otherwise.
std::optional<Lang> from_value_name(std::string_view name);
// The help text of the "auto" value; the other values have none.
inline constexpr std::string_view kAutoHelp =
    "Auto-detect from script statistics (plus Spanish signals for Latin text). Default";

// ---- character classes ------------------------------------------------------------------------

enum class CharClass : uint8_t { Han, Hangul, Other };

// CJK ideographs: the URO, extensions A to H, compatibility ideographs and their supplement.
// U+3007 (〇) and CJK punctuation are not Han here.
constexpr bool is_han(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2EBEF) ||
         (cp >= 0x2F800 && cp <= 0x2FA1D) || (cp >= 0x30000 && cp <= 0x323AF);
}

// Hangul syllables, Jamo, compatibility Jamo and the Jamo extensions A and B.
constexpr bool is_hangul(char32_t cp) {
  return (cp >= 0xAC00 && cp <= 0xD7FF) || (cp >= 0x1100 && cp <= 0x11FF) ||
         (cp >= 0x3130 && cp <= 0x318F) || (cp >= 0xA960 && cp <= 0xA97F);
}

constexpr CharClass char_class(char32_t cp) {
  if (cp < 0x1100) return CharClass::Other;  // the common case: nothing below is Han or Hangul
  if (is_han(cp)) return CharClass::Han;
  if (is_hangul(cp)) return CharClass::Hangul;
  return CharClass::Other;
}

// A maximal stretch of characters of one class, as a byte range of the text.
struct Run {
  CharClass char_class;
  size_t begin;
  size_t end;
};

// Calls f(char_class, run_text, run_offset) for each run of the text, in order. Ill-formed bytes
// belong to the class Other and stay inside their run.
template <typename F>
void for_each_run(std::string_view text, F&& f) {
  size_t start = 0;
  CharClass current = CharClass::Other;
  size_t pos = 0;
  while (pos < text.size()) {
    CharClass cls;
    size_t length;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      cls = CharClass::Other;
      length = 1;
    } else {
      const common::unicode::Decoded d = common::unicode::decode_next(text, pos);
      cls = char_class(d.code_point);
      length = d.length;
    }
    if (pos == 0) {
      current = cls;
    } else if (cls != current) {
      f(current, text.substr(start, pos - start), start);
      start = pos;
      current = cls;
    }
    pos += length;
  }
  if (!text.empty()) f(current, text.substr(start), start);
}

// The runs of a text, in order (empty for an empty text).
std::vector<Run> class_runs(std::string_view text);

// ---- detection and numerals -------------------------------------------------------------------

// The language of a text from its script counts and, for Latin text, Spanish accents and
// function words. Never `Auto`; an empty text is `En`.
Lang detect_lang(std::string_view text);

// The small spaCy pipeline of a language: "zh_core_web_sm", "ko_core_news_sm", "es_core_news_sm",
// and "en_core_web_sm" for English (and `Auto`).
std::string_view spacy_model_for(Lang language);

// The text with qualifying runs of Chinese numerals replaced by their decimal value: runs of two
// or more numerals, and single numerals followed by a counter character (三个 -> 3个). A run
// that begins with 万 or 亿, or whose value overflows a signed 64-bit integer, is kept as it is.
std::string normalize_chinese_numbers(std::string_view text);

}  // namespace kelvarin::text::lang
