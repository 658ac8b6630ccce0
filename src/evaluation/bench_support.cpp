/*
 * Scores ranked id lists against a set of relevant ids and serves the benchmark programs around
 * that: reading datasets, timing steps, writing the JSON report and printing values in a debug
 * form. score_ranking gathers the metrics of one list; both recall forms count through
 * hits_within, and NDCG weights positions with discount. The metrics expect an id to appear once
 * per list, which add_distinct ensures while a list is built. ner_provider_that_ran depends on the
 * process-wide NER helper, so its answer is meaningful after the run.
 */
#include "evaluation/bench_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "tier1/ner_daemon.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::evaluation::bench_support {

namespace {

// Both loops of ndcg_at_10 use this depth; with different depths a perfect ranking would no longer
// be sure to score 1.
constexpr size_t kNdcgDepth = 10;

// The JSON reader refuses texts of 4 GiB or more; a larger file is refused before it is held
// whole.
constexpr size_t kMaxDatasetBytes = std::numeric_limits<std::uint32_t>::max();

// How many of the first `depth` ranked ids are relevant.
size_t hits_within(std::span<const std::string> ranked, const RelevantSet& relevant,
                   std::uint64_t depth) {
  // The minimum is taken in 64 bits before narrowing, so a depth of 100 on a list of 3 ids counts
  // 3 and the end iterator stays inside the list.
  const size_t cut = static_cast<size_t>(std::min<std::uint64_t>(depth, ranked.size()));
  return static_cast<size_t>(
      std::count_if(ranked.begin(), ranked.begin() + cut,
                    [&](const std::string& id) { return relevant.contains(id); }));
}

// Adding 2 keeps the logarithm above zero at the first position: position 0 weighs 1, position 1
// about 0.631 and position 2 exactly 0.5.
double discount(size_t position) {
  return 1.0 / std::log2(static_cast<double>(position) + 2.0);
}

Status write_file(const std::string& path, std::string_view text) {
  int fd;
  // A signal can interrupt open before it finishes; that is no failure of the file, so the call is
  // repeated.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  common::files::UniqueFd file(fd);
  KELVARIN_TRY_STATUS(common::files::write_all(file.get(), text));
  // Closed explicitly so that its result reaches the caller: some file systems report a failed
  // write no earlier than at close, and a destructor could not return that.
  return file.close();
}

Status print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error::from_errno(errno, "writing the report to standard output");
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint64_t>> clean_ks(std::vector<std::uint64_t> ks) {
  std::erase(ks, 0);
  // unique removes neighbouring repeats, so the sort has to come first: {10, 0, 5, 10} becomes {5,
  // 10}.
  std::sort(ks.begin(), ks.end());
  ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
  if (ks.empty()) return Error("at least one positive --k value is required");
  return ks;
}

double recall_at_k(std::span<const std::string> ranked, const RelevantSet& relevant,
                   std::uint64_t k) {
  // Without this test an empty set would divide 0 by 0 and put NaN in the report. Otherwise, 2
  // hits within k out of 4 relevant ids give 0.5. An id repeated in the list would count twice,
  // hence the need for distinct ids.
  if (relevant.empty()) return 0.0;
  return static_cast<double>(hits_within(ranked, relevant, k)) /
         static_cast<double>(relevant.size());
}

double recall_any_at_k(std::span<const std::string> ranked, const RelevantSet& relevant,
                       std::uint64_t k) {
  return hits_within(ranked, relevant, k) > 0 ? 1.0 : 0.0;
}

double mrr(std::span<const std::string> ranked, const RelevantSet& relevant) {
  for (size_t i = 0; i < ranked.size(); ++i) {
    // Ranks count from 1, so a first hit at index 2 gives 1/3. No cut-off applies here.
    if (relevant.contains(ranked[i])) return 1.0 / static_cast<double>(i + 1);
  }
  return 0.0;
}

double ndcg_at_10(std::span<const std::string> ranked, const RelevantSet& relevant) {
  // The best possible ranking puts the relevant ids first, so the ideal sums one discount per
  // relevant id, up to the depth. With 2 relevant ids found at positions 0 and 2, the gain is 1 +
  // 0.5 = 1.5, the ideal 1 + 0.631 = 1.631 and the score about 0.92.
  double ideal = 0.0;
  for (size_t j = 0; j < std::min(relevant.size(), kNdcgDepth); ++j)
    ideal += discount(j);
  // Discounts are positive, so the sum is zero just when nothing is relevant.
  if (ideal == 0.0) return 0.0;
  double gained = 0.0;
  for (size_t i = 0; i < std::min(ranked.size(), kNdcgDepth); ++i) {
    if (relevant.contains(ranked[i])) gained += discount(i);
  }
  return gained / ideal;
}

Result<std::string> read_dataset_text(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  const common::files::UniqueFd file(fd);
  KELVARIN_ASSIGN_OR_RETURN(std::string text,
                            common::files::read_all(file.get(), kMaxDatasetBytes));
  if (!common::unicode::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

RankingScores score_ranking(std::span<const std::string> ranked, const RelevantSet& relevant,
                            std::span<const std::uint64_t> ks) {
  RankingScores scores;
  for (const std::uint64_t k : ks) {
    scores.recall_at_k[k] = recall_at_k(ranked, relevant, k);
    scores.recall_any_at_k[k] = recall_any_at_k(ranked, relevant, k);
  }
  scores.mrr = mrr(ranked, relevant);
  scores.ndcg_at_10 = ndcg_at_10(ranked, relevant);
  return scores;
}

void add_distinct(std::vector<std::string>& ranked, std::string_view id) {
  // The first occurrence keeps its place, so an id that comes up again later is scored at its
  // better rank. The search is linear in the length of the list.
  if (std::find(ranked.begin(), ranked.end(), id) == ranked.end()) ranked.emplace_back(id);
}

void write_k_map(common::json::Writer& w, std::string_view name, const KMetrics& metrics) {
  w.key(name).begin_object();
  // The map orders its keys as numbers, so 5 is written before 10, which sorting the names as text
  // would reverse.
  for (const auto& [k, value] : metrics)
    w.key(fmt::format("{}", k)).f64(value);
  w.end_object();
}

tier1::Tier1NerProvider ner_provider_that_ran(tier1::Tier1NerProvider asked) {
  using tier1::Tier1NerProvider;
  if (asked != Tier1NerProvider::Spacy) return asked;
  // The spaCy ranker refuses a script that is missing or not trusted before it asks the helper,
  // and the helper's holder remembers a helper that cannot start or cannot import spaCy.
  if (!tier1::check_script_trusted(tier1::default_script_path()).ok()) {
    return Tier1NerProvider::Heuristic;
  }
  if (tier1::ner_daemon::NerDaemon::global()->unavailable_reason()) {
    return Tier1NerProvider::Heuristic;
  }
  return Tier1NerProvider::Spacy;
}

void progress(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Whole seconds and the remainder are converted apart: 1,500,000,000 ns splits into 1 s and
  // 500,000,000 ns, which gives 1500.0 ms.
  const auto seconds = nanos / 1'000'000'000;
  const auto rest = nanos % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(rest) / 1e9) * 1000.0;
}

Status write_report(std::string_view json_text, const std::optional<std::string>& out,
                    std::string_view report_name, std::string_view failure) {
  if (!out) return print(fmt::format("{}\n", json_text));
  Status written = write_file(*out, json_text);
  if (!written.ok()) return std::move(written).error().context(fmt::format("{} {}", failure, *out));
  // Reached after the file has been written and closed without error. If this line itself cannot
  // be printed, the command still fails, although the report is complete on disk.
  return print(fmt::format("wrote {} report to {}\n", report_name, *out));
}

}  // namespace kelvarin::evaluation::bench_support

// ---- debug forms ----------------------------------------------------------------------------

namespace kelvarin::evaluation::bench_support::debug_form {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU counts offsets in 32-bit signed integers, so the text must be shorter than 2 GiB.
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Decodes one character and moves i past it, so the bytes from start up to i are that
    // character. In the cases below, continue goes on to the next character, while break leads to
    // the checks after the switch.
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0) {  // not UTF-8: the text is read as UTF-8 everywhere, so this never prints
      out += "\\u{fffd}";
      continue;
    }
    const std::int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out + "\"";
}

namespace {
// NaN and the infinities have no JSON number form, so they are handled before the JSON appender is
// called.
template <typename T>
std::string debug_real_form(T value, void (*append)(std::string&, T)) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  append(out, value);
  return out;
}
}  // namespace

std::string real(double value) {
  return debug_real_form<double>(value, common::json::append_f64);
}

std::string real(float value) {
  // Uses the float appender instead of widening to double: 0.1f prints as 0.1, whereas its double
  // value would print as 0.10000000149011612.
  return debug_real_form<float>(value, common::json::append_f32);
}

std::string optional_text(const std::optional<std::string>& value) {
  return optional(value, [](const std::string& text) { return quote_text(text); });
}

std::string text_list(std::span<const std::string> values) {
  return list(values, [](const std::string& text) { return quote_text(text); });
}

// The forms are inserted as they are, so a text must already have gone through quote_text, and the
// result of another record call can serve as a nested value.
std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& [field, form] : fields) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", field, form);
  }
  return out + " }";
}

}  // namespace kelvarin::evaluation::bench_support::debug_form
