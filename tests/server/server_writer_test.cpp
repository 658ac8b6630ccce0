// The staged writer over a real memory service in a temporary store: what each kind of write is
// answered with and when, what the read view shows meanwhile, and how a full, stopped or
// misconfigured writer refuses.
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/store/open_options.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"
#include "server/server_writer.hpp"
#include "server/writer_peer.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server::server_writer {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::memory_api::AddRequest;
using services::MemoryService;
using namespace std::chrono_literals;

// Each request belongs to user u1 and session s1. sw_visible searches as u1, and the delete test
// builds its document id from u1, so those would miss the memory if the user here changed.
AddRequest sw_request(const std::string& id, const std::string& text) {
  return AddRequest{id, {{"user", std::nullopt, text, std::nullopt, std::nullopt}}, "u1", "s1"};
}

SharedMemoryService sw_open(const fs::path& dir) {
  // The store is opened with the segmented options, and the service is wrapped together with its
  // mutex, because the writer thread and the test both reach it.
  auto opened = MemoryService::at_path(dir, pipeline::store::segmented_store_options());
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  return std::make_shared<LockedMemoryService>(std::move(opened).value());
}

// Runs an asynchronous writer operation to its answer.
template <typename Start>
WriterAnswer sw_await(Start start) {
  // The handler is bound to this private context, so it runs on the calling thread inside run().
  // That is why it can write to the local answer without a lock.
  boost::asio::io_context io;
  // Nothing is queued on the context while the writer is still working. Without the guard, run()
  // would return at once and the placeholder would be handed back as the answer.
  auto guard = boost::asio::make_work_guard(io);
  // No test expects status 999, so the placeholder cannot be mistaken for a real answer such as 0
  // for success.
  WriterAnswer answer{999, nullptr, std::nullopt};
  start(boost::asio::bind_executor(io, [&](WriterAnswer got) {
    answer = std::move(got);
    // Dropping the guard lets run() return once this handler has finished; otherwise sw_await
    // would never come back.
    guard.reset();
  }));
  io.run();
  return answer;
}

// A file that cannot be opened counts as 0 lines, the same as an empty one. A last line without a
// newline still counts.
std::size_t sw_lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);)
    ++lines;
  return lines;
}

// Whether the published view finds the user's memory with this text.
bool sw_visible(const StagedWriter& writer, const std::string& text) {
  // The search goes through the writer's read view and not through the service, so it shows what
  // has been published. Any hit counts and its text is not compared, which is enough because the
  // tests calling this keep a single memory in the store.
  records::memory_api::SearchRequest request;
  request.query = text;
  request.user_id = "u1";
  request.top_k = 5;
  auto hits = writer.read_view()->search_cached(request);
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  // A failed search is recorded as a test failure and then reported as not visible, so hits is not
  // dereferenced without a value.
  return hits.ok() && !hits->empty();
}

// The thread before the handle: the handle goes first, then the thread is joined.
struct Running {
  // The test keeps its own reference so that it can look at the store behind the writer, holding
  // the service's mutex while it does.
  SharedMemoryService shared;
  WriterThread thread;
  // The optional lets a test drop the handle early with reset() and then join the thread itself.
  std::optional<StagedWriter> writer;
};

// Opens the store and starts a writer over it. An omitted schedule means the defaults of
// WriteSchedule.
Running sw_start(const fs::path& dir, WriteSchedule schedule = {}) {
  Running running{sw_open(dir), {}, std::nullopt};
  auto started = StagedWriter::start_with_schedule(running.shared, schedule);
  EXPECT_TRUE(started.ok()) << started.error().to_string();
  // The handle and the thread are moved out because started is destroyed on return. What remains
  // is the handle in running, which the shutdown test relies on when it drops it.
  running.writer.emplace(std::move(started->writer));
  running.thread = std::move(started->thread);
  return running;
}

