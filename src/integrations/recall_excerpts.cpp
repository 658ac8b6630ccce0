// Excerpts of stored texts for recall hits, hook retrievals and the MCP search tool: the query's
// terms, the lines that hold most of them, and cuts that respect a byte budget.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "integrations/recall.hpp"
#include "records/document.hpp"

namespace kelvarin::integrations::recall {

namespace {

// Entries must be lower case and at least three bytes long, because query_terms drops shorter
// pieces first and compares the rest after lowering; any other entry would never match.
constexpr std::array<std::string_view, 21> kExcerptStopwords = {
    "and",  "are",  "our",  "the",   "was",   "also",  "from",  "have",  "into",   "that",   "this",
    "what", "when", "with", "about", "after", "again", "their", "which", "before", "without"};

// Matched case-sensitively at the start of a trimmed line. The trailing spaces matter: a line
// holding just "Codex" is not a header.
constexpr std::array<std::string_view, 4> kExcerptHeaderPrefixes = {"Claude Code ", "Codex ",
                                                                    "Gemini CLI ", "Memory type:"};

// Counted in bytes, not characters, so a two-letter word of two-byte letters passes.
constexpr std::size_t kExcerptShortestTerm = 3;
constexpr std::size_t kExcerptMatchedLines = 3;
constexpr std::size_t kExcerptFallbackLines = 2;

// The lines of a text, views into it, each with the offset where its next line starts.
struct ExcerptLine {
  std::string_view text;
  std::size_t next = 0;
};

// A line feed at the very end adds no empty last line, but blank lines inside the text are kept:
// "a\n\nb" gives "a", "" and "b". Empty text gives no lines. The views hold only as long as the
// caller's text does.
std::vector<ExcerptLine> excerpt_lines(std::string_view text) {
  std::vector<ExcerptLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(start, end - start);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back({line, next});
    start = next;
  }
  return lines;
}

// Counts the distinct terms found, not their occurrences, and matches inside words: "cat" is found
// in "concatenate". The caller must pass lowered text, since the terms are lower case.
std::uint64_t excerpt_score(std::string_view lowered, const TermSet& terms) {
  std::uint64_t score = 0;
  for (const std::string& term : terms) {
    if (lowered.find(term) != std::string_view::npos) ++score;
  }
  return score;
}

}  // namespace

TermSet query_terms(std::string_view text) {
  TermSet terms;
  auto take = [&](std::string_view piece) {
    if (piece.size() < kExcerptShortestTerm) return;
    std::string lowered = common::ascii::lower(piece);
    if (std::find(kExcerptStopwords.begin(), kExcerptStopwords.end(), lowered) !=
        kExcerptStopwords.end()) {
      return;
    }
    terms.insert(std::move(lowered));
  };
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const common::unicode::Decoded d = common::unicode::decode_next(text, pos);
    const bool word = d.valid && (common::unicode::is_alphanumeric(d.code_point) ||
                                  d.code_point == U'_' || d.code_point == U'-');
    // An ill-formed sequence separates words just as punctuation does. "foo_bar-baz, qux" gives
    // "foo_bar-baz" and "qux"; the empty piece between the comma and the space is dropped by the
    // length test in take.
    if (!word) {
      take(text.substr(start, pos - start));
      start = pos + d.length;
    }
    pos += d.length;
  }
  // The last word has no separator after it to trigger take in the loop.
  take(text.substr(start));
  return terms;
}

// Matched terms go through the same splitting and filtering as the query, so a phrase among them
// counts as separate words.
TermSet excerpt_terms(std::string_view query, const std::vector<std::string>& matched_terms) {
  TermSet terms = query_terms(query);
  for (const std::string& matched : matched_terms)
    terms.merge(query_terms(matched));
  return terms;
}

std::uint64_t chunk_score(const records::SectionChunk& chunk, const TermSet& terms) {
  // The line feed keeps a term from matching across the end of the heading and the start of the
  // content.
  return excerpt_score(common::ascii::lower(chunk.heading + "\n" + chunk.content), terms);
}

std::string truncate_utf8(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  std::size_t cut = budget;
  // Steps back while the first byte left out continues a character, so no character is split. With
  // "aé" (3 bytes) and budget 2, byte 2 is a continuation byte, so the cut moves to 1 and the
  // result is "a...".
  while (cut > 0 && common::unicode::is_continuation_byte(text[cut]))
    --cut;
  std::string out(common::unicode::trim_end_white_space(text.substr(0, cut)));
  // The dots come on top of the budget: a cut result can be budget + 3 bytes long.
  out += "...";
  return out;
}

