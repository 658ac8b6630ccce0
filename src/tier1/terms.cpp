// The four important-term rankers and what they share: word tokens, stopwords, ordering.
#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/aho_corasick.hpp"
#include "common/unicode.hpp"
#include "text/lang.hpp"
#include "text/tokenizer.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::tier1 {

namespace {

namespace unicode = common::unicode;

// ---- word scanning ------------------------------------------------------------------------------

// The letter class of the word patterns: ASCII letters, U+00C0..U+00FF and U+0100..U+017F.
constexpr bool is_class_letter(char32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp <= 0x17F);
}
constexpr bool is_class_follow(char32_t cp) {
  return is_class_letter(cp) || (cp >= '0' && cp <= '9') || cp == '_' || cp == '-';
}

// Decodes the character at `pos`; ill-formed bytes come out as U+FFFD, which is in no class.
inline char32_t char_at(std::string_view text, size_t pos, size_t& length) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    length = 1;
    return byte;
  }
  const unicode::Decoded d = unicode::decode_next(text, pos);
  length = d.length;
  return d.valid ? d.code_point : unicode::kReplacementCharacter;
}

// Calls f(begin, end) for each match of "[L][L0-9_\-]{min_follow,}" (L the letter class), left to
// right without overlap: the same matches as content_word_regex (min_follow 2) and
// rake_token_regex (min_follow 1), without the regex engine.
template <typename F>
void for_each_word(std::string_view text, size_t min_follow, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length;
    const char32_t cp = char_at(text, pos, length);
    if (!is_class_letter(cp)) {
      pos += length;
      continue;
    }
    // A greedy run of follow characters. A start inside the run has a shorter run after it, so a
    // run too short here is too short everywhere inside it: go on after it either way.
    size_t end = pos + length;
    size_t follow = 0;
    while (end < text.size()) {
      size_t l;
      const char32_t c = char_at(text, end, l);
      if (!is_class_follow(c)) break;
      end += l;
      ++follow;
    }
    if (follow >= min_follow) f(pos, end);
    pos = end;
  }
}

// True when the text may hold a Han or Hangul character: both start at U+1100, whose UTF-8 lead
// byte is 0xE1, so a text without bytes of 0xE1 and above has none.
bool may_hold_cjk(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0xE1) return true;
  }
  return false;
}

bool holds_han_or_hangul(std::string_view token) {
  for (const auto& c : unicode::code_points(token)) {
    const text::lang::CharClass cls = text::lang::char_class(c.code_point);
    if (cls == text::lang::CharClass::Han || cls == text::lang::CharClass::Hangul) return true;
  }
  return false;
}

// The Han and Hangul tokens of the shared tokenizer, in its order.
void append_cjk_tokens(std::string_view text, std::vector<std::string>& tokens) {
  if (!may_hold_cjk(text)) return;
  for (std::string& token : text::tokenizer::tokenize(text, false)) {
    if (holds_han_or_hangul(token)) tokens.push_back(std::move(token));
  }
}

// Term texts numbered in order of first appearance.
class TermTable {
 public:
  explicit TermTable(size_t expected = 0) { ids_.reserve(expected); }
  uint32_t intern(std::string_view text) {
    auto it = ids_.find(text);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(text);
    ids_.emplace(texts_.back(), id);
    return id;
  }
  size_t size() const { return texts_.size(); }
  const std::string& text(uint32_t id) const { return texts_[id]; }

 private:
  std::deque<std::string> texts_;  // stable addresses for the map's keys
  std::unordered_map<std::string_view, uint32_t> ids_;
};

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------------

const common::regex::Regex& content_word_regex() {
  static const common::regex::Regex re("[A-Za-zÀ-ÿĀ-ſ][A-Za-zÀ-ÿĀ-ſ0-9_\\-]{2,}");
  return re;
}

const common::regex::Regex& rake_token_regex() {
  static const common::regex::Regex re("[A-Za-zÀ-ÿĀ-ſ][A-Za-zÀ-ÿĀ-ſ0-9_\\-]{1,}");
  return re;
}

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_word(text, 2, [&](size_t begin, size_t end) {
    tokens.push_back(unicode::to_lower(text.substr(begin, end - begin)));
  });
  append_cjk_tokens(text, tokens);
  return tokens;
}

