// Generated notes of a software team: the sentences an agent keeps about the team's people,
// projects, components and tools (user messages and assistant answers), and queries of three words
// of their vocabulary. Built on Rng, so one seed gives the same text on every machine.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rng.hpp"

namespace kelvarin::bench {

// The word lists the sentences draw from.
inline const char* const kTeamPeople[] = {"Alice", "Bruno", "Chen",  "Dana",  "Emeka", "Farah",
                                          "Gita",  "Hiro",  "Ines",  "Jonas", "Kaito", "Leila",
                                          "Marek", "Nadia", "Oskar", "Priya"};
// Rng::pick deduces the length of a list and takes a draw modulo that length, so adding an entry
// needs no other edit but changes the text of existing seeds: a draw of 25 picks index 1 of these
// 12 names, but index 12 of 13.
inline const char* const kTeamProjects[] = {"atlas",   "borealis", "cobalt",  "delta",
                                            "ember",   "fjord",    "granite", "harbor",
                                            "juniper", "kestrel",  "lumen",   "meridian"};
// Each entry is one word because user_message() also puts it into a test name such as
// test_cache_17, where a space would break the name.
inline const char* const kTeamComponents[] = {
    "indexer",  "gateway", "scheduler", "migrator",  "exporter",  "replica", "cache",
    "pipeline", "webhook", "dashboard", "tokenizer", "compactor", "journal", "ledger",
    "crawler",  "router",  "uploader",  "notifier",  "billing",   "sandbox"};
// The list needs at least two different entries, or the sentence that prefers one tool over
// another would redraw forever.
inline const char* const kTeamTools[] = {
    "pnpm",  "cargo", "pytest", "docker", "terraform", "kubectl", "gradle",  "poetry",
    "bazel", "ruff",  "eslint", "vitest", "nextest",   "helm",    "ansible", "uv"};
// An entry follows a tool inside backquotes and may carry its own arguments, as in `cargo build
// --release`. Tool and command are drawn independently of each other.
inline const char* const kTeamCommands[] = {"test",  "build --release", "lint",     "check",
                                            "fmt",   "run integration", "bench",    "plan",
                                            "apply", "typecheck",       "coverage", "e2e"};
inline const char* const kTeamLanguages[] = {"Rust",   "Go",  "TypeScript", "Python",
                                             "Kotlin", "C++", "Java",       "Elixir"};
inline const char* const kTeamEvents[] = {
    "outage", "rollback", "release", "incident", "upgrade", "migration", "benchmark",
    "audit",  "failover", "hotfix",  "retro",    "demo",    "freeze",    "launch"};
// Each entry is a past-tense predicate that must read well straight after a component, as in "the
// gateway timed out".
inline const char* const kTeamFaults[] = {"timed out",        "crashed",
                                          "slowed down",      "leaked memory",
                                          "dropped requests", "ran out of disk",
                                          "deadlocked",       "stalled on startup",
                                          "flapped",          "returned stale data",
                                          "spammed the logs", "lost its lease"};
// These verbs take one of kTeamThings as their object, after a person's name or after "I", so each
// must be transitive and in the past tense.
inline const char* const kTeamActions[] = {"pinned",  "bumped",  "rolled back", "profiled",
                                           "rewrote", "sharded", "throttled",   "documented",
                                           "patched", "doubled", "halved",      "disabled"};
inline const char* const kTeamThings[] = {
    "connection pool", "retry budget", "timeout",     "batch size",   "heap limit", "feature flag",
    "certificate",     "cron job",     "index shard", "worker count", "query plan", "log level",
    "rate limit",      "cache expiry", "queue depth", "lock file"};
inline const char* const kTeamFiles[] = {
    "config.yaml",        "Makefile",    "Cargo.toml",   "package.json",  "pyproject.toml",
    "docker-compose.yml", "values.yaml", ".env.example", "settings.toml", "CODEOWNERS"};
inline const char* const kTeamEnvironments[] = {"staging", "canary", "production", "sandbox",
                                                "preview"};
inline const char* const kTeamDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};
// A month also ends a branch name, as in release/May, so an entry must hold no space.
inline const char* const kTeamMonths[] = {"January", "March",     "May",
                                          "July",    "September", "November"};

