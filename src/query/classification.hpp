// Query classification: what kind of question a query text asks, decided once by the rules of this
// file and carried with the prepared query, so that the layers below it (the aggregation answer,
// the scorer's grouping, the conversational rerank) read the decisions instead of working them
// out again from the text.
//
//   const QueryClassification c = classify("How many times did I go to the gym?");
//   c.aggregate_intent;        // kCount (the multilingual cue lists)
//   c.quantity_intent;         // kCount (the analysis's English cues)
//   c.leading_count_question;  // true ("how many" opens the question)
//   c.count_phrase;            // true (the analysis's "how many", "how much", "how long")
//   c.question_word;           // "how"
//   c.lang;                    // Lang::En
//   c.expansion_lang;          // Lang::En (the language of the text the term expansion reads)
//   c.simple_terms;            // {"many", "times"}: the word pieces of 4 bytes or more
//   c.focus_terms;             // what the question asks about (question focus)
//   c.stemmed_terms;           // the stemmed tokens, stopwords removed
//   c.literal_terms;           // the tokens as written, stopwords of the language removed
//   c.connection_words;        // {"many", "time", "go", "gym"} in index key form, with their case
//   c.lexical_terms;           // the term lists the scorer looks up, with their expansions
//   c.surface_forms;           // "times" as written, tied to the query term "time"
//
// The consumers' rules differ on purpose and each is kept as its own field: "how many" anywhere
// makes a quantity intent, but a count question for the grouping only at the start; only the
// aggregation reads Chinese, Spanish and Korean cues and turns advice ("how many should I buy")
// away. The question words are one table per language (query/question_words.hpp), each word
// marked with the rules that use it.
//
// Pure functions over immutable tables, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "query/query_terms.hpp"
#include "text/lang.hpp"

namespace kelvarin::query::classification {

enum class QuantityIntent : std::uint8_t { kCount, kSum };

// ---- the rules, each on the text its consumer reads ---------------------------------------------

// Count or sum by the cue lists in English, Chinese, Spanish and Korean, count cues before sum
// cues, on the Unicode lower-cased text; nothing for an advice or limit question ("how many
// should I ...") and for any other text. The rule of the aggregation answer.
std::optional<QuantityIntent> aggregate_intent(std::string_view lower);

// Count for "how many" anywhere, "count " at the start, or " number of", "count the ", "times did
// i" anywhere; else sum for "how much", " total ", "total " at the start, "combined", "in all",
// "sum "; on the lower-cased text. The rule of the analysis's quantity and routing intent.
std::optional<QuantityIntent> quantity_intent(std::string_view lower);

// "how many" or "count " at the start, or " number of", "count the ", "times did i" anywhere, on
// the lower-cased text. The grouping's count question, which weighs a group's tail higher.
bool leading_count_question(std::string_view lower);

// One of the reasoning rules' count phrases ("how many", "how much", "how long") anywhere in the
// lower-cased text. The analysis's count phrase, which makes a temporal difference or filter
// question of a query that names a time unit or an event.
bool count_phrase(std::string_view lower);

// Whether a white-space separated word of `text` starts with one of `prefixes`.
bool token_starts_with(std::string_view text, std::span<const std::string_view> prefixes);

// What makes a query a question for the conversational rerank: for a text with a Han character,
// its Chinese question word; otherwise its first word (at White_Space, non-alphanumeric ends
// stripped) lower-cased, when it is an interrogative. Nothing for any other text.
std::optional<std::string> opening_interrogative(std::string_view query);

// Whether a conversation turn reads as a question: it ends with "?" or U+FF1F, holds a Chinese
// question word, or its first word (at White_Space, lower-cased, punctuation kept) is an
// interrogative or an auxiliary.
bool reads_as_question(std::string_view text);

// The bare first word (at White_Space) of the lower-cased text when the analysis records it as
// the query's question word ("how", "who", ...); "who?" is none.
std::optional<std::string_view> analysis_question_word(std::string_view lower);

// Whether the Unicode lower-cased text names a relative ("relative", "family", "cousin", "sister",
// "brother", "aunt", "uncle", "grandparent") anywhere, inside a word too. The rule of the stored
// claims' answer, which then keeps only events linked to a relative of the user.
bool names_relative(std::string_view lower);

// Whether the lower-cased question asks what a person does or went through: it opens with "what
// does ", "what do " or "what did ", or it opens with "what " and holds a verb of going through
// (" face ", " experienced ", " dealt with ", ...). The rule of the structured-facts answer, which
// then answers with a person's activities.
bool activity_seeking(std::string_view lower);

// ---- the text the term expansion reads ---------------------------------------------------------

// The cut at kMaxTermQueryBytes and the expansion language are the term preparation's
// (query/query_terms.hpp): query_terms::cut_for_terms, query_terms::expansion_lang.
using query_terms::cut_for_terms;
using query_terms::expansion_lang;
using query_terms::kMaxTermQueryBytes;

// ---- connection words -------------------------------------------------------------------------

// One word of a text as the typed-evidence routing reads it: a stretch of ASCII letters and digits
// and other alphanumeric characters (well-formed UTF-8 only), in its index key form
// (text::query_expansion::normalize_for_index), with what the stretch itself showed.
struct ConnectionWord {
  std::string key;
  bool capitalised = false;  // the stretch starts with an ASCII capital letter
  bool has_digit = false;    // the stretch holds an ASCII digit

