// Key-phrase enrichment of a memory service: the queue that upsert fills, the background worker,
// applying and dropping results, and the bounded backfill that searches run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_relations.hpp"
#include "fakes/processes.hpp"
#include "fakes/use_fake_spacy.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "segments/extractor_daemon.hpp"
#include "segments/relations/exchange.hpp"
#include "services/memory_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tier1/ner_daemon.hpp"

namespace kelvarin::services {

// The enrichment state behind a service, with its queue and its test seams.
struct EnrichmentTestPeer {
  // The reference is to state the service owns, so it must not be used after the service is
  // destroyed. The worker thread shares the queue, the results and the flags, which is why the
  // tests take `state.mutex` around each access.
  static KeyPhraseEnrichment& state(MemoryService& service) {
    return *service.key_phrase_enrichment_;
  }
};

namespace enrichment_test {
namespace {

using namespace std::chrono_literals;
using kelvarin::testing::count_children;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::TempDir;
using pipeline::config::PipelineOptions;
using pipeline::config::Tier1NerProvider;
using pipeline::store::IndexStore;
using pipeline::store::key_phrase_content_hash;
using records::source::KeyPhrase;
using records::source::SourceDocument;
using segments::relations::RawKeyPhrase;
using segments::relations::RelationTurn;
using Phrases = std::optional<std::vector<RawKeyPhrase>>;
namespace fs = std::filesystem;

// Enrichment needs this provider: with default options the service queues nothing and starts no
// worker, as the first test below checks.
PipelineOptions spacy_options() {
  PipelineOptions options;
  options.tier1_ner_provider = Tier1NerProvider::Spacy;
  return options;
}

// Phrases and extraction hash stay at their defaults, so a document with text counts as lacking
// phrases. Tests put a role such as "user: " before the content: the content hash covers that
// prefix, while the queued turn's text leaves it out.
SourceDocument doc(std::string id, std::string content) {
  SourceDocument d;
  d.doc_id = std::move(id);
  d.source = "memory://u1/s1/0";
  d.content = std::move(content);
  d.concept_ = "memory";
  d.group_id = "s1";
  return d;
}

// Documents go into the store before the service exists, so they bypass the queue and start no
// worker. That is how tests get stored documents which the backfill has to find.
MemoryService service_with(std::vector<SourceDocument> documents,
                           const PipelineOptions& options = spacy_options()) {
  IndexStore store = IndexStore::new_(options);
  for (SourceDocument& d : documents)
    store.upsert(std::move(d));
  return MemoryService::new_(std::move(store));
}

// What the queue holds, front first: (doc id, content hash).
std::vector<std::pair<std::string, std::string>> pending_of(MemoryService& service) {
  KeyPhraseEnrichment& state = EnrichmentTestPeer::state(service);
  // The queue is copied under the lock because the worker may take a batch at any moment. The copy
  // can be out of date on return, so exact comparisons need a worker that is delayed, blocked or
  // ended.
  std::lock_guard lock(state.mutex);
  std::vector<std::pair<std::string, std::string>> out;
  for (const PendingTurn& p : state.pending)
    out.emplace_back(p.turn.doc_id, p.content_hash);
  return out;
}

// Locks the state itself, so a caller must not already hold `state.mutex`: a `std::mutex` cannot
// be locked twice by one thread. The same goes for `pending_of` and `configure`.
bool worker_running(MemoryService& service) {
  KeyPhraseEnrichment& state = EnrichmentTestPeer::state(service);
  std::lock_guard lock(state.mutex);
  return state.worker_running;
}

// Waits (at most a minute, so that a fault fails instead of hanging) until the worker has let go
// of the queue.
void wait_for_worker_end(MemoryService& service) {
  // 6000 polls of 10 ms make the minute. The lock is held for each look at the flag and not during
  // the sleep, so the worker can get at the state and finish.
  for (int i = 0; i < 6000 && worker_running(service); ++i)
    std::this_thread::sleep_for(10ms);
  // A fatal assertion leaves just this helper; the calling test goes on and may report further
  // failures that follow from this one.
  ASSERT_FALSE(worker_running(service)) << "the worker never ended";
}

// Sets the seams before the first upsert: the worker's start delay and its extraction.
void configure(MemoryService& service, std::chrono::milliseconds start_delay,
               std::function<Phrases(const std::vector<RelationTurn>&)> extract = nullptr) {
  // Both seams are replaced together: a call without `extract` clears an earlier test extraction,
  // and batches then go to the configured extractor script or its daemon.
  KeyPhraseEnrichment& state = EnrichmentTestPeer::state(service);
  std::lock_guard lock(state.mutex);
  state.start_delay = start_delay;
  state.extract_for_testing = std::move(extract);
}

// A stand-in extraction's phrase for each turn: its first word, as the fake extractor gives.
Phrases phrase_per_turn(const std::vector<RelationTurn>& turns) {
  std::vector<RawKeyPhrase> out;
  for (const RelationTurn& t : turns) {
    // "early words" gives "early"; in a text without a space `find` returns `npos`, so the whole
    // text is the phrase. Session, document id and turn index are copied from the turn so that the
    // phrase can be matched to its document.
    out.push_back({t.text.substr(0, t.text.find(' ')), "word", t.session_id, t.doc_id, t.turn_idx});
  }
  return out;
}

// Holds a stand-in extraction until opened; says when one has entered. Opened at the latest when
// the test ends, so that no worker is left waiting while its service is destroyed.
class Gate {
 public:
  // Nothing closes the gate again, so opening it twice does no harm: a test may open it and
  // `OpenOnExit` does so once more.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Reports the entry before blocking, or the test would wait for an extraction that is itself
  // waiting for the test. Both sides share one condition variable, hence `notify_all`. Once the
  // gate is open, a call returns without blocking.
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Whether an extraction entered within a minute.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    // The predicate covers an extraction that entered before this call, whose notification has
    // already passed. A time-out returns false, which the tests assert on.
    return changed_.wait_for(lock, 60s, [&] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

// Must be declared after the service: locals are destroyed in reverse order, so the gate opens
// before the service's destructor joins the worker. Declared earlier, a failed assertion that
// returns from the test would leave the two waiting for each other.
struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

// A missing document and one without phrases both give an empty list; a test that must tell them
// apart also looks at the hash or at the document.
std::vector<KeyPhrase> phrases_of(const MemoryService& service, const std::string& id) {
  const SourceDocument* d = service.store().source_document_by_id(id);
  return d == nullptr ? std::vector<KeyPhrase>{} : d->key_phrases;
}

// An empty hash means that no extraction was recorded for the document; "(missing)" keeps an
// absent document from passing as that.
std::string hash_of(const MemoryService& service, const std::string& id) {
  const SourceDocument* d = service.store().source_document_by_id(id);
  return d == nullptr ? "(missing)" : d->key_phrase_extraction_hash;
}

// The two helper daemons are process-wide and outlive the service of a single test. `TearDown`
// runs after the test body's locals are gone, so once the daemons are stopped, a child still
// counted is one that a test left behind.
class EnrichmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kelvarin::testing::use_fake_spacy();
    kelvarin::testing::use_fake_relations();
  }
  void TearDown() override {
    segments::extractor_daemon::ExtractorDaemon::global().daemon().stop();
    tier1::ner_daemon::NerDaemon::global()->daemon().stop();
    EXPECT_EQ(count_children(), 0u) << "a helper outlived its test";
  }
};

// ---- queueing -----------------------------------------------------------------------------------

TEST_F(EnrichmentTest, WithoutSpacyOrWithTheSwitchOffNothingIsQueued) {
  PipelineOptions switched_off = spacy_options();
  switched_off.key_phrase_extraction = false;
  struct Case {
    const char* name;
    PipelineOptions options;
  };
  for (const Case& c : {Case{"heuristic provider", PipelineOptions{}},
                        Case{"key-phrase switch off", switched_off}}) {
    // "old" is put in the store directly and lacks phrases, so a backfill that ignored the options
    // would have something to extract and would show up below.
    MemoryService service = service_with({doc("old", "user: stored before")}, c.options);
    configure(service, 0ms, [](const std::vector<RelationTurn>&) -> Phrases {
      ADD_FAILURE() << "nothing should be extracted";
      return std::nullopt;
    });
    service.upsert(doc("d1", "user: Hiking in the Alps"));
    EXPECT_FALSE(service.reads().enrichment_enabled()) << c.name;
    EXPECT_TRUE(pending_of(service).empty()) << c.name;
    EXPECT_FALSE(worker_running(service)) << c.name;
    EXPECT_FALSE(service.key_phrase_backfill_needed()) << c.name;
    EXPECT_TRUE(service.reads().key_phrase_backfill_snapshot().first.empty()) << c.name;
    // Called although none is needed: the explicit call must respect the switch and the provider
    // too, and leave "old" without phrases.
    service.backfill_key_phrases();
    EXPECT_TRUE(phrases_of(service, "old").empty()) << c.name;
    EXPECT_NE(service.store().source_document_by_id("d1"), nullptr) << c.name;
  }
}

// Upserting a, b, a leaves b, a: the second upsert of "a" replaces its queued turn and moves it
// behind "b", so the outdated text is not extracted.
TEST_F(EnrichmentTest, ADocumentUpsertedTwiceKeepsOneTurnAtTheBackWithTheLatestHash) {
  MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
  configure(service, 1h);  // the worker starts but never takes a batch here
  service.upsert(doc("a", "user: first words"));
  service.upsert(doc("b", "user: other words"));
  service.upsert(doc("a", "user: second words"));

  EXPECT_TRUE(worker_running(service));
  EXPECT_EQ(pending_of(service), (std::vector<std::pair<std::string, std::string>>{
                                     {"b", key_phrase_content_hash("user: other words")},
                                     {"a", key_phrase_content_hash("user: second words")}}));
  {
    KeyPhraseEnrichment& state = EnrichmentTestPeer::state(service);
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.pending.back().turn.text, "second words");
  }
  // A queued turn does not count as done; until a result is applied, the documents still lack
  // phrases.
  EXPECT_TRUE(service.key_phrase_backfill_needed());
}

TEST_F(EnrichmentTest, AFullQueueKeepsTheLatest512WhileTheWorkerIsBusy) {
  MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
  auto gate = std::make_shared<Gate>();
  OpenOnExit release{gate};
  auto batch_sizes = std::make_shared<std::vector<std::size_t>>();
  // The sizes are written on the worker's thread without a lock of their own, so the test reads
  // them only after `wait_for_worker_end`.
  configure(service, 0ms, [gate, batch_sizes](const std::vector<RelationTurn>& turns) {
    batch_sizes->push_back(turns.size());
    if (batch_sizes->size() == 1) gate->pass();
    return phrase_per_turn(turns);
  });
  // Waiting until this one-document batch is inside the extraction fixes the start: the queue is
  // empty and the worker busy when the 600 documents arrive.
  service.upsert(doc("early", "user: early words"));
  ASSERT_TRUE(gate->wait_entered());

  auto id = [](int i) { return fmt::format("d{:03}", i); };
  for (int i = 0; i < 600; ++i)
    service.upsert(doc(id(i), "user: words of " + id(i)));
  const auto pending = pending_of(service);
  ASSERT_EQ(pending.size(), KeyPhraseEnrichment::kMaxPending);
  // With 600 documents and room for 512, the oldest 88, d000 to d087, fall out, so d088 is at the
  // front and d599 at the back.
  EXPECT_EQ(pending.front().first, id(600 - 512));
  EXPECT_EQ(pending.back().first, id(599));
  EXPECT_TRUE(worker_running(service));

  // Released, the same worker takes the rest in batches of at most 32.
  gate->open();
  wait_for_worker_end(service);
  EXPECT_TRUE(pending_of(service).empty());
  // One batch for "early", then 16 batches of 32, which are the 512 queued turns.
  EXPECT_EQ(*batch_sizes, (std::vector<std::size_t>{1, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32,
                                                    32, 32, 32, 32, 32}));
  // The worker leaves its results in the ready list and the stored documents get them when the
  // inbox is drained, so readiness turns false after the drain.
  EXPECT_TRUE(service.enrichment_ready());
  service.drain_enrichment_inbox();
  EXPECT_FALSE(service.enrichment_ready());
  EXPECT_EQ(phrases_of(service, "early"), (std::vector<KeyPhrase>{{"early", "word"}}));
  EXPECT_EQ(phrases_of(service, id(599)), (std::vector<KeyPhrase>{{"words", "word"}}));
  EXPECT_TRUE(phrases_of(service, id(0)).empty());  // dropped from the queue unextracted
}

// ---- results ------------------------------------------------------------------------------------

TEST_F(EnrichmentTest, AResultForChangedContentIsDroppedAndTheNewTurnStaysQueued) {
  MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
  auto gate = std::make_shared<Gate>();
  OpenOnExit release{gate};
  auto calls = std::make_shared<int>(0);
  // The call counter separates the batches: the first is held with the old content and then
  // succeeds, while the second, with the new content, fails, so that its turn can be seen in the
  // queue afterwards.
  configure(service, 0ms, [gate, calls](const std::vector<RelationTurn>& turns) -> Phrases {
    if (++*calls > 1) return std::nullopt;  // the second batch fails: its turn goes back
    gate->pass();
    return phrase_per_turn(turns);
  });
  service.upsert(doc("a", "user: old content"));
  ASSERT_TRUE(gate->wait_entered());
  service.upsert(doc("a", "user: new content"));
  gate->open();
  wait_for_worker_end(service);

  ASSERT_TRUE(service.enrichment_ready());  // the old content's result
  // The flush applies waiting results. This one carries the hash of "user: old content", which no
  // longer matches the stored document, so neither its phrases nor its hash are written.
  ASSERT_TRUE(service.flush().ok());
  EXPECT_TRUE(phrases_of(service, "a").empty());
  EXPECT_EQ(hash_of(service, "a"), "");
  EXPECT_EQ(pending_of(service), (std::vector<std::pair<std::string, std::string>>{
                                     {"a", key_phrase_content_hash("user: new content")}}));
}

TEST_F(EnrichmentTest, NoPhrasesStillMarksTheContentDone) {
  struct Case {
    const char* name;
    bool through_the_worker;  // else through the backfill's apply
  };
  for (const Case& c : {Case{"worker", true}, Case{"backfill", false}}) {
    const std::string content = "user: quiet";
    MemoryService service = service_with({doc("stored", content)});
    // An empty list is a successful extraction that found nothing; `std::nullopt` is a failed one.
    // Only the first may mark the content as done.
    configure(service, 0ms, [](const std::vector<RelationTurn>&) -> Phrases {
      return std::vector<RawKeyPhrase>{};
    });
    if (c.through_the_worker) {
      // The content is the same as stored; the upsert is there to put the document in the queue,
      // which loading it through the store did not do.
      service.upsert(doc("stored", content));
      wait_for_worker_end(service);
      ASSERT_TRUE(service.flush().ok()) << c.name;
    } else {
      const auto [documents, script] = service.reads().key_phrase_backfill_snapshot();
      ASSERT_EQ(documents.size(), 1u) << c.name;
      // The count is 1 although no phrase was found: it follows the documents, not the phrases.
      EXPECT_EQ(service.apply_key_phrase_backfill(documents, std::vector<RawKeyPhrase>{}), 1u)
          << c.name;
    }
    EXPECT_TRUE(phrases_of(service, "stored").empty()) << c.name;
    // With no phrases to go by, this hash is what keeps the document from being extracted again
    // and again; changed content would no longer match it.
    EXPECT_EQ(hash_of(service, "stored"), key_phrase_content_hash(content)) << c.name;
    EXPECT_FALSE(service.key_phrase_backfill_needed()) << c.name;
    EXPECT_TRUE(service.reads().key_phrase_backfill_snapshot().first.empty()) << c.name;
  }
}

TEST_F(EnrichmentTest, ATimedOutBatchGoesBackToTheFrontAndTheNextUpsertStartsAWorker) {
  // A private copy of the extractor, run once per batch (a given script never asks the daemon),
  // answering later than the batch may wait.
  TempDir dir("enrich");
  const std::string script = dir / "extractor.py";
  fs::copy_file(kelvarin::testing::fake_relations_script(), script);
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  PipelineOptions options = spacy_options();
  options.relation_extractor_script = script;
  // Set before a worker starts, so that the extractor process inherits it, and declared before the
  // service, so that it stays in force until the service is gone.
  ScopedEnv slow("FAKE_RELATIONS_DELAY", "30");

  MemoryService service = MemoryService::new_(IndexStore::new_(options));
  KeyPhraseEnrichment& state = EnrichmentTestPeer::state(service);
  {
    // `configure` does not cover the batch timeout, so the seams are set here by hand under the
    // same lock. The test extraction stays unset because the real script run is what has to time
    // out.
    std::lock_guard lock(state.mutex);
    state.start_delay = 0ms;
    state.batch_timeout = 1s;
  }
  {
    // Queued as upsert would, so that the worker the next upsert starts finds both.
    const std::vector<SourceDocument> first = {doc("a", "user: first")};
    std::lock_guard lock(state.mutex);
    // Pushing to the queue directly starts no worker. The upsert of "b" does, and with no start
    // delay this is what makes sure that "a" and "b" go out in one batch.
    state.pending.push_back({segments::relations::relation_turns_from_docs(first)[0],
                             key_phrase_content_hash("user: first")});
  }
  ::testing::internal::CaptureStderr();
  service.upsert(doc("b", "user: second"));
  // Queued while the batch is out: it stays behind the batch that comes back.
  for (int i = 0; i < 6000 && !pending_of(service).empty(); ++i)
    std::this_thread::sleep_for(1ms);
  // The empty queue has shown that the batch was taken, so "c" cannot be part of it. When the
  // batch times out, "a" and "b" return ahead of "c" and the order of arrival is kept.
  service.upsert(doc("c", "user: third"));
  wait_for_worker_end(service);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a time-out says nothing

  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& [id, hash] : pending_of(service))
      out.push_back(id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(service.enrichment_ready());
  EXPECT_EQ(count_children(), 0u);  // the late extractor was ended

  configure(service, 1h);  // the next worker waits, so the queue can be looked at
  // The worker ended after the failed batch although three turns were left, so it takes a new
  // upsert to start another. "d" joins at the back.
  service.upsert(doc("d", "user: fourth"));
  EXPECT_TRUE(worker_running(service));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(EnrichmentTest, DropRemovesTheDocumentsQueuedTurnsAndResults) {
  MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
  KeyPhraseEnrichment& state = EnrichmentTestPeer::state(service);
  {
    std::lock_guard lock(state.mutex);
    // "b" is queued twice with another id between, a state that upserts would not produce, to
    // check that dropping removes each match and keeps the order of the rest.
    for (const char* id : {"a", "b", "c", "b"}) {
      state.pending.push_back({RelationTurn{"", "text", "s1", 0, id, std::nullopt}, "h"});
      state.ready.push_back({id, "h", {{"p", "word"}}});
    }
  }
  service.drop_enrichment_for_doc("b");
  std::vector<std::string> pending;
  std::vector<std::string> ready;
  {
    std::lock_guard lock(state.mutex);
    for (const PendingTurn& p : state.pending)
      pending.push_back(p.turn.doc_id);
    for (const EnrichedDoc& r : state.ready)
      ready.push_back(r.doc_id);
  }
  EXPECT_EQ(pending, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ready, (std::vector<std::string>{"a", "c"}));
}

// ---- backfill -----------------------------------------------------------------------------------

TEST_F(EnrichmentTest, TheSnapshotTakesThe32SmallestIdsOfDocumentsLackingPhrases) {
  std::vector<SourceDocument> documents;
  // Inserted out of order; every one lacks phrases for its content.
  for (int i = 39; i >= 0; --i)
    documents.push_back(doc(fmt::format("d{:02}", i), "user: hello"));
  // Ids that sort first but need nothing: blank, with phrases, done for their content.
  documents.push_back(doc("a-blank", " \n\t "));
  // This document has phrases but no hash, and the next has a hash but no phrases: either one
  // alone is enough to leave a document out.
  SourceDocument with_phrases = doc("a-phrases", "user: hello");
  with_phrases.key_phrases = {{"hello", "word"}};
  documents.push_back(with_phrases);
  SourceDocument done = doc("a-done", "user: hello");
  done.key_phrase_extraction_hash = key_phrase_content_hash(done.content);
  documents.push_back(done);

  PipelineOptions options = spacy_options();
  // The path need not exist, since nothing is extracted here; the snapshot just hands it on with
  // the documents.
  options.relation_extractor_script = "/opt/extractor.py";
  MemoryService service = service_with(documents, options);
  EXPECT_TRUE(service.key_phrase_backfill_needed());
  const auto [snapshot, script] = service.reads().key_phrase_backfill_snapshot();
  std::vector<std::string> ids;
  for (const SourceDocument& d : snapshot)
    ids.push_back(d.doc_id);
  std::vector<std::string> expected;
  // Of the 40 candidates, d00 to d31 are taken and d32 to d39 are left. As the documents were
  // inserted from d39 down, insertion order would have given a different 32.
  for (int i = 0; i < 32; ++i)
    expected.push_back(fmt::format("d{:02}", i));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(script, "/opt/extractor.py");

  // Indexes 0 to 39 are the numbered documents, so 40, 41 and 42 are the blank one, the one with
  // phrases and the one already done. Adding a document before them shifts these indexes.
  MemoryService satisfied = service_with({documents[40], documents[41], documents[42]});
  EXPECT_FALSE(satisfied.key_phrase_backfill_needed());
  EXPECT_TRUE(satisfied.reads().key_phrase_backfill_snapshot().first.empty());
}

TEST_F(EnrichmentTest, ApplyingStoresWhatMatchesAndUnqueuesOnlyTurnsOfTheSameContent) {
  MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
  // The long delay keeps the worker from taking the queued turns, so what leaves the queue below
  // was removed by the backfill's apply.
  configure(service, 1h);
  service.upsert(doc("a", "user: apples"));
  service.upsert(doc("b", "user: bananas"));
  const auto [documents, script] = service.reads().key_phrase_backfill_snapshot();
  ASSERT_EQ(documents.size(), 2u);
  service.upsert(doc("b", "user: cherries"));  // changed while the backfill extracts

  const std::vector<RawKeyPhrase> found = {{"apples", "noun", "s1", "a", 0},
                                           {"bananas", "noun", "s1", "b", 0},
                                           {"fruit", "noun", "s1", "a", 0}};
  // The result is 2 although only "a" gets phrases: "b" was in the snapshot, but its stored
  // content has changed since. The count therefore does not tell how many documents were filled.
  EXPECT_EQ(service.apply_key_phrase_backfill(documents, found), 2u);
  EXPECT_EQ(phrases_of(service, "a"),
            (std::vector<KeyPhrase>{{"apples", "noun"}, {"fruit", "noun"}}));
  EXPECT_TRUE(phrases_of(service, "b").empty());
  // The turn of "a" is gone because its content was just handled. The one of "b" holds the newer
  // text and has to stay, or "cherries" would lose its place in the queue.
  EXPECT_EQ(pending_of(service), (std::vector<std::pair<std::string, std::string>>{
                                     {"b", key_phrase_content_hash("user: cherries")}}));

  // A failed extraction stores nothing and still publishes.
  service.upsert(doc("c", "user: dates"));
  EXPECT_EQ(service.apply_key_phrase_backfill({doc("c", "user: dates")}, std::nullopt), 0u);
  EXPECT_TRUE(phrases_of(service, "c").empty());
  // The hash stays empty after a failure, so the document still counts as lacking phrases and can
  // be tried again.
  EXPECT_EQ(hash_of(service, "c"), "");
  EXPECT_FALSE(service.store().dirty());
}

TEST_F(EnrichmentTest, AFailedRefreshAfterTheBackfillIsReportedAndFailsNothing) {
  TempDir dir("enrich");
  const fs::path store_dir = dir.path() / "store";
  // Default options leave enrichment off, so no worker runs here; the refresh after a backfill is
  // tested alone.
  auto opened = MemoryService::at_path(store_dir, PipelineOptions{});
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  MemoryService service = std::move(opened).value();
  // Leaves a change that is not yet published, which gives the refresh something to write.
  service.upsert(doc("a", "user: apples"));
  // The store's directory is gone and a file stands in its place: its files cannot be written.
  fs::rename(store_dir, dir.path() / "moved");
  { std::ofstream(store_dir) << "not a directory"; }

  ::testing::internal::CaptureStderr();
  // No documents and no result: there is nothing to apply, and what remains of the call is the
  // refresh that fails.
  const std::size_t applied = service.apply_key_phrase_backfill({}, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(applied, 0u);
  // A second attempt fails for the same reason and supplies the error text, so the expected
  // message does not depend on the platform's wording.
  const Status again = service.flush();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(err,
            "key-phrase backfill refresh failed (fail-open): " + again.error().to_string() + "\n");
}

// ---- with the extractor -------------------------------------------------------------------------

TEST_F(EnrichmentTest, UpsertedMemoriesGetTheirPhrasesInTheBackground) {
  MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
  // No test extraction is given, so the batch goes through the extractor daemon with the fake
  // script installed for the suite.
  configure(service, 50ms);
  memory_api::AddRequest request{
      "r1",
      {{"user", std::nullopt, "Hiking in the Alps", std::nullopt, std::nullopt},
       {"assistant", std::nullopt, "Lovely trip", std::nullopt, std::nullopt}},
      "u1",
      "s1"};
  auto added = service.add_unpublished(request);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  const std::vector<std::string> ids = added->second;
  ASSERT_EQ(ids.size(), 2u);
  wait_for_worker_end(service);
  ASSERT_TRUE(service.enrichment_ready());
  // The flush does two things here: it applies the waiting results to the documents and publishes
  // the store, which the checks at the end rely on.
  ASSERT_TRUE(service.flush().ok());

  // The stored content is the role, a colon and the message, and the hash covers all of it. The
  // phrase comes from the message without the role, in the fake extractor's lower case: "Hiking in
  // the Alps" gives "hiking".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user: Hiking in the Alps", "hiking"}, {"assistant: Lovely trip", "lovely"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(phrases_of(service, ids[i]), (std::vector<KeyPhrase>{{expected[i].second, "word"}}))
        << ids[i];
    EXPECT_EQ(hash_of(service, ids[i]), key_phrase_content_hash(expected[i].first)) << ids[i];
  }
  EXPECT_FALSE(service.enrichment_ready());
  EXPECT_FALSE(service.key_phrase_backfill_needed());
  EXPECT_FALSE(service.store().dirty());
}

TEST_F(EnrichmentTest, TheBackfillFillsStoredDocumentsThatLackPhrases) {
  MemoryService service =
      service_with({doc("a", "user: Apples are red"), doc("b", "assistant: Bananas are yellow"),
                    doc("blank", "  ")});
  ASSERT_TRUE(service.key_phrase_backfill_needed());
  // Runs in the calling thread, so the phrases can be read right after it without waiting for a
  // worker. The blank document gets none and does not keep the backfill needed.
  service.backfill_key_phrases();
  EXPECT_EQ(phrases_of(service, "a"), (std::vector<KeyPhrase>{{"apples", "word"}}));
  EXPECT_EQ(phrases_of(service, "b"), (std::vector<KeyPhrase>{{"bananas", "word"}}));
  EXPECT_EQ(hash_of(service, "a"), key_phrase_content_hash("user: Apples are red"));
  EXPECT_FALSE(service.key_phrase_backfill_needed());
  EXPECT_FALSE(service.store().dirty());  // published
}

TEST_F(EnrichmentTest, DestroyingTheServiceStopsItsWorkerBetweenBatches) {
  // Atomic because the test reads it while the worker counts, and shared so that it can still be
  // read after the service is gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
    KeyPhraseEnrichment* state = &EnrichmentTestPeer::state(service);
    // The first batch runs until its service is going away.
    configure(service, 0ms, [state, calls](const std::vector<RelationTurn>& turns) {
      ++*calls;
      for (;;) {
        {
          // The lock is released before each sleep; held throughout, it would keep the stop
          // request from ever being set and the destructor would hang.
          std::lock_guard lock(state->mutex);
          if (state->stop_requested) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      return phrase_per_turn(turns);
    });
    // A batch holds at most 32 turns, so with 40 documents at least 8 are still queued when the
    // service goes away, and a worker that ignored the stop request would make a second call.
    for (int i = 0; i < 40; ++i)
      service.upsert(doc(fmt::format("d{:02}", i), "user: words"));
    for (int i = 0; i < 60000 && *calls == 0; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(*calls, 1);
    EXPECT_FALSE(pending_of(service).empty());
  }
  EXPECT_EQ(*calls, 1);  // the worker was joined and took no further batch
}

TEST_F(EnrichmentTest, DestroyingTheServiceDuringAnExtractionLeavesNothingRunning) {
  // Stop the daemon so that it starts again with the slow replies.
  segments::extractor_daemon::ExtractorDaemon::global().daemon().stop();
  ScopedEnv slow("FAKE_RELATIONS_DELAY", "1");
  {
    MemoryService service = MemoryService::new_(IndexStore::new_(spacy_options()));
    configure(service, 0ms);
    service.upsert(doc("a", "user: Hiking in the Alps"));
    // An empty queue means that the worker has taken the turn. Together with the check that it is
    // still running, this places the destruction in the middle of an extraction.
    for (int i = 0; i < 6000 && !pending_of(service).empty(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(worker_running(service));
  }
  // The worker is joined; the daemon it used is the only child left, until it is stopped.
  EXPECT_LE(count_children(), 1u);
  // Stopping the daemon here also keeps the one with slow replies from serving a later test.
  segments::extractor_daemon::ExtractorDaemon::global().daemon().stop();
  EXPECT_EQ(count_children(), 0u);
}

}  // namespace
}  // namespace enrichment_test
}  // namespace kelvarin::services
