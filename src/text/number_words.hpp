// Number words of English and Spanish rewritten as decimal digits in running text:
//
//   replace_number_words("one hundred and five", Language::English)    // "105"
//   replace_number_words("dos mil veinticuatro", Language::Spanish)    // "2024"
//   replace_number_words("hace un mes", Language::Spanish)             // "hace 1 mes"
//
// Only whole words count (a number word touching a letter, digit or "_" is part of another word;
// Han ideographs and kana, written without spaces, do not join it),
// case does not matter, and every other byte is copied unchanged. Values stay below 10^12;
// ordinals ("first", "twenty-first", "segundo") and bare scale words ("hundred", "millones") stay.
//
// English: zero...nineteen, the tens, tens and a unit joined by a hyphen or a space, hundred,
// thousand, million, billion with "and" after a scale word ("one hundred and five" is 105) and
// "a" right before a scale word ("a thousand").
// Spanish, accents optional: cero...veintinueve, tens "y" unit, cien and ciento,
// doscientos...novecientos (also -as), mil, millón and millones. "uno" is always a number; "un"
// and "una" alone are numbers only before a time unit (día, semana, mes, año and their plurals)
// or before millón, so "una bicicleta" keeps its article; inside a compound ("treinta y un",
// "ciento una") they are units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::text::number_words {

enum class Language : uint8_t { English, Spanish };

std::string replace_number_words(std::string_view text, Language language);

}  // namespace kelvarin::text::number_words
