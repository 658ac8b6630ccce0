// The writer loop driven one turn at a time over a scripted store and a manual clock: when it
// publishes and checkpoints, when held replies are answered, and which commands its limits
// refuse before anything is staged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/store/index_store.hpp"
#include "pipeline/store/journal.hpp"
#include "server/route_answers.hpp"
#include "server/router.hpp"
#include "server/server_writer.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server::server_writer {
namespace {

using namespace std::chrono_literals;
using records::memory_api::AddRequest;
using records::memory_api::Message;
using records::source::SourceDocument;

// Built with default pipeline options and nothing staged, it serves both as the fake's live
// service and as the source of the views the fake host publishes.
services::MemoryService loop_empty_service() {
  return services::MemoryService::new_(
      pipeline::store::IndexStore::new_(pipeline::config::PipelineOptions{}));
}

// A read view of an empty store, as a writer publishes one.
services::MemoryReadView loop_empty_view() {
  services::MemoryService service = loop_empty_service();
  return service.read_view_with_store(service.store());
}

// A store whose revisions and publications the test scripts. A publication covers the store
// revision and the pending documents as of its start; it finishes when the test says so.
class LoopFakeTarget final : public WriterTarget {
 public:
  // The three revisions drive the loop's decisions. Each batch staged raises this one by one,
  // whatever number of requests or documents it holds. A publication or a flush brings snapshot up
  // to it, while persisted follows only a checkpoint or a flush.
  uint64_t store = 0;
  uint64_t snapshot = 0;
  uint64_t persisted = 0;
  // Counts the messages of staged adds, one document each. Upserts and replacements raise the
  // store revision but leave this count alone, so a test of the document limit fills it through
  // adds or sets it directly.
  uint64_t pending = 0;
  bool enrichment = false;
  bool behind = false;  // files read around at open, cleared by a checkpoint
  // What stage_upsert_batch reports. True lets the loop answer an upsert at once, and false makes
  // it hold the reply until a checkpoint has written the documents.
  bool journal = true;
  bool in_flight = false;
  bool flight_checkpoint = false;
  // The test sets this to let the current build finish at the next poll. Each begin clears it, so
  // setting it before a publication starts has no effect on that publication.
  bool build_done = false;
  // A checkpoint hands back its view first and writes its files at a later poll, once the test
  // sets files_done.
  bool files_after_view = false;
  bool files_done = false;
  // Each error stays in force until the test resets it. They strike at different points:
  // begin_error before a publication exists, poll_error by ending the one in flight, flush_error
  // before any revision moves, and audit_error after the documents have been staged.
  std::optional<Error> poll_error;
  std::optional<Error> begin_error;
  std::optional<Error> flush_error;
  std::optional<Error> audit_error;

  // Counts ordinary publications only. A checkpoint raises the next counter instead, so a test can
  // tell which kind the loop chose, and a begin refused by begin_error raises neither.
  int begins = 0;
  int checkpoints = 0;
  int flushes = 0;
  int waits = 0;
  int add_batches = 0;
  int upserts_with_documents = 0;
  // When set, each staged batch is appended to it, as the service journals its adds; and whether
  // the last one was appended within a sync group.
  std::optional<pipeline::store::Journal> journal_file;
  bool staged_in_group = false;
  std::vector<std::string> audited_ids;
  services::MemoryService live = loop_empty_service();

  uint64_t store_revision() const override { return store; }
  uint64_t snapshot_revision() const override { return snapshot; }
  uint64_t persisted_revision() const override { return persisted; }
  uint64_t pending_documents() const override { return pending; }
  bool publication_in_flight() const override { return in_flight; }
  bool enrichment_ready() const override { return enrichment; }
  bool files_behind() const override { return behind; }

  Result<std::vector<memory_api::staged::StagedAddResponse>> stage_add_batch(
      const std::vector<AddRequest>& requests) override {
    ++add_batches;
    ++store;
    // Read at the moment of staging, because the group exists only while the loop has a run of
    // adds open. Asking after handle returns would not show what surrounded this call.
    staged_in_group = pipeline::store::JournalSyncGroup::current() != nullptr;
    if (journal_file) {
      if (Status appended = journal_file->append_adds(requests); !appended.ok()) {
        return std::move(appended).error();
      }
    }
    std::vector<memory_api::staged::StagedAddResponse> out;
    for (const AddRequest& request : requests) {
      pending += request.messages.size();
      // The closing false becomes the "published" field of the staged answer. The final answers
      // from completed_add_responses carry no such field, which is how the tests tell the two
      // apart.
      out.push_back({true, request.request_id, request.user_id, request.session_id, false});
    }
    return out;
  }
  Result<bool> stage_upsert_batch(const std::vector<SourceDocument>& documents) override {
    // An empty batch changes nothing and still tells whether upserts are journaled. The loop can
    // thus learn that a reply would have to be held, and refuse it at the limit, before any
    // document is staged. The counter below leaves such questions out.
    if (documents.empty()) return journal;
    ++upserts_with_documents;
    ++store;
    return journal;
  }
  Status record_capture_mutation(const CaptureAudit&,
                                 const std::vector<std::string>& doc_ids) override {
    // Kept before the error is returned, so a test can check which ids were audited even when the
    // audit fails.
    audited_ids = doc_ids;
    if (audit_error) return *audit_error;
    return ok_status();
  }
  Status replace_source_group(const std::string&, const std::string&,
                              std::vector<SourceDocument>) override {
    ++store;
    return ok_status();
  }
  bool replace_workspace_documents(std::vector<SourceDocument> documents) override {
    // An empty list stands for documents that match what is already stored: false means unchanged,
    // and the revision stays where it was, so the loop has nothing to wait for.
    if (documents.empty()) return false;
    ++store;
    return true;
  }
  Status begin_publication() override { return begin(false); }
  Status begin_checkpoint_publication() override { return begin(true); }
  // True means a new view is ready to be published, false that there is none at this poll, whether
  // because nothing is in flight, the build still runs, or only files were finished.
  Result<bool> poll_publication() override {
    if (!in_flight) return false;
    // Tested before build_done, so a scripted failure ends the publication even while its build is
    // still running. Clearing in_flight is what lets the loop begin another one later.
    if (poll_error) {
      in_flight = false;
      return *poll_error;
    }
    if (!build_done) return false;
    // The checkpoint in two steps. The first poll after build_done moves snapshot and hands over
    // the view but leaves persisted and in_flight alone. Later polls return false until
    // files_done, and the one that completes also returns false, since the view was handed over
    // before.
    if (flight_checkpoint && files_after_view) {
      if (!view_given_) {
        view_given_ = true;
        snapshot = flight_revision_;
        pending -= std::min(pending, flight_pending_);
        return true;
      }
      if (!files_done) return false;
      complete();
      return false;
    }
    complete();
    return true;
  }
  Status wait_publication() override {
    ++waits;
    // Finishes the publication at once, even if the test has not set build_done, because a real
    // wait would block until the build was over. The call is counted whether or not something was
    // in flight.
    if (in_flight) complete();
    return ok_status();
  }
  Status flush() override {
    // Counted before the error check, so a failed flush shows up as an attempt. A successful one
    // brings snapshot and persisted level with store, but it does not end a publication in flight;
    // that is the job of wait_publication.
    ++flushes;
    if (flush_error) return *flush_error;
    snapshot = store;
    persisted = store;
    pending = 0;
    enrichment = false;
    return ok_status();
  }
  Result<std::vector<records::memory_api::AddResponse>> completed_add_responses(
      const std::vector<AddRequest>& requests) const override {
    std::vector<records::memory_api::AddResponse> out;
    for (const AddRequest& request : requests) {
      out.push_back({true, request.request_id, request.user_id, request.session_id, std::nullopt});
    }
    return out;
  }
  services::MemoryService& service() override { return live; }

