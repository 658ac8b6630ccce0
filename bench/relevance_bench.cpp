// Relevance of `kelvarin query` on real documentation, beside plain BM25 over the same pages.
//
// Two corpora of real Markdown (kubernetes-community and prometheus-docs, under ../shared/corpora
// beside the checkout, or --corpora DIR) are copied to a temporary folder first; everything runs on
// the copies and nothing is written into the originals. Each corpus has a question file in
// bench/data/
// (<corpus>.questions.tsv, its format described at its top): a question type (howto, who, when,
// what, count), the question, and the page or pages whose text answers it. Every listed page must
// exist in the corpus, or the bench stops before running anything.
//
// kelvarin: the real program, one fresh process per question, as
//   SPACY_PYTHON=/nonexistent/python3 kelvarin query QUESTION CORPUS_COPY --count 10
//       --tier1-ner-provider heuristic
// in a working directory of its own, where the program keeps its query cache (.kelvarin-cache/).
// The interpreter path that does not exist and the heuristic entity provider keep Python from
// ever starting, so the figures do not depend on whether spaCy is installed. One query runs first
// to build the cache (its time is printed); every question is then asked warm. The hits are the
// `results` of the JSON it prints, each hit's `source` being the page path relative to the corpus.
// Its list may be shorter than ten: a right page past its end counts as not found.
//
// Plain BM25: the project's own full-text engine, one document per page (the whole file's text),
// one field analysed exactly as the content field of kelvarin's lexical channel (the "default"
// analyzer), and the question turned into words exactly as that channel does it
// (stem_query_porter); the words are ORed and the ten best pages kept. No boosts, no other fields,
// no reranking: the baseline kelvarin's ranking should beat.
//
// Both engines search the same pages: BM25 indexes what kelvarin's own Markdown walk reads, with
// the program's default limits. The walk may read less than the whole tree (of a corpus with a
// docs/ folder it reads that folder only), and a question none of whose right pages it reads can
// be answered by neither engine: such questions are listed and left out of the figures (they
// count again as soon as the walk reads their pages).
//
// Printed per corpus: hits@1, hits@5 and MRR (the reciprocal rank of the first right page among
// the first ten, 0 when there is none) of both engines, over all questions and per question type;
// every question's two ranks; how many questions each engine answered with no page at all; and,
// for every question where kelvarin ranks the right page lower than BM25 does, both ranks and the
// score breakdown kelvarin printed for each page it put above the right one (and for the right
// page, when it is in the list), so a reader sees which signal pushed the wrong page up. The one
// judgement made is the target "kelvarin's hits@1 and MRR at least plain BM25's", met or NOT met
// per corpus. The program is built with the benchmarks and never run by the tests.
//
//   relevance_bench [--kelvarin PATH] [--corpora DIR] [--data DIR] [--only NAME]
//
// Children are started with fork and exec and waited for; their outputs go to files in the
// temporary folder, which is removed at the end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "fulltext/document.hpp"
#include "fulltext/index.hpp"
#include "fulltext/query.hpp"
#include "fulltext/schema.hpp"
#include "fulltext/searcher.hpp"
#include "index/build.hpp"
#include "index/cjk_tokenizer.hpp"
#include "support/checkout.hpp"
#include "support/usage.hpp"
#include "workspace/adapters/markdown.hpp"

