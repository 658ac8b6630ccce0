#include "text/chunking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "records/ids.hpp"
#include "text/lang.hpp"

namespace kelvarin::text::chunking {
namespace {

namespace unicode = common::unicode;

constexpr uint64_t kMaxWindowLines = 500;
constexpr uint64_t kMinTokenBudget = 100;

// ---- token estimate ---------------------------------------------------------------------------

// The three counts behind a token estimate. Line feeds are white space, so the counts of lines
// joined by line feeds are the sums of the lines' counts; the hybrid cutter relies on that.
struct TokenCounts {
  uint64_t words = 0;
  uint64_t cjk = 0;
  uint64_t other = 0;

  TokenCounts& operator+=(const TokenCounts& o) {
    words += o.words;
    cjk += o.cjk;
    other += o.other;
    return *this;
  }
  uint64_t estimate() const {
    // 32-bit floats, added in this order; the build disables fused multiply-add so every machine
    // gets the same value.
    float value = static_cast<float>(words) * 1.3f;
    value = value + static_cast<float>(cjk) * 0.6f;
    value = value + static_cast<float>(other) * 0.3f;
    return static_cast<uint64_t>(std::ceil(value));
  }
};

constexpr bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

TokenCounts count_tokens(std::string_view text) {
  TokenCounts counts;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (is_word_byte(c)) {
        if (!in_word) ++counts.words;
        in_word = true;
        continue;
      }
      in_word = false;
      if (!unicode::is_white_space(c)) ++counts.other;
      continue;
    }
    unicode::Decoded d = unicode::decode_next(text, pos);
    pos += d.length;
    in_word = false;
    if (unicode::is_white_space(d.code_point)) continue;
    if (text::lang::is_han(d.code_point) || text::lang::is_hangul(d.code_point)) {
      ++counts.cjk;
    } else {
      ++counts.other;
    }
  }
  return counts;
}

// ---- lines ------------------------------------------------------------------------------------

// The lines of a text: split at line feeds, a carriage return right before a line feed dropped,
// no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = lf + 1;
  }
  return lines;
}

// Line counts of growing prefixes of one text: the line feeds before `pos`, plus one when the
// prefix is not empty and does not end right after a line feed. Positions must not go back.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  uint64_t lines_before(size_t pos) {
    feeds_ +=
        static_cast<uint64_t>(std::count(text_.begin() + scanned_, text_.begin() + pos, '\n'));
    scanned_ = pos;
    bool partial_line = pos > 0 && text_[pos - 1] != '\n';
    return feeds_ + (partial_line ? 1 : 0);
  }

 private:
  std::string_view text_;
  size_t scanned_ = 0;
  uint64_t feeds_ = 0;
};

