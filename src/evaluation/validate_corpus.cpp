/*
 * Runs the relation extractor over a LoCoMo file and prints how much of the conversations it
 * covers. main reads and parses the file, flattens it into turns, gives the extractor a limited
 * time, and then derives each section of the report from the returned relations. Turns and
 * relations are matched through doc_id, which vc_collect_turns builds. An extractor that yields
 * nothing does not stop the program; the report is then printed with zero counts. Optional flags
 * add samples after the main report or write objects to a file.
 */
#include "evaluation/validate_corpus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process_arguments.hpp"
#include "common/unicode.hpp"
#include "evaluation/bench_support.hpp"
#include "evaluation/locomo_dataset.hpp"
#include "segments/relations/extractor.hpp"

namespace kelvarin::evaluation::validate_corpus {

namespace {

using segments::relations::RawKeyPhrase;
using segments::relations::RawRelation;
using segments::relations::RelationTurn;

constexpr std::string_view kUsage = "usage: validate_corpus <locomo10.json>";
// What "-h" or "--help" prints: the usage and the flags.
constexpr std::string_view kHelp =
    "usage: validate_corpus <locomo10.json>\n"
    "Reports how well the relation extractor covers the LoCoMo conversations.\n"
    "  --sample-zero              list up to 20 turns without any relation\n"
    "  --dump-thing-objects PATH  write the object of every \"thing\" relation to PATH\n"
    "  --sample-thing             list up to 20 relations whose object is a \"thing\"\n";
// The limit covers the whole extraction, not a single turn.
constexpr std::chrono::seconds kExtractorLimit{300};
constexpr std::string_view kExtractorModel = "en_core_web_sm";
// How many lines each listing shows at most.
constexpr size_t kListingLimit = 20;
// How many characters of a turn's text the zero-relation samples show.
constexpr size_t kSampleCharacters = 120;

// Writes by length, so the view needs no terminating null. The text stays in the stdout buffer
// until a flush, which is why main flushes at certain points.
void vc_print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// One turn per turn of the file: conversations in file order, sessions in byte order of their
// keys, turns in array order.
std::vector<RelationTurn> vc_collect_turns(
    const std::vector<locomo_dataset::validate::Conversation>& conversations) {
  std::vector<RelationTurn> turns;
  for (const auto& conversation : conversations) {
    for (const auto& session : conversation.sessions) {
      const std::string session_id = fmt::format("{}::{}", conversation.sample_id, session.key);
      for (size_t i = 0; i < session.turns.size(); ++i) {
        RelationTurn turn;
        turn.speaker = session.turns[i].speaker;
        turn.text = session.turns[i].text;
        turn.session_id = session_id;
        // The index restarts at 0 in each session, so the session id in front is what tells turns
        // apart: the first turn of session "s1" in sample "a" becomes "a::s1::0". main counts
        // covered turns by this id, so it must stay distinct per turn.
        turn.doc_id = fmt::format("{}::{}", session_id, i);
        turn.session_date = session.date;
        turn.turn_idx = i;
        turns.push_back(std::move(turn));
      }
    }
  }
  return turns;
}

// (text, count) pairs, highest count first; equal counts in byte order of the text.
std::vector<std::pair<std::string, size_t>> vc_distribution(
    const std::vector<RawRelation>& relations, std::string RawRelation::*member) {
  // The member pointer selects the field to count, so one function serves predicates, object kinds
  // and subjects. The map delivers the texts in byte order and the stable sort keeps that order
  // among equals: a=2, b=5, c=2 comes out as b, a, c.
  std::map<std::string, size_t> counts;
  for (const RawRelation& relation : relations)
    ++counts[relation.*member];
  std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

void vc_print_counts(const std::vector<std::pair<std::string, size_t>>& counts, size_t limit) {
  for (size_t i = 0; i < counts.size() && i < limit; ++i)
    vc_print(fmt::format("  {}: {}\n", counts[i].first, counts[i].second));
}

// A real with `decimals` digits after the point; NaN as "NaN".
std::string vc_fixed(double value, int decimals) {
  // Occurs for a corpus without turns, where the averages in main divide 0 by 0; fmt itself would
  // print "nan".
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, decimals);
}

// The first `count` Unicode scalars of a text.
std::string_view vc_first_characters(std::string_view text, size_t count) {
  size_t seen = 0;
  for (const common::unicode::CodePoint& cp : common::unicode::code_points(text)) {
    // Cuts at the byte offset where the first unwanted character begins, so no multi-byte
    // character is split. For "héllo" and a count of 2 the third character starts at byte 3, and
    // the result is "hé". A text with no more than `count` characters is returned whole.
    if (seen == count) return text.substr(0, cp.offset);
    ++seen;
  }
  return text;
}

bool vc_is_thing(const RawRelation& relation) {
  return relation.object_kind == "thing";
}

// The position of `flag` among the arguments after the program name, or none.
std::optional<size_t> vc_find_flag(const std::vector<std::string>& args, std::string_view flag) {
  // Returns the position and not just a yes, because a flag with a value has it in the next
  // argument. If a flag is repeated, the first one wins.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == flag) return i;
  }
  return std::nullopt;
}

Status vc_dump_thing_objects(const std::string& path, const std::vector<RawRelation>& relations) {
  int fd;
  // A signal can interrupt open before it finishes, so EINTR is retried. O_TRUNC drops what an
  // existing file held.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno).context("create dump file");
  const common::files::UniqueFd file(fd);
  for (const RawRelation& relation : relations) {
    if (!vc_is_thing(relation)) continue;
    const std::string line = relation.object + "\n";
    // A failed line is passed over: the dump is a convenience, not the report.
    (void)common::files::write_all(file.get(), line);
  }
  vc_print(fmt::format("Dumped thing objects to {}\n", path));
  return {};
}

}  // namespace