text::tokenizer::StopwordSet default_stopwords() {
  static constexpr std::string_view kEnglish[] = {
      "a",     "an",     "the",   "is",   "are",  "was",   "were",  "be",    "to",   "for",
      "of",    "on",     "in",    "by",   "as",   "or",    "and",   "that",  "this", "with",
      "from",  "it",     "its",   "at",   "into", "about", "over",  "under", "also", "can",
      "could", "should", "would", "will", "may",  "might", "do",    "does",  "did",  "done",
      "not",   "no",     "yes",   "if",   "then", "than",  "there", "their", "we",   "you",
      "they",  "he",     "she",   "them", "our",  "your"};
  static_assert(std::size(kEnglish) == 56);
  text::tokenizer::StopwordSet set;
  for (std::string_view word : kEnglish)
    set.emplace(word);
  for (const std::string& word : text::tokenizer::korean_stopwords())
    set.insert(word);
  return set;
}

const text::tokenizer::StopwordSet& shared_stopwords() {
  static const text::tokenizer::StopwordSet set = default_stopwords();
  return set;
}

std::vector<records::RankedTerm> sorted_terms(std::vector<records::RankedTerm> terms) {
  if (terms.size() >= 2) {
    std::stable_sort(terms.begin(), terms.end(),
                     [](const records::RankedTerm& a, const records::RankedTerm& b) {
                       return a.score > b.score;
                     });
  }
  if (terms.size() > kMaxTerms) terms.resize(kMaxTerms);
  return terms;
}

const ImportantTermRanker& term_ranker_for(Tier1TermRankerKind kind) {
  static const YakeStyleTermRanker yake;
  static const RakeStyleTermRanker rake;
  static const CValueStyleTermRanker cvalue;
  static const TextRankStyleTermRanker textrank;
  switch (kind) {
    case Tier1TermRankerKind::Rake:
      return rake;
    case Tier1TermRankerKind::Cvalue:
      return cvalue;
    case Tier1TermRankerKind::Textrank:
      return textrank;
    case Tier1TermRankerKind::Yake:
      break;
  }
  return yake;
}

// ---- YAKE-style ---------------------------------------------------------------------------------

std::vector<records::RankedTerm> YakeStyleTermRanker::rank_terms(
    const records::Tier1DocInput& input) const {
  const std::string_view text = input.content;
  const text::tokenizer::StopwordSet& stop = shared_stopwords();

  // Sentence segments: each '.', '!' or '?' ends one; the rest after the last is one more.
  std::vector<std::pair<size_t, size_t>> segments;
  size_t segment_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == '!' || c == '?') {
      segments.emplace_back(segment_start, i);
      segment_start = i + 1;
    }
  }
  segments.emplace_back(segment_start, text.size());
  uint64_t non_blank = 0;
  for (const auto& [begin, end] : segments) {
    if (!unicode::trim_white_space(text.substr(begin, end - begin)).empty()) ++non_blank;
  }
  const float sentences = static_cast<float>(std::max<uint64_t>(non_blank, 1));

  // Latin-script words with the segment each lies in (words never contain a sentence mark, so a
  // segment tokenized alone gives exactly the words that lie in it).
  struct Word {
    std::string token;
    size_t segment;
  };
  std::vector<Word> words;
  words.reserve(text.size() / 6);
  size_t segment = 0;
  for_each_word(text, 2, [&](size_t begin, size_t end) {
    while (segments[segment].second < begin)
      ++segment;
    words.push_back({unicode::to_lower(text.substr(begin, end - begin)), segment});
  });
  std::vector<std::string> cjk;
  append_cjk_tokens(text, cjk);

  const uint64_t token_count = words.size() + cjk.size();
  const float n = static_cast<float>(std::max<uint64_t>(token_count, 1));

  TermTable terms(words.size());
  std::vector<uint64_t> frequency, first_position;
  std::vector<uint64_t> spread;
  std::vector<size_t> last_segment;
  auto count = [&](std::string_view token, uint64_t index) {
    if (stop.contains(token)) return;
    const uint32_t id = terms.intern(token);
    if (id == frequency.size()) {
      frequency.push_back(0);
      first_position.push_back(index);
      spread.push_back(0);
      last_segment.push_back(static_cast<size_t>(-1));
    }
    ++frequency[id];
  };
  uint64_t index = 0;
  for (const Word& word : words)
    count(word.token, index++);
  for (const std::string& token : cjk)
    count(token, index++);

  // Spread: the number of segments a term occurs in.
  auto mark = [&](std::string_view token, size_t seg) {
    if (stop.contains(token)) return;
    const uint32_t id = terms.intern(token);
    if (id == frequency.size()) {  // only a segment alone can give a token the whole text lacks
      frequency.push_back(0);
      first_position.push_back(0);
      spread.push_back(0);
      last_segment.push_back(static_cast<size_t>(-1));
    }
    if (last_segment[id] != seg) {
      last_segment[id] = seg;
      ++spread[id];
    }
  };
  for (const Word& word : words)
    mark(word.token, word.segment);
  if (!cjk.empty()) {
    for (size_t s = 0; s < segments.size(); ++s) {
      std::vector<std::string> segment_cjk;
      append_cjk_tokens(text.substr(segments[s].first, segments[s].second - segments[s].first),
                        segment_cjk);
      for (const std::string& token : segment_cjk)
        mark(token, s);
    }
  }

  std::vector<records::RankedTerm> ranked;
  ranked.reserve(terms.size());
  for (uint32_t id = 0; id < terms.size(); ++id) {
    if (frequency[id] == 0) continue;  // seen only in a segment alone: not a term of the text
    const float first = static_cast<float>(first_position[id]);
    const float tf = static_cast<float>(frequency[id]);
    const float sp = static_cast<float>(spread[id] == 0 ? 1 : spread[id]);
    const float a = first / n;
    const float b = (1.0f - a) + 1.0f;
    const float c = tf / n;
    const float d = c * b;
    const float e = (sp / sentences) + 1.0f;
    const float score = (d * e) * 100.0f;
    ranked.push_back({terms.text(id), score, std::string(name())});
  }
  return sorted_terms(std::move(ranked));
}