 private:
  // What the publication in flight covers. Both are copied from store and pending when it begins,
  // because writes may still be staged while it builds and must stay uncovered when it ends.
  uint64_t flight_revision_ = 0;
  uint64_t flight_pending_ = 0;
  bool view_given_ = false;

  // Shared by both kinds of publication. An injected error returns before any field changes, so a
  // failed begin leaves no publication in flight. If store is 1 here and another add raises it to
  // 2 during the build, completion sets snapshot to 1 and the second add still needs a publication
  // of its own.
  Status begin(bool checkpoint) {
    if (begin_error) return *begin_error;
    // Guards one store only. That two stores do not build at the same time is checked by the test
    // that runs both.
    EXPECT_FALSE(in_flight) << "a second publication began while one was in flight";
    (checkpoint ? checkpoints : begins) += 1;
    in_flight = true;
    build_done = false;
    view_given_ = false;
    files_done = false;
    flight_checkpoint = checkpoint;
    flight_revision_ = store;
    flight_pending_ = pending;
    return ok_status();
  }
  // Snapshot moves for either kind of publication, but persisted and behind change only for a
  // checkpoint. This is why a store can be fully searchable and still be due for a checkpoint
  // after the idle interval.
  void complete() {
    snapshot = flight_revision_;
    if (flight_checkpoint) {
      persisted = flight_revision_;
      behind = false;
    }
    // The minimum keeps the unsigned count from wrapping below zero when fewer documents are
    // pending than the publication covered. With 5 pending, 3 of them covered, 2 remain.
    pending -= std::min(pending, flight_pending_);
    in_flight = false;
    build_done = false;
  }
};

class LoopFakeHost final : public WriterHost {
 public:
  std::shared_mutex lock;
  LoopFakeTarget shared;
  // Null means there is no workspace store. Commands addressed to it then land in the shared one,
  // and only the shared store's schedule applies.
  std::unique_ptr<LoopFakeTarget> workspace;
  // Counts requests for a view, including those that view_error makes fail, so a test can see that
  // the loop builds no more views than it has to publish.
  int views = 0;
  std::optional<Error> view_error;

  std::shared_mutex& mutex() override { return lock; }
  bool has_workspace_store() override { return workspace != nullptr; }
  WriterTarget& target(MemoryStore store) override { return fake(store); }
  // The same choice as target, but with the fake's own type, so that tests can reach its counters
  // and script it.
  LoopFakeTarget& fake(MemoryStore store) {
    return store == MemoryStore::Workspace && workspace ? *workspace : shared;
  }
  Result<services::MemoryReadView> published_read_view() override {
    ++views;
    if (view_error) return *view_error;
    return loop_empty_view();
  }
};

// A reply as the test sees it: answered (with a value or an error) or not yet.
struct LoopAnswer {
  bool done = false;
  std::optional<Result<WriterValue>> value;

  // True only for an answer that arrived and holds a value. A reply that ended without any result
  // has done set and an empty value, and counts as not ok.
  bool ok() const { return done && value && value->ok(); }
  // Needs an answer that holds an error. Tests assert done first, because reading an empty
  // optional here would be undefined behaviour.
  const Error& error() const { return value->error(); }
  // The value as the routes write it.
  nlohmann::json json() const { return writer_value_json(value->value()); }
};

std::pair<ReplySender, std::shared_ptr<LoopAnswer>> loop_reply() {
  auto [sender, state] = make_reply();
  auto answer = std::make_shared<LoopAnswer>();
  // Set up before the sender is given to the loop, so an answer sent from within handle is seen as
  // soon as handle returns. The callback holds its own share of the answer, which therefore
  // outlives a test that drops its copy before the loop replies.
  state->on_done([answer](std::optional<Result<WriterValue>> value) {
    answer->done = true;
    answer->value = std::move(value);
  });
  return {std::move(sender), answer};
}

// One request with the given number of messages, not that many requests. The number of messages is
// what counts towards the batch size and the pending limit, so loop_adds(512) fills a batch with a
// single request.
std::vector<AddRequest> loop_adds(std::size_t messages, const std::string& id = "r1") {
  AddRequest request{id, {}, "u1", "s1"};
  for (std::size_t i = 0; i < messages; ++i) {
    request.messages.push_back(
        Message{"user", std::nullopt, "m" + std::to_string(i), std::nullopt, std::nullopt});
  }
  return {request};
}

std::vector<SourceDocument> loop_documents(std::size_t count) {
  std::vector<SourceDocument> documents(count);
  for (std::size_t i = 0; i < count; ++i)
    documents[i].doc_id = "doc" + std::to_string(i);
  return documents;
}

// Runs the loop on the test's own thread. A test scripts the host, calls start, sends commands
// through the helpers, and then alternates between moving clock_ and calling end_turn. Nothing is
// published between turns, so each step can be checked exactly.
class WriterLoopTest : public ::testing::Test {
 protected:
  // Moves only when a test adds to it, so limits such as 249 and 250 milliseconds can be tested
  // exactly and without sleeping.
  Instant clock_ = Instant{} + 1h;
  LoopFakeHost host_;
  // Holds no view at first, at revision 0. A test that needs an earlier view to compare with, or
  // another starting generation, replaces this pointer before start.
  std::shared_ptr<memory_api::staged::PublishedView> view_ =
      std::make_shared<memory_api::staged::PublishedView>(nullptr, 0);
  // Declared last and so destroyed first, which matters because the loop works on host_ and its
  // clock function reads clock_ through this fixture.
  std::unique_ptr<WriterLoop> loop_;

  // Call it once the host and view_ are set up, since the loop takes them as they are then and
  // measures its intervals from this moment. A further call replaces the loop and, with it, the
  // schedules and held replies of the previous one.
  void start(WriteSchedule schedule = {}) {
    loop_ = std::make_unique<WriterLoop>(host_, view_, schedule, [this] { return clock_; });
  }
  void with_workspace() { host_.workspace = std::make_unique<LoopFakeTarget>(); }
  LoopFakeTarget& shared() { return host_.shared; }
  LoopFakeTarget& workspace() { return *host_.workspace; }
  WriterLoop& loop() { return *loop_; }