// The sentences an agent keeps about a team's projects, and queries of their words; the same on
// every machine for one seed.
class TeamText {
 public:
  // The text depends on the seed and on the calls made before: each method advances the same
  // generator, so an extra query() between two messages changes the second one.
  explicit TeamText(uint64_t seed) : rng_(seed) {}

  std::string user_message() {
    // These five draws are made for each message, even where the chosen sentence leaves some
    // unused, so the sentence is always selected by the sixth. Reordering them changes the text of
    // every seed. The total still varies by sentence: case 4 ends after six draws, case 2 after
    // ten.
    const char* person = rng_.pick(kTeamPeople);
    const char* project = rng_.pick(kTeamProjects);
    const char* component = rng_.pick(kTeamComponents);
    const char* thing = rng_.pick(kTeamThings);
    const char* tool = rng_.pick(kTeamTools);
    switch (rng_.below(12)) {
      case 0: {
        const char* other = rng_.pick(kTeamTools);
        // Comparing pointers is enough, since both come from kTeamTools and equal pointers mean
        // the same entry. Each repeat costs one more draw.
        while (other == tool)
          other = rng_.pick(kTeamTools);
        return fmt::format("{} prefers {} over {} for the {} {}.", person, tool, other, project,
                           component);
      }
      case 1:
        return fmt::format("The {} in {} {} after the {} on {}; {} {} the {}.", component, project,
                           rng_.pick(kTeamFaults), rng_.pick(kTeamEvents), rng_.pick(kTeamDays),
                           person, rng_.pick(kTeamActions), thing);
      case 2:
        // The version runs from 1.0 to 3.19: draws of 1 and 17 give "2.17".
        return fmt::format("Remember that {} runs its checks with `{} {}` and needs {} {}.{}.",
                           project, tool, rng_.pick(kTeamCommands), rng_.pick(kTeamLanguages),
                           1 + rng_.below(3), rng_.below(20));
      case 3:
        // The value lies between 2 and 255, so it is never 0 or 1.
        return fmt::format("We agreed to keep the {} of the {} at {} until the {} in {}.", thing,
                           component, 2 + rng_.below(254), rng_.pick(kTeamEvents),
                           rng_.pick(kTeamMonths));
      case 4:
        return fmt::format("{} owns the {} of {}; ask them before changing the {}.", person,
                           component, project, thing);
      case 5:
        // The soak is a multiple of five from 5 to 60 minutes; a draw of 3 gives 5 * (1 + 3) = 20.
        return fmt::format("Deploys of {} go to {} first, then to {} after a {} minute soak.",
                           project, rng_.pick(kTeamEnvironments), rng_.pick(kTeamEnvironments),
                           5 * (1 + rng_.below(12)));
      case 6:
        return fmt::format("The flaky test test_{}_{} in {} fails when the {} is below {}.",
                           component, rng_.below(90), project, thing, 1 + rng_.below(64));
      case 7:
        return fmt::format(
            "Use the release/{} branch for {} hotfixes; {} changes land behind a "
            "feature flag.",
            rng_.pick(kTeamMonths), project, component);
      case 8:
        return fmt::format(
            "In {}, the {} reads its settings from {} and ignores environment "
            "overrides.",
            project, component, rng_.pick(kTeamFiles));
      case 9:
        return fmt::format("{} asked to document why the {} {} during the {} of {}.", person,
                           component, rng_.pick(kTeamFaults), rng_.pick(kTeamEvents), project);
      case 10:
        return fmt::format("Never run {} against {} without {} on call; the {} is fragile.", tool,
                           rng_.pick(kTeamEnvironments), person, component);
      // Takes the selector value 11. Raising the bound of the switch without adding a case would
      // send the extra values here and make this sentence more frequent.
      default:
        return fmt::format("The {} of {} is planned for {}; {} reviews the {} changes.",
                           rng_.pick(kTeamEvents), project, rng_.pick(kTeamDays), person,
                           component);
    }
  }