std::string join_lines(const std::vector<std::string_view>& lines, size_t begin, size_t end) {
  size_t size = end > begin ? end - begin - 1 : 0;
  for (size_t i = begin; i < end; ++i)
    size += lines[i].size();
  std::string joined;
  joined.reserve(size);
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

SectionChunk make_chunk(std::string_view doc_id, std::string heading, std::string content,
                        uint64_t start_line, uint64_t end_line) {
  SectionChunk chunk;
  chunk.chunk_id = records::ids::stable_chunk_id(doc_id, heading, content, start_line, end_line);
  chunk.heading = std::move(heading);
  chunk.content = std::move(content);
  chunk.start_line = start_line;
  chunk.end_line = end_line;
  return chunk;
}

// A line window, with the number of line feeds trimming removed from the front of its content:
// the pieces of an oversized window count their lines from the first line that kept text.
struct Window {
  SectionChunk chunk;
  uint64_t leading_breaks = 0;
};

std::vector<Window> line_windows(std::string_view text, std::string_view doc_id, uint64_t window,
                                 uint64_t overlap) {
  std::vector<std::string_view> lines = split_lines(text);
  const uint64_t n = lines.size();
  std::vector<Window> out;
  if (n == 0) {
    // The one chunk id that is not hashed; stored records carry it, so it stays.
    SectionChunk chunk;
    chunk.chunk_id = fmt::format("{}::0", doc_id);
    chunk.heading = "(document)";
    chunk.content = std::string(text);
    chunk.start_line = 1;
    chunk.end_line = 1;
    out.push_back({std::move(chunk), 0});
    return out;
  }
  const uint64_t size = window == 0 ? 1 : std::min(window, kMaxWindowLines);
  const uint64_t step = size - std::min(size - 1, overlap);
  for (uint64_t s = 0; s < n; s += step) {
    const uint64_t e = std::min(n, s + size);
    std::string joined = join_lines(lines, s, e);
    std::string_view trimmed = unicode::trim_white_space(joined);
    if (!trimmed.empty()) {
      size_t lead = static_cast<size_t>(trimmed.data() - joined.data());
      uint64_t breaks =
          static_cast<uint64_t>(std::count(joined.begin(), joined.begin() + lead, '\n'));
      out.push_back(
          {make_chunk(doc_id, fmt::format("lines {}-{}", s + 1, e), std::string(trimmed), s + 1, e),
           breaks});
    }
    if (e == n) break;
  }
  if (out.empty()) out.push_back({make_chunk(doc_id, "(document)", std::string(text), 1, n), 0});
  return out;
}

// The token budget a piece of an oversized window grows to.
uint64_t piece_budget(uint64_t target_tokens, uint64_t max_tokens) {
  const uint64_t ceiling = std::max(max_tokens, kMinTokenBudget);
  return std::clamp(target_tokens, kMinTokenBudget, ceiling);
}

// Cuts one oversized window into pieces and appends them to `out`.
void cut_window(const Window& window, std::string_view doc_id, uint64_t budget, uint64_t max_tokens,
                std::vector<SectionChunk>& out) {
  std::vector<std::string_view> lines = split_lines(window.chunk.content);
  std::vector<TokenCounts> counts;
  counts.reserve(lines.size());
  for (std::string_view line : lines)
    counts.push_back(count_tokens(line));

  const size_t k = lines.size();
  const uint64_t first_line = window.chunk.start_line + window.leading_breaks;
  size_t a = 0;
  while (a < k) {
    // Grow line by line while the piece stays within the budget.
    TokenCounts piece;
    size_t fitted = 0;
    while (a + fitted < k) {
      TokenCounts grown = piece;
      grown += counts[a + fitted];
      if (grown.estimate() > budget) break;
      piece = grown;
      ++fitted;
    }
    size_t b = a + std::max<size_t>(fitted, 1);
    if (fitted == 1 && a + 1 < k) {
      // A lone line may take its neighbour when the pair, though over budget, fits the maximum.
      TokenCounts pair = counts[a];
      pair += counts[a + 1];
      if (pair.estimate() <= max_tokens) b = a + 2;
    }
    std::string joined = join_lines(lines, a, b);
    std::string_view trimmed = unicode::trim_white_space(joined);
    if (!trimmed.empty()) {
      const uint64_t start = first_line + a;
      const uint64_t end = first_line + b - 1;
      out.push_back(make_chunk(doc_id,
                               fmt::format("{} (part {}-{})", window.chunk.heading, start, end),
                               std::string(trimmed), start, end));
    }
    a = b;
  }
}

void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A document entity or term prepared for matching: trimmed, and its lower-case form.
struct Needle {
  std::string text;
  std::string lowered;
};

std::vector<Needle> prepare_needles(const std::vector<std::string_view>& texts) {
  std::vector<Needle> needles;
  needles.reserve(texts.size());
  for (std::string_view text : texts) {
    std::string_view trimmed = unicode::trim_white_space(text);
    if (trimmed.size() <= 1) continue;  // single bytes would match nearly everything
    needles.push_back({std::string(trimmed), unicode::to_lower(trimmed)});
  }
  return needles;
}

void add_matches(const std::vector<Needle>& needles, std::string_view lowered_content,
                 std::vector<std::string>& out) {
  for (const Needle& needle : needles)
    if (lowered_content.find(needle.lowered) != std::string_view::npos) out.push_back(needle.text);
  sort_unique(out);
}

}  // namespace

uint64_t estimate_tokens(std::string_view text) {
  return count_tokens(text).estimate();
}