// ---- RAKE-style ---------------------------------------------------------------------------------

std::vector<records::RankedTerm> RakeStyleTermRanker::rank_terms(
    const records::Tier1DocInput& input) const {
  const std::string_view text = input.content;
  const text::tokenizer::StopwordSet& stop = shared_stopwords();

  // Phrases: runs of tokens between stopwords, as word ids.
  TermTable words;
  std::vector<std::vector<uint32_t>> phrases;
  std::vector<uint32_t> current;
  for_each_word(text, 1, [&](size_t begin, size_t end) {
    const std::string token = unicode::to_lower(text.substr(begin, end - begin));
    if (stop.contains(token)) {
      if (!current.empty()) phrases.push_back(std::move(current));
      current.clear();
      return;
    }
    current.push_back(words.intern(token));
  });
  if (!current.empty()) phrases.push_back(std::move(current));

  std::vector<uint64_t> frequency(words.size(), 0), degree(words.size(), 0);
  for (const auto& phrase : phrases) {
    if (phrase.size() > 5) continue;
    for (uint32_t w : phrase) {
      ++frequency[w];
      degree[w] += phrase.size() - 1;
    }
  }
  std::vector<float> word_score(words.size(), 0.0f);
  for (uint32_t w = 0; w < words.size(); ++w) {
    if (frequency[w] == 0) continue;
    word_score[w] = static_cast<float>(frequency[w] + degree[w]) / static_cast<float>(frequency[w]);
  }

  TermTable phrase_texts;
  std::vector<float> phrase_score;
  std::string joined;
  for (const auto& phrase : phrases) {
    if (phrase.size() > 5) continue;
    joined.clear();
    for (size_t i = 0; i < phrase.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += words.text(phrase[i]);
    }
    if (joined.size() < 4) continue;
    float score = 0.0f;
    for (uint32_t w : phrase)
      score += word_score[w];
    const uint32_t id = phrase_texts.intern(joined);
    if (id == phrase_score.size()) phrase_score.push_back(0.0f);
    phrase_score[id] += score;
  }

  std::vector<records::RankedTerm> ranked;
  ranked.reserve(phrase_texts.size());
  for (uint32_t id = 0; id < phrase_texts.size(); ++id) {
    ranked.push_back({phrase_texts.text(id), phrase_score[id], std::string(name())});
  }
  return sorted_terms(std::move(ranked));
}

// ---- TextRank-style -----------------------------------------------------------------------------