namespace {

namespace fs = std::filesystem;
namespace ft = kelvarin::fulltext;
using Clock = std::chrono::steady_clock;

constexpr size_t kTopPages = 10;  // pages asked of both engines; ranks past it count as absent
constexpr const char* kTypes[] = {"howto", "who", "when", "what", "count"};
constexpr const char* kCorpusNames[] = {"kubernetes-community", "prometheus-docs"};
constexpr const char* kNoPython = "/nonexistent/python3";

// ---- options ------------------------------------------------------------------------------------

struct Options {
  fs::path kelvarin;  // default: beside this program
  fs::path corpora;   // default: ../shared/corpora beside the checkout
  fs::path data;      // default: bench/data of the checkout
  std::string only;
};

const kelvarin::bench::Usage kUsage(
    "usage: relevance_bench [--kelvarin PATH] [--corpora DIR] [--data DIR] [--only NAME]\n"
    "  --kelvarin PATH  the program measured (default: kelvarin beside this program)\n"
    "  --corpora DIR    folder holding kubernetes-community/ and prometheus-docs/ (default:\n"
    "                   ../shared/corpora beside the checkout); each is copied before use\n"
    "  --data DIR       folder of the question files (default: bench/data of the checkout)\n"
    "  --only NAME      run one corpus only\n");

std::optional<Options> parse_options(int argc, char** argv, const fs::path& self) {
  Options options;
  options.kelvarin = self.parent_path() / "kelvarin";
  options.corpora = kelvarin::bench::default_corpora_dir(self);
  options.data = kelvarin::bench::checkout_dir(self) / "bench" / "data";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--kelvarin") {
      options.kelvarin = value;
    } else if (flag == "--corpora") {
      options.corpora = value;
    } else if (flag == "--data") {
      options.data = value;
    } else if (flag == "--only") {
      const auto* end = std::end(kCorpusNames);
      if (std::find(std::begin(kCorpusNames), end, value) == end) return std::nullopt;
      options.only = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---- small helpers ------------------------------------------------------------------------------

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

std::string load_average() {
  std::istringstream in(read_file("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {} (1, 5, 15 min) on {} processors", one, five, fifteen,
                     ::sysconf(_SC_NPROCESSORS_ONLN));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// ---- questions ----------------------------------------------------------------------------------

struct Question {
  std::string type;
  std::string text;
  std::vector<std::string> pages;  // relative to the corpus root; any of them is right
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Reads a question file (format at the top of each file) and checks every listed page against
// `root`. Every fault is printed with its line; any fault gives nothing.
std::optional<std::vector<Question>> read_questions(const fs::path& file, const fs::path& root) {
  std::ifstream in(file);
  if (!in) {
    fmt::print("!! cannot read the question file {}\n", file.string());
    return std::nullopt;
  }
  std::vector<Question> questions;
  bool ok = true;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> fields = split(line, '\t');
    auto fault = [&](const std::string& why) {
      fmt::print("!! {}:{}: {}\n", file.string(), number, why);
      ok = false;
    };
    if (fields.size() != 3 || fields[1].empty() || fields[2].empty()) {
      fault("expected TYPE<TAB>QUESTION<TAB>PAGE[;PAGE...]");
      continue;
    }
    const auto* end = std::end(kTypes);
    if (std::find(std::begin(kTypes), end, fields[0]) == end) {
      fault(fmt::format("unknown question type \"{}\"", fields[0]));
      continue;
    }
    Question question{fields[0], fields[1], {}};
    for (const std::string& page : split(fields[2], ';')) {
      const fs::path path = root / page;
      std::error_code ec;
      const fs::path relative = page;
      const bool climbs = std::any_of(relative.begin(), relative.end(),
                                      [](const fs::path& part) { return part == ".."; });
      if (page.empty() || relative.is_absolute() || climbs ||
          fs::symlink_status(path, ec).type() != fs::file_type::regular) {
        fault(fmt::format("no page \"{}\" in {}", page, root.string()));
        continue;
      }
      question.pages.push_back(page);
    }
    questions.push_back(std::move(question));
  }
  if (!ok) return std::nullopt;
  if (questions.empty()) {
    fmt::print("!! {} holds no question\n", file.string());
    return std::nullopt;
  }
  return questions;
}

// ---- the corpus on disk -------------------------------------------------------------------------

// The walk's rule: a regular file (links not followed) whose name ends in ".md" and is not ".md".
bool is_markdown(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return entry.symlink_status().type() == fs::file_type::regular && name.size() > 3 &&
         name.ends_with(".md");
}

size_t count_markdown_files(const fs::path& root) {
  size_t count = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    count += is_markdown(entry) ? 1 : 0;
  return count;
}

// The pages kelvarin reads from `root`: its own walk, with the limits the program uses when none
// is given.
std::optional<kelvarin::workspace::adapters::markdown::Corpus> kelvarin_pages(
    const fs::path& root) {
  const kelvarin::cli::Args defaults;
  auto corpus = kelvarin::workspace::adapters::markdown::build_markdown_corpus(
      root, defaults.max_bytes, defaults.max_files, defaults.max_depth, defaults.max_total_bytes);
  if (!corpus.ok()) {
    fmt::print("!! walking {}: {}\n", root.string(), corpus.error().to_string());
    return std::nullopt;
  }
  return std::move(corpus).value();
}

// ---- child processes ----------------------------------------------------------------------------

struct ChildRun {
  bool ok = false;  // started and exited with status 0
  double wall_seconds = 0.0;
  std::string out;
  std::string err;
  std::string failure;  // how it failed, when it did
};

// Runs `argv` in `cwd` with standard input from /dev/null and its outputs in files under
// `scratch`, and waits for it.
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& cwd,
                   const fs::path& scratch) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string dir = cwd.string();
  const std::string out_path = (scratch / "child.out").string();
  const std::string err_path = (scratch / "child.err").string();

  ChildRun run;
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.failure = fmt::format("fork: {}", std::strerror(errno));
    return run;
  }
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd : {in, out, err})
      if (fd > 2) ::close(fd);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  run.wall_seconds = seconds_since(start);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  if (waited < 0) {
    run.failure = fmt::format("waitpid: {}", std::strerror(errno));
  } else if (WIFSIGNALED(status)) {
    run.failure = fmt::format("ended by signal {}", WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    run.failure = fmt::format("exit status {}", WEXITSTATUS(status));
  }
  run.ok = run.failure.empty();
  return run;
}

void print_failure(const std::string& what, const ChildRun& run) {
  fmt::print("!! kelvarin FAILED ({}): {}\n", run.failure, what);
  const std::string tail = run.err.size() > 2000 ? run.err.substr(run.err.size() - 2000) : run.err;
  fmt::print("!! its standard error ends:\n{}\n", tail);
}

// ---- kelvarin -----------------------------------------------------------------------------------

struct Hit {
  std::string page;
  double score = 0.0;
  // Every numeric field of the hit's score_breakdown, in the order printed.
  std::vector<std::pair<std::string, double>> breakdown;
};

struct KelvarinAnswer {
  bool ran = false;       // the program exited with status 0 and printed a JSON object
  std::vector<Hit> hits;  // one per page, in rank order
};

std::vector<std::string> kelvarin_argv(const fs::path& kelvarin, const fs::path& corpus,
                                       const std::string& question) {
  return {kelvarin.string(),      "query",    question,
          corpus.string(),        "--count",  std::to_string(kTopPages),
          "--tier1-ner-provider", "heuristic"};
}

KelvarinAnswer parse_kelvarin_answer(const std::string& out, const fs::path& root) {
  KelvarinAnswer answer;
  // Ordered, so the breakdown keeps the order kelvarin printed it in.
  const nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return answer;
  answer.ran = true;
  if (!doc.contains("results") || !doc["results"].is_array()) return answer;
  const std::string prefix = root.string() + "/";
  std::set<std::string> seen;
  for (const nlohmann::ordered_json& result : doc["results"]) {
    if (!result.is_object() || !result.contains("source") || !result["source"].is_string())
      continue;
    Hit hit;
    hit.page = result["source"].get<std::string>();
    if (hit.page.starts_with(prefix)) hit.page.erase(0, prefix.size());
    if (!seen.insert(hit.page).second) continue;
    if (result.contains("score") && result["score"].is_number())
      hit.score = result["score"].get<double>();
    if (result.contains("score_breakdown") && result["score_breakdown"].is_object()) {
      for (const auto& [name, value] : result["score_breakdown"].items()) {
        if (value.is_number()) hit.breakdown.emplace_back(name, value.get<double>());
      }
    }
    answer.hits.push_back(std::move(hit));
  }
  return answer;
}

// "12.34 = lexical_score 10.00 + entity_score 2.34": the fields that are not zero.
std::string breakdown_text(const Hit& hit) {
  std::string text = fmt::format("{:.2f}", hit.score);
  bool first = true;
  for (const auto& [name, value] : hit.breakdown) {
    if (value == 0.0) continue;
    text += fmt::format(" {} {} {:.2f}", first ? "=" : (value < 0 ? "-" : "+"), name,
                        first ? value : std::fabs(value));
    first = false;
  }
  return text;
}

// ---- plain BM25 ---------------------------------------------------------------------------------

// One document per page: its path (stored, not searched) and its whole text in one field analysed
// as kelvarin's lexical channel analyses page content.
class PlainBm25 {
 public:
  static std::optional<PlainBm25> build(
      const std::vector<kelvarin::workspace::adapters::markdown::SourcePage>& pages) {
    ft::SchemaBuilder builder;
    const ft::Field path = builder.add_text_field(
        "path", ft::TextOptions{true, "raw", ft::IndexRecordOption::kBasic, true, true});
    const ft::Field content = builder.add_text_field(
        "content",
        ft::TextOptions{true, std::string(kelvarin::index::cjk_tokenizer::CjkTokenizer::kName),
                        ft::IndexRecordOption::kWithFreqsAndPositions, true, false});
    auto schema = builder.build();
    if (!schema.ok()) return fail("schema", schema.error());
    ft::Index index = ft::Index::create_in_ram(*schema);
    kelvarin::index::build::register_lexical_analyzers(index);
    {
      auto writer = index.writer(size_t{1} << 30);
      if (!writer.ok()) return fail("writer", writer.error());
      for (const kelvarin::workspace::adapters::markdown::SourcePage& page : pages) {
        ft::Document document;
        document.add_text(path, page.rel_path);
        document.add_text(content, page.content);
        const kelvarin::Status added = writer->add_document(document);
        if (!added.ok()) return fail(page.rel_path, added.error());
      }
      auto committed = writer->commit();
      if (!committed.ok()) return fail("commit", committed.error());
    }
    auto reader = index.reader();
    if (!reader.ok()) return fail("reader", reader.error());
    return PlainBm25(index, reader->searcher(), path, content);
  }