std::vector<SectionChunk> chunk_document_sections(std::string_view text, std::string_view doc_id) {
  // Line feeds end lines whatever newline convention the library was built with.
  static const common::regex::Regex heading_re(R"((*LF)^#{1,6}\s+(.*)$)", {.multiline = true});

  std::vector<SectionChunk> chunks;
  LineCounter lines(text);
  std::string heading = "(document)";
  size_t section_start = 0;

  for (const common::regex::Match& match : heading_re.captures_all(text)) {
    if (match.start() > section_start) {
      // The start line is taken before the end line, as the line counter only moves forward.
      std::string_view body =
          unicode::trim_white_space(text.substr(section_start, match.start() - section_start));
      if (!body.empty()) {
        const uint64_t start_line = std::max<uint64_t>(lines.lines_before(section_start), 1);
        const uint64_t end_line = std::max(lines.lines_before(match.start()), start_line);
        chunks.push_back(make_chunk(doc_id, heading, std::string(body), start_line, end_line));
      }
    }
    std::string_view title = unicode::trim_white_space(match[1]);
    heading = title.empty() ? "(section)" : std::string(title);
    section_start = match.end();
  }
  std::string_view rest = unicode::trim_white_space(text.substr(section_start));
  if (!rest.empty()) {
    const uint64_t start_line = std::max<uint64_t>(lines.lines_before(section_start), 1);
    const uint64_t end_line = std::max(lines.lines_before(text.size()), start_line);
    chunks.push_back(make_chunk(doc_id, heading, std::string(rest), start_line, end_line));
  }
  if (chunks.empty()) {
    const uint64_t end_line = std::max<uint64_t>(LineCounter(text).lines_before(text.size()), 1);
    chunks.push_back(make_chunk(doc_id, "(document)", std::string(text), 1, end_line));
  }
  return chunks;
}

std::vector<SectionChunk> chunk_document_lines(std::string_view text, std::string_view doc_id,
                                               uint64_t window, uint64_t overlap) {
  std::vector<Window> windows = line_windows(text, doc_id, window, overlap);
  std::vector<SectionChunk> chunks;
  chunks.reserve(windows.size());
  for (Window& w : windows)
    chunks.push_back(std::move(w.chunk));
  return chunks;
}

std::vector<SectionChunk> chunk_document_hybrid(std::string_view text, std::string_view doc_id,
                                                uint64_t window, uint64_t overlap,
                                                uint64_t target_tokens, uint64_t max_tokens) {
  std::vector<Window> windows = line_windows(text, doc_id, window, overlap);
  const uint64_t budget = piece_budget(target_tokens, max_tokens);
  const uint64_t split_limit = std::max(budget, max_tokens);

  std::vector<SectionChunk> chunks;
  for (const Window& w : windows) {
    if (estimate_tokens(w.chunk.content) <= split_limit) {
      SectionChunk chunk = w.chunk;
      // Same fields, same id; only the empty text's "::0" id becomes a hashed one here.
      if (text.empty())
        chunk.chunk_id = records::ids::stable_chunk_id(doc_id, chunk.heading, chunk.content,
                                                       chunk.start_line, chunk.end_line);
      chunks.push_back(std::move(chunk));
      continue;
    }
    cut_window(w, doc_id, budget, max_tokens, chunks);
  }
  if (chunks.empty()) {
    for (Window& w : windows)
      chunks.push_back(std::move(w.chunk));
  }
  return chunks;
}

std::vector<SectionChunk> enrich_section_chunks(std::vector<SectionChunk> chunks,
                                                const std::vector<records::Tier1Entity>& entities,
                                                const std::vector<records::RankedTerm>& terms) {
  std::vector<std::string_view> entity_texts;
  entity_texts.reserve(entities.size());
  for (const records::Tier1Entity& entity : entities)
    entity_texts.push_back(entity.text);
  std::vector<std::string_view> term_texts;
  term_texts.reserve(terms.size());
  for (const records::RankedTerm& term : terms)
    term_texts.push_back(term.term);
  const std::vector<Needle> entity_needles = prepare_needles(entity_texts);
  const std::vector<Needle> term_needles = prepare_needles(term_texts);

  for (SectionChunk& chunk : chunks) {
    const std::string lowered = unicode::to_lower(chunk.content);
    add_matches(entity_needles, lowered, chunk.key_entities);
    add_matches(term_needles, lowered, chunk.important_terms);
  }
  return chunks;
}

}  // namespace kelvarin::text::chunking
