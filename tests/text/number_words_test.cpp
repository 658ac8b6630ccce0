/*
 * Drives replace_number_words with one table per language and compares the whole output string, so
 * both the computed value and the untouched text around it are checked. The language is passed in
 * explicitly, and words of another language stay: "cinco" in the English table, "three" in the
 * Spanish one. The rows are independent and a failing row prints its input, so a new case needs
 * only a new row.
 */
#include "text/number_words.hpp"

#include <gtest/gtest.h>

namespace kelvarin::text::number_words {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

TEST(NumberWordsTest, English) {
  // Words join into one number as long as they fit together, then a new number starts. "one
  // million two hundred thousand five" is 1 x 1000000 + 200 x 1000 + 5 = 1200005, but a repeated
  // scale splits, so "two million three million" gives two numbers. An "and" is taken only when
  // more of the number follows, which is why it survives in "100 and more".
  const Case cases[] = {
      {"twenty-one", "21"},
      {"Twenty One", "21"},
      {"fifty five", "55"},
      {"one hundred and five", "105"},
      {"a hundred", "100"},
      {"a thousand and one nights", "1001 nights"},
      {"two thousand and twenty-four", "2024"},
      {"five hundred thousand", "500000"},
      {"one million two hundred thousand five", "1200005"},
      {"fifty-five thousand", "55000"},
      {"a million", "1000000"},
      {"nine hundred ninety-nine billion nine hundred ninety-nine million nine hundred "
       "ninety-nine thousand nine hundred ninety-nine",
       "999999999999"},
      {"no one", "no 1"},
      {"ONE", "1"},
      {"zero", "0"},
      {"zero one", "0 1"},
      {"one two three", "1 2 3"},
      {"one, two", "1, 2"},
      {"I have three cats.", "I have 3 cats."},
      {"café one", "café 1"},
      {"forty-year-old", "40-year-old"},
      {"one hundred and", "100 and"},
      {"one hundred and more", "100 and more"},
      {"twelve hundred", "12 hundred"},          // a count before "hundred" is a unit
      {"one thousand billion", "1000 billion"},  // scales only decrease; values stay < 10^12
      {"two million three million", "2000000 3000000"},
      // Left alone: ordinals, bare scale words, parts of other words, a lone "a" or "and".
      {"the twenty-first century", "the twenty-first century"},
      {"first second third", "first second third"},
      {"hundred", "hundred"},
      {"hundreds of them", "hundreds of them"},
      {"thousand", "thousand"},
      {"someone money tone", "someone money tone"},
      {"one2 one_two", "one2 one_two"},
      {"a cat and a dog", "a cat and a dog"},
      {"", ""},
      {"cinco", "cinco"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replace_number_words(c.text, Language::English), c.expected) << c.text;
}

TEST(NumberWordsTest, Spanish) {
  // "mil" multiplies what stands before it and can itself sit under "millones": "dos mil tres
  // millones" is (2 x 1000 + 3) x 1000000 = 2003000000. The articles "un" and "una" count as 1
  // before the time words in these rows, before a scale and at the end of a longer number, but
  // stay in front of other nouns such as "perro".
  const Case cases[] = {
      {"compré tres libros", "compré 3 libros"},
      {"dos mil veinticuatro", "2024"},
      {"hace dos días", "hace 2 días"},
      {"hace un mes", "hace 1 mes"},
      {"Un día", "1 día"},
      {"una semana", "1 semana"},
      {"un año", "1 año"},
      {"un ano", "1 ano"},
      {"dos semanas", "2 semanas"},
      {"uno", "1"},
      {"treinta y uno", "31"},
      {"treinta y un días", "31 días"},
      {"cuarenta y una semanas", "41 semanas"},
      {"veintiún años", "21 años"},
      {"Dieciséis", "16"},
      {"dieciseis", "16"},
      {"veintidós", "22"},
      {"VEINTITRÉS", "23"},
      {"ciento cinco", "105"},
      {"ciento un días", "101 días"},
      {"cien", "100"},
      {"cien mil", "100000"},
      {"doscientas personas", "200 personas"},
      {"quinientos", "500"},
      {"mil", "1000"},
      {"mil millones", "1000000000"},
      {"un millón", "1000000"},
      {"dos millones quinientos mil", "2500000"},
      {"dos mil tres millones", "2003000000"},
      {"novecientos noventa y nueve mil novecientos noventa y nueve millones novecientos "
       "noventa y nueve mil novecientos noventa y nueve",
       "999999999999"},
      {"cero", "0"},
      {"dos tres", "2 3"},
      {"dos mil tres mil", "2000 3000"},
      // Left alone: articles, "ciento" alone, ordinals, bare plural scales, other words.
      {"una bicicleta", "una bicicleta"},
      {"un perro", "un perro"},
      {"cinco por ciento", "5 por ciento"},
      {"primero segundo", "primero segundo"},
      {"millones de personas", "millones de personas"},
      {"treinta y tantos", "30 y tantos"},
      {"tresillo", "tresillo"},
      {"three", "three"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replace_number_words(c.text, Language::Spanish), c.expected) << c.text;
}

}  // namespace
}  // namespace kelvarin::text::number_words