  // Only hands the command over. The answer may already be done on return, or may need later
  // turns, so tests look at it both before and after end_turn.
  std::shared_ptr<LoopAnswer> add(std::size_t messages, bool wait,
                                  MemoryStore store = MemoryStore::Shared) {
    auto [sender, answer] = loop_reply();
    loop().handle(store, StageAdds{loop_adds(messages), wait, std::move(sender)});
    return answer;
  }
  std::shared_ptr<LoopAnswer> upsert(std::size_t documents,
                                     std::optional<CaptureAudit> audit = std::nullopt) {
    auto [sender, answer] = loop_reply();
    loop().handle(MemoryStore::Shared,
                  UpsertDocuments{loop_documents(documents), std::move(audit), std::move(sender)});
    return answer;
  }
  std::shared_ptr<LoopAnswer> replace_group(MemoryStore store) {
    auto [sender, answer] = loop_reply();
    loop().handle(store, ReplaceGroup{"group", "g1", loop_documents(1), std::move(sender)});
    return answer;
  }
  std::shared_ptr<LoopAnswer> barrier() {
    auto [sender, answer] = loop_reply();
    loop().handle(MemoryStore::Shared, Barrier{std::move(sender)});
    return answer;
  }
  template <typename F>
  std::shared_ptr<LoopAnswer> mutate(F f, MemoryStore store = MemoryStore::Shared) {
    // The closure has run, or been refused, by the time handle returns. That is why tests can let
    // it capture locals by reference and read them on the next line.
    auto [sender, answer] = loop_reply();
    loop().handle(store, Mutate{MutateClosure(std::move(f)), std::move(sender)});
    return answer;
  }
};

// Demands the exact code and text, so a refusal for another reason does not pass. A failed ASSERT
// here leaves only this helper, and the calling test goes on.
void loop_expect_limit(const LoopAnswer& answer) {
  ASSERT_TRUE(answer.done);
  ASSERT_TRUE(answer.value && !answer.value->ok());
  EXPECT_EQ(answer.error().code(), ErrorCode::kOverloaded);
  EXPECT_EQ(answer.error().message(), "pending write limit reached");
}

// ---- the publication schedule ----------------------------------------------------------------

struct LoopScheduleCase {
  std::size_t messages;
  std::chrono::milliseconds elapsed;
  bool publishes;
};

TEST_F(WriterLoopTest, AddPublishesAfterRefreshIntervalOrAtBatchSize) {
  const LoopScheduleCase cases[] = {
      {1, 249ms, false},  // the refresh interval has not passed
      {1, 250ms, true},   // it has
      {511, 0ms, false},  // one short of the batch
      {512, 0ms, true},   // a full batch publishes in the same turn
  };
  for (const LoopScheduleCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.messages << " messages after " << c.elapsed.count());
    // A fresh target and a fresh loop for each case, so counters and pending documents do not
    // carry over. The clock is not reset, which is harmless because only time since start and
    // since the add matters.
    host_.shared = LoopFakeTarget{};
    start();
    auto answer = add(c.messages, /*wait=*/false);
    ASSERT_TRUE(answer->ok()) << "answered at once, before any publication";
    EXPECT_EQ(answer->json()[0]["request_id"], "r1");
    EXPECT_EQ(answer->json()[0]["published"], false);
    // The turn in which the add arrived, with no time passed. The 512 messages start their
    // publication here, while 511 do not. The turn after the clock moves is the one that starts it
    // for a single message at 250 ms.
    loop().end_turn();
    clock_ += c.elapsed;
    loop().end_turn();
    EXPECT_EQ(shared().begins, c.publishes ? 1 : 0);
    EXPECT_EQ(shared().checkpoints, 0);
  }
}