TEST(StagedWriterTest, AnAddWithoutWaitIsAnsweredAtOnceAndPublishedAboutARefreshLater) {
  testing::TempDir dir("writer-add");
  Running running = sw_start(dir.path());
  // The clock starts before the add is sent, so the measured time includes handing it over.
  const auto start = std::chrono::steady_clock::now();
  const WriterAnswer answer = sw_await([&](auto handler) {
    running.writer->add({sw_request("r1", "The heron nests by the mill.")}, false, handler);
  });
  const auto answered = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answer.status, 0);
  // The answer's value is a variant. An add without wait gives staged responses and an add with
  // wait gives AddResponse values, so a null pointer here means the wrong kind of answer came
  // back.
  const auto* staged =
      std::get_if<std::vector<memory_api::staged::StagedAddResponse>>(&answer.value);
  ASSERT_NE(staged, nullptr);
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_FALSE(staged->front().published);
  // The add is already one line in the journal when it is answered, although the response says it
  // is not yet published.
  EXPECT_EQ(sw_lines(dir.path() / "pending-adds.jsonl"), 1u);
  // The memory is expected to be hidden only if the answer came quickly. On a slow machine the
  // refresh may already have happened, and checking then would fail for no good reason.
  if (answered < 200ms) {
    EXPECT_FALSE(sw_visible(*running.writer, "heron mill"));
  }

  while (!sw_visible(*running.writer, "heron mill")) {
    // The assertion leaves the test after 5 seconds, so a view that never refreshes fails the test
    // and does not hang it.
    ASSERT_LT(std::chrono::steady_clock::now() - start, 5s) << "never published";
    std::this_thread::sleep_for(5ms);
  }
  // The lower bound shows that publication waits for the refresh: after a quick add, a view
  // published together with the answer would be found well before 240 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
}

TEST(StagedWriterTest, AnAddWithWaitIsAnsweredOnceACheckpointCoversIt) {
  testing::TempDir dir("writer-wait");
  Running running = sw_start(dir.path());
  // The true argument asks for the wait, so sw_await returns only when the add has its final
  // answer.
  const WriterAnswer answer = sw_await([&](auto handler) {
    running.writer->add({sw_request("r1", "Otters play below the weir.")}, true, handler);
  });
  ASSERT_EQ(answer.status, 0);
  const auto* added = std::get_if<std::vector<records::memory_api::AddResponse>>(&answer.value);
  ASSERT_NE(added, nullptr);
  ASSERT_EQ(added->size(), 1u);
  EXPECT_TRUE(added->front().success);
  EXPECT_EQ(added->front().request_id, "r1");
  EXPECT_TRUE(added->front().adjudication.has_value());
  // There is no polling here, unlike in the test without wait: the view must already hold the
  // memory when the answer arrives.
  EXPECT_TRUE(sw_visible(*running.writer, "otters weir"));
  // The journal file still exists but is empty. file_size would throw if the file had been
  // removed.
  EXPECT_EQ(fs::file_size(dir.path() / "pending-adds.jsonl"), 0u) << "the journal is cut";
}

TEST(StagedWriterTest, AWorkspaceReplacementIsAnsweredOnceACheckpointCoversIt) {
  testing::TempDir project("writer-pages");
  const fs::path state = project.path() / ".kelvarin";
  auto main = MemoryService::at_path(state / "memory", pipeline::store::segmented_store_options());
  auto pages = MemoryService::at_path(state / "workspace-memory",
                                      pipeline::store::segmented_store_options());
  ASSERT_TRUE(main.ok() && pages.ok());
  // The workspace store has to be attached now, because main is moved into the locked service on
  // the next line.
  main->retain_workspace_store(std::move(pages).value());
  auto shared = std::make_shared<LockedMemoryService>(std::move(main).value());
  // sw_start is not used here because it opens a single store, and this test needs a service that
  // also carries the workspace store.
  auto started = StagedWriter::start_with_schedule(shared, {});
  ASSERT_TRUE(started.ok()) << started.error().to_string();

  records::source::SourceDocument page;
  page.doc_id = page.source = "guide.md";
  page.content = "# Guide\n\nThe kingfisher returns in spring.";
  page.concept_ = "guide";
  // The length is the size of the content in bytes, here 42, and is set by hand to match the text
  // above.
  page.doc_length = page.content.size();
  const WriterAnswer answer = sw_await([&](auto handler) {
    started->writer.for_workspace().replace_workspace_documents({page}, handler);
  });
  ASSERT_EQ(answer.status, 0);
  // The writer thread is still running, so the store is read under a shared lock.
  std::shared_lock lock(shared->mutex);
  const pipeline::store::IndexStore& store = shared->service.workspace_store()->store();
  EXPECT_NE(store.source_document_by_id("guide.md"), nullptr);
  // A checkpoint revision at or above the store revision means that no change in the store is
  // newer than the last checkpoint.
  EXPECT_GE(store.checkpoint_revision(), store.store_revision());
  // The page is also found through the view of the plain handle, not just through the one returned
  // by for_workspace().
  EXPECT_NE(started->writer.read_view()->store().source_document_by_id("guide.md"), nullptr);
}

