// Parses about 10 MB of record-like JSON with the strict reader and with nlohmann::json::parse and
// prints the throughput of both, then the throughput of the writer: the parsed records written
// back, and string escaping alone over ASCII, mixed and mostly non-ASCII text. The input is
// generated deterministically, so runs compare. Last, a store's records file of about the same
// size read into its records by the tree reader (the whole text parsed first) and as a stream.
//
//   build/json_bench [megabytes] [rounds]
//
// The first form measured is usually slower for the strict reader: its document is a few large
// blocks, and until the allocator keeps freed memory around every parse pays for fresh pages
// (page faults are costly on virtual machines). The later form shows the steady state.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "pipeline/store/records.hpp"
#include "support/usage.hpp"

namespace {

using kelvarin::common::json::Kind;
using kelvarin::common::json::Member;
using kelvarin::common::json::NumberKind;
using kelvarin::common::json::Style;
using kelvarin::common::json::Value;
using kelvarin::common::json::Writer;

// Every input is built in memory before its clock starts, and each figure is the input's size
// divided by the fastest round from best_seconds. generate and texts draw from a generator with a
// fixed start, while records_file uses no random numbers, so a given size always yields the same
// bytes. In main the JSON text is parsed three ways, then parsed once more into a document that
// write_value sends back through a Writer to be timed and compared with the text. The escaping and
// records measurements follow with inputs of their own. A failed parse or read ends the process
// with status 1, so no figure is printed for it.
class Rng {
 public:
  // A xorshift step: each call changes the state and returns it, so the order of calls decides the
  // data. Adding, removing or reordering a draw changes everything generated after it.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1. n must not be 0, as the remainder would then divide by zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Gives 0 up to 0.999999 in steps of one millionth, never 1.
  float unit() { return static_cast<float>(next() % 1000000) / 1000000.0f; }

 private:
  // Must start non-zero: shifts and xors of zero give zero, and the generator would stay there.
  // Each new Rng starts from this same value, so separate inputs repeat the same draws.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Five of the 32 words hold multi-byte UTF-8, so nearly one word in six takes the reader and
// writer off a pure ASCII run.
const char* const kWords[] = {
    "memory",  "index",   "agent",     "session", "deploy",   "rollback", "incident", "query",
    "cache",   "release", "migration", "schema",  "latency",  "token",    "retry",    "config",
    "päivä",   "naïve",   "résumé",    "東京",    "数据",     "claim",    "evidence", "chunk",
    "heading", "doc",     "workspace", "graph",   "pipeline", "store",    "tier",     "score",
};

// Joins count words, with a newline in place of the space about once in 12 gaps. About one word in
// 40 is followed by a quoted word and a tab, even at the end of the text. Newlines, quotes and
// tabs must be escaped in JSON, so the strings exercise escaping as well as plain copying. A count
// of 0 gives an empty string.
std::string words(Rng& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += rng.below(12) == 0 ? "\n" : " ";
    out += kWords[rng.below(std::size(kWords))];
    if (rng.below(40) == 0) out += " \"quoted\"\t";
  }
  return out;
}

// Appends 16 hex digits, one draw each, so "doc:" gives an id of 20 characters. Nothing checks for
// repeats.
std::string hex_id(Rng& rng, const char* prefix) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int i = 0; i < 16; ++i)
    out += kHex[rng.below(16)];
  return out;
}

