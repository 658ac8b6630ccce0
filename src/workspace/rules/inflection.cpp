/*
 * Inflects the last word of a phrase by trying fixed word lists first and spelling rules after
 * them. Both public functions split off that word, pass it to a word-level function and join the
 * result to the untouched front. The two word-level functions ask in the same order: uncountable,
 * irregular, then endings, with the plain "s" rule last. plural_word also calls singular_word to
 * see whether its input is plural already, so a change to the singular rules changes plurals too.
 */
#include "workspace/rules/inflection.hpp"

#include <array>
#include <utility>

namespace kelvarin::workspace::rules::inflection {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Nouns that have no separate plural.
constexpr std::array<std::string_view, 34> kUncountable = {
    "advice",   "aircraft",  "bison",   "chaos",     "deer",     "equipment",  "evidence",
    "feedback", "firmware",  "fish",    "furniture", "hardware", "homework",   "information",
    "jeans",    "knowledge", "luggage", "means",     "metadata", "middleware", "money",
    "moose",    "music",     "news",    "offspring", "police",   "research",   "rice",
    "salmon",   "series",    "sheep",   "software",  "species",  "traffic"};

// Singular and plural of nouns the suffix rules get wrong.
constexpr std::array<Pair, 62> kIrregular = {{
    {"person", "people"},
    {"man", "men"},
    {"woman", "women"},
    {"child", "children"},
    {"tooth", "teeth"},
    {"foot", "feet"},
    {"goose", "geese"},
    {"mouse", "mice"},
    {"louse", "lice"},
    {"ox", "oxen"},
    {"die", "dice"},
    {"criterion", "criteria"},
    {"phenomenon", "phenomena"},
    {"analysis", "analyses"},
    {"axis", "axes"},
    {"crisis", "crises"},
    {"thesis", "theses"},
    {"basis", "bases"},
    {"hypothesis", "hypotheses"},
    {"diagnosis", "diagnoses"},
    {"synopsis", "synopses"},
    {"parenthesis", "parentheses"},
    {"matrix", "matrices"},
    {"vertex", "vertices"},
    {"appendix", "appendices"},
    {"index", "indices"},
    {"cactus", "cacti"},
    {"fungus", "fungi"},
    {"nucleus", "nuclei"},
    {"radius", "radii"},
    {"stimulus", "stimuli"},
    {"syllabus", "syllabi"},
    {"alumnus", "alumni"},
    {"curriculum", "curricula"},
    {"medium", "media"},
    {"datum", "data"},
    {"memorandum", "memoranda"},
    {"bacterium", "bacteria"},
    {"quiz", "quizzes"},
    {"knife", "knives"},
    {"wife", "wives"},
    {"life", "lives"},
    {"leaf", "leaves"},
    {"half", "halves"},
    {"shelf", "shelves"},
    {"wolf", "wolves"},
    {"calf", "calves"},
    {"self", "selves"},
    {"thief", "thieves"},
    {"loaf", "loaves"},
    {"hero", "heroes"},
    {"potato", "potatoes"},
    {"tomato", "tomatoes"},
    {"echo", "echoes"},
    {"veto", "vetoes"},
    {"torpedo", "torpedoes"},
    {"movie", "movies"},
    {"cookie", "cookies"},
    {"zombie", "zombies"},
    {"shoe", "shoes"},
    {"toe", "toes"},
    {"canoe", "canoes"},
}};

bool is_uncountable(std::string_view word) {
  for (std::string_view w : kUncountable)
    if (w == word) return true;
  // Languages and nationalities ("japanese") and the "-ware" family.
  return word.ends_with("ese") || word.ends_with("ware");
}

// Compares whole words, so "bookshelf" does not match the entry "shelf". The result points into
// the constant table and stays valid for the whole run; null means not listed.
const Pair* irregular_by_singular(std::string_view word) {
  for (const Pair& p : kIrregular)
    if (p.first == word) return &p;
  return nullptr;
}

const Pair* irregular_by_plural(std::string_view word) {
  for (const Pair& p : kIrregular)
    if (p.second == word) return &p;
  return nullptr;
}

bool is_vowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// Cuts n characters off the end and appends `add`: drop("policies", 3, "y") gives "policy". n must
// not exceed the word's size, or the unsigned subtraction wraps; callers test the ending or the
// length first.
std::string drop(std::string_view word, size_t n, std::string_view add = {}) {
  std::string out(word.substr(0, word.size() - n));
  out += add;
  return out;
}

std::string singular_word(std::string_view w) {
  if (w.empty() || is_uncountable(w)) return std::string(w);
  // The table must be asked before the endings: by the rules below "movies" would become "movy"
  // and "analyses" would become "analyse".
  if (const Pair* p = irregular_by_plural(w)) return std::string(p->first);
  if (irregular_by_singular(w)) return std::string(w);
  const size_t n = w.size();
  if (n > 3 && w.ends_with("ies")) return drop(w, 3, "y");
  if (n > 4 && (w.ends_with("sses") || w.ends_with("shes") || w.ends_with("ches") ||
                w.ends_with("xes") || w.ends_with("zzes")))
    return drop(w, 2);
  // "statuses", "buses", "viruses" lose "es"; "causes", "houses" only "s".
  if (n > 4 && w.ends_with("uses") && !is_vowel(w[n - 5])) return drop(w, 2);
  // Has to stand before the plain "s" rule, which would turn "class" into "clas" and "status" into
  // "statu".
  if (w.ends_with("ss") || w.ends_with("us") || w.ends_with("is")) return std::string(w);
  // The length test keeps the single letter "s" from becoming an empty word.
  if (n > 1 && w.back() == 's') return drop(w, 1);
  return std::string(w);
}

std::string plural_word(std::string_view w) {
  if (w.empty() || is_uncountable(w)) return std::string(w);
  if (const Pair* p = irregular_by_singular(w)) return std::string(p->second);
  if (irregular_by_plural(w)) return std::string(w);
  // A word that singular_word would change counts as plural: "guides" gives "guide", which
  // differs, so "guides" is returned and does not gain a second ending.
  if (singular_word(w) != w) return std::string(w);  // already plural
  const size_t n = w.size();
  // "policy" becomes "policies", while "key" has a vowel before the "y" and falls through to
  // "keys". The length test comes first because w[n - 2] does not exist for a one-letter word.
  if (n > 1 && w.back() == 'y' && !is_vowel(w[n - 2])) return drop(w, 1, "ies");
  if (w.ends_with("is")) return drop(w, 2, "es");
  // Words such as "class" and "status" still reach this with their final "s", since singular_word
  // leaves them alone; they become "classes" and "statuses".
  if (w.back() == 's' || w.back() == 'x' || w.back() == 'z' || w.ends_with("ch") ||
      w.ends_with("sh"))
    return std::string(w) + "es";
  return std::string(w) + "s";
}

// Applies `inflect` to the last blank-separated word of the phrase.
template <typename F>
std::string inflect_last_word(std::string_view phrase, F&& inflect) {
  size_t blank = phrase.rfind(' ');
  // Without a blank the whole phrase is the word. After a trailing blank the word is empty, and
  // the phrase comes back unchanged.
  size_t start = blank == std::string_view::npos ? 0 : blank + 1;
  std::string out(phrase.substr(0, start));
  out += inflect(phrase.substr(start));
  return out;
}

}  // namespace

std::string plural(std::string_view phrase) {
  return inflect_last_word(phrase, plural_word);
}

std::string singular(std::string_view phrase) {
  return inflect_last_word(phrase, singular_word);
}

}  // namespace kelvarin::workspace::rules::inflection