AfterHeader skip_recorder_header(std::string_view text, const TermSet& terms,
                                 std::uint64_t first_line) {
  const std::vector<ExcerptLine> lines = excerpt_lines(text);
  std::size_t skipped = 0;
  for (const ExcerptLine& line : lines) {
    const std::string_view trimmed = common::unicode::trim_white_space(line.text);
    const bool header =
        std::any_of(kExcerptHeaderPrefixes.begin(), kExcerptHeaderPrefixes.end(),
                    [&](std::string_view prefix) { return trimmed.starts_with(prefix); });
    // A header line that holds a query term is kept, along with everything after it, since it may
    // be why the text was found.
    if (!header || excerpt_score(common::ascii::lower(trimmed), terms) > 0) break;
    ++skipped;
  }
  // A text made up of header lines alone is returned whole rather than as an empty excerpt.
  if (skipped == 0 || skipped == lines.size()) return {text, first_line};
  return {text.substr(lines[skipped - 1].next), first_line + skipped};
}

BoundedWindow bounded_window(std::string_view text, std::uint64_t first_line,
                             const TermSet& terms) {
  const std::vector<ExcerptLine> lines = excerpt_lines(text);
  BoundedWindow out;
  if (lines.empty()) return out;
  const std::uint64_t base = first_line == 0 ? 1 : first_line;
  if (text.size() <= kWindowBudget) {
    out.text = std::string(common::unicode::trim_end_white_space(text));
    out.start_line = base;
    out.end_line = base + lines.size() - 1;
    return out;
  }

  std::size_t best = 0;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t score = excerpt_score(common::ascii::lower(lines[i].text), terms);
    // The strict comparison keeps the earliest of equally good lines; when nothing matches, the
    // window starts from the first line.
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  // Grow one line down, then one line up, while the window stays within the budget.
  std::size_t first = best;
  std::size_t last = best;
  std::size_t size = lines[best].text.size();
  for (bool grew = true; grew;) {
    grew = false;
    // The extra 1 is the line feed that joins the lines. Since size only grows, a neighbour
    // refused once stays refused, while the other side may still grow.
    if (last + 1 < lines.size() && size + lines[last + 1].text.size() + 1 <= kWindowBudget) {
      size += lines[++last].text.size() + 1;
      grew = true;
    }
    if (first > 0 && size + lines[first - 1].text.size() + 1 <= kWindowBudget) {
      size += lines[--first].text.size() + 1;
      grew = true;
    }
  }
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) joined += '\n';
    joined += lines[i].text;
  }
  // Only a best line that alone exceeds the budget gets here, as growth never passes it. Taking
  // off 3 leaves room for the dots.
  const bool cut = joined.size() > kWindowBudget;
  if (cut) joined = truncate_utf8(joined, kWindowBudget - 3);
  out.text = std::string(common::unicode::trim_end_white_space(joined));
  out.start_line = base + first;
  out.end_line = base + last;
  out.truncated = first > 0 || last + 1 < lines.size() || cut;
  return out;
}

std::string relevant_excerpt(std::string_view text, std::string_view query,
                             const std::vector<std::string>& matched_terms, std::size_t budget) {
  const TermSet terms = excerpt_terms(query, matched_terms);
  // (index, score, trimmed line) of every non-blank line.
  std::vector<std::tuple<std::size_t, std::uint64_t, std::string_view>> scored;
  const std::vector<ExcerptLine> lines = excerpt_lines(text);
  // Lowering keeps every byte's offset, so each line's lowered form is the same stretch of the
  // text lowered once.
  const std::string lowered = common::ascii::lower(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view trimmed = common::unicode::trim_white_space(lines[i].text);
    if (trimmed.empty()) continue;
    const std::string_view lowered_line(lowered.data() + (lines[i].text.data() - text.data()),
                                        lines[i].text.size());
    scored.emplace_back(i, excerpt_score(lowered_line, terms), trimmed);
  }
  // Stability makes earlier lines win ties. Scores 0, 2, 1, 2, 1 order the lines as 1, 3, 2, 4, 0;
  // the first three are kept and later put back in text order as 1, 2, 3.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return std::get<1>(a) > std::get<1>(b); });
  std::size_t keep = 0;
  while (keep < scored.size() && keep < kExcerptMatchedLines && std::get<1>(scored[keep]) > 0)
    ++keep;
  // With no matching line, all scores are 0 and the stable sort has kept text order, so this takes
  // the first two non-blank lines, or none from a blank text.
  if (keep == 0) keep = std::min(kExcerptFallbackLines, scored.size());
  scored.resize(keep);
  std::sort(scored.begin(), scored.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::string joined;
  for (const auto& [index, score, line] : scored) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return truncate_utf8(joined, budget);
}

}  // namespace kelvarin::integrations::recall