// Appends one object to the array that generate has open. Calls must stay paired and each key must
// be followed by its value. The mix is deliberate in shape: nulls, integers, floats, nested
// objects, short ids and long text, and arrays that are sometimes empty.
void write_record(Writer& w, Rng& rng) {
  w.begin_object();
  w.key("doc_id").string(hex_id(rng, "doc:"));
  w.key("source").string("docs/" + words(rng, 2) + ".md");
  w.key("timestamp").string("2024-05-01T12:00:00Z");
  w.key("doc_length").u64(rng.next() % 100000);
  w.key("author_agent").null();
  w.key("group_id").string(hex_id(rng, "session:"));
  w.key("filters").begin_object();
  w.key("integration").string("claude-code");
  w.key("project_id").string(hex_id(rng, "p"));
  w.end_object();
  w.key("headings").begin_array();
  // n is drawn once, in the loop's initializer. Drawing it in the condition would pick a new limit
  // on each pass and shift all later draws. Here it is 0 to 4, so some records have an empty
  // array.
  for (std::size_t i = 0, n = rng.below(5); i < n; ++i)
    w.string(words(rng, 3));
  w.end_array();
  w.key("key_entities").begin_array();
  for (std::size_t i = 0, n = rng.below(6); i < n; ++i) {
    w.begin_object();
    w.key("text").string(words(rng, 1));
    w.key("label").string("CONCEPT");
    w.key("start").u64(rng.below(5000));
    // Start is at most 4999 and end at least 5000, so a span never ends before it starts. The
    // chunk lines below use the same split at 300.
    w.key("end").u64(rng.below(5000) + 5000);
    w.key("score").f32(rng.unit() * 10);
    w.key("source").string("heuristic-scored");
    w.end_object();
  }
  w.end_array();
  w.key("section_chunks").begin_array();
  for (std::size_t i = 0, n = 1 + rng.below(3); i < n; ++i) {
    w.begin_object();
    w.key("chunk_id").string(hex_id(rng, "chunk:"));
    w.key("heading").string(words(rng, 3));
    // 40 to 119 words a chunk, which makes this field the bulk of a record.
    w.key("content").string(words(rng, 40 + rng.below(80)));
    w.key("start_line").u64(rng.below(300));
    w.key("end_line").u64(300 + rng.below(300));
    w.key("timestamp").null();
    w.key("key_entities").begin_array().string(words(rng, 1)).string(words(rng, 1)).end_array();
    w.key("important_terms").begin_array().string(words(rng, 2)).end_array();
    w.end_object();
  }
  w.end_array();
  w.key("embedding").begin_array();
  for (int i = 0; i < 16; ++i)
    w.f32(rng.unit() - 0.5f);
  w.end_array();
  w.key("top_claims").begin_array();
  w.begin_object();
  w.key("subject").string("user");
  w.key("predicate").string("participated_in");
  w.key("object").string(words(rng, 3));
  w.key("confidence").f32(0.82f);
  w.end_object();
  w.end_array();
  w.key("semantic_tags").begin_array().string("kind:runbook").string("scope:deploy").end_array();
  w.end_object();
}

// Adds whole records until the text reaches bytes, so it overshoots by at most the last record and
// the closing of the array. The loop depends on the writer appending to out as it goes, and the
// spare 4096 bytes are there for the overshoot. Both styles start from the same generator state
// and so write the same sequence of records, cut off where each text gets long enough.
std::string generate(std::size_t bytes, Style style) {
  Rng rng;
  std::string out;
  out.reserve(bytes + 4096);
  Writer w(out, style);
  w.begin_array();
  while (out.size() < bytes)
    write_record(w, rng);
  w.end_array();
  return out;
}