  // The best pages for the question; nothing when it has no searchable word.
  std::vector<std::string> search(const std::string& question) const {
    std::vector<std::string> pages;
    const std::string words = kelvarin::index::build::stem_query_porter(question);
    if (words.empty()) return pages;
    const ft::QueryParser parser(index_.schema(), {content_}, index_.analyzers());
    auto query = parser.parse(words);
    if (!query.ok()) {
      fmt::print("!! plain BM25 cannot parse \"{}\": {}\n", words, query.error().to_string());
      return pages;
    }
    auto hits = searcher_.search(*query, kTopPages);
    if (!hits.ok()) {
      fmt::print("!! plain BM25 search failed: {}\n", hits.error().to_string());
      return pages;
    }
    for (const ft::ScoredDoc& hit : *hits) {
      auto stored = searcher_.doc(hit.address);
      if (!stored.ok()) continue;
      if (const std::string* page = stored->first(path_)) pages.push_back(*page);
    }
    return pages;
  }

  uint64_t num_docs() const { return searcher_.num_docs(); }

 private:
  PlainBm25(ft::Index index, ft::Searcher searcher, ft::Field path, ft::Field content)
      : index_(std::move(index)), searcher_(std::move(searcher)), path_(path), content_(content) {}

  static std::optional<PlainBm25> fail(const std::string& what, const kelvarin::Error& error) {
    fmt::print("!! plain BM25 index ({}): {}\n", what, error.to_string());
    return std::nullopt;
  }