TEST_F(WriterLoopTest, IdleStoreCheckpointsOnlyUnpersistedChangesAfterInterval) {
  struct Case {
    uint64_t persisted;
    bool behind;
    std::chrono::milliseconds idle;
    bool checkpoints;
  };
  const Case cases[] = {
      {2, false, 29'999ms, false},  // unpersisted, interval not over
      {2, false, 30'000ms, true},   // unpersisted, interval over
      {3, false, 60'000ms, false},  // everything on disk
      {3, true, 29'999ms, false},   // on disk in an older form, interval not over
      {3, true, 30'000ms, true},    // rewritten once the interval is over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "persisted " << c.persisted << " behind " << c.behind
                                      << " idle " << c.idle.count());
    host_.shared = LoopFakeTarget{};
    // Store and snapshot agree, so there is nothing to make searchable and an ordinary publication
    // would be wrong. Only persisted and behind then decide whether a checkpoint is due.
    shared().store = 3;
    shared().snapshot = 3;
    shared().persisted = c.persisted;
    shared().behind = c.behind;
    start();
    // The loop wakes every 250 ms even though the checkpoint is 30 seconds away, so the idle
    // interval is checked by regular turns and not by one long wait.
    EXPECT_EQ(loop().receive_timeout(), 250ms);
    clock_ += c.idle;
    loop().end_turn();
    EXPECT_EQ(shared().checkpoints, c.checkpoints ? 1 : 0);
    EXPECT_EQ(shared().begins, 0);
    if (c.checkpoints) {
      // Lets the next turn complete the checkpoint: persisted becomes 3 and behind is cleared,
      // which takes away both reasons for another one. The extra minute below would otherwise be
      // long enough to start it.
      shared().build_done = true;
      loop().end_turn();
      EXPECT_EQ(shared().persisted, 3u);
      EXPECT_EQ(loop().schedules()[0].last_checkpoint, clock_);
      EXPECT_FALSE(loop().schedules()[0].checkpoint_in_flight);
      clock_ += 60'000ms;
      loop().end_turn();
      EXPECT_EQ(shared().checkpoints, 1) << "a store on disk as written is not rewritten again";
    }
  }
}

TEST_F(WriterLoopTest, TwoStoresPublishAlternatelyNeverTogether) {
  with_workspace();
  start();
  // Both stores have a full batch and so are due at once, and the loop has to choose between them
  // without the clock moving.
  add(512, false, MemoryStore::Shared);
  add(512, false, MemoryStore::Workspace);
  std::vector<std::string> order;
  for (int turn = 0; turn < 8; ++turn) {
    loop().end_turn();
    ASSERT_FALSE(shared().in_flight && workspace().in_flight);
    for (auto [fake, name] : {std::pair{&shared(), "shared"}, {&workspace(), "workspace"}}) {
      // A name is added only when the store in flight changes, so the list records handovers and
      // not turns. Four entries mean the loop changed stores at least three times.
      if (fake->in_flight && (order.empty() || order.back() != name)) order.push_back(name);
      // Set for both stores each turn. A begin in the next turn clears the flag again for the
      // store it starts, so every build lasts until the turn after it began.
      fake->build_done = true;
    }
    // New work for both stores while the build runs.
    if (turn % 2 == 1) {
      add(512, false, MemoryStore::Shared);
      add(512, false, MemoryStore::Workspace);
    }
  }
  ASSERT_GE(order.size(), 4u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i % 2 == 0 ? "shared" : "workspace") << "publication " << i;
  }
}

TEST_F(WriterLoopTest, WaitingBarrierTurnsNextPublicationIntoCheckpoint) {
  start();
  add(1, false);
  clock_ += 250ms;
  loop().end_turn();
  ASSERT_EQ(shared().begins, 1);  // an ordinary publication is building
  // Raises the store revision to 2, while the publication in flight captured 1. Its completion
  // therefore cannot answer this add, which also needs its write on disk and not merely
  // searchable.
  auto answer = add(1, /*wait=*/true);
  shared().build_done = true;
  // One turn both completes a publication and starts the next. The clock has not moved since the
  // add, so it is the held reply, not the refresh interval, that makes the checkpoint due.
  loop().end_turn();  // completes the ordinary one, which does not cover the add
  EXPECT_FALSE(answer->done);
  EXPECT_EQ(shared().checkpoints, 1) << "the waiting add starts a checkpoint at once";
  EXPECT_EQ(shared().begins, 1);
}

TEST_F(WriterLoopTest, ReceiveTimeoutFollowsPendingWorkPublicationsAndHeldReplies) {
  start();
  EXPECT_EQ(loop().receive_timeout(), 250ms) << "idle";
  add(1, false);
  clock_ += 100ms;
  // The wait counts from the first pending write: 250 ms less the 100 ms that have passed. At 500
  // ms the remainder would be negative, and the loop returns zero instead.
  EXPECT_EQ(loop().receive_timeout(), 150ms) << "the rest of the refresh interval";
  clock_ += 400ms;
  EXPECT_EQ(loop().receive_timeout(), 0ms) << "overdue";
  loop().end_turn();
  ASSERT_TRUE(shared().in_flight);
  EXPECT_EQ(loop().receive_timeout(), kBusyPoll) << "a publication is building";
  shared().build_done = true;
  loop().end_turn();
  EXPECT_EQ(loop().receive_timeout(), 250ms);
  // The same write is pending and held, and the held reply decides: the loop polls at the busy
  // rate and does not sleep out the 250 ms refresh interval.
  add(1, /*wait=*/true);
  EXPECT_EQ(loop().held_replies(), 1u);
  EXPECT_EQ(loop().receive_timeout(), kBusyPoll) << "a reply is held";
}

// ---- held replies and limits -----------------------------------------------------------------

TEST_F(WriterLoopTest, WaitingAddIsAnsweredOnceCheckpointViewIsSwappedIn) {
  start();
  auto answer = add(2, /*wait=*/true);
  EXPECT_FALSE(answer->done);
  loop().end_turn();
  ASSERT_EQ(shared().checkpoints, 1);
  const uint64_t before = view_->snapshot_revision();
  loop().end_turn();  // still building
  EXPECT_FALSE(answer->done);
  shared().build_done = true;
  loop().end_turn();
  EXPECT_GT(view_->snapshot_revision(), before) << "a newer view is in place";
  // This is the store's own revision, 1 after one staged batch. The revision of the published view
  // is counted separately by the loop's generation.
  EXPECT_EQ(loop().schedules()[0].published_revision, 1u);
  ASSERT_TRUE(answer->ok());
  ASSERT_EQ(answer->json().size(), 1u);
  EXPECT_EQ(answer->json()[0]["request_id"], "r1");
  EXPECT_EQ(answer->json()[0]["success"], true);
  EXPECT_FALSE(answer->json()[0].contains("published")) << "the final responses, not the staged";
  EXPECT_EQ(loop().held_replies(), 0u);
}

TEST_F(WriterLoopTest, ACheckpointsViewIsSearchedBeforeItsFilesAndTheAddWaitsForThem) {
  start();
  shared().files_after_view = true;
  auto answer = add(2, /*wait=*/true);
  loop().end_turn();
  ASSERT_EQ(shared().checkpoints, 1);
  // The value while the checkpoint builds, kept to show that handing over the view does not move
  // it. The clock advances before each of the next steps, so that a change would be visible.
  const Instant started = loop().schedules()[0].last_checkpoint;
  const uint64_t before = view_->snapshot_revision();
  shared().build_done = true;
  clock_ += 100ms;
  loop().end_turn();
  EXPECT_GT(view_->snapshot_revision(), before) << "the view is in place before the files";
  EXPECT_EQ(loop().schedules()[0].published_revision, 1u);
  EXPECT_EQ(host_.views, 1);
  EXPECT_TRUE(shared().in_flight);
  EXPECT_FALSE(answer->done) << "a waiting add is answered once its files are written";
  EXPECT_EQ(loop().schedules()[0].last_checkpoint, started);
  EXPECT_EQ(loop().receive_timeout(), kBusyPoll);
  // A poll between the two steps: the files are still unwritten, so the target reports no view and
  // the reply stays held.
  loop().end_turn();
  EXPECT_FALSE(answer->done);

  shared().files_done = true;
  clock_ += 100ms;
  loop().end_turn();
  ASSERT_TRUE(answer->done);
  EXPECT_TRUE(answer->ok());
  EXPECT_FALSE(shared().in_flight);
  EXPECT_EQ(host_.views, 1) << "no second view for the files";
  EXPECT_EQ(loop().schedules()[0].last_checkpoint, clock_);
  EXPECT_EQ(shared().checkpoints, 1);
  EXPECT_EQ(shared().begins, 0);
}

TEST_F(WriterLoopTest, ThirtyThirdHeldReplyIsRefusedAndStagesNothing) {
  enum Kind { kWaitingAdd, kGroup, kWorkspaceDocuments, kBarrier, kUnjournaledUpsert };
  for (Kind kind : {kWaitingAdd, kGroup, kWorkspaceDocuments, kBarrier, kUnjournaledUpsert}) {
    SCOPED_TRACE(::testing::Message() << "command " << kind);
    host_.shared = LoopFakeTarget{};
    // Makes an upsert need a held reply like the other four kinds. Were it journaled, it would be
    // answered at once and the limit would not concern it.
    shared().journal = false;
    start();
    std::vector<std::shared_ptr<LoopAnswer>> held;
    // Fills the list without running a turn, so no checkpoint starts and no place becomes free
    // before the extra command arrives.
    for (std::size_t i = 0; i < kMaxHeldReplies; ++i)
      held.push_back(add(1, true));
    ASSERT_EQ(loop().held_replies(), kMaxHeldReplies);
    // Taken after the list is filled, since those adds raised the revision themselves. Any staging
    // by the refused command would raise it once more.
    const uint64_t revision = shared().store;

    auto [sender, answer] = loop_reply();
    switch (kind) {
      case kWaitingAdd:
        loop().handle(MemoryStore::Shared, StageAdds{loop_adds(1), true, std::move(sender)});
        break;
      case kGroup:
        loop().handle(MemoryStore::Shared,
                      ReplaceGroup{"group", "g", loop_documents(1), std::move(sender)});
        break;
      case kWorkspaceDocuments:
        loop().handle(MemoryStore::Shared,
                      ReplaceWorkspaceDocuments{loop_documents(1), std::move(sender)});
        break;
      case kBarrier:
        loop().handle(MemoryStore::Shared, Barrier{std::move(sender)});
        break;
      case kUnjournaledUpsert:
        loop().handle(MemoryStore::Shared,
                      UpsertDocuments{loop_documents(2), std::nullopt, std::move(sender)});
        break;
    }
    loop_expect_limit(*answer);
    EXPECT_EQ(shared().store, revision) << "nothing staged";
    EXPECT_EQ(shared().upserts_with_documents, 0);
    EXPECT_EQ(loop().held_replies(), kMaxHeldReplies);
    for (const auto& h : held)
      EXPECT_FALSE(h->done);
  }
}

TEST_F(WriterLoopTest, FullReplyListStillTakesRepliesAnsweredAtOnce) {
  start();
  for (std::size_t i = 0; i < kMaxHeldReplies; ++i)
    add(1, true);
  EXPECT_TRUE(add(1, false)->ok()) << "an add without waiting";
  auto journaled = upsert(1);
  ASSERT_TRUE(journaled->ok()) << "a journaled upsert";
  EXPECT_TRUE(journaled->json().is_null());
  // With room in the list, the same empty replacement would be answered at once because it changes
  // nothing.
  auto [sender, unchanged] = loop_reply();
  loop().handle(MemoryStore::Shared, ReplaceWorkspaceDocuments{{}, std::move(sender)});
  // The barrier limit comes first for a replacement, whatever it would change.
  loop_expect_limit(*unchanged);
}

TEST_F(WriterLoopTest, PendingDocumentLimitRefusesBeforeStaging) {
  struct Case {
    uint64_t shared_pending;
    uint64_t workspace_pending;
    MemoryStore store;
    bool refused;
  };
  // A command is refused if its documents would take the total above the limit, so reaching it
  // exactly is allowed: one below plus one fits. The last case shows that the total spans both
  // stores: the workspace alone is 20,000 short of the limit, and its command is still refused.
  const Case cases[] = {
      {kMaxPendingDocuments - 1, 0, MemoryStore::Shared, false},
      {kMaxPendingDocuments, 0, MemoryStore::Shared, true},
      {20'000, kMaxPendingDocuments - 20'000, MemoryStore::Workspace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shared_pending << " + " << c.workspace_pending);
    host_.shared = LoopFakeTarget{};
    with_workspace();
    shared().pending = c.shared_pending;
    workspace().pending = c.workspace_pending;
    start();
    auto answer = add(1, false, c.store);
    // Sent after the add on purpose. In the first case the add brings the count from one below the
    // limit to the limit itself, and this single document is then the one too many.
    auto upserted = [&] {
      auto [sender, a] = loop_reply();
      loop().handle(c.store, UpsertDocuments{loop_documents(1), std::nullopt, std::move(sender)});
      return a;
    }();
    LoopFakeTarget& target = host_.fake(c.store);
    if (c.refused) {
      loop_expect_limit(*answer);
      loop_expect_limit(*upserted);
      EXPECT_EQ(target.add_batches, 0);
      EXPECT_EQ(target.upserts_with_documents, 0);
      EXPECT_EQ(target.store, 0u);
    } else {
      EXPECT_TRUE(answer->ok());
      EXPECT_EQ(target.add_batches, 1);
      // The add filled the limit: the upsert's one document is over it.
      loop_expect_limit(*upserted);
    }
  }
}

TEST_F(WriterLoopTest, PublicationFailureFailsEveryHeldReplyAndRetriesAfterRefreshInterval) {
  with_workspace();
  start();
  auto waiting = add(1, /*wait=*/true);
  // A reply that depends only on the workspace store, which has no publication of its own yet. It
  // shows that a failure in the shared store fails every held reply, not just those waiting for
  // that store.
  auto group = replace_group(MemoryStore::Workspace);
  loop().end_turn();
  ASSERT_EQ(shared().checkpoints, 1);
  // The outer context comes first in the text, giving "write segment: disk full" in both the
  // printed line and the replies.
  shared().poll_error = Error("disk full").context("write segment");

  ::testing::internal::CaptureStderr();
  loop().end_turn();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "memory publication failed; durable journal retained: write segment: disk full\n");
  for (const auto& answer : {waiting, group}) {
    ASSERT_TRUE(answer->done);
    ASSERT_FALSE(answer->value->ok());
    EXPECT_EQ(answer->error().message(), "write segment: disk full");
  }
  EXPECT_EQ(loop().held_replies(), 0u);
  // The back-off runs from the failure. The write stays pending with its first_pending time kept,
  // because a failed publication loses nothing that was staged, and so the retry needs no new
  // command.
  EXPECT_EQ(loop().schedules()[0].retry_after, clock_ + 250ms);
  EXPECT_EQ(loop().schedules()[0].first_pending, clock_);
  shared().poll_error.reset();

  // One millisecond short of retry_after. The sum stays 1 from the checkpoint that failed, so
  // neither kind of publication has started again.
  clock_ += 249ms;
  loop().end_turn();
  EXPECT_EQ(shared().begins + shared().checkpoints, 1) << "backing off";
  clock_ += 1ms;
  loop().end_turn();  // the workspace store's turn in the rotation
  ASSERT_TRUE(workspace().in_flight);
  workspace().build_done = true;
  loop().end_turn();
  // An ordinary publication this time. The held replies that called for a checkpoint have been
  // answered with the error, so only the staged add is left to be published.
  EXPECT_EQ(shared().begins, 1) << "the retry publishes the staged add";
  EXPECT_TRUE(shared().in_flight);
}

TEST_F(WriterLoopTest, CaptureFailureFailsHeldRepliesAndBacksOff) {
  start();
  auto waiting = add(1, /*wait=*/true);
  shared().begin_error = Error("no build store");
  ::testing::internal::CaptureStderr();
  // The begin itself fails, so there is no publication to poll. The fake counts neither kind,
  // which is why begins goes from 0 to 1 once the back-off has passed.
  loop().end_turn();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "memory publication capture failed; durable journal retained: no build store\n");
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->error().message(), "no build store");
  shared().begin_error.reset();
  clock_ += 249ms;
  loop().end_turn();
  EXPECT_EQ(shared().begins, 0);
  clock_ += 1ms;
  loop().end_turn();
  EXPECT_EQ(shared().begins, 1);
}