// Writes a parsed value back (numbers in their own forms, so the writer's text matches the input).
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      w.null();
      break;
    case Kind::kBool:
      w.boolean(v.as_bool());
      break;
    case Kind::kNumber:
      if (v.number_kind() == NumberKind::kUnsigned) {
        w.u64(v.as_unsigned());
      } else if (v.number_kind() == NumberKind::kNegative) {
        w.i64(v.as_negative());
      } else {
        // The generator wrote its fractions with f32. Narrowing the parsed double back to float
        // before writing gives the same value again, where the double's own digits could be longer
        // than the input's.
        w.f32(static_cast<float>(v.to_double()));
      }
      break;
    case Kind::kString:
      w.string(v.as_string());
      break;
    case Kind::kArray:
      w.begin_array();
      for (const Value& item : v.items())
        write_value(w, item);
      w.end_array();
      break;
    case Kind::kObject:
      w.begin_object();
      // Members go out in the order the document holds them, which the comparison with the input
      // text in main depends on. Nested values recurse, so the stack depth follows the nesting of
      // the document.
      for (const Member& m : v.members()) {
        w.key(m.key());
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

// About `bytes` of text made of `pieces`, in strings of a few hundred bytes.
std::vector<std::string> texts(std::size_t bytes, std::initializer_list<const char*> pieces) {
  // Each call starts the same sequence, so lists of equal length are picked from at the same
  // positions. The ascii and mixed lists both have six pieces and differ only in what stands
  // there.
  Rng rng;
  // An initializer_list has no indexing, hence the copy. It must not be empty, since its size is
  // the bound of the draw.
  std::vector<const char*> list(pieces);
  std::vector<std::string> out;
  std::size_t total = 0;
  while (total < bytes) {
    std::string text;
    // The check comes before each piece, so a string ends at 300 bytes or slightly more. The space
    // after every piece ensures progress even for an empty one.
    while (text.size() < 300) {
      text += list[rng.below(list.size())];
      text += ' ';
    }
    total += text.size();
    out.push_back(std::move(text));
  }
  return out;
}

// The best of `rounds` timed runs after one untimed run (the first run of a process also pays for
// the allocator fetching fresh pages, which says little about either parser).
// `prepare` runs before each timed call, outside the timing.
template <typename P, typename F>
double best_seconds(int rounds, P&& prepare, F&& f) {
  prepare();
  f();
  // Larger than any real time, so the first round replaces it. With no rounds it would be returned
  // as it is.
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    // Whatever f creates and drops counts too: the parse calls below free their document or tree
    // before the clock is read, so both parsers are charged for teardown as well as building.
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// A records file of about `bytes`: records of a few chunks, entities, terms and a claim each.
std::string records_file(std::size_t bytes) {
  using namespace kelvarin;  // NOLINT
  pipeline::store::PersistedSemanticRecords file;
  std::size_t size = 0;
  // size adds up each record's own JSON and leaves out what the file's JSON puts around the
  // records, so the result is only about bytes long. It stops after the record that reaches the
  // target.
  for (std::size_t d = 0; size < bytes; ++d) {
    pipeline::store::PersistedDocRecord r;
    // The offset keeps ids at seven digits, from "doc:1000000" for d = 0, until d reaches nine
    // million.
    r.doc_id = "doc:" + std::to_string(1000000 + d);
    r.source = "kelvarin://memory/bench-" + std::to_string(d);
    r.timestamp = "2024-05-01";
    r.filters = {{"kelvarin_recorded_at", "2025-03-01T09:30:00.250Z"}, {"kind", "note"}};
    r.headings = {"Memory " + std::to_string(d), "Part 1", "Part 2"};
    for (int c = 0; c < 3; ++c) {
      kelvarin::records::SectionChunk chunk;
      // Three numbers are set aside for each record, so chunk ids do not repeat: d = 2, c = 1
      // gives 16777216 + 7 = 16777223.
      chunk.chunk_id = "chunk:" + std::to_string(0x1000000 + d * 3 + c);
      // Needs one heading per chunk; the three set above match the loop's limit.
      chunk.heading = r.headings[c];
      // w = 6, 13, 20, 27 and 34 end a line, so a chunk is 35 pieces of 19 bytes and 5 of 20, 765
      // bytes in all.
      for (int w = 0; w < 40; ++w)
        chunk.content += (w % 7 == 6) ? "deploy the release.\n" : "memory index agent ";
      chunk.start_line = 1 + c * 10;
      chunk.end_line = 10 + c * 10;
      chunk.key_entities = {"Alice Martin", "Postgres"};
      chunk.important_terms = {"deploy", "memory index", "release"};
      // Must come before the move below, which gives the chunk's text away.
      r.content += chunk.content;
      r.section_chunks.push_back(std::move(chunk));
    }
    r.doc_length = r.content.size();
    for (int e = 0; e < 4; ++e) {
      // For e = 3 this gives the span 30 to 36 and the score 0.75.
      r.key_entities.push_back({"Entity " + std::to_string(e), "PERSON", 10u * e, 10u * e + 6,
                                0.25f * static_cast<float>(e), "heuristic-scored"});
      r.important_terms.push_back({"term " + std::to_string(e), 1.0f / (1 + e), "yake-style"});
    }
    kelvarin::records::Claim claim;
    claim.subject = "user";
    claim.predicate = "participated_in";
    claim.object = "the release";
    claim.confidence = 0.82f;
    r.top_claims.push_back(claim);
    r.provenance = {r.source, r.timestamp, "heuristic", "yake-style", "v1-memory-hybrid"};
    r.content_hash = "f00d" + std::to_string(d);
    r.semantic_tags = {"kind:note"};
    // Measured while r still holds its data, before it is moved into the file.
    size += r.to_json().size();
    file.records.push_back(std::move(r));
  }
  return file.to_json();
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: json_bench [MEGABYTES [ROUNDS]]\n"
      "  The strict JSON reader against nlohmann::json::parse and the writer, over about\n"
      "  MEGABYTES of generated JSON (default 10), each figure the best of ROUNDS (default 5).\n");
  usage.answer_help(argc, argv);
  if (argc > 3) usage.fail();
  std::size_t megabytes = argc > 1 ? usage.count(argv[1], "MEGABYTES", 1, 1 << 20) : 10;
  int rounds = argc > 2 ? usage.count_int(argv[2], "ROUNDS", 1) : 5;
  for (Style style : {Style::kCompact, Style::kPretty}) {
    std::string text = generate(megabytes << 20, style);
    double mb = static_cast<double>(text.size()) / (1 << 20);
    // Collects a size from every parse and is printed, so the results are used. With 5 rounds each
    // of the three measurements parses 6 times, making 18 additions per style.
    std::size_t sink = 0;
    auto check = [&](const kelvarin::Result<kelvarin::common::json::Document>& doc) {
      if (!doc.ok()) {
        std::fprintf(stderr, "parse failed: %s\n", doc.error().message().c_str());
        std::exit(1);
      }
      sink += doc->root().size();
    };
    auto nothing = [] {};
    // The reader copies a borrowed text into the document...
    double copied = best_seconds(rounds, nothing, [&] {
      check(kelvarin::common::json::Document::parse(std::string_view(text)));
    });
    // ...and keeps a buffer handed over to it (a file read into a string) without copying.
    std::string buffer;
    // The parse takes the buffer's contents, so it is refilled before every run. That copy happens
    // in the prepare step and stays out of the time.
    double owned = best_seconds(
        rounds, [&] { buffer = text; },
        [&] { check(kelvarin::common::json::Document::parse(std::move(buffer))); });
    double theirs = best_seconds(rounds, nothing, [&] {
      auto tree = nlohmann::json::parse(text);
      sink += tree.size();
    });
    std::printf(
        "%-7s %.1f MB: strict reader %7.1f MB/s (handed buffer %7.1f MB/s)   "
        "nlohmann::json::parse %7.1f MB/s   (%zu)\n",
        style == Style::kCompact ? "compact" : "pretty", mb, mb / copied, mb / owned, mb / theirs,
        sink);

    // Parsed once, outside the timing, and kept alive because the writer below walks it in every
    // round.
    auto doc = kelvarin::common::json::Document::parse(std::string_view(text));
    check(doc);
    std::string written;
    // Room for the whole text in advance, so the timed rounds measure writing and not the string
    // growing. Clearing between rounds also keeps one round's output from following another's.
    written.reserve(text.size() + 4096);
    double writing = best_seconds(
        rounds, [&] { written.clear(); },
        [&] {
          Writer w(written, style);
          write_value(w, doc->root());
        });
    std::printf("%-7s %.1f MB: writer %7.1f MB/s%s\n",
                style == Style::kCompact ? "compact" : "pretty", mb, mb / writing,
                written == text ? "" : "   (output differs from the input)");
  }

  const std::pair<const char*, std::vector<std::string>> kinds[] = {
      {"ascii", texts(megabytes << 20, {"memory", "index", "agent", "deploy", "rollback", "a"})},
      {"mixed", texts(megabytes << 20, {"memory", "index", "päivä", "naïve", "東京", "数据"})},
      {"non-ascii",
       texts(megabytes << 20, {"東京", "数据", "päivä", "Ελληνικά", "\xf0\x9f\x98\x80"})},
  };
  for (const auto& [name, strings] : kinds) {
    std::size_t bytes = 0;
    for (const std::string& s : strings)
      bytes += s.size();
    double mb = static_cast<double>(bytes) / (1 << 20);
    std::string out;
    out.reserve(bytes + 2 * strings.size() + 4096);
    double took = best_seconds(
        rounds, [&] { out.clear(); },
        [&] {
          for (const std::string& s : strings)
            kelvarin::common::json::append_escaped(out, s);
        });
    std::printf("strings %-9s %.1f MB: escaped %7.1f MB/s\n", name, mb, mb / took);
  }

  using kelvarin::pipeline::store::PersistedSemanticRecords;
  const std::string file = records_file(megabytes << 20);
  const double file_mb = static_cast<double>(file.size()) / (1 << 20);
  // Counts the records from both readers over all runs: with 5 rounds, 12 times the number in the
  // file.
  std::size_t read_records = 0;
  auto count = [&](const kelvarin::Result<PersistedSemanticRecords>& read) {
    if (!read.ok()) {
      std::fprintf(stderr, "records read failed: %s\n", read.error().message().c_str());
      std::exit(1);
    }
    read_records += read->records.size();
  };
  const double tree = best_seconds(
      rounds, [] {},
      [&] { count(kelvarin::common::json::from_text<PersistedSemanticRecords>(file)); });
  const double stream = best_seconds(
      rounds, [] {}, [&] { count(PersistedSemanticRecords::from_json(file)); });
  std::printf("records %.1f MB: tree reader %7.1f MB/s   stream reader %7.1f MB/s   (%zu)\n",
              file_mb, file_mb / tree, file_mb / stream, read_records);
  return 0;
}