// The dataset path has to be the first argument, because args[1] is read as the path whatever it
// holds; the flags may follow in any order. Failures to read, parse or walk the file end the run
// before anything is printed.
Status main() {
  const std::vector<std::string> args = common::process_arguments::get();
  // The help is asked for anywhere among the arguments, as the other programs take it.
  if (vc_find_flag(args, "--help") || vc_find_flag(args, "-h")) {
    vc_print(kHelp);
    return {};
  }
  if (args.size() < 2) return Error(std::string(kUsage));
  Result<std::string> text = bench_support::read_dataset_text(args[1]);
  if (!text.ok()) return std::move(text).error().context("failed to read file");
  Result<common::json::Document> document = common::json::Document::parse(std::move(*text));
  if (!document.ok()) return std::move(document).error().context("parse as Value");
  KELVARIN_ASSIGN_OR_RETURN(std::vector<locomo_dataset::validate::Conversation> conversations,
                            locomo_dataset::validate::walk(document->root()));
  const std::vector<RelationTurn> turns = vc_collect_turns(conversations);

  // The sets hold views into `turns`, which is const and lives until the end of main, so the
  // strings are compared by content without being copied.
  std::set<std::string_view> speakers;
  std::set<std::string_view> sessions;
  for (const RelationTurn& turn : turns) {
    speakers.insert(turn.speaker);
    sessions.insert(turn.session_id);
  }
  vc_print("=== CORPUS STATS ===\n");
  vc_print(fmt::format("Total turns: {}\n", turns.size()));
  vc_print(fmt::format("Unique speakers: {}\n", speakers.size()));
  vc_print(fmt::format("Unique sessions: {}\n", sessions.size()));
  vc_print("\n=== RUNNING SPACY EXTRACTION ===\n");
  // Shows the statistics before the extractor starts, which may keep the program busy for up to
  // 300 seconds.
  std::fflush(stdout);

  std::vector<RawRelation> relations;
  std::vector<RawKeyPhrase> key_phrases;
  // The deadline is on the steady clock, so a change of the system time does not lengthen or
  // shorten the run.
  segments::relations::BoundedRun run = segments::relations::run_extractor_until(
      turns, false, std::nullopt, std::chrono::steady_clock::now() + kExtractorLimit,
      kExtractorModel);
  if (run.output) {
    relations = std::move(run.output->first);
    key_phrases = std::move(run.output->second);
  } else if (run.timed_out) {
    // The extractor says why it failed, except when its time ran out: a bounded run leaves that
    // to its caller. Any other failure (no spaCy, say) is not this program's to report again.
    fmt::print(stderr, "relations: extractor timed out after {}s\n", kExtractorLimit.count());
  }

  // Several relations from one turn count once here. The views point into `relations`, which must
  // not be changed from this point on.
  std::set<std::string_view> related_doc_ids;
  for (const RawRelation& relation : relations)
    related_doc_ids.insert(relation.doc_id);
  const double turn_count = static_cast<double>(turns.size());
  // Both sizes are unsigned, so the comparison keeps the subtraction from wrapping to a huge
  // number should there be more ids than turns. With 100 turns and 60 covered ones the result is
  // 40, printed as 40.0%.
  const size_t zero_turns =
      turns.size() > related_doc_ids.size() ? turns.size() - related_doc_ids.size() : 0;
  vc_print("\n=== SPACY HEALTH ===\n");
  vc_print(fmt::format("Relations extracted: {}\n", relations.size()));
  vc_print(fmt::format("Key phrases extracted: {}\n", key_phrases.size()));
  vc_print(fmt::format("Avg relations per turn: {}\n",
                       vc_fixed(static_cast<double>(relations.size()) / turn_count, 2)));
  vc_print(fmt::format("Turns with ≥1 relation: {}\n", related_doc_ids.size()));
  vc_print(fmt::format("Turns with 0 relations: {} ({}%)\n", zero_turns,
                       vc_fixed(static_cast<double>(zero_turns) * 100.0 / turn_count, 1)));

  vc_print("\n=== PREDICATE DISTRIBUTION (top 20) ===\n");
  vc_print_counts(vc_distribution(relations, &RawRelation::predicate), kListingLimit);
  vc_print("\n=== QUISET KIND DISTRIBUTION ===\n");
  // There cannot be more distinct kinds than relations, so this limit shows them all.
  vc_print_counts(vc_distribution(relations, &RawRelation::object_kind), relations.size());
  vc_print("\n=== RELATIONS PER PERSON (top 20) ===\n");
  // The whole list is kept, since its size gives the number of persons beyond the 20 shown.
  const auto persons = vc_distribution(relations, &RawRelation::subject);
  vc_print_counts(persons, kListingLimit);
  vc_print(fmt::format("Total unique persons in relations: {}\n", persons.size()));

  std::vector<const RawRelation*> places;
  for (const RawRelation& relation : relations) {
    // Any one of the three marks is enough, so a relation flagged is_place is listed even if its
    // object kind says something else.
    if (relation.is_place || relation.object_kind == "place" || relation.object_kind == "event") {
      places.push_back(&relation);
    }
  }
  vc_print("\n=== PLACE/EVENT OBJECTS (potential answer candidates) ===\n");
  vc_print(fmt::format("Place/event relations: {}\n", places.size()));
  for (size_t i = 0; i < places.size() && i < kListingLimit; ++i) {
    vc_print(fmt::format("  {} -> {} -> '{}' ({})\n", places[i]->subject, places[i]->predicate,
                         places[i]->object, places[i]->object_kind));
  }
  vc_print("\n=== VALIDATION COMPLETE ===\n");

  if (vc_find_flag(args, "--sample-zero")) {
    vc_print("\n=== ZERO-RELATION TURN SAMPLES (first 20) ===\n");
    size_t shown = 0;
    for (const RelationTurn& turn : turns) {
      if (shown == kListingLimit) break;
      // Skipped turns do not use up the limit, so the listing shows up to 20 uncovered turns in
      // corpus order.
      if (related_doc_ids.contains(turn.doc_id)) continue;
      vc_print(fmt::format("[{}] {}: {}\n", turn.session_id, turn.speaker,
                           vc_first_characters(turn.text, kSampleCharacters)));
      ++shown;
    }
  }
  // The path is the argument after the flag. If the flag comes last there is none, and no dump is
  // made.
  if (std::optional<size_t> flag = vc_find_flag(args, "--dump-thing-objects");
      flag && *flag + 1 < args.size()) {
    // Pushes the report out first, because a dump file that cannot be created ends main with an
    // error right here.
    std::fflush(stdout);
    KELVARIN_TRY_STATUS(vc_dump_thing_objects(args[*flag + 1], relations));
  }
  if (vc_find_flag(args, "--sample-thing")) {
    vc_print("\n=== THING-KIND OBJECT SAMPLES (first 20) ===\n");
    size_t shown = 0;
    for (const RawRelation& relation : relations) {
      if (shown == kListingLimit) break;
      if (!vc_is_thing(relation)) continue;
      vc_print(
          fmt::format("{} -> {} -> '{}'\n", relation.subject, relation.predicate, relation.object));
      ++shown;
    }
  }
  std::fflush(stdout);
  return {};
}

}  // namespace kelvarin::evaluation::validate_corpus