  std::string assistant_message() {
    const char* project = rng_.pick(kTeamProjects);
    const char* component = rng_.pick(kTeamComponents);
    // Six sentences share the selector values 0 to 5, the last one through the default branch.
    switch (rng_.below(6)) {
      case 0:
        return fmt::format("Noted: I will use {} for {} from now on.", rng_.pick(kTeamTools),
                           project);
      case 1:
        return fmt::format("Understood, I will check the {} of the {} before touching {}.",
                           rng_.pick(kTeamThings), component, project);
      case 2:
        return fmt::format("I updated {} in {} and reran `{} {}`; {} tests pass.",
                           rng_.pick(kTeamFiles), project, rng_.pick(kTeamTools),
                           rng_.pick(kTeamCommands), 10 + rng_.below(900));
      case 3:
        return fmt::format("Saved. Next time the {} {} I will look at the {} first.", component,
                           rng_.pick(kTeamFaults), rng_.pick(kTeamThings));
      case 4:
        return fmt::format("Got it, {} is the contact for the {} of {}.", rng_.pick(kTeamPeople),
                           component, project);
      default:
        return fmt::format("I {} the {} in the {} and opened a pull request on {}.",
                           rng_.pick(kTeamActions), rng_.pick(kTeamThings), component, project);
    }
  }

  // Three words of the vocabulary, each of another list.
  std::string query() {
    // Built on the first call and then shared by all TeamText objects. That works for any seed
    // because vocabulary() draws nothing from the generator.
    static const std::vector<std::vector<std::string>> lists = vocabulary();
    std::array<size_t, 3> chosen{};
    // Redraws until the list index differs from those already chosen. The search covers the first
    // i entries alone, so the zeros not yet filled in do not count, and the first draw always
    // passes. With 4 chosen first, a second 4 is found at the beginning rather than at the end of
    // the range and is drawn again. At least three lists are needed for this to end.
    for (size_t i = 0; i < 3; ++i) {
      do {
        chosen[i] = rng_.below(lists.size());
      } while (std::find(chosen.begin(), chosen.begin() + i, chosen[i]) != chosen.begin() + i);
    }
    return fmt::format("{} {} {}", pick_of(lists[chosen[0]]), pick_of(lists[chosen[1]]),
                       pick_of(lists[chosen[2]]));
  }

  // Draws from the same generator as the sentences, so a call shifts the text that follows. The
  // bound must not be 0, as it is the divisor of a remainder.
  size_t below(size_t n) { return rng_.below(n); }

 private:
  // The words of the lists the sentences draw from (multi-word entries split), one list each.
  static std::vector<std::vector<std::string>> vocabulary() {
    std::vector<std::vector<std::string>> lists;
    auto add = [&lists](const auto& words) {
      // The set keeps a repeated word once, so "limit" from "heap limit" and "rate limit" is no
      // likelier than its neighbours, and its sorted order gives each word a fixed index.
      std::set<std::string> seen;
      for (const char* entry : words) {
        std::istringstream split{std::string(entry)};
        for (std::string word; split >> word;) {
          // Drops words under three characters, such as "uv", and those not starting with a
          // letter. The cast is needed because std::isalpha is undefined for negative char values.
          if (word.size() >= 3 && std::isalpha(static_cast<unsigned char>(word[0]))) {
            seen.insert(word);
          }
        }
      }
      lists.emplace_back(seen.begin(), seen.end());
    };
    // The order of these calls sets the list indexes 0 to 5 that query() draws, so moving or
    // adding one changes the queries of a seed. Lists not added here, such as kTeamFaults, supply
    // no query words.
    add(kTeamPeople);
    add(kTeamProjects);
    add(kTeamComponents);
    add(kTeamTools);
    add(kTeamEvents);
    add(kTeamThings);
    return lists;
  }

  // The list must not be empty, or the draw would divide by zero. The returned reference points
  // into the static lists of query(), so it stays valid after the call.
  const std::string& pick_of(const std::vector<std::string>& words) {
    return words[rng_.below(words.size())];
  }

  Rng rng_;
};

}  // namespace kelvarin::bench