TEST_F(WriterLoopTest, RepliesHearAFullDiskUnderThemButNeverTheirOwnFault) {
  struct Case {
    const char* name;
    Error failure;
    ErrorCode heard;
  };
  // Only the full disk keeps its kind. The others reach the caller as kUnknown, with their text
  // intact, since a code such as kInvalidArgument would tell the caller that its own request was
  // at fault when the failure lay in publishing other work.
  const std::vector<Case> cases = {
      {"a full disk", Error::from_errno(ENOSPC).context("write segment"), ErrorCode::kNoSpace},
      {"an operating system's EINVAL", Error::from_errno(EINVAL), ErrorCode::kUnknown},
      {"a request's refusal", Error(ErrorCode::kInvalidArgument, "bad"), ErrorCode::kUnknown},
      {"no particular kind", Error("no build store"), ErrorCode::kUnknown},
  };
  start();
  for (const Case& c : cases) {
    // A held reply whose checkpoint cannot start.
    auto waiting = add(1, /*wait=*/true);
    shared().begin_error = c.failure;
    ::testing::internal::CaptureStderr();
    loop().end_turn();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(waiting->done) << c.name;
    EXPECT_EQ(waiting->error().code(), c.heard) << c.name;
    EXPECT_EQ(waiting->error().message(), c.failure.to_string()) << c.name;
    shared().begin_error.reset();
    // Without this the next case's held add would meet the back-off of this failure, and its turn
    // would not try to start a checkpoint.
    clock_ += 250ms;  // past the back-off

    // A mutation whose stores cannot be flushed first.
    add(1, /*wait=*/false);
    shared().flush_error = c.failure;
    // The closure would succeed, so an error here can only come from settling the stores before it
    // runs.
    auto refused = mutate([](services::MemoryService&) -> Result<nlohmann::json> { return 1; });
    ASSERT_TRUE(refused->done) << c.name;
    EXPECT_EQ(refused->error().code(), c.heard) << c.name;
    EXPECT_EQ(refused->error().message(), c.failure.to_string()) << c.name;
    shared().flush_error.reset();
  }
}

