/*
 * Checks how the debouncer merges file changes per path and when it releases them, using invented
 * time points so that nothing sleeps. Changes go in through record, next_due tells when the
 * earliest pending path falls due, and take_due hands out and removes the paths that are due. One
 * test runs a table with a single take per case, the other follows one debouncer until it is
 * empty.
 */
#include "pipeline/watcher/debouncer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvarin::pipeline::watcher {
namespace {

using std::chrono::milliseconds;
using TimePoint = Debouncer::TimePoint;

// Counts from the clock's epoch; only the distances between these points matter here.
TimePoint at(int ms) {
  return TimePoint(milliseconds(ms));
}

struct Change {
  int at_ms;
  std::string path;
  EventKind kind;
};

struct DebounceCase {
  std::string name;
  std::vector<Change> changes;
  int take_at_ms;
  std::vector<DebouncedEvent> expected;
};

TEST(DebouncerTest, OneEventPerQuietPathWithItsLastKind) {
  // The window's end is inclusive: a change at 0 is due at 350 but not at 349. A second change at
  // 300 moves that to 650, so a take at 400 gives nothing. In the last case a.md is due at 355,
  // b.md at 360 and c.md at 450, so a take at 400 returns a.md, then b.md.
  const std::vector<DebounceCase> cases = {
      {"nothing recorded", {}, 1000, {}},
      {"a path quiet for the whole window",
       {{0, "/w/a.md", EventKind::kCreateFile}},
       350,
       {{EventKind::kCreateFile, {"/w/a.md"}}}},
      {"a path not yet quiet for the whole window",
       {{0, "/w/a.md", EventKind::kCreateFile}},
       349,
       {}},
      {"repeated changes give one event with the last kind",
       {{0, "/w/a.md", EventKind::kCreateFile},
        {10, "/w/a.md", EventKind::kModifyContent},
        {20, "/w/a.md", EventKind::kModifyMetadata}},
       400,
       {{EventKind::kModifyMetadata, {"/w/a.md"}}}},
      {"a later change restarts the window",
       {{0, "/w/a.md", EventKind::kCreateFile}, {300, "/w/a.md", EventKind::kRemoveFile}},
       400,
       {}},
      {"paths fall due one by one, in the order of their last changes",
       {{0, "/w/b.md", EventKind::kCreateFile},
        {5, "/w/a.md", EventKind::kCreateFile},
        {10, "/w/b.md", EventKind::kModifyContent},
        {100, "/w/c.md", EventKind::kRemoveFile}},
       400,
       {{EventKind::kCreateFile, {"/w/a.md"}}, {EventKind::kModifyContent, {"/w/b.md"}}}},
  };
  for (const DebounceCase& c : cases) {
    // A new debouncer for each case keeps paths left pending by one from showing up in the next.
    Debouncer debouncer(milliseconds(350));
    for (const Change& change : c.changes) {
      debouncer.record(change.path, change.kind, at(change.at_ms));
    }
    EXPECT_EQ(debouncer.take_due(at(c.take_at_ms)), c.expected) << c.name;
  }
}

TEST(DebouncerTest, NextDueFollowsTheEarliestPendingPath) {
  Debouncer debouncer(milliseconds(350));
  EXPECT_FALSE(debouncer.next_due().has_value());
  debouncer.record("/w/a.md", EventKind::kCreateFile, at(0));
  debouncer.record("/w/b.md", EventKind::kCreateFile, at(100));
  EXPECT_EQ(debouncer.next_due(), at(350));
  // Moves a.md from 350 to 550, which leaves b.md, due at 450, as the earliest.
  debouncer.record("/w/a.md", EventKind::kModifyContent, at(200));
  EXPECT_EQ(debouncer.next_due(), at(450));  // b.md now
  EXPECT_EQ(debouncer.take_due(at(450)).size(), 1u);
  EXPECT_EQ(debouncer.next_due(), at(550));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(debouncer.take_due(at(550)),
            (std::vector<DebouncedEvent>{{EventKind::kModifyContent, {"/w/a.md"}}}));
  EXPECT_TRUE(debouncer.empty());
  EXPECT_FALSE(debouncer.next_due().has_value());
}

}  // namespace
}  // namespace kelvarin::pipeline::watcher
