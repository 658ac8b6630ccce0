/*
 * Checks how claims from dated records become a history of facts. Records are replayed in key
 * order, and a claim is compared with the latest fact in its slot (subject, predicate and scope):
 * the same value may replace that fact, while another value closes it and opens a new one. The
 * tests compare a full replay with incremental appends, which must come after the store's
 * watermark, and then cover ids, source chunks and copies that share storage. A common fixture,
 * its lifecycle map and a one-line-per-fact printout serve many of them.
 */
#include "facts/temporal_fact.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kelvarin::facts::temporal_fact {
namespace {

using records::ChunkLifecycleMeta;
using records::SectionChunk;

Claim claim(std::string subject, std::string predicate, std::string object,
            float confidence = 0.8f) {
  Claim c;
  c.subject = std::move(subject);
  c.predicate = std::move(predicate);
  c.object = std::move(object);
  c.confidence = confidence;
  return c;
}

SectionChunk chunk(std::string id, std::optional<std::string> timestamp = std::nullopt) {
  SectionChunk c;
  c.chunk_id = std::move(id);
  c.timestamp = std::move(timestamp);
  return c;
}

DocRecord record(std::string doc_id, std::optional<std::string> timestamp,
                 std::vector<Claim> claims, std::vector<SectionChunk> chunks = {}) {
  DocRecord r;
  r.doc_id = std::move(doc_id);
  r.timestamp = std::move(timestamp);
  r.top_claims = std::move(claims);
  r.section_chunks = std::move(chunks);
  return r;
}

// "id | object | valid_from..valid_until | current": one line per fact, in store order.
std::vector<std::string> lines(const TemporalFactStore& store) {
  std::vector<std::string> out;
  for (const TemporalFact& f : store.facts()) {
    // Missing values print as "(none)" or "-", so a closed fact without an end date still looks
    // different from a current one: both end in "-", but the last column differs.
    out.push_back(fmt::format("{} | {} | {}..{} | {}", f.id, f.object.value_or("(none)"),
                              f.valid_from.value_or("-"), f.valid_until.value_or("-"),
                              f.is_current ? "current" : "closed"));
  }
  return out;
}

// Records in key order: an undated one first, then by date; claims that replace, supersede and
// re-assert values across records, groups and chunk versions.
std::vector<DocRecord> history() {
  std::vector<DocRecord> out;
  // "sometime" does not parse as a date, so this record sorts with the undated ones, ahead of
  // doc:1. The raw text is still carried into the fact's valid_from.
  out.push_back(record("doc:0", "sometime", {claim("user", "lives_in", "Oslo")}));
  // Only the second chunk has a timestamp, so it becomes the source of both claims: their ids name
  // c:1b and their validity starts on 2024-01-02, not on the record's own date.
  out.push_back(record("doc:1", "2024-01-01",
                       {claim("user", "lives_in", "Bergen"), claim("user", "owns", "red car")},
                       {chunk("c:1a"), chunk("c:1b", "2024-01-02")}));
  // The capitals and the double space vanish in the normalized slot and value, so this claim meets
  // doc:1's "red car" as the same value and replaces it instead of closing it.
  out.push_back(record("doc:2", "2024-02-01", {claim("User", "owns", "Red  Car")}));
  // Two claims of one record hit the same slot in turn. Oslo closes doc:1's Bergen, then the
  // second claim closes Oslo on the day it began and opens a new Bergen fact.
  out.push_back(record("doc:3", "2024-03-01",
                       {claim("user", "lives_in", "Oslo"), claim("user", "lives_in", "Bergen")}));
  DocRecord grouped = record("doc:4", "2024-04-01", {claim("user", "lives_in", "Rome")});
  // The group becomes the fact's scope and part of its slot, so Rome does not close the ungrouped
  // Bergen fact, and both stay current.
  grouped.group_id = "team";
  grouped.filters = {{"kelvarin_recorded_at", "2024-04-02T00:00:00Z"}};
  out.push_back(std::move(grouped));
  // The chunk has no timestamp, so the fact takes its source id from c:5 but its start from the
  // record's date.
  out.push_back(record("doc:5", "2024-05-01", {claim("user", "owns", "blue car")}, {chunk("c:5")}));
  return out;
}

// Only c:5 has an entry. Chunks that are absent from the map, such as c:1b, get version 1.
records::ChunkLifecycleMap lifecycle() {
  ChunkLifecycleMeta meta;
  meta.chunk_id = "c:5";
  meta.version = 3;
  return {{"c:5", meta}};
}

TEST(TemporalFactStoreTest, HistoryOfTheFixture) {
  const TemporalFactStore store = TemporalFactStore::from_records(history(), lifecycle());
  // An id joins document, source, subject, predicate, object and scope with "::", in normalized
  // form, with "_" for an empty part. The source is the chosen chunk, or the document id again
  // when the record has no chunks.
  EXPECT_EQ(lines(store),
            (std::vector<std::string>{
                "doc:0::doc:0::user::lives_in::oslo::_ | Oslo | sometime..2024-01-02 | closed",
                "doc:1::c:1b::user::lives_in::bergen::_ | Bergen | 2024-01-02..2024-03-01 | closed",
                // doc:2's "Red  Car" took the place of doc:1's "red car".
                "doc:2::doc:2::user::owns::red car::_ | Red  Car | 2024-02-01..2024-05-01 | closed",
                "doc:3::doc:3::user::lives_in::oslo::_ | Oslo | 2024-03-01..2024-03-01 | closed",
                "doc:3::doc:3::user::lives_in::bergen::_ | Bergen | 2024-03-01..- | current",
                "doc:4::doc:4::user::lives_in::rome::team | Rome | 2024-04-01..- | current",
                "doc:5::c:5::user::owns::blue car::_ | blue car | 2024-05-01..- | current",
            }));
  // The replaced "red car" fact of doc:1 is absent here as well as from the facts: replacing a
  // value leaves no trace, and only a fact closed by another value is listed.
  EXPECT_EQ(store.superseded_ids(),
            (std::set<std::string>{
                "doc:0::doc:0::user::lives_in::oslo::_", "doc:1::c:1b::user::lives_in::bergen::_",
                "doc:2::doc:2::user::owns::red car::_", "doc:3::doc:3::user::lives_in::oslo::_"}));
  // The index maps each slot to the position of its latest fact, which is the one the next claim
  // is compared with. The key ends in the scope, left empty for an ungrouped fact rather than
  // written as "_".
  EXPECT_EQ(store.slot_index(),
            (TemporalFactStore::SlotIndex{
                {"user::lives_in::", 4}, {"user::lives_in::team", 5}, {"user::owns::", 6}}));
  EXPECT_EQ(store.watermark(),
            (RecordSortKey{text::temporal::parse_date(std::string_view("2024-05-01")), "doc:5"}));

  // The positions used below follow the list above, so a change to the fixture that adds or drops
  // a fact shifts them. The last check shows that a fact keeps the claim's own spelling, "User",
  // while its id and slot use "user".
  const TemporalFact& rome = store.facts()[5];
  EXPECT_EQ(rome.scope, "team");
  EXPECT_EQ(rome.recorded_at, "2024-04-02T00:00:00Z");
  EXPECT_EQ(store.facts()[6].chunk_version, 3u);
  EXPECT_EQ(store.facts()[1].chunk_version, 1u);
  EXPECT_EQ(store.facts()[2].subject, "User");
}

TEST(TemporalFactStoreTest, AppendAtEverySplitEqualsTheWholeReplay) {
  const std::vector<DocRecord> all = history();
  const TemporalFactStore whole = TemporalFactStore::from_records(all, lifecycle());
  // The bound is inclusive to cover both ends: at k = 0 an empty store takes the whole history by
  // append, and at k = 6 the append is empty and must still succeed.
  for (size_t k = 0; k <= all.size(); ++k) {
    const std::span<const DocRecord> records(all);
    TemporalFactStore store = TemporalFactStore::from_records(records.first(k), lifecycle());
    EXPECT_TRUE(store.append_records_if_ordered(records.subspan(k), lifecycle())) << k;
    EXPECT_EQ(store, whole) << k;
    EXPECT_EQ(lines(store), lines(whole)) << k;
  }
}

TEST(TemporalFactStoreTest, RecordsInAnyOrderAreReplayedByKey) {
  std::vector<DocRecord> shuffled = history();
  std::reverse(shuffled.begin(), shuffled.end());
  // The reversed list runs from doc:5 down to doc:0; the swap makes it 5, 1, 3, 2, 4, 0, so
  // neither a forward nor a backward pass would give the right order without sorting.
  std::swap(shuffled[1], shuffled[4]);
  EXPECT_EQ(TemporalFactStore::from_records(shuffled, lifecycle()),
            TemporalFactStore::from_records(history(), lifecycle()));
}

TEST(TemporalFactStoreTest, AppendAtOrBeforeTheWatermarkIsRefused) {
  const std::vector<DocRecord> all = history();
  const TemporalFactStore before = TemporalFactStore::from_records(all, lifecycle());
  struct Case {
    std::string name;
    std::vector<DocRecord> records;
  };
  // The watermark is 2024-05-01 with doc:5, and an append needs a strictly greater key. An equal
  // key is refused, a tie on the date is settled by doc id, and an undated record sorts before any
  // date. In the last row doc:9 alone would be accepted, but doc:8 makes the whole batch fail.
  const std::vector<Case> cases = {
      {"the same record again", {all.back()}},
      {"an earlier date", {record("doc:9", "2024-04-30", {claim("a", "b", "c")})}},
      {"same date, smaller doc id", {record("doc:4", "2024-05-01", {claim("a", "b", "c")})}},
      {"undated", {record("doc:9", std::nullopt, {claim("a", "b", "c")})}},
      {"one of two too early",
       {record("doc:9", "2025-01-01", {claim("a", "b", "c")}),
        record("doc:8", "2024-01-01", {claim("a", "b", "c")})}},
  };
  for (const Case& c : cases) {
    TemporalFactStore store = before;
    EXPECT_FALSE(store.append_records_if_ordered(c.records, lifecycle())) << c.name;
    // A refusal must leave no partial result: in the two-record row, not even the acceptable doc:9
    // may have been added.
    EXPECT_EQ(store, before) << c.name;
    EXPECT_EQ(lines(store), lines(before)) << c.name;
  }

  TemporalFactStore store = before;
  EXPECT_TRUE(store.append_records_if_ordered(std::vector<DocRecord>{}, lifecycle()));
  EXPECT_EQ(store, before);
  // Same date, larger doc id: after the watermark.
  EXPECT_TRUE(store.append_records_if_ordered(
      std::vector<DocRecord>{record("doc:6", "2024-05-01", {claim("a", "b", "c")})}, lifecycle()));
  // The slot for a and b is new, so nothing is replaced and the count grows by exactly one.
  EXPECT_EQ(store.facts().size(), before.facts().size() + 1);
}

TEST(TemporalFactStoreTest, EmptyStoreTakesAnyAppend) {
  TemporalFactStore store;
  EXPECT_FALSE(store.watermark().has_value());
  EXPECT_TRUE(store.append_records_if_ordered(
      std::vector<DocRecord>{record("doc:1", std::nullopt, {claim("a", "b", "c")})}, {}));
  // A watermark with no date differs from no watermark at all: the store now has a last key, made
  // of the doc id alone, where before it had none.
  EXPECT_EQ(store.watermark(), (RecordSortKey{std::nullopt, "doc:1"}));
  EXPECT_EQ(store.facts().size(), 1u);
}

// Records that claim nothing add nothing to the history, so wherever they sort they are taken
// without a rebuild, and the store stays the one the whole replay makes.
TEST(TemporalFactStoreTest, RecordsWithoutClaimsNeedNoOrder) {
  const std::vector<DocRecord> all = history();
  const TemporalFactStore before = TemporalFactStore::from_records(all, lifecycle());
  // The three keys fall before the watermark, after it, and among the undated records, so
  // acceptance cannot come from their position.
  const std::vector<DocRecord> silent = {record("doc:00", "2020-01-01", {}),
                                         record("doc:99", "2030-01-01", {}),
                                         record("doc:u", std::nullopt, {})};
  TemporalFactStore store = before;
  EXPECT_TRUE(store.append_records_if_ordered(silent, lifecycle()));
  EXPECT_EQ(store, before);

  std::vector<DocRecord> with_silent = all;
  with_silent.insert(with_silent.end(), silent.begin(), silent.end());
  EXPECT_EQ(TemporalFactStore::from_records(with_silent, lifecycle()), before);

  // A record that does claim something still has to come after the last one that did.
  EXPECT_FALSE(store.append_records_if_ordered(
      std::vector<DocRecord>{record("doc:99", "2024-04-30", {claim("a", "b", "c")})},
      lifecycle()));
}

// The replace and supersede rules, one slot at a time: the facts after the claims of two
// records, the second dated `second_date`.
TEST(TemporalFactStoreTest, ReplaceAndSupersedeTable) {
  struct Case {
    std::string name;
    std::string first_object;
    std::optional<std::string> first_date;
    std::string second_object;
    std::optional<std::string> second_date;
    std::vector<std::string> expected;
    // The expected size of superseded_ids(), which can be 0 even though a fact was closed: closing
    // by an undated claim sets no valid_until and records no id.
    size_t superseded;
  };
  // For an equal value the dates decide: a later, equal or missing second date replaces the fact,
  // and an earlier one leaves it as it was. A different value closes the old fact whatever the
  // dates. A blank object counts as a different value, stored as no object and written "_" in the
  // id.
  const std::vector<Case> cases = {
      {"same value, later date: replaced",
       "Blue Car",
       "2024-01-01",
       "blue   car",
       "2024-02-01",
       {"b::b::user::owns::blue car::_ | blue   car | 2024-02-01..- | current"},
       0},
      {"same value, same date: replaced",
       "blue car",
       "2024-01-01",
       "Blue Car",
       "2024-01-01",
       {"b::b::user::owns::blue car::_ | Blue Car | 2024-01-01..- | current"},
       0},
      {"same value, earlier date: kept",
       "blue car",
       "2024-02-01",
       "Blue Car",
       "2024-01-01",
       {"a::a::user::owns::blue car::_ | blue car | 2024-02-01..- | current"},
       0},
      {"same value, no date: replaced",
       "blue car",
       "2024-02-01",
       "blue car",
       std::nullopt,
       {"b::b::user::owns::blue car::_ | blue car | -..- | current"},
       0},
      {"other value, later date: superseded",
       "blue car",
       "2024-01-01",
       "red car",
       "2024-02-01",
       {"a::a::user::owns::blue car::_ | blue car | 2024-01-01..2024-02-01 | closed",
        "b::b::user::owns::red car::_ | red car | 2024-02-01..- | current"},
       1},
      // Dates do not matter to a new value, so valid_until may come before valid_from.
      {"other value, earlier date: superseded",
       "blue car",
       "2024-02-01",
       "red car",
       "2024-01-01",
       {"a::a::user::owns::blue car::_ | blue car | 2024-02-01..2024-01-01 | closed",
        "b::b::user::owns::red car::_ | red car | 2024-01-01..- | current"},
       1},
      {"other value without a date: closed, no valid_until",
       "blue car",
       "2024-01-01",
       "red car",
       std::nullopt,
       {"a::a::user::owns::blue car::_ | blue car | 2024-01-01..- | closed",
        "b::b::user::owns::red car::_ | red car | -..- | current"},
       0},
      {"blank object against a value",
       "blue car",
       "2024-01-01",
       "   ",
       "2024-02-01",
       {"a::a::user::owns::blue car::_ | blue car | 2024-01-01..2024-02-01 | closed",
        "b::b::user::owns::_::_ | (none) | 2024-02-01..- | current"},
       1},
  };
  for (const Case& c : cases) {
    const std::vector<DocRecord> records = {
        record("a", c.first_date, {claim("user", "owns", c.first_object)}),
        record("b", c.second_date, {claim("user", "owns", c.second_object)})};
    // Fed one at a time, so the order is the table's whatever the dates.
    TemporalFactStore store = TemporalFactStore::from_records(std::span(records).first(1), {});
    const TemporalFactStore before = store;
    // The claim goes straight to ingest_claim, without the sorting and the watermark check of the
    // other entry points, so the caller has to supply the source chunk itself.
    store.ingest_claim(records[1], records[1].top_claims[0], best_source_chunk(records[1], {}));
    EXPECT_EQ(lines(store), c.expected) << c.name;
    EXPECT_EQ(store.superseded_ids().size(), c.superseded) << c.name;
    // In every row the slot must point at the last fact, including the row where the new claim is
    // dropped and the single old fact stays at position 0.
    EXPECT_EQ(store.slot_index().at("user::owns::"), store.facts().size() - 1) << c.name;
    EXPECT_EQ(before.facts().size(), 1u) << c.name;  // the copy did not change
  }
}

TEST(TemporalFactStoreTest, FactIdsAndComponents) {
  DocRecord r =
      record("Doc 1", std::nullopt, {claim("User", "acquired", "New  Bike")}, {chunk("c:1")});
  const TemporalFactStore store = TemporalFactStore::from_records(std::vector<DocRecord>{r}, {});
  // A fatal check, because the next line indexes the list and would read past its end if it were
  // empty.
  ASSERT_EQ(store.facts().size(), 1u);
  EXPECT_EQ(store.facts()[0].id, "doc 1::c:1::user::acquired::new bike::_");

  // Each "::" becomes "_", taken from the left, so "a:::b" gives "a_:b", and a single colon as in
  // "c:1" is left alone. Letters beyond ASCII are lowercased too, unlike in the comparison form of
  // text.hpp. Different inputs can share a result: an empty text and "::" both give "_".
  const std::vector<std::pair<std::string, std::string>> sanitized = {
      {"  \t ", "_"},
      {"", "_"},
      {"a::b", "a_b"},
      {"a:::b", "a_:b"},
      {"ÄRGER  Über", "ärger über"},
      {"x :: y", "x _ y"},
      {"::", "_"},
  };
  for (const auto& [text, expected] : sanitized)
    EXPECT_EQ(sanitize_id_component(text), expected) << text;
  // The ideographic space U+3000 counts as whitespace. A blank input stays empty here; the "_"
  // comes only from sanitize_id_component.
  EXPECT_EQ(normalize_component("  Blue\u3000 CAR "), "blue car");
  EXPECT_EQ(normalize_component(" "), "");

  TemporalFact fact;
  fact.object = "Blue  Car";
  EXPECT_EQ(fact.semantic_value_key(), "blue car::::");
  fact.object.reset();
  // A missing object leaves the separators in place, so the key is never an empty string here.
  EXPECT_EQ(fact.semantic_value_key(), "::::");

  // A subject holding "::" cannot add components; ids may repeat.
  DocRecord twice =
      record("d", std::nullopt,
             {claim("a::b", "p", "x"), claim("a::b", "p", "y"), claim("a::b", "p", "x")});
  // The third claim repeats x, but the slot's latest value is y by then, so it opens a new fact
  // instead of replacing the first. Both get the same id, so an id cannot serve as a unique key;
  // the slot index uses positions instead.
  const TemporalFactStore repeated =
      TemporalFactStore::from_records(std::vector<DocRecord>{twice}, {});
  ASSERT_EQ(repeated.facts().size(), 3u);
  EXPECT_EQ(repeated.facts()[0].id, "d::d::a_b::p::x::_");
  EXPECT_EQ(repeated.facts()[2].id, repeated.facts()[0].id);
}

TEST(TemporalFactStoreTest, FactFieldsFromTheRecord) {
  DocRecord r = record("d", "2024-06-01", {claim("  user ", " owns\t", "  bike  ", 0.25f)});
  r.group_id = "g";
  const TemporalFactStore store = TemporalFactStore::from_records(std::vector<DocRecord>{r}, {});
  // Fields not set here are expected at their defaults. Surrounding whitespace is trimmed from the
  // claim's texts, and source_id repeats the document id because the record has no chunks.
  TemporalFact expected;
  expected.id = "d::d::user::owns::bike::g";
  expected.subject = "user";
  expected.predicate = "owns";
  expected.doc_id = "d";
  expected.source_id = "d";
  expected.object = "bike";
  expected.scope = "g";
  expected.valid_from = "2024-06-01";
  expected.chunk_version = 1;
  expected.confidence = 0.25f;
  expected.is_current = true;
  EXPECT_EQ(store.facts(), (std::vector<TemporalFact>{expected}));
}

TEST(BestSourceChunkTest, Table) {
  records::ChunkLifecycleMap versions;
  // The entry is found by its map key alone: the chunk_id inside it is left unset, and version 4
  // is still expected.
  versions["c:2"].version = 4;
  struct Case {
    std::string name;
    DocRecord record;
    SourceChunk expected;
  };
  // The first chunk that has a timestamp wins, even behind an undated one. An empty timestamp
  // counts as present, so it is kept and does not fall back to the record's date. Without a dated
  // chunk the first one is used with the record's time, and without chunks there is no id.
  const std::vector<Case> cases = {
      {"no chunks", record("d", "2024-01-01", {}), {std::nullopt, 1, "2024-01-01"}},
      {"first dated chunk",
       record("d", "2024-01-01", {}, {chunk("c:1"), chunk("c:2", "t2")}),
       {"c:2", 4, "t2"}},
      {"a blank timestamp counts",
       record("d", "2024-01-01", {}, {chunk("c:1"), chunk("c:3", "")}),
       {"c:3", 1, ""}},
      {"no dated chunk: the first, with the record's time",
       record("d", "2024-01-01", {}, {chunk("c:2"), chunk("c:1")}),
       {"c:2", 4, "2024-01-01"}},
      {"nothing dated", record("d", std::nullopt, {}, {chunk("c:1")}), {"c:1", 1, std::nullopt}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(best_source_chunk(c.record, versions), c.expected) << c.name;
}

TEST(TemporalFactStoreTest, UndatedRecordsFirstInDocIdOrder) {
  const std::vector<DocRecord> records = {
      record("b", "2024-01-01", {claim("s", "p", "dated")}),
      record("z", "not a date", {claim("s", "p", "unparseable")}),
      record("a", std::nullopt, {claim("s", "p", "none")}, {chunk("c", "chunk time")}),
  };
  const TemporalFactStore store = TemporalFactStore::from_records(records, {});
  // Texts that do not parse still pass into the facts as written: z closes a's fact with "not a
  // date" as its valid_until. They affect only the order, where a and z come before b by doc id.
  EXPECT_EQ(lines(store), (std::vector<std::string>{
                              "a::c::s::p::none::_ | none | chunk time..not a date | closed",
                              "z::z::s::p::unparseable::_ | unparseable | not a date..2024-01-01 | "
                              "closed",
                              "b::b::s::p::dated::_ | dated | 2024-01-01..- | current",
                          }));
}

TEST(TemporalFactStoreTest, AllFactsOfARecordShareItsSourceChunk) {
  SectionChunk second = chunk("c:2", "2024-02-02");
  // The predicates do not influence the choice of chunk: both facts take c:2, the dated one, and
  // its date wins over the record's 2024-02-01.
  DocRecord r =
      record("d", "2024-02-01", {claim("s", "timestamp", "x"), claim("s", "important_term", "y")},
             {chunk("c:1"), second});
  const TemporalFactStore store = TemporalFactStore::from_records(std::vector<DocRecord>{r}, {});
  ASSERT_EQ(store.facts().size(), 2u);
  for (const TemporalFact& f : store.facts()) {
    EXPECT_EQ(f.source_id, "c:2");
    EXPECT_EQ(f.valid_from, "2024-02-02");
  }
}

TEST(TemporalFactStoreTest, CopiesShareUntilOneChanges) {
  const TemporalFactStore original = TemporalFactStore::from_records(history(), lifecycle());
  TemporalFactStore copy = original;
  // Equal addresses show that both stores refer to the same list, so a copy is cheap until one of
  // them is changed.
  EXPECT_EQ(&copy.facts(), &original.facts());  // nothing copied yet
  // The reader runs while the copy is being changed. An append that wrote to the shared list
  // instead of a private one would race with these reads.
  std::thread reader([&original] {
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(original.facts().size(), 7u);
  });
  EXPECT_TRUE(copy.append_records_if_ordered(
      std::vector<DocRecord>{record("doc:9", "2025-01-01", {claim("user", "owns", "boat")})},
      lifecycle()));
  // The join must be reached before the thread object is destroyed, or the program terminates. A
  // fatal ASSERT between start and join could return early and skip it.
  reader.join();
  EXPECT_NE(&copy.facts(), &original.facts());
  EXPECT_EQ(original.facts().size(), 7u);
  EXPECT_TRUE(original.facts()[6].is_current);
  // "boat" closes the copy's "blue car" at position 6, while the original's fact at that position
  // stays current.
  EXPECT_FALSE(copy.facts()[6].is_current);
  EXPECT_EQ(copy.facts().size(), 8u);
}

}  // namespace
}  // namespace kelvarin::facts::temporal_fact