TEST_F(WriterLoopTest, OlderGenerationNeverReplacesNewerView) {
  auto initial = std::make_shared<const services::MemoryReadView>(loop_empty_view());
  view_ = std::make_shared<memory_api::staged::PublishedView>(initial, 5);
  start();
  // Generations go on from the revision of the view in place, not from zero. Starting at 0 would
  // make the loop's first view, numbered 1, older than the 5 already published, and it would be
  // turned away.
  EXPECT_EQ(loop().generation(), 5u);

  ASSERT_TRUE(mutate([](services::MemoryService&) -> Result<nlohmann::json> { return 1; })->ok());
  EXPECT_EQ(loop().generation(), 6u);
  EXPECT_EQ(view_->snapshot_revision(), 6u);
  auto published = view_->get();
  EXPECT_NE(published, initial);
  EXPECT_EQ(published->store().snapshot_revision(), 6u) << "the view carries its generation";

  auto newer = std::make_shared<const services::MemoryReadView>(loop_empty_view());
  // Stands for a view put in place by someone else at revision 100. The next mutation still
  // advances the loop to 7 and succeeds, but 7 is not newer than 100 and its view is not taken.
  ASSERT_TRUE(view_->replace_if_newer(newer, 100));
  ASSERT_TRUE(mutate([](services::MemoryService&) -> Result<nlohmann::json> { return 2; })->ok());
  EXPECT_EQ(loop().generation(), 7u);
  EXPECT_EQ(view_->get(), newer);
  EXPECT_EQ(view_->snapshot_revision(), 100u);
}

TEST_F(WriterLoopTest, ShutdownAnswersHeldRepliesAfterFinalFlush) {
  start();
  // Makes the upsert below need a held reply, so that shutdown has two to answer: one covered by
  // the checkpoint in flight and one that only the final flush covers.
  shared().journal = false;
  auto waiting = add(1, /*wait=*/true);
  loop().end_turn();  // a checkpoint starts and is still building at shutdown
  ASSERT_TRUE(shared().in_flight);
  auto upserted = upsert(1);
  EXPECT_FALSE(upserted->done);
  const int views = host_.views;

  // First waits for the checkpoint, which brings persisted to 1, then flushes because the upsert
  // raised the store to 2. Both steps together cost one view, and the replies are answered once
  // the write is on disk.
  loop().shutdown();
  EXPECT_FALSE(shared().in_flight);
  EXPECT_EQ(shared().flushes, 1) << "the upsert came after the checkpoint began";
  EXPECT_EQ(shared().persisted, shared().store);
  EXPECT_EQ(host_.views, views + 1);
  ASSERT_TRUE(waiting->ok());
  EXPECT_EQ(waiting->json()[0]["request_id"], "r1");
  ASSERT_TRUE(upserted->ok());
  EXPECT_TRUE(upserted->json().is_null());
}

TEST_F(WriterLoopTest, ShutdownWithNothingNewBuildsNoView) {
  start();
  const int views = host_.views;
  // Nothing was staged, so store and persisted are both 0 and there is nothing to flush or to show
  // readers.
  loop().shutdown();
  EXPECT_EQ(host_.views, views);
  EXPECT_EQ(shared().flushes, 0);
}

TEST_F(WriterLoopTest, ShutdownFailureIsPrintedAndFailsHeldReplies) {
  start();
  auto waiting = add(1, /*wait=*/true);
  shared().flush_error = Error("flush").context("checkpoint");
  ::testing::internal::CaptureStderr();
  // No turn has run, so no checkpoint is in flight and the failure comes from the final flush. The
  // held reply gets that error and is not left without an answer.
  loop().shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "memory writer shutdown checkpoint failed: checkpoint: flush\n");
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->error().message(), "checkpoint: flush");
}

TEST_F(WriterLoopTest, UnjournaledUpsertWaitsForCheckpointJournaledIsAnsweredAtOnce) {
  start();
  auto journaled = upsert(2);
  ASSERT_TRUE(journaled->ok());
  EXPECT_EQ(loop().held_replies(), 0u);

  shared().journal = false;
  // Both upserts are staged by now, the journaled one included. One checkpoint covers them
  // together, and the reply waits for it because a checkpoint is the only thing that puts this
  // batch on disk.
  auto held = upsert(2);
  EXPECT_FALSE(held->done);
  EXPECT_EQ(shared().upserts_with_documents, 2);
  loop().end_turn();
  ASSERT_EQ(shared().checkpoints, 1);
  shared().build_done = true;
  loop().end_turn();
  ASSERT_TRUE(held->ok());
  EXPECT_TRUE(held->json().is_null());
}

TEST_F(WriterLoopTest, FailedCaptureAuditIsAnsweredButDocumentsStayStaged) {
  start();
  shared().audit_error = Error("audit log unwritable");
  // The audit follows the staging and cannot undo it. The caller hears the audit error although
  // its documents are in the store, and they are published after the refresh interval like any
  // other write.
  auto answer = upsert(2, CaptureAudit{"claude", "u1", "s1"});
  ASSERT_TRUE(answer->done);
  EXPECT_EQ(answer->error().message(), "audit log unwritable");
  EXPECT_EQ(shared().upserts_with_documents, 1);
  EXPECT_EQ(shared().audited_ids, (std::vector<std::string>{"doc0", "doc1"}));
  clock_ += 250ms;
  loop().end_turn();
  EXPECT_EQ(shared().begins, 1) << "the staged documents are published";
}