TEST(StagedWriterTest, AMutationIsVisibleWhenItAnswers) {
  testing::TempDir dir("writer-mutate");
  Running running = sw_start(dir.path());
  // The add waits, so the memory is published before the delete. Otherwise its absence at the end
  // could just mean that it had never been shown.
  ASSERT_EQ(sw_await([&](auto handler) {
              running.writer->add({sw_request("r1", "Swifts scream over the roofs.")}, true,
                                  handler);
            }).status,
            0);
  ASSERT_TRUE(sw_visible(*running.writer, "swifts roofs"));
  // The id is derived from the same user and request id that the add used, so the test needs no
  // lookup to find the document.
  const std::string id = records::memory_api::memory_document_id("u1", "r1", 0);
  // The closure may capture id by reference because the call blocks until the mutation has been
  // answered.
  auto removed = running.writer->mutate_blocking<bool>(
      [&](MemoryService& service) { return service.delete_("u1", id); });
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(sw_visible(*running.writer, "swifts roofs"));
}

TEST(StagedWriterTest, UpsertsGroupsAndAsynchronousMutationsAreAnswered) {
  testing::TempDir dir("writer-kinds");
  Running running = sw_start(dir.path());
  // The session_id filter is what replace_group matches on below, so the second argument decides
  // which group a document falls into.
  auto doc = [](const std::string& id, const std::string& session) {
    records::source::SourceDocument document;
    document.doc_id = id;
    document.source = "capture://" + id;
    document.content = "Captured " + id + " beside the estuary.";
    document.concept_ = "capture";
    document.doc_length = document.content.size();
    document.filters["session_id"] = session;
    return document;
  };
  ASSERT_TRUE(running.writer->upsert_documents_blocking({doc("a", "s1"), doc("b", "s1")}).ok());
  // Session s1 holds a and b, and the new content of the group is b alone, so a has to disappear
  // while b stays.
  ASSERT_EQ(sw_await([&](auto handler) {
              running.writer->replace_group("session_id", "s1", {doc("b", "s1")}, handler);
            }).status,
            0);
  {
    // The inner scope releases the shared lock before the next write is sent, so this thread does
    // not hold the service while it waits for the writer.
    std::shared_lock lock(running.shared->mutex);
    const pipeline::store::IndexStore& store = running.shared->service.store();
    EXPECT_EQ(store.source_document_by_id("a"), nullptr);
    EXPECT_GE(store.checkpoint_revision(), store.store_revision()) << "answered after a checkpoint";
  }
  // Document c carries session s2 but is offered as content of group s1. The whole request is
  // refused and c does not reach the store, as the count at the end confirms.
  const WriterAnswer outside = sw_await([&](auto handler) {
    running.writer->replace_group("session_id", "s1", {doc("c", "s2")}, handler);
  });
  EXPECT_EQ(outside.status, 422) << "a document outside the group is the caller's mistake";
  ASSERT_TRUE(outside.failure.has_value());
  EXPECT_EQ(outside.failure->message(), "source group mismatch");

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::optional<Result<WriterValue>> mutated;
  // This is the callback form of a mutation. The context and guard do the same work as in
  // sw_await, written out here because the handler receives a Result and not a WriterAnswer.
  running.writer->mutate(MutateClosure([](MemoryService& service) {
                           return Result<uint64_t>(service.reads().docs_count());
                         }),
                         boost::asio::bind_executor(io, [&](Result<WriterValue> result) {
                           mutated.emplace(std::move(result));
                           guard.reset();
                         }));
  io.run();
  ASSERT_TRUE(mutated.has_value());
  ASSERT_TRUE(mutated->ok()) << mutated->error().to_string();
  // The first star opens the optional and the second the Result. The count is 1 because a and b
  // were added, a was dropped by the group replacement and c was refused.
  EXPECT_EQ(std::get<uint64_t>(**mutated), 1u);
}

