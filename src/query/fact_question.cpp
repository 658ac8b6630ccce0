#include "query/fact_question.hpp"

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::query::fact_question {

namespace json = common::json;
namespace unicode = common::unicode;

namespace {

std::optional<std::uint32_t> day_number(std::string_view token) {
  std::string lower = unicode::to_lower(token);
  std::string_view day = lower;
  if (day.size() >= 2) {
    for (const std::string_view suffix : {"st", "nd", "rd", "th"}) {
      if (day.ends_with(suffix)) {
        day.remove_suffix(2);
        break;
      }
    }
  }
  if (day.empty() || day.size() > 2 || !all_ascii_digits(day)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : day)
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  if (value < 1 || value > 31) return std::nullopt;
  return value;
}

bool is_alphanumeric_at(const unicode::CodePoint& cp) {
  return cp.valid && unicode::is_alphanumeric(cp.code_point);
}

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

constexpr std::array<std::string_view, 20> kNonPersonWords = {
    "who",  "how",  "did",  "are",  "was",  "has",   "had",   "can",   "what",  "when",
    "whom", "does", "were", "have", "will", "which", "where", "whose", "could", "would"};

constexpr std::array<std::string_view, 11> kAdviceNouns = {
    "advice", "suggestion", "suggestions",    "warning",         "warnings", "tip",
    "tips",   "guidance",   "recommendation", "recommendations", "counsel"};

constexpr std::array<std::string_view, 12> kTellingVerbs = {
    "tell",    "told",      "say",  "said",   "advise",    "advised",
    "suggest", "suggested", "warn", "warned", "recommend", "recommended"};

constexpr std::array<std::string_view, 44> kDirectedStopWords = {
    "what", "which", "where", "when", "who", "whom", "whose", "how",  "is",        "are",   "was",
    "were", "do",    "does",  "did",  "has", "have", "had",   "can",  "could",     "would", "will",
    "the",  "a",     "an",    "to",   "of",  "in",   "on",    "for",  "regarding", "about", "s",
    "his",  "her",   "their", "its",  "my",  "your", "our",   "kind", "or",        "and",   "some"};

constexpr std::array<std::string_view, 24> kVerbSkipWords = {
    "do",   "is",    "who",   "how",   "did",   "are",   "was",   "has",
    "had",  "can",   "what",  "when",  "whom",  "does",  "were",  "have",
    "will", "which", "where", "whose", "could", "would", "shall", "should"};

// The text without its first `count` characters.
std::string_view drop_characters(std::string_view text, size_t count) {
  size_t seen = 0;
  for (const unicode::CodePoint& cp : unicode::code_points(text)) {
    if (seen == count) return text.substr(cp.offset);
    ++seen;
  }
  return {};
}

std::vector<std::string> persons_of(std::string_view question) {
  std::vector<std::string> persons;
  for (const text::quiset_query::QueryEntity& entity :
       text::quiset_query::analyze_query_semantics(question).first) {
    if (entity.kind != "person") continue;
    const std::string lower = unicode::to_lower(entity.text);
    std::string_view text = entity.text;
    for (const std::string_view article : {"both ", "the ", "a ", "an "}) {
      if (lower.starts_with(article)) {
        text = drop_characters(text, article.size());
        break;
      }
    }
    const std::string name(unicode::trim_white_space(text));
    if (!name.empty() && std::find(persons.begin(), persons.end(), name) == persons.end()) {
      persons.push_back(name);
    }
  }
  if (persons.empty()) persons = extract_person_candidates(question);
  return persons;
}

// The text after the first `cue` up to the next `cue` (or the end).
std::optional<std::string_view> after_cue(std::string_view text, std::string_view cue) {
  const size_t at = text.find(cue);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + cue.size());
  const size_t next = rest.find(cue);
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  return rest;
}

// A and B of "<first> A <second> B": both trimmed, B up to the next `second`.
std::optional<std::pair<std::string_view, std::string_view>> range_parts(std::string_view lower,
                                                                         std::string_view first,
                                                                         std::string_view second) {
  auto rest = after_cue(lower, first);
  if (!rest) return std::nullopt;
  const size_t split = rest->find(second);
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view a = unicode::trim_white_space(rest->substr(0, split));
  std::string_view b = rest->substr(split + second.size());
  const size_t next = b.find(second);
  if (next != std::string_view::npos) b = b.substr(0, next);
  b = unicode::trim_white_space(b);
  if (a.empty() || b.empty()) return std::nullopt;
  return std::make_pair(a, b);
}

std::optional<std::pair<Ymd, Ymd>> window_from_range(std::string_view a, std::string_view b) {
  const auto year = find_year(std::string(a) + " " + std::string(b));
  if (!year) return std::nullopt;
  const std::string year_text = std::to_string(*year);
  const auto d1 = parse_session_date(std::string(a) + " " + year_text);
  const auto d2 = parse_session_date(std::string(b) + " " + year_text);
  if (!d1 || !d2) return std::nullopt;
  return std::make_pair(std::min(*d1, *d2), std::max(*d1, *d2));
}

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) {
  switch (month) {
    case 2:
      return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

std::optional<std::pair<Ymd, Ymd>> window_from_in(std::string_view lower) {
  auto rest = after_cue(lower, "in ");
  if (!rest) return std::nullopt;
  // Only the first 32 characters.
  size_t seen = 0;
  for (const unicode::CodePoint& cp : unicode::code_points(*rest)) {
    if (seen == 32) {
      *rest = rest->substr(0, cp.offset);
      break;
    }
    ++seen;
  }
  const auto year = find_year(*rest);
  if (!year) return std::nullopt;
  std::string_view word;
  size_t start = std::string_view::npos;
  for (const unicode::CodePoint& cp : unicode::code_points(*rest)) {
    const bool letter = cp.valid && unicode::is_alphabetic(cp.code_point);
    if (letter && start == std::string_view::npos) start = cp.offset;
    if (!letter && start != std::string_view::npos) {
      word = rest->substr(start, cp.offset - start);
      break;
    }
  }
  if (word.empty() && start != std::string_view::npos) word = rest->substr(start);
  if (auto month = month_number(word)) {
    return std::make_pair(Ymd{*year, *month, 1}, Ymd{*year, *month, days_in_month(*year, *month)});
  }
  return std::make_pair(Ymd{*year, 1, 1}, Ymd{*year, 12, 31});
}

// The time window of the question; plain substring searches in the lower-cased question.
std::optional<std::pair<Ymd, Ymd>> time_window_of(std::string_view question) {
  const std::string lower = unicode::to_lower(question);
  if (auto parts = range_parts(lower, "between", "and")) {
    return window_from_range(parts->first, parts->second);
  }
  if (auto parts = range_parts(lower, "from", "to")) {
    return window_from_range(parts->first, parts->second);
  }
  return window_from_in(lower);
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<StructuredFactQuery> directed_analysis(const std::vector<std::string>& persons,
                                                     std::string_view q) {
  const std::vector<std::string_view> t = split_blanks(q);
  const std::string name0 = unicode::to_lower(persons[0]);
  const std::string name1 = unicode::to_lower(persons[1]);
  auto person_of = [&](std::string_view word) -> const std::string* {
    if (word == name0) return &persons[0];
    if (word == name1) return &persons[1];
    return nullptr;
  };

  const std::string* speaker = nullptr;
  const std::string* recipient = nullptr;
  auto try_match = [&](std::string_view speaker_word, std::string_view recipient_word) {
    const std::string* s = person_of(speaker_word);
    const std::string* r = person_of(recipient_word);
    if (s == nullptr || r == nullptr) return false;
    speaker = s;
    recipient = r;
    return true;
  };

  bool matched = false;
  for (size_t i = 2; i + 2 < t.size() && !matched; ++i) {
    if (one_of(t[i], kAdviceNouns) && t[i - 1] == "s" && t[i + 1] == "to") {
      matched = try_match(t[i - 2], t[i + 2]);
    }
  }
  if (!matched && t.size() >= 2) {
    for (size_t k = 0; k + 2 < t.size() && !matched; ++k) {
      if (!one_of(t[k + 1], kTellingVerbs)) continue;
      const std::string_view recipient_word =
          (t[k + 2] == "to" && k + 3 < t.size()) ? t[k + 3] : t[k + 2];
      matched = try_match(t[k], recipient_word);
    }
  }
  if (!matched) return std::nullopt;

  DirectedComm directed{*speaker, *recipient, {}};
  for (const std::string_view word : t) {
    if (one_of(word, kDirectedStopWords) || word == name0 || word == name1 ||
        one_of(word, kAdviceNouns) || one_of(word, kTellingVerbs)) {
      continue;
    }
    directed.topic_keywords.emplace_back(word);
  }
  StructuredFactQuery query;
  query.persons = persons;
  query.family = PredicateFamily::Any;
  query.directed = std::move(directed);
  return query;
}

}  // namespace

// ---- dates and predicate families --------------------------------------------------------------

void write_json(json::Writer& w, const Ymd& date) {
  w.begin_object();
  w.field("year", date.year);
  w.field("month", date.month);
  w.field("day", date.day);
  w.end_object();
}

void write_json(json::Writer& w, const std::optional<std::pair<Ymd, Ymd>>& range) {
  if (!range) {
    w.null();
    return;
  }
  w.begin_array();
  write_json(w, range->first);
  write_json(w, range->second);
  w.end_array();
}

std::string_view predicate_family_name(PredicateFamily family) {
  switch (family) {
    case PredicateFamily::PlacePresence:
      return "PlacePresence";
    case PredicateFamily::Creation:
      return "Creation";
    case PredicateFamily::Any:
      break;
  }
  return "Any";
}

std::optional<std::uint32_t> month_number(std::string_view word) {
  static constexpr std::pair<std::string_view, std::uint32_t> kMonths[] = {
      {"jan", 1},  {"january", 1},  {"feb", 2},    {"february", 2},  {"mar", 3},  {"march", 3},
      {"apr", 4},  {"april", 4},    {"may", 5},    {"jun", 6},       {"june", 6}, {"jul", 7},
      {"july", 7}, {"aug", 8},      {"august", 8}, {"sep", 9},       {"sept", 9}, {"september", 9},
      {"oct", 10}, {"october", 10}, {"nov", 11},   {"november", 11}, {"dec", 12}, {"december", 12}};
  for (const auto& [name, number] : kMonths) {
    if (name == word) return number;
  }
  return std::nullopt;
}

std::optional<Ymd> parse_session_date(std::string_view text) {
  const std::vector<std::string_view> tokens = alphanumeric_runs(text);
  std::optional<std::uint32_t> month;
  size_t month_at = 0;
  for (size_t i = 0; i < tokens.size() && !month; ++i) {
    month = month_number(unicode::to_lower(tokens[i]));
    month_at = i;
  }
  if (!month) return std::nullopt;

  std::optional<std::uint32_t> day;
  for (const std::ptrdiff_t offset : {-1, 1, -2, 2}) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(month_at) + offset;
    if (at < 0 || at >= static_cast<std::ptrdiff_t>(tokens.size())) continue;
    day = day_number(tokens[static_cast<size_t>(at)]);
    if (day) break;
  }
  if (!day) return std::nullopt;

  for (const std::string_view token : tokens) {
    if (token.size() == 4 && all_ascii_digits(token)) {
      const std::int32_t year = (token[0] - '0') * 1000 + (token[1] - '0') * 100 +
                                (token[2] - '0') * 10 + (token[3] - '0');
      return Ymd{year, *month, *day};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> alphanumeric_runs(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (const unicode::CodePoint& cp : unicode::code_points(text)) {
    const bool keep = cp.valid && unicode::is_alphanumeric(cp.code_point);
    if (keep && start == std::string_view::npos) start = cp.offset;
    if (!keep && start != std::string_view::npos) {
      out.push_back(text.substr(start, cp.offset - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the analysis ------------------------------------------------------------------------------

void write_json(json::Writer& w, const DirectedComm& directed) {
  w.begin_object();
  w.field("speaker", directed.speaker);
  w.field("recipient", directed.recipient);
  w.field("topic_keywords", directed.topic_keywords);
  w.end_object();
}

void write_json(json::Writer& w, const StructuredFactQuery& query) {
  w.begin_object();
  w.field("persons", query.persons);
  w.field("family", predicate_family_name(query.family));
  w.field("directed", query.directed);
  w.key("time_window");
  write_json(w, query.time_window);
  w.field("expect_place", query.expect_place);
  w.end_object();
}

std::string normalized_question(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (const std::string_view word : alphanumeric_runs(lower)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::optional<std::int32_t> find_year(std::string_view text) {
  for (const std::string_view run : alphanumeric_runs(text)) {
    if (run.size() == 4 && all_ascii_digits(run)) {
      return (run[0] - '0') * 1000 + (run[1] - '0') * 100 + (run[2] - '0') * 10 + (run[3] - '0');
    }
  }
  return std::nullopt;
}

std::vector<std::string> extract_person_candidates(std::string_view question) {
  std::vector<std::string> out;
  for (const std::string_view piece : unicode::split_white_space(question)) {
    // Trim characters that are not letters or digits at both ends.
    size_t begin = piece.size();
    size_t end = 0;
    for (const unicode::CodePoint& cp : unicode::code_points(piece)) {
      if (!is_alphanumeric_at(cp)) continue;
      begin = std::min(begin, cp.offset);
      end = cp.offset + cp.length;
    }
    if (begin >= end) continue;
    const std::string_view word = piece.substr(begin, end - begin);
    if (word.size() <= 2) continue;
    const unicode::Decoded first = unicode::decode_next(word, 0);
    if (!first.valid || !unicode::is_uppercase(first.code_point)) continue;
    const std::string lower = unicode::to_lower(word);
    if (one_of(lower, kNonPersonWords) || month_number(lower)) continue;
    out.emplace_back(word);
  }
  return out;
}

std::string lemmatize_verb(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kIrregular[] = {
      {"went", "go"}, {"were", "be"},  {"met", "meet"}, {"won", "win"},
      {"did", "do"},  {"had", "have"}, {"was", "be"}};
  for (const auto& [form, lemma] : kIrregular) {
    if (word == form) return std::string(lemma);
  }
  if (word.size() >= 3 && word.ends_with("ing")) word.remove_suffix(3);
  if (word.size() >= 2 && word.ends_with("ed")) word.remove_suffix(2);
  if (!word.empty() && word.ends_with("s")) word.remove_suffix(1);
  return std::string(word);
}

std::optional<std::string> extract_activity_verb(std::string_view question,
                                                 std::string_view person) {
  const std::string lower_question = unicode::to_lower(question);
  const std::string lower_person = unicode::to_lower(person);
  const std::vector<std::string_view> w = alphanumeric_runs(lower_question);
  const std::vector<std::string_view> p = alphanumeric_runs(lower_person);

  std::optional<size_t> found;
  if (p.empty()) {
    found = 0;
  } else {
    for (size_t i = 0; i + p.size() <= w.size(); ++i) {
      if (std::equal(p.begin(), p.end(), w.begin() + static_cast<std::ptrdiff_t>(i))) {
        found = i;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  const std::vector<std::string_view> r(w.begin() + static_cast<std::ptrdiff_t>(*found + p.size()),
                                        w.end());
  if (r.empty()) return std::nullopt;

  for (size_t i = 0; i + 1 < r.size(); ++i) {
    if (r[i] == "on") return lemmatize_verb(r[i + 1]);
  }
  for (size_t i = 0; i < r.size(); ++i) {
    if (one_of(r[i], kVerbSkipWords)) continue;
    const bool tries = r[i] == "try" || r[i] == "tried" || r[i] == "tries";
    if (tries && i + 2 < r.size() && r[i + 1] == "to") return lemmatize_verb(r[i + 2]);
    return lemmatize_verb(r[i]);
  }
  return std::nullopt;
}

std::optional<StructuredFactQuery> analyze_fact_question(std::string_view question) {
  std::vector<std::string> persons = persons_of(question);
  if (persons.empty()) return std::nullopt;
  const std::optional<std::pair<Ymd, Ymd>> window = time_window_of(question);

  const std::string q = normalized_question(question);
  const bool place_cue = q.starts_with("where ") || contains(q, "which city") ||
                         contains(q, "what city") || contains(q, "what places") ||
                         contains(q, "what place");
  const bool activity_cue = !place_cue && (q.starts_with("when ") || contains(q, "what kind of") ||
                                           contains(q, "what does") || contains(q, "what do"));
  const bool volunteering_cue = !place_cue && contains(q, "volunteering");

  StructuredFactQuery query;
  if (!window && persons.size() == 1 && activity_cue) {
    query.persons = std::move(persons);
    query.family = PredicateFamily::Any;
    return query;
  }
  if (place_cue || volunteering_cue) {
    if (persons.size() == 1 && !window && !place_cue) return std::nullopt;
    query.family = PredicateFamily::PlacePresence;
    query.expect_place = place_cue;
    if (persons.size() == 1) query.time_window = window;
    query.persons = std::move(persons);
    return query;
  }
  if (persons.size() == 1 && window) {
    query.persons = std::move(persons);
    query.family = PredicateFamily::Any;
    query.time_window = window;
    return query;
  }
  if (persons.size() == 2) return directed_analysis(persons, q);
  return std::nullopt;
}

std::optional<FactQuestion> fact_question(std::string_view question) {
  std::optional<StructuredFactQuery> analysis = analyze_fact_question(question);
  if (!analysis) return std::nullopt;
  FactQuestion fact;
  fact.activity_verb = extract_activity_verb(question, analysis->persons.front());
  fact.analysis = std::move(*analysis);
  return fact;
}

}  // namespace kelvarin::query::fact_question