TEST_F(WriterLoopTest, UnchangedWorkspaceDocumentsAreAnsweredAtOnce) {
  start();
  auto [sender, answer] = loop_reply();
  loop().handle(MemoryStore::Workspace, ReplaceWorkspaceDocuments{{}, std::move(sender)});
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ(loop().held_replies(), 0u);
  // Without a workspace store the command falls to the shared one, so its schedule is the one to
  // check. An unset first_pending means the empty replacement did not start the refresh interval.
  EXPECT_FALSE(loop().schedules()[0].first_pending);
}

TEST_F(WriterLoopTest, BarrierWaitsForEveryStoreAndIsReleasedWhenCovered) {
  with_workspace();
  start();
  add(1, false, MemoryStore::Shared);
  add(1, false, MemoryStore::Workspace);
  auto flushed = barrier();
  // Three turns are enough: the first starts the shared checkpoint, the second completes it and
  // starts the workspace one, and the third completes that and releases the barrier. The bound
  // ends the test if the barrier is never released.
  for (int turn = 0; turn < 6 && !flushed->done; ++turn) {
    loop().end_turn();
    shared().build_done = true;
    workspace().build_done = true;
  }
  ASSERT_TRUE(flushed->ok());
  EXPECT_TRUE(flushed->json().is_null());
  EXPECT_EQ(shared().checkpoints, 1);
  EXPECT_EQ(workspace().checkpoints, 1);
}

// ---- mutations ---------------------------------------------------------------------------------

TEST_F(WriterLoopTest, MutateRunsOnSettledStoresAndResetsSchedules) {
  start();
  add(1, false);
  clock_ += 250ms;
  loop().end_turn();
  ASSERT_TRUE(shared().in_flight);
  add(1, false);  // staged while the publication builds
  // Moves the clock well away from start and from the publication, so that last_checkpoint equal
  // to clock_ below can only have been set by the mutation.
  clock_ += 5s;

  bool settled_when_run = false;
  // Records the state while the closure runs. The publication in flight covers revision 1 and the
  // store is at 2, so waiting for it is not enough: a flush must follow before the closure may
  // touch the service.
  auto answer = mutate([&](services::MemoryService& service) -> Result<nlohmann::json> {
    settled_when_run = !shared().in_flight && shared().persisted == shared().store &&
                       shared().snapshot == shared().store && &service == &shared().live;
    return nlohmann::json{{"removed", 3}};
  });
  EXPECT_TRUE(settled_when_run);
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ(answer->json()["removed"], 3);
  EXPECT_EQ(shared().waits, 2);
  const StoreSchedule& entry = loop().schedules()[0];
  EXPECT_FALSE(entry.first_pending);
  EXPECT_FALSE(entry.checkpoint_in_flight);
  EXPECT_EQ(entry.last_checkpoint, clock_);
  EXPECT_EQ(entry.published_revision, shared().store);
  // Only the mutation's own view is published. The publication finished inside the wait instead of
  // at a poll, so it brought no separate view that would have made this 2.
  EXPECT_EQ(view_->snapshot_revision(), 1u);
  loop().end_turn();
  EXPECT_EQ(shared().begins, 1) << "nothing left to publish";
}

TEST_F(WriterLoopTest, MutateAnswersClosureErrorAndSettleErrorWithoutRunning) {
  start();
  auto failed = mutate([](services::MemoryService&) -> Result<nlohmann::json> {
    // An error from the closure is about the caller's own request, so its code is passed on
    // unchanged, unlike errors from settling the stores.
    return Error(ErrorCode::kNotFound, "no such memory");
  });
  ASSERT_TRUE(failed->done);
  EXPECT_EQ(failed->error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(failed->error().message(), "no such memory");

  // Leaves the store ahead of what is on disk, so the next mutation has something to flush and
  // meets flush_error.
  add(1, false);
  shared().flush_error = Error("disk full");
  bool ran = false;
  auto refused = mutate([&](services::MemoryService&) -> Result<nlohmann::json> {
    ran = true;
    return nullptr;
  });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(refused->done);
  EXPECT_EQ(refused->error().message(), "disk full");
}

TEST_F(WriterLoopTest, WorkspaceCommandsLandInSharedStoreWithoutNestedOne) {
  start();
  auto answer = add(1, /*wait=*/true, MemoryStore::Workspace);
  EXPECT_EQ(shared().add_batches, 1);
  loop().end_turn();
  shared().build_done = true;
  loop().end_turn();
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ(answer->json()[0]["request_id"], "r1");
}

// The writer gives memory back to the system only when idle: never while a write waits to be
// published, a publication builds or a reply is held.
TEST_F(WriterLoopTest, TheLoopIsIdleOnlyWithNothingPendingBuildingOrHeld) {
  start();
  EXPECT_TRUE(loop().idle());
  add(1, /*wait=*/false);
  EXPECT_FALSE(loop().idle()) << "a write waits for its publication";
  clock_ += 250ms;
  loop().end_turn();
  ASSERT_EQ(shared().begins, 1);
  EXPECT_FALSE(loop().idle()) << "a publication builds";
  shared().build_done = true;
  loop().end_turn();
  // The write is searchable but not yet on disk, and that alone does not keep the loop from being
  // idle. The barrier below needs persisted to catch up, so it is held although nothing is left to
  // publish.
  EXPECT_TRUE(loop().idle());
  auto held = barrier();
  EXPECT_FALSE(held->done) << "the publication's files are not written yet";
  EXPECT_FALSE(loop().idle()) << "a reply is held";
}

// A view that a publication replaces is handed to the caller to drop, never freed under a lock.
TEST_F(WriterLoopTest, AReplacedViewIsRetiredForTheCallerToDrop) {
  // Starts from a real view, because the fixture's default holds none and there would be nothing
  // to retire.
  view_ = std::make_shared<memory_api::staged::PublishedView>(
      std::make_shared<const services::MemoryReadView>(loop_empty_view()), 0);
  start();
  const auto first = view_->get();
  add(1, /*wait=*/false);
  clock_ += 250ms;
  loop().end_turn();
  shared().build_done = true;
  loop().end_turn();
  EXPECT_NE(view_->get(), first) << "a new view is in place";
  // Taking the list also empties it, so each replaced view is handed over once. The test's own
  // share in first keeps the old view alive, which makes the comparison of pointers below
  // meaningful.
  auto retired = loop().take_retired();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0], first);
  EXPECT_TRUE(loop().take_retired().empty());
}

// ---- runs of adds sharing one journal sync
// --------------------------------------------------------