TEST(StagedWriterTest, AFullChannelRefusesAtOnce) {
  testing::TempDir dir("writer-full");
  Running running = sw_start(dir.path());
  // The writer runs a mutation that waits for the test: the channel fills behind it.
  std::promise<void> release;
  // The closure waits on this future inside the writer, which keeps the writer occupied until the
  // test sets the promise.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // The blocking call needs a thread of its own: it returns only after release is set, and this
  // thread is the one that sets it.
  auto busy = std::async(std::launch::async, [&] {
    return running.writer->mutate_blocking_value(MutateClosure([&](MemoryService&) {
      entered.set_value();
      released.wait();
      return Result<WriterValue>(WriterValue());
    }));
  });
  // Once the closure has been entered, its command has left the channel and every slot is free.
  // Without this wait it could still occupy a slot, and the last send of the loop would be
  // refused.
  entered.get_future().wait();
  std::vector<std::shared_ptr<ReplyState>> queued;
  for (std::size_t i = 0; i < kChannelCapacity; ++i) {
    // The sender travels with the barrier, while the state stays here so that the reply can be
    // collected after the writer is released.
    auto [sender, state] = make_reply();
    // send returns 0 for an accepted command and otherwise the status of the refusal.
    ASSERT_EQ(running.writer->send(Barrier{std::move(sender)}), 0) << i;
    queued.push_back(state);
  }
  auto [sender, refused] = make_reply();
  EXPECT_EQ(running.writer->send(Barrier{std::move(sender)}), 429);
  EXPECT_FALSE(refused->wait().has_value()) << "the refused reply is closed at once";
  // This call must refuse and not wait for room: the writer is held until release is set further
  // down on this same thread, so waiting would never end.
  auto blocked = running.writer->mutate_blocking<uint64_t>(
      [](MemoryService&) -> Result<uint64_t> { return uint64_t{1}; });
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "pending write limit reached");
  EXPECT_EQ(mutation_status(blocked.error(), 500), 429);

  // The release has to come before busy.get(), which waits for the held mutation to finish.
  release.set_value();
  EXPECT_TRUE(busy.get().ok());
  // The refusals cost the accepted commands nothing: each queued barrier still gets a successful
  // reply once the writer moves on.
  for (const auto& state : queued) {
    auto answer = state->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok());
  }
}

TEST(StagedWriterTest, AStoppedWriterRefusesWith503) {
  // No thread or store is needed. A channel whose receiver is closed behaves like one whose writer
  // has gone, and the test peer builds a handle directly over it.
  auto channel = std::make_shared<CommandChannel>(kChannelCapacity);
  channel->close_receiver();
  StagedWriter writer = StagedWriterTestPeer::over(channel);
  auto [sender, state] = make_reply();
  EXPECT_EQ(writer.send(Barrier{std::move(sender)}), 503);
  auto stopped = writer.mutate_blocking<bool>([](MemoryService&) -> Result<bool> { return true; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "resident memory writer stopped");
  EXPECT_EQ(mutation_status(stopped.error(), 500), 503);
  // The callback form reports the same status as the raw send and the blocking call, and its
  // handler is still called, since sw_await would otherwise not return.
  EXPECT_EQ(sw_await([&](auto handler) { writer.flush(handler); }).status, 503);
}

TEST(StagedWriterTest, AFailuresStatusSaysWhoseFaultItIs) {
  // Each row gives an error, the status it maps to and whether StagedWriter::status also writes it
  // to stderr. Refusals caused by the request, a full channel or a stopped writer stay silent.
  struct Case {
    Error error;
    uint16_t status;
    bool printed;  // a fault of the service is the operator's to see
  };
  // A full disk and an exhausted quota both give 507, even when context has been added around the
  // errno. Another errno such as EIO, or an error with only a message, ends at 500.
  const std::vector<Case> cases = {
      {Error(ErrorCode::kInvalidArgument, "user_id must not be empty"), 422, false},
      {Error(ErrorCode::kAlreadyExists, "request_id was already used with different content"), 409,
       false},
      {pending_write_limit_error(), 429, false},
      {writer_stopped_error(), 503, false},
      {Error::from_errno(ENOSPC).context("appending the journal"), 507, true},
      {Error::from_errno(EDQUOT), 507, true},
      {Error::from_errno(EIO), 500, true},
      {Error("disk on fire"), 500, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mutation_status(c.error, 500), c.status) << c.error.to_string();
    ::testing::internal::CaptureStderr();
    // mutation_status only maps the error, while this call maps it and may print, so stderr is
    // captured around it alone.
    EXPECT_EQ(StagedWriter::status(c.error), c.status) << c.error.to_string();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The whole output is compared, so an extra line, or any output for a silent case, fails the
    // test.
    EXPECT_EQ(printed, c.printed ? "staged mutation failed: " + c.error.to_string() + "\n" : "")
        << c.error.to_string();
  }
  // The route's own status for everything else.
  EXPECT_EQ(mutation_status(Error("tool refused"), 422), 422);
  // The general unavailable code is not turned into 503. It takes the route's fallback of 500,
  // unlike the error for a stopped writer.
  EXPECT_EQ(mutation_status(Error(ErrorCode::kUnavailable, "no writer"), 500), 500);
}

TEST(StagedWriterTest, ABadScheduleStartsNothing) {
  testing::TempDir dir("writer-schedule");
  SharedMemoryService shared = sw_open(dir.path());
  // Each schedule has exactly one zero and two positive values, so each of the three checks is
  // exercised by itself.
  for (const WriteSchedule& schedule : {WriteSchedule{0ms, 512, 30s}, WriteSchedule{250ms, 0, 30s},
                                        WriteSchedule{250ms, 512, 0ms}}) {
    auto started = StagedWriter::start_with_schedule(shared, schedule);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "write schedule values must be positive");
  }
  // The service has no read view afterwards, so the refusal came before anything was published on
  // it.
  EXPECT_EQ(shared->service.read_view_handle(), nullptr);
}

