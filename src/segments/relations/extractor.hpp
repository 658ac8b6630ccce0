// Running the relation extractor over conversation turns: the process-wide daemon first, the
// script run once as a child otherwise. Every failure is one line on standard error beginning
// "relations: " and ends with no result; callers go on without relations.
//
//   auto out = relations::run_extractor(turns, false, std::nullopt, 120s, "en_core_web_sm");
//   if (out) index = RelationIndex::build(turns, out->first);
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "segments/relations/exchange.hpp"

namespace kelvarin::segments::relations {

// How long a one-shot run may take, writing, running and reading together.
inline constexpr std::chrono::seconds kOneShotLimit{120};
// The most a one-shot run keeps of the script's standard output, and of its standard error.
inline constexpr size_t kMaxExtractorOutput = size_t{64} << 20;

// The extractor's relations and key phrases for the turns. Without `script_path` the shared daemon
// (which runs extractor_script_path()) is asked first within `deadline`, and a result from it is
// returned; with one the daemon is never asked. Then the script (the given path or
// extractor_script_path()) runs once with the request on its standard input, bounded by
// kOneShotLimit whatever the deadline. A script that is missing, not a regular file, or that it or
// its directory is writable by others or owned by another user than this one or root, is never
// run.
std::optional<ExtractorOutput> run_extractor(std::span<const RelationTurn> turns,
                                             bool key_phrases_only,
                                             const std::optional<std::string>& script_path,
                                             std::chrono::nanoseconds deadline,
                                             std::string_view model);

// What a run bounded by a point in time gave: the output, or nothing and whether time ran out.
struct BoundedRun {
  std::optional<ExtractorOutput> output;
  bool timed_out = false;
};
// run_extractor ending by `until` as a whole: the daemon gets the time up to `until`, the one-shot
// run what is left then (at most kOneShotLimit). A one-shot run still going at `until` is killed
// and reaped without a message, since the caller reports its own time-out; every other failure
// says why as run_extractor does.
BoundedRun run_extractor_until(std::span<const RelationTurn> turns, bool key_phrases_only,
                               const std::optional<std::string>& script_path,
                               std::chrono::steady_clock::time_point until,
                               std::string_view model);
// run_extractor in key-phrases-only mode, keeping only the key phrases.
std::optional<std::vector<RawKeyPhrase>> try_extract_key_phrases_via_spacy(
    std::span<const RelationTurn> turns, const std::optional<std::string>& script_path,
    std::chrono::nanoseconds deadline, std::string_view model);

// Replaces kOneShotLimit for tests (nothing restores it); the messages keep their text.
void set_one_shot_limit_for_testing(std::optional<std::chrono::nanoseconds> limit);

}  // namespace kelvarin::segments::relations