TEST_F(WriterLoopTest, AddsOfARunAreAnsweredOnlyOnceTheirJournalLinesAreSynced) {
  kelvarin::testing::TempDir dir("writer-adds-run");
  start();
  // Gives the fake a real journal in the temporary directory, so the test can count lines that
  // were actually written and see whether a sync group was current when they were appended.
  shared().journal_file = pipeline::store::Journal::of_store_dir(dir.path());
  loop().begin_adds();
  ASSERT_TRUE(loop().adds_open());
  auto first = add(1, /*wait=*/false);
  EXPECT_TRUE(shared().staged_in_group) << "the service appends within the writer's group";
  auto second = add(2, /*wait=*/false);
  auto waiting = add(1, /*wait=*/true);
  EXPECT_EQ(shared().add_batches, 3);
  EXPECT_FALSE(first->done) << "nothing is answered before the sync";
  EXPECT_FALSE(second->done);
  EXPECT_FALSE(waiting->done);
  EXPECT_EQ(loop().held_replies(), 0u) << "a reply is held only once its line is synced";

  // Ends the group and then settles the three replies by kind: the two that do not wait are
  // answered, and the waiting one moves to the held list, which is why held_replies goes from 0 to
  // 1 here.
  loop().end_adds();
  EXPECT_FALSE(loop().adds_open());
  EXPECT_EQ(pipeline::store::JournalSyncGroup::current(), nullptr);
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(second->ok());
  EXPECT_EQ(first->json()[0]["request_id"], "r1");
  EXPECT_FALSE(waiting->done) << "held for a checkpoint, as outside a run";
  EXPECT_EQ(loop().held_replies(), 1u);
  auto contents = shared().journal_file->read();
  ASSERT_TRUE(contents.ok());
  // The journal has one line for each request, not for each message: three requests with four
  // messages between them give three lines.
  EXPECT_EQ(std::count(contents->begin(), contents->end(), '\n'), 3) << "every line written";

  // Outside a run an add is answered at once, its line synced on its own.
  auto alone = add(1, /*wait=*/false);
  EXPECT_FALSE(shared().staged_in_group);
  EXPECT_TRUE(alone->ok());
}

TEST_F(WriterLoopTest, RepliesHeldWithinARunCountAgainstTheLimitOfHeldReplies) {
  start();
  loop().begin_adds();
  std::vector<std::shared_ptr<LoopAnswer>> held;
  // During a run these are not yet counted by held_replies, so the limit has to include the
  // waiting adds of the run itself. Otherwise end_adds would put more replies on the held list
  // than it may hold.
  for (std::size_t i = 0; i < kMaxHeldReplies; ++i)
    held.push_back(add(1, /*wait=*/true));
  // Refused at once, inside the run. Nothing was staged for it, so there is no journal line whose
  // sync its answer would have to wait for.
  auto refused = add(1, /*wait=*/true);
  loop_expect_limit(*refused);
  EXPECT_EQ(shared().add_batches, static_cast<int>(kMaxHeldReplies)) << "refused before staging";
  auto answered = add(1, /*wait=*/false);
  EXPECT_FALSE(answered->done);
  loop().end_adds();
  EXPECT_TRUE(answered->ok());
  EXPECT_EQ(loop().held_replies(), kMaxHeldReplies);
  for (const auto& answer : held)
    EXPECT_FALSE(answer->done);
}

// ---- over a memory service ---------------------------------------------------------------------

// The pending documents the service target keeps count of are those its pending requests hold,
// after batches that stage a request again, repeat one within the batch, or change nothing.
TEST(ServiceTargetTest, PendingDocumentsFollowWhatEachBatchStages) {
  struct Step {
    std::vector<std::pair<std::string, std::size_t>> requests;  // request id, messages
    uint64_t pending;
  };
  // The running totals: 2, then 2 + 1 + 3 = 6, then 8 and not 10 because the repeated request
  // counts once, then 8 again for a request staged before, then 9.
  const Step steps[] = {
      {{{"a", 2}}, 2},           {{{"b", 1}, {"c", 3}}, 6},
      {{{"d", 2}, {"d", 2}}, 8},  // the same request twice in one batch
      {{{"a", 2}}, 8},            // staged again as it was
      {{{"e", 1}}, 9},
  };
  services::MemoryService service = loop_empty_service();
  ServiceTarget target(service);
  EXPECT_EQ(target.pending_documents(), 0u);
  for (const Step& step : steps) {
    std::vector<AddRequest> batch;
    for (const auto& [id, messages] : step.requests)
      batch.push_back(loop_adds(messages, id)[0]);
    SCOPED_TRACE(::testing::Message() << "after " << step.requests.front().first);
    auto staged = target.stage_add_batch(batch);
    ASSERT_TRUE(staged.ok()) << staged.error().to_string();
    // Counted directly from the service's own pending requests, so the target's count is compared
    // with what the service really holds as well as with the expected number.
    uint64_t walked = 0;
    for (const auto& [key, doc_ids] : service.pending_requests())
      walked += doc_ids.size();
    EXPECT_EQ(walked, step.pending);
    EXPECT_EQ(target.pending_documents(), step.pending);
  }
  ASSERT_TRUE(target.flush().ok());
  EXPECT_EQ(target.pending_documents(), 0u);
  // A change behind the target's back (a closure on the service) is counted afresh.
  ASSERT_TRUE(target.stage_add_batch(loop_adds(2, "f")).ok());
  EXPECT_EQ(target.pending_documents(), 2u);
  // Flushes through the service and not through the target, so the target is not told. Its count
  // of 2 would be stale if it trusted the figure it had kept.
  ASSERT_TRUE(target.service().flush().ok());
  EXPECT_EQ(target.pending_documents(), 0u);
}

TEST(WriterLoopServiceTest, WaitingAddOnInMemoryServiceIsAnsweredAfterCheckpoint) {
  auto shared = std::make_shared<LockedMemoryService>(loop_empty_service());
  ServiceHost host(shared);
  Result<services::MemoryReadView> initial = shared->service.published_read_view();
  ASSERT_TRUE(initial.ok()) << initial.error().to_string();
  auto view = std::make_shared<memory_api::staged::PublishedView>(
      std::make_shared<const services::MemoryReadView>(std::move(*initial)), 0);
  // Uses the real clock and a real build, unlike the fixture. The loop is declared after the host
  // and the view, so it is destroyed before them.
  WriterLoop loop(host, view, WriteSchedule{}, &Clock::now);

  auto [sender, answer] = loop_reply();
  loop.handle(MemoryStore::Shared, StageAdds{loop_adds(2), true, std::move(sender)});
  const Instant deadline = Clock::now() + 20s;
  // Turns are what drive the checkpoint and answer the reply, so the loop has to be called
  // repeatedly. The short sleep leaves the build time to progress, and the deadline turns a lost
  // reply into a failure instead of a hang.
  while (!answer->done && Clock::now() < deadline) {
    loop.end_turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(answer->done) << "unanswered";
  ASSERT_TRUE(answer->value->ok()) << answer->error().to_string();
  ASSERT_EQ(answer->json().size(), 1u);
  EXPECT_EQ(answer->json()[0]["request_id"], "r1");
  EXPECT_EQ(answer->json()[0]["success"], true);
  // The latest generation is the one readers see, so no view the loop built was turned away as
  // older.
  EXPECT_EQ(view->snapshot_revision(), loop.generation());
  EXPECT_GT(loop.generation(), 0u);
  EXPECT_EQ(loop.held_replies(), 0u);
  loop.end_turn();
  EXPECT_EQ(loop.receive_timeout(), 250ms) << "idle again: everything published and on disk";
}

}  // namespace
}  // namespace kelvarin::server::server_writer