  bool operator==(const ConnectionWord&) const = default;
};

// The connection words of a text in text order, each once: stretches of one byte, keys shorter
// than two bytes and keys that are stopwords (stemmed sets) left out.
std::vector<ConnectionWord> connection_words(std::string_view text);

// ---- simple terms ------------------------------------------------------------------------------

// Simple terms are the pieces of a text between characters that are not alphanumeric
// (Alphabetic, or general category Nd, Nl, No), lower-cased, of at least this many bytes.
inline constexpr std::size_t kMinSimpleTermBytes = 4;

// Calls `fn` with each simple term of `text` (repeats included), lower-cased into `buffer`.
template <typename F>
void for_each_simple_term(std::string_view text, std::string& buffer, F&& fn);

// The simple terms of a text, each once.
std::unordered_set<std::string> simple_terms(std::string_view text);

// ---- the classification of one text ------------------------------------------------------------

struct QueryClassification {
  std::optional<QuantityIntent> aggregate_intent;          // aggregate_intent()
  std::optional<QuantityIntent> quantity_intent;           // quantity_intent()
  bool leading_count_question = false;                     // leading_count_question()
  bool count_phrase = false;                               // count_phrase()
  std::optional<std::string> question_word;                // opening_interrogative()
  std::optional<std::string> analysis_question_word;       // analysis_question_word()
  text::lang::Lang lang = text::lang::Lang::En;            // text::lang::detect_lang()
  text::lang::Lang expansion_lang = text::lang::Lang::En;  // expansion_lang()
  bool names_relative = false;                             // names_relative()
  bool activity_seeking = false;                           // activity_seeking()
  std::vector<std::string> simple_terms;                   // simple_terms(), in byte order

  // The words of the text by the tokenizer (text::tokenizer::tokenize), in text order: the focus
  // terms, each once (query::question_focus::identify_focus);
  std::vector<std::string> focus_terms;
  // each focus term followed by its first stemmed token, the keys of the segment summaries;
  std::vector<std::string> focus_keys;
  // the tokens whose first stemmed token is a focus term, one per stem, which the analysis adds to
  // the text it looks up (query::question_focus::FocusForms::tokens);
  std::vector<std::string> focus_tokens;
  // the stemmed tokens that are no stopword of the stemmed sets, each once;
  std::vector<std::string> stemmed_terms;
  // the tokens as written (not stemmed) that are no stopword of the text's language, each once.
  std::vector<std::string> literal_terms;
  // The words the typed-evidence routing sorts into people, times, actions, subjects and objects.
  std::vector<ConnectionWord> connection_words;

  // The term lists of the text cut at kMaxTermQueryBytes, in expansion_lang
  // (query_terms::prepare_query_terms, through the process's caches): the scorer's query and
  // expanded terms, and the routing's expanded terms. None when the cut text has no index key
  // form, which gives the scorer nothing to look up.
  std::optional<query_terms::PreparedQueryTerms> lexical_terms;
  // The surface forms of the cut text's words tied to lexical_terms' query terms
  // (query_terms::surface_forms); empty without lexical terms.
  std::vector<query_terms::SurfaceForm> surface_forms;

  // A question for the conversational rerank.
  bool question() const { return question_word.has_value(); }

  bool operator==(const QueryClassification&) const = default;
};

// Every decision above for one text, the text lower-cased once.
QueryClassification classify(std::string_view text);

// ---- inline definitions ------------------------------------------------------------------------

namespace detail {
// The code point at `pos` and its length in bytes; ASCII without a call into the decoder, which
// dominates the tokenizing of English text otherwise.
inline std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return {byte, 1};
  const common::unicode::Decoded d = common::unicode::decode_next(text, pos);
  return {d.code_point, d.length};
}
}  // namespace detail

template <typename F>
void for_each_simple_term(std::string_view text, std::string& buffer, F&& fn) {
  std::size_t start = std::string_view::npos;
  bool ascii = true;
  auto flush = [&](std::size_t end) {
    if (start != std::string_view::npos && end - start >= kMinSimpleTermBytes) {
      const std::string_view piece = text.substr(start, end - start);
      if (ascii) {
        buffer.assign(piece);
        common::ascii::lower_in_place(buffer);
      } else {
        buffer = common::unicode::to_lower(piece);
      }
      fn(std::string_view(buffer));
    }
    start = std::string_view::npos;
    ascii = true;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, length] = detail::code_point_at(text, pos);
    if (common::unicode::is_alphanumeric(cp)) {
      if (start == std::string_view::npos) start = pos;
      if (cp >= 0x80) ascii = false;
    } else {
      flush(pos);
    }
    pos += length;
  }
  flush(text.size());
}

}  // namespace kelvarin::query::classification
