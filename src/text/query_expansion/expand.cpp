// Expansion of query terms with the synonym store.
#include "text/query_expansion.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "text/tokenizer.hpp"

namespace kelvarin::text::query_expansion {

// ---- expansion --------------------------------------------------------------------------------

namespace {

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordSet = std::unordered_set<std::string_view, ViewHash, std::equal_to<>>;

// Key forms that are never expanded in any language: English function words, light verbs and
// common given names (the last five are the Snowball stems of Charles, Kimberly, Nancy, Frances
// and Michelle, which the older stems before them do not match).
const WordSet& never_expanded() {
  static const WordSet words = {
      // English function words
      "what", "when", "whom", "whos", "they", "who", "why", "how", "where", "which", "would", "i",
      "you", "he", "she", "it", "we", "me", "him", "her", "us", "my", "them", "your", "his", "its",
      "our", "their", "yours", "mine", "hers", "ours", "theirs", "will", "shall", "should", "can",
      "could", "may", "might", "must",
      // light verbs
      "be", "is", "are", "was", "were", "been", "do", "doe", "did", "done", "have", "has", "had",
      "get", "got", "make", "take", "give", "receiv", "go", "come", "see", "know", "think", "want",
      "like", "use",
      // given names
      "john", "maria", "jame", "michael", "david", "sarah", "jennifer", "robert", "lisa", "william",
      "elizabeth", "thoma", "charle", "mary", "joseph", "daniel", "matthew", "anthony", "mark",
      "paul", "steven", "andrew", "joshua", "kevin", "brian", "georg", "edward", "jason", "jeffrey",
      "ryan", "jacob", "nichola", "gary", "jon", "nathan", "eric", "jonathan", "stephen", "scott",
      "justin", "brandon", "frank", "gregory", "samuel", "raymond", "alexander", "patrick", "jack",
      "denni", "jerry", "tyler", "aaron", "henry", "dougla", "nathaniel", "peter", "kyle", "ethan",
      "walter", "jeremy", "keith", "roger", "gerald", "carl", "arthur", "lawrenc", "dylan", "bryan",
      "gabriel", "logan", "alan", "juan", "wayn", "ralph", "roy", "eugen", "russel", "bobby",
      "victor", "martin", "philip", "todd", "jesse", "austin", "dian", "nanc", "sandra", "betty",
      "ashley", "dorothi", "kimberli", "michel", "carol", "ruth", "sharon", "laura", "helen",
      "deborah", "jessica", "shirley", "cynthia", "angela", "melissa", "brenda", "amy", "anna",
      "rebecca", "virginia", "kathleen", "pamela", "martha", "debra", "amanda", "stephani",
      "carolyn", "christina", "marilyn", "janet", "caitlin", "france", "heather", "diane", "julie",
      "olivia", "joyc", "victoria", "kelly", "christin", "russ", "emma", "monica", "melani",
      "audrey", "jolen", "sam", "evan", "dave", "calvin", "nat", "nate", "charl", "kimber", "nanci",
      "franc", "michell"};
  return words;
}

// Key forms that are never expanded in a Spanish query: function words and common verbs.
const WordSet& never_expanded_spanish() {
  static const WordSet words = {
      // function words
      "que", "quien", "cual", "donde", "cuando", "cuanto", "cuanta", "como", "porque", "yo", "tu",
      "el", "me", "te", "se", "no", "le", "mi", "su", "nosotro", "nosotra", "vosotro", "vosotra",
      "nuestro", "nuestra", "vuestra", "ella", "ello", "he", "ha", "hemo", "han", "haya", "hayan",
      // verbs
      "ser", "estar", "haber", "tener", "hacer", "poder", "decir", "ir", "dar", "ver", "saber",
      "querer", "es", "son", "era", "eran", "fue", "fueron", "sea", "sean", "esta", "estan",
      "estaba", "estaban", "estoy", "hay", "tiene", "tienen", "hace", "hacen", "puede", "pueden",
      "debe", "deben"};
  return words;
}

constexpr std::size_t kExpansionsPerTerm = 3;

}  // namespace

bool is_expandable_concept(std::string_view term, text::lang::Lang lang) {
  if (text::tokenizer::chinese_stopwords().contains(term)) return false;
  if (never_expanded().contains(term)) return false;
  if (lang == text::lang::Lang::Es && never_expanded_spanish().contains(term)) return false;
  return true;
}

std::vector<std::string> expand_query_terms(const LexicalStore* store,
                                            const std::vector<std::string>& terms,
                                            text::lang::Lang lang) {
  if (lang != text::lang::Lang::Auto && lang != text::lang::Lang::En) return {};
  if (store == nullptr) return {};
  std::vector<std::string> base;
  base.reserve(terms.size());
  for (const std::string& term : terms) {
    std::string key = normalize_for_index(term);
    if (!key.empty()) base.push_back(std::move(key));
  }
  // Queries are short: a linear search over the base terms and the expansions beats hashing.
  const auto known = [&](std::string_view key, const std::vector<std::string>& expansions) {
    return std::find(base.begin(), base.end(), key) != base.end() ||
           std::find(expansions.begin(), expansions.end(), key) != expansions.end();
  };
  std::vector<std::string> expansions;
  for (const std::string& term : base) {
    if (text::tokenizer::is_stopword_for_lang(term, true, lang) ||
        !is_expandable_concept(term, lang)) {
      continue;
    }
    std::size_t added = 0;
    for (const LexicalStore::Link link : store->related(term)) {
      const std::string_view key = link.term->key;
      if (key.empty() || known(key, expansions)) continue;
      expansions.emplace_back(key);
      if (++added == kExpansionsPerTerm) break;
    }
  }
  return expansions;
}

std::vector<std::string> expand_query_terms(const std::vector<std::string>& terms,
                                            text::lang::Lang lang) {
  if (lang != text::lang::Lang::Auto && lang != text::lang::Lang::En) return {};
  return expand_query_terms(STORE.get(), terms, lang);
}

}  // namespace kelvarin::text::query_expansion