  ft::Index index_;
  ft::Searcher searcher_;
  ft::Field path_;
  ft::Field content_;
};

// ---- figures ------------------------------------------------------------------------------------

// 1-based place of the first right page among the first kTopPages of `pages`; 0 when none is.
size_t first_right_rank(const std::vector<std::string>& pages, const Question& question) {
  for (size_t i = 0; i < pages.size() && i < kTopPages; ++i) {
    if (std::find(question.pages.begin(), question.pages.end(), pages[i]) != question.pages.end())
      return i + 1;
  }
  return 0;
}

struct EngineTally {
  size_t hits_at_1 = 0;
  size_t hits_at_5 = 0;
  double reciprocal_ranks = 0.0;

  void add(size_t rank) {
    hits_at_1 += rank == 1 ? 1 : 0;
    hits_at_5 += rank >= 1 && rank <= 5 ? 1 : 0;
    reciprocal_ranks += rank == 0 ? 0.0 : 1.0 / static_cast<double>(rank);
  }
};

struct Tally {
  size_t questions = 0;
  EngineTally kelvarin;
  EngineTally bm25;
};

double share(size_t count, size_t total) {
  return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

// What one question gave.
struct Outcome {
  const Question* question = nullptr;
  KelvarinAnswer kelvarin;
  std::vector<std::string> bm25;
  size_t kelvarin_rank = 0;
  size_t bm25_rank = 0;

  // The right page is lower in kelvarin's list than in BM25's, or missing from it only.
  bool kelvarin_lower() const {
    return bm25_rank != 0 && (kelvarin_rank == 0 || kelvarin_rank > bm25_rank);
  }
};

// ---- one corpus ---------------------------------------------------------------------------------

struct CorpusResult {
  std::string name;
  bool ran = false;
  Tally all;
  bool met = false;
};

void print_tally_row(const std::string& label, const Tally& tally) {
  const size_t n = tally.questions;
  fmt::print("  {:<8} {:>9}   {:>8.3f} {:>6.3f}   {:>8.3f} {:>6.3f}   {:>8.3f} {:>6.3f}\n", label,
             n, share(tally.kelvarin.hits_at_1, n), share(tally.bm25.hits_at_1, n),
             share(tally.kelvarin.hits_at_5, n), share(tally.bm25.hits_at_5, n),
             n == 0 ? 0.0 : tally.kelvarin.reciprocal_ranks / static_cast<double>(n),
             n == 0 ? 0.0 : tally.bm25.reciprocal_ranks / static_cast<double>(n));
}

void print_losses(const std::vector<Outcome>& outcomes) {
  size_t count = 0;
  for (const Outcome& o : outcomes)
    count += o.kelvarin_lower() ? 1 : 0;
  fmt::print("\nquestions where kelvarin ranks the right page lower than plain BM25: {}\n", count);
  for (const Outcome& o : outcomes) {
    if (!o.kelvarin_lower()) continue;
    const Question& q = *o.question;
    fmt::print("\n  [{}] {}\n", q.type, q.text);
    fmt::print("    right page{}: {}\n", q.pages.size() == 1 ? "" : "s", joined(q.pages, "; "));
    fmt::print("    rank: kelvarin {}, BM25 {} ({})\n",
               o.kelvarin_rank == 0 ? std::string("-") : std::to_string(o.kelvarin_rank),
               o.bm25_rank, o.bm25[o.bm25_rank - 1]);
    if (o.kelvarin.hits.empty()) {
      fmt::print("    kelvarin returned no page\n");
      continue;
    }
    // The pages kelvarin put above the right one, and the right one itself when listed.
    const size_t shown = o.kelvarin_rank == 0 ? o.kelvarin.hits.size() : o.kelvarin_rank;
    for (size_t i = 0; i < shown; ++i) {
      const Hit& hit = o.kelvarin.hits[i];
      const bool right = i + 1 == o.kelvarin_rank;
      fmt::print("    kelvarin #{} {}{}\n", i + 1, hit.page, right ? "  (right page)" : "");
      fmt::print("        score {}\n", breakdown_text(hit));
    }
  }
}

// A corpus copied and walked, its questions split by whether the walk reads a right page.
struct PreparedCorpus {
  fs::path folder;  // the copy, the working directory and the children's outputs
  fs::path copy;
  fs::path cwd;  // kelvarin's working directory, where its query cache lives
  kelvarin::workspace::adapters::markdown::Corpus walked;
  std::vector<const Question*> asked;
};

std::optional<PreparedCorpus> prepare_corpus(const fs::path& original, const fs::path& folder,
                                             const std::vector<Question>& questions) {
  PreparedCorpus prepared{folder, folder / "corpus", folder / "kelvarin-cwd", {}, {}};
  std::error_code ec;
  fs::create_directories(prepared.cwd, ec);
  if (!ec) {
    fs::copy(original, prepared.copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
  }
  if (ec) {
    fmt::print("!! copying {} to {}: {}\n", original.string(), prepared.copy.string(),
               ec.message());
    return std::nullopt;
  }
  std::optional<kelvarin::workspace::adapters::markdown::Corpus> walked =
      kelvarin_pages(prepared.copy);
  if (!walked) return std::nullopt;
  prepared.walked = std::move(*walked);
  std::set<std::string> searched;
  for (const auto& page : prepared.walked.pages)
    searched.insert(page.rel_path);
  fmt::print("corpus {} copied to {}\n", original.string(), prepared.copy.string());
  const auto& skipped = prepared.walked.skipped;
  fmt::print("pages searched (kelvarin's walk): {} of the {} Markdown files{}\n", searched.size(),
             count_markdown_files(prepared.copy),
             skipped.any() ? "; " + skipped.summary() : std::string());

  // Questions whose pages the walk does not read are asked of neither engine.
  std::vector<const Question*> unreadable;
  for (const Question& q : questions) {
    const bool readable = std::any_of(q.pages.begin(), q.pages.end(),
                                      [&](const std::string& p) { return searched.count(p) > 0; });
    (readable ? prepared.asked : unreadable).push_back(&q);
  }
  fmt::print("questions: {} asked, {} left out as no right page is among the pages searched\n",
             prepared.asked.size(), unreadable.size());
  for (const Question* q : unreadable)
    fmt::print("  left out [{}] {} ({})\n", q->type, q->text, joined(q->pages, "; "));
  return prepared;
}

// Every asked question put to both engines; kelvarin's query cache must exist.
std::vector<Outcome> ask_questions(const Options& options, const PreparedCorpus& prepared,
                                   const PlainBm25& bm25, size_t& failures) {
  std::vector<Outcome> outcomes;
  std::vector<double> walls;
  for (const Question* q : prepared.asked) {
    Outcome o;
    o.question = q;
    const ChildRun run = run_child(kelvarin_argv(options.kelvarin, prepared.copy, q->text),
                                   prepared.cwd, prepared.folder);
    if (run.ok) {
      walls.push_back(run.wall_seconds);
      o.kelvarin = parse_kelvarin_answer(run.out, prepared.copy);
      if (!o.kelvarin.ran) fmt::print("!! kelvarin printed no JSON object for: {}\n", q->text);
    } else {
      print_failure(q->text, run);
      ++failures;
    }
    std::vector<std::string> kelvarin_pages;
    for (const Hit& hit : o.kelvarin.hits)
      kelvarin_pages.push_back(hit.page);
    o.bm25 = bm25.search(q->text);
    o.kelvarin_rank = first_right_rank(kelvarin_pages, *q);
    o.bm25_rank = first_right_rank(o.bm25, *q);
    outcomes.push_back(std::move(o));
  }
  fmt::print("kelvarin warm query: median {:.0f} ms wall per process ({} runs)\n",
             median(walls) * 1e3, walls.size());
  if (failures > 0) fmt::print("!! {} kelvarin runs failed (counted as no page)\n", failures);
  return outcomes;
}

// Prints the figures of one corpus and returns its overall tally.
Tally report_corpus(const std::vector<Outcome>& outcomes) {
  Tally all;
  std::map<std::string, Tally> by_type;
  size_t kelvarin_empty = 0, bm25_empty = 0, longest_kelvarin = 0, bm25_past_five = 0;
  double bm25_rr_top5 = 0.0;
  for (const Outcome& o : outcomes) {
    for (Tally* t : {&all, &by_type[o.question->type]}) {
      ++t->questions;
      t->kelvarin.add(o.kelvarin_rank);
      t->bm25.add(o.bm25_rank);
    }
    kelvarin_empty += o.kelvarin.hits.empty() ? 1 : 0;
    bm25_empty += o.bm25.empty() ? 1 : 0;
    longest_kelvarin = std::max(longest_kelvarin, o.kelvarin.hits.size());
    if (o.bm25_rank > 5) ++bm25_past_five;
    if (o.bm25_rank >= 1 && o.bm25_rank <= 5)
      bm25_rr_top5 += 1.0 / static_cast<double>(o.bm25_rank);
  }

  fmt::print("\nper question: rank of the first right page (- = not among the pages returned)\n");
  fmt::print("  {:>8} {:>5}  {:<6} {}\n", "kelvarin", "BM25", "type", "question");
  auto rank = [](size_t r) { return r == 0 ? std::string("-") : std::to_string(r); };
  for (const Outcome& o : outcomes) {
    fmt::print("  {:>8} {:>5}  {:<6} {}{}\n", rank(o.kelvarin_rank), rank(o.bm25_rank),
               o.question->type, o.question->text,
               o.kelvarin_lower() ? "   <- kelvarin lower" : "");
  }

  fmt::print("\nrelevance (first right page among the first {} pages)\n", kTopPages);
  fmt::print("  {:<8} {:>9}   {:>15}   {:>15}   {:>15}\n", "", "", "hits@1", "hits@5", "MRR");
  fmt::print("  {:<8} {:>9}   {:>8} {:>6}   {:>8} {:>6}   {:>8} {:>6}\n", "type", "questions",
             "kelvarin", "BM25", "kelvarin", "BM25", "kelvarin", "BM25");
  print_tally_row("all", all);
  for (const char* type : kTypes) {
    const auto found = by_type.find(type);
    if (found != by_type.end()) print_tally_row(type, found->second);
  }
  fmt::print("answered with no page at all: kelvarin {}, plain BM25 {} (of {})\n", kelvarin_empty,
             bm25_empty, outcomes.size());
  if (longest_kelvarin < kTopPages) {
    // The like-for-like figure when kelvarin's lists are shorter than BM25's.
    fmt::print(
        "kelvarin returned at most {} pages per question (asked for {}); plain BM25 found the "
        "right page only at ranks 6-{} for {} questions; its MRR counting only its first 5 "
        "pages: {:.3f}\n",
        longest_kelvarin, kTopPages, kTopPages, bm25_past_five,
        bm25_rr_top5 / static_cast<double>(std::max<size_t>(1, outcomes.size())));
  }
  print_losses(outcomes);
  return all;
}

CorpusResult run_corpus(const std::string& name, const Options& options, const fs::path& work) {
  CorpusResult result;
  result.name = name;
  const fs::path original = options.corpora / name;
  const fs::path question_file = options.data / (name + ".questions.tsv");
  fmt::print("\n==== {} ====\n", name);
  if (!fs::is_directory(original)) {
    fmt::print("!! no corpus at {}\n", original.string());
    return result;
  }
  const std::optional<std::vector<Question>> questions = read_questions(question_file, original);
  if (!questions) return result;
  fmt::print("questions: {} in {}\n", questions->size(), question_file.string());
  const std::optional<PreparedCorpus> prepared = prepare_corpus(original, work / name, *questions);
  if (!prepared || prepared->asked.empty()) return result;

  // The cache is built by a first query, so every question below is a warm one.
  const ChildRun priming =
      run_child(kelvarin_argv(options.kelvarin, prepared->copy, prepared->asked.front()->text),
                prepared->cwd, prepared->folder);
  if (!priming.ok) {
    print_failure("the query that builds the cache", priming);
    return result;
  }
  fmt::print("kelvarin query cache built by a first query in {:.1f} s\n", priming.wall_seconds);
  std::istringstream priming_err(priming.err);
  for (std::string line; std::getline(priming_err, line);) {
    if (line.starts_with("warning: ")) fmt::print("  kelvarin said: {}\n", line);
  }

  const Clock::time_point bm25_start = Clock::now();
  const std::optional<PlainBm25> bm25 = PlainBm25::build(prepared->walked.pages);
  if (!bm25) return result;
  fmt::print("plain BM25 index: {} pages, built in {:.2f} s\n", bm25->num_docs(),
             seconds_since(bm25_start));

  size_t failures = 0;
  const std::vector<Outcome> outcomes = ask_questions(options, *prepared, *bm25, failures);
  result.all = report_corpus(outcomes);
  result.ran = failures == 0;
  constexpr double kTolerance = 1e-9;
  result.met =
      result.all.kelvarin.hits_at_1 >= result.all.bm25.hits_at_1 &&
      result.all.kelvarin.reciprocal_ranks + kTolerance >= result.all.bm25.reciprocal_ranks;
  fmt::print("\ntarget {}: kelvarin hits@1 and MRR at least plain BM25's: {}\n", name,
             result.met ? "met" : "NOT met");
  return result;
}

fs::path make_work_directory() {
  char pattern[] = "/tmp/kelvarin-relevance-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  kUsage.answer_help(argc, argv);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::optional<Options> options = parse_options(argc, argv, self);
  if (!options) kUsage.fail();
  options->kelvarin = fs::absolute(options->kelvarin);
  if (!fs::exists(options->kelvarin)) {
    std::fprintf(stderr, "no program at %s\n", options->kelvarin.c_str());
    return 1;
  }
  // Inherited by every child: the entity provider's interpreter can never start.
  ::setenv("SPACY_PYTHON", kNoPython, 1);
  const fs::path work = make_work_directory();
  if (work.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  fmt::print("relevance_bench: kelvarin {}\n", options->kelvarin.string());
  fmt::print(
      "  run as: SPACY_PYTHON={} kelvarin query QUESTION CORPUS_COPY --count {} "
      "--tier1-ner-provider heuristic\n",
      kNoPython, kTopPages);
  fmt::print(
      "  beside: plain BM25 of the full-text engine, one document per page, content only, "
      "top {}\n",
      kTopPages);
  fmt::print("load average at start: {}\n", load_average());

  std::vector<CorpusResult> results;
  for (const char* name : kCorpusNames) {
    if (!options->only.empty() && options->only != name) continue;
    results.push_back(run_corpus(name, *options, work));
  }

  fmt::print("\n==== summary ====\n");
  fmt::print("  {:<22} {:>9}   {:>15}   {:>15}   {:>15}   {}\n", "", "", "hits@1", "hits@5", "MRR",
             "");
  fmt::print("  {:<22} {:>9}   {:>8} {:>6}   {:>8} {:>6}   {:>8} {:>6}   {}\n", "corpus",
             "questions", "kelvarin", "BM25", "kelvarin", "BM25", "kelvarin", "BM25", "target");
  bool all_ran = true;
  for (const CorpusResult& r : results) {
    all_ran = all_ran && r.ran;
    const size_t n = r.all.questions;
    if (n == 0) {
      fmt::print("  {:<22} {:>9}   (did not run)\n", r.name, 0);
      continue;
    }
    fmt::print("  {:<22} {:>9}   {:>8.3f} {:>6.3f}   {:>8.3f} {:>6.3f}   {:>8.3f} {:>6.3f}   {}\n",
               r.name, n, share(r.all.kelvarin.hits_at_1, n), share(r.all.bm25.hits_at_1, n),
               share(r.all.kelvarin.hits_at_5, n), share(r.all.bm25.hits_at_5, n),
               r.all.kelvarin.reciprocal_ranks / static_cast<double>(n),
               r.all.bm25.reciprocal_ranks / static_cast<double>(n), r.met ? "met" : "NOT met");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fmt::print("load average at end: {}\n", load_average());
  fmt::print("whole run: {:.1f} s\n", seconds_since(start));
  return all_ran ? 0 : 1;
}