TEST(StagedWriterTest, AnswersOfAnotherKindAreErrors) {
  testing::TempDir dir("writer-kind");
  Running running = sw_start(dir.path());
  auto text = running.writer->mutate_blocking_value(
      MutateClosure([](MemoryService&) { return Result<json>(json("seven")); }));
  ASSERT_TRUE(text.ok());
  // The stored value is the JSON string "seven". Asking for another kind gives an error, with no
  // conversion attempted and no exception thrown.
  EXPECT_FALSE(writer_value_as<uint64_t>(*text).ok());
  EXPECT_FALSE(writer_value_as<bool>(*text).ok());
  EXPECT_FALSE(writer_value_as<std::optional<records::memory_api::MemoryRecord>>(*text).ok());
  EXPECT_EQ(*writer_value_as<json>(*text), json("seven"));
  EXPECT_EQ(*writer_value_as<uint64_t>(WriterValue(uint64_t{7})), 7u);

  // An empty optional stands for a service without a writer. The closure would have succeeded with
  // 0, so the error shows that its result was not used.
  const std::optional<StagedWriter> none;
  auto unavailable = write_workspace_mutation<uint64_t>(
      none, [](MemoryService&) -> Result<uint64_t> { return 0; });
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().message(), "resident memory writer is unavailable");
}

TEST(StagedWriterTest, TheLastHandleGoneLeavesAnEmptyJournal) {
  testing::TempDir dir("writer-stop");
  {
    // The scope ends before the store is opened again, so the first service and its writer are
    // gone by then.
    Running running = sw_start(dir.path());
    for (int i = 0; i < 3; ++i) {
      const std::string id = "r" + std::to_string(i);
      // These adds do not wait, so they may still be only in the journal when the handle is
      // dropped. That leaves the shutdown some work to finish.
      ASSERT_EQ(sw_await([&](auto handler) {
                  running.writer->add({sw_request(id, "Note " + id + " on the tides.")}, false,
                                      handler);
                }).status,
                0);
    }
    // The handle must go before the join, because the thread runs until the last handle is gone.
    running.writer.reset();
    running.thread.join();
    // The size is read after the join, when the writer can no longer touch the file.
    EXPECT_EQ(fs::file_size(dir.path() / "pending-adds.jsonl"), 0u);
  }
  SharedMemoryService reopened = sw_open(dir.path());
  // The journal is empty, so all three notes must have come from the store itself.
  EXPECT_EQ(reopened->service.reads().docs_count(), 3u);
}

}  // namespace
}  // namespace kelvarin::server::server_writer