std::vector<records::RankedTerm> TextRankStyleTermRanker::rank_terms(
    const records::Tier1DocInput& input) const {
  const text::tokenizer::StopwordSet& stop = shared_stopwords();
  TermTable words;
  std::vector<uint32_t> tokens;
  for (std::string& token : tokenize_words(input.content)) {
    if (!stop.contains(token)) tokens.push_back(words.intern(token));
  }
  if (tokens.size() < 3) return {};

  // Distinct neighbours of each word, in order of first meeting.
  std::vector<std::vector<uint32_t>> neighbours(words.size());
  auto link = [&](uint32_t from, uint32_t to) {
    auto& list = neighbours[from];
    if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to);
  };
  for (size_t p = 0; p + 2 < tokens.size(); ++p) {
    for (size_t i = p; i < p + 3; ++i) {
      for (size_t j = p; j < p + 3; ++j) {
        if (i != j) link(tokens[i], tokens[j]);
      }
    }
  }

  std::vector<float> score(words.size(), 1.0f), next(words.size(), 0.0f);
  for (int iteration = 0; iteration < 20; ++iteration) {
    for (uint32_t v = 0; v < words.size(); ++v) {
      float s = 0.15f;
      for (uint32_t u : neighbours[v]) {
        const float degree = static_cast<float>(neighbours[u].size());
        s += (score[u] / degree) * 0.85f;
      }
      next[v] = s;
    }
    score.swap(next);
  }

  std::vector<records::RankedTerm> ranked;
  ranked.reserve(words.size());
  for (uint32_t v = 0; v < words.size(); ++v) {
    ranked.push_back({words.text(v), score[v], std::string(name())});
  }
  return sorted_terms(std::move(ranked));
}

// ---- C-value-style ------------------------------------------------------------------------------

std::vector<records::RankedTerm> CValueStyleTermRanker::rank_terms(
    const records::Tier1DocInput& input) const {
  const std::vector<std::string> tokens = tokenize_words(input.content);

  TermTable candidates;
  std::vector<uint64_t> count;
  std::string gram;
  for (size_t n = 2; n <= 4; ++n) {
    for (size_t start = 0; start + n <= tokens.size(); ++start) {
      gram.clear();
      for (size_t i = start; i < start + n; ++i) {
        if (i > start) gram += ' ';
        gram += tokens[i];
      }
      const uint32_t id = candidates.intern(gram);
      if (id == count.size()) count.push_back(0);
      ++count[id];
    }
  }
  if (candidates.size() == 0) return {};

  // Nesting: for every candidate, the longer candidates that contain it. Each candidate text is
  // scanned once for all the others; a (container, contained) pair counts once however often the
  // shorter text occurs inside the longer.
  std::vector<common::aho_corasick::Pattern> patterns;
  patterns.reserve(candidates.size());
  for (uint32_t id = 0; id < candidates.size(); ++id) {
    patterns.push_back({candidates.text(id), id});
  }
  const common::aho_corasick::Automaton automaton(patterns);
  std::vector<uint64_t> container_sum(candidates.size(), 0), container_count(candidates.size(), 0);
  std::vector<uint32_t> seen_in(candidates.size(), static_cast<uint32_t>(-1));
  for (uint32_t container = 0; container < candidates.size(); ++container) {
    const std::string& text = candidates.text(container);
    automaton.for_each_overlapping_match(text, [&](const common::aho_corasick::Match& m) {
      const uint32_t inner = m.pattern_id;
      if (candidates.text(inner).size() >= text.size() || seen_in[inner] == container) return;
      seen_in[inner] = container;
      container_sum[inner] += count[container];
      ++container_count[inner];
    });
  }

  std::vector<records::RankedTerm> ranked;
  for (uint32_t id = 0; id < candidates.size(); ++id) {
    const std::string& text = candidates.text(id);
    // Words between runs of white space; an ASCII candidate is its tokens joined by single spaces.
    const size_t k = unicode::is_ascii(text)
                         ? static_cast<size_t>(std::count(text.begin(), text.end(), ' ')) + 1
                         : unicode::split_white_space(text).size();
    if (k < 2) continue;
    const float mean = container_count[id] == 0 ? 0.0f
                                                : static_cast<float>(container_sum[id]) /
                                                      static_cast<float>(container_count[id]);
    const float f = static_cast<float>(count[id]);
    const float score = std::log2(static_cast<float>(k)) * std::max(f - mean, 0.0f);
    if (score > 0.0f) ranked.push_back({text, score, std::string(name())});
  }
  return sorted_terms(std::move(ranked));
}

}  // namespace kelvarin::tier1
