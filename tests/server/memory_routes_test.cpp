// The memory routes through the router, in process: what each route family answers when the
// writer is full, stopped or failing; the mutation lock (tried before a body is read, one
// mutation at a time, free again once the first answers); the tenant check before anything is
// read; the key-phrase catch-up that fails open; and, with a real workspace writer, the searches'
// wire forms and the provider search that is not limited to one user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json_tree.hpp"
#include "fakes/fake_relations.hpp"
#include "memory_api/staged.hpp"
#include "pipeline/store/index_store.hpp"
#include "server/jwt_mint.hpp"
#include "server/route_call.hpp"
#include "server/router.hpp"
#include "server/test_state.hpp"
#include "server/workspaces.hpp"
#include "server/writer_peer.hpp"
#include "services/memory_service_audit.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using server_writer::CommandChannel;
using server_writer::StagedWriterTestPeer;
namespace api = records::memory_api;

// One secret on both sides: mr_jwt signs with it and the tests put the same string in
// `jwt_secret`, so a token from mr_jwt passes the signature check and a refusal can come only from
// the user it names.
constexpr const char* kMrSecret = "memory-routes-secret";

// Builds an add request with one user message, always in session "s1". The tests that need several
// adds pass different request ids; reusing an id with other content is itself a case, which the
// service answers with 409.
std::string mr_add_body(const std::string& user, const std::string& request_id = "r1",
                        const std::string& content = "The heron nests by the mill") {
  return json{{"request_id", request_id},
              {"messages", json::array({{{"role", "user"}, {"content", content}}})},
              {"user_id", user},
              {"session_id", "s1"}}
      .dump();
}

// Mints an HS256 token whose "sub" is the user the caller speaks for.
std::string mr_jwt(const std::string& subject) {
  // The "exp" claim counts seconds since the epoch, so the clock is cast to seconds before the
  // hour (3600) is added. A value in milliseconds would lie thousands of years ahead.
  const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          3600;
  return jwt_test_mint_raw(R"({"alg":"HS256","typ":"JWT"})",
                           json{{"sub", subject}, {"exp", expires}}.dump(), kMrSecret);
}

// A writer thread of the test's own on a channel: each command is answered with `answer` (or,
// when it returns none, dropped unanswered).
class MrScriptedWriter {
 public:
  using Answer =
      std::function<std::optional<Result<server_writer::WriterValue>>(server_writer::Command&)>;

  // The thread starts inside the constructor and uses the other members at once. Initialisation
  // follows the order of declaration, so `channel_`, `answer_` and `stop_` must stay declared
  // above `thread_`.
  explicit MrScriptedWriter(Answer answer)
      : channel_(std::make_shared<CommandChannel>(server_writer::kChannelCapacity)),
        answer_(std::move(answer)),
        thread_([this] { run(); }) {}
  // Sets the flag first and then joins. The loop sees the flag after its current receive, about 20
  // ms at the latest when the channel is idle. An answer function that is still blocked holds the
  // destructor up until it returns, so a test must release it first.
  ~MrScriptedWriter() {
    stop_ = true;
    thread_.join();
  }

  // The handle shares the channel with the thread, so commands sent by a router built on it arrive
  // in `run`. The writer object has to outlive the requests, as nobody answers once its thread has
  // been joined.
  server_writer::StagedWriter handle() const { return StagedWriterTestPeer::over(channel_); }

 private:
  void run() {
    while (!stop_) {
      // The short time-out is what lets the loop look at `stop_` again; a receive without one
      // could keep the destructor's join waiting on a quiet channel.
      auto received = channel_->receive(20ms);
      // Whatever is not a queued command, such as a time-out, gives a null pointer here and just
      // starts the next round.
      auto* item = std::get_if<server_writer::QueuedCommand>(&received);
      if (item == nullptr) continue;
      // Two layers on purpose: the optional says whether to reply at all, and the Result inside it
      // says whether that reply is a value or an error. With no value, `received` leaves scope and
      // the command goes unanswered.
      if (std::optional<Result<server_writer::WriterValue>> value = answer_(item->command)) {
        server_writer::reply_of(item->command).send(std::move(*value));
      }
    }
  }

  std::shared_ptr<CommandChannel> channel_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MemoryRoutesTest : public ::testing::Test {
 protected:
  // Starts from the common test state in the fixture's temporary directory and replaces only the
  // writer. Passing nullopt gives a server without a writer, where mutations take another path
  // than the channel.
  AppState state_with(std::optional<server_writer::StagedWriter> writer) {
    AppState state = server_test_state(dir_.path());
    state.writer = std::move(writer);
    return state;
  }

  kelvarin::testing::TempDir dir_{"memory-routes"};
};

// Runs ten routes against four kinds of broken writer, forty requests in all. The status depends
// on the writer's mode alone, while the body depends on the route, except when the disk is full.
TEST_F(MemoryRoutesTest, WriterFailuresAnswerEachRouteFamilysStatusAndDetail) {
  const std::string add = mr_add_body("u1");
  const std::string batch = "[" + add + "," + mr_add_body("u1", "r2") + "]";
  // The second item is the detail the route puts in its JSON body. An empty string means that the
  // route answers with no body at all, as the flush and the refresh do.
  const std::vector<std::pair<RouteCall, std::string>> routes = {
      {{"POST", "/add", add}, "mutation failed or writer queue full"},
      {{"POST", "/v1/memories?wait_for_visibility=true", add},
       "mutation failed or writer queue full"},
      {{"POST", "/add/batch", batch}, "mutation failed or writer queue full"},
      {{"POST", "/delete", R"({"user_id":"u1","doc_id":"m1"})"}, "mutation failed"},
      {{"POST", "/supersede", R"({"user_id":"u1","old_id":"m1","replacement_id":"m2"})"},
       "mutation failed"},
      {{"POST", "/expire", R"({"user_id":"u1"})"}, "mutation failed"},
      {{"PATCH", "/v1/memories/m1", R"({"user_id":"u1","content":"new"})"}, "memory update failed"},
      {{"DELETE", "/v1/memories/m1?user_id=u1", ""}, "memory deletion failed"},
      {{"POST", "/flush", ""}, ""},
      {{"POST", "/v1/memories/refresh", ""}, ""},
  };

  // Takes each command off the channel and replies with an error, so the failure comes from the
  // writer's work and not from the sending. This is the mode that must answer 500.
  MrScriptedWriter failing(
      [](server_writer::Command&) -> std::optional<Result<server_writer::WriterValue>> {
        return Result<server_writer::WriterValue>(Error("disk on fire"));
      });
  // The journal's or the audit's append on a full file system.
  MrScriptedWriter no_space(
      [](server_writer::Command&) -> std::optional<Result<server_writer::WriterValue>> {
        // The error keeps its errno beneath the added context. That ENOSPC is what separates the
        // 507 of this mode from the 500 of `failing`, whose error is plain text.
        return Result<server_writer::WriterValue>(
            Error::from_errno(ENOSPC).context("appending pending-adds.jsonl"));
      });
  // The capacity of 1 leaves room for a command, so the send fails because the receiver is closed
  // and not because the queue is full. That keeps the 503 apart from the 429 of the zero-capacity
  // channel.
  auto stopped_channel = std::make_shared<CommandChannel>(1);
  stopped_channel->close_receiver();
  struct Mode {
    const char* name;
    server_writer::StagedWriter writer;
    uint16_t status;
    // The body of every route instead of its own detail (none: each route's own).
    std::optional<std::string> body;
  };
  // A channel of capacity 0 is full before the first command, so "full" needs no thread and no
  // timing. In the "no space" mode the fixed body replaces even the empty one of the flush.
  const std::vector<Mode> modes = {
      {"full", StagedWriterTestPeer::over(std::make_shared<CommandChannel>(0)), 429, {}},
      {"stopped", StagedWriterTestPeer::over(stopped_channel), 503, {}},
      {"failing", failing.handle(), 500, {}},
      {"no space", no_space.handle(), 507, R"({"detail":"no space left on device"})"},
  };
  ::testing::internal::CaptureStderr();
  for (const Mode& mode : modes) {
    // A new router per mode, so one writer's failure can't colour the answers expected of the
    // next.
    Router router = app_router(state_with(mode.writer));
    for (const auto& [call, detail] : routes) {
      const HttpResponse response = route_send(router, call);
      EXPECT_EQ(response.status, mode.status) << mode.name << " " << call.target;
      // Builds the route's own body: for "mutation failed" it is {"detail":"mutation failed"}, and
      // for an empty detail it is the empty string. `value_or` below then prefers the mode's body
      // where it has one.
      const std::string body = detail.empty() ? "" : json{{"detail", detail}}.dump();
      EXPECT_EQ(response.body, mode.body.value_or(body)) << mode.name << " " << call.target;
      // Only the writer's load is worth a retry.
      EXPECT_EQ(response.header("retry-after").value_or(""), mode.status == 429 ? "1" : "")
          << mode.name << " " << call.target;
    }
  }
  // The capture spans all four modes, so the two searches below look for the lines of the two
  // writers that answered with errors. The second search ends at the colon after the context and
  // so doesn't depend on the system's wording for ENOSPC.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("staged mutation failed: disk on fire"), std::string::npos) << printed;
  EXPECT_NE(printed.find("staged mutation failed: appending pending-adds.jsonl: "),
            std::string::npos)
      << printed;
}

// With no writer the routes part ways: an add has nowhere to go and gets a bare 503, while the
// flush and the delete try to work directly and fail with their own errors. The reads then show
// one detail per route for the absent service.
TEST_F(MemoryRoutesTest, WithoutAWriterAddsAre503AndTheFlushIs500) {
  Router router = app_router(state_with(std::nullopt));
  const HttpResponse add = route_send(router, {"POST", "/add", mr_add_body("u1")});
  EXPECT_EQ(add.status, 503);
  EXPECT_EQ(add.body, "");
  EXPECT_EQ(route_send(router, {"POST", "/flush", ""}).body,
            R"({"detail":"memory refresh failed"})");
  EXPECT_EQ(route_send(router, {"POST", "/delete", R"({"user_id":"u1","doc_id":"m"})"}).status,
            500);
  // No live service to read either.
  EXPECT_EQ(route_send(router, {"GET", "/v1/memories?user_id=u1", ""}).body,
            R"({"detail":"invalid list request"})");
  EXPECT_EQ(route_send(router, {"GET", "/v1/memories/m1?user_id=u1", ""}).body,
            R"({"detail":"memory lookup failed"})");
  EXPECT_EQ(
      route_send(router, {"POST", "/search", R"({"query":"q","user_id":"u1","top_k":5})"}).body,
      R"({"detail":"search failed"})");
}

TEST_F(MemoryRoutesTest, ABusyMutationLockAnswers429BeforeTheBodyIsRead) {
  AppState state = state_with(std::nullopt);
  // The test takes the lock itself and keeps the guard in `held`, which stands in for a mutation
  // under way. The router sees it because its state refers to the same lock object.
  std::optional<DirectWriteLock::Guard> held = state.direct_write_lock->try_lock();
  ASSERT_TRUE(held);
  Router router = app_router(state);
  // Some of these bodies are malformed on purpose. If a handler read the body before trying the
  // lock, the first would answer "invalid request" and not "writer busy".
  const std::vector<RouteCall> calls = {
      {"POST", "/supersede", R"({"user_id":"u1"})"},  // not a supersede request: still 429
      {"POST", "/delete", R"({"user_id":"u1","doc_id":"m1"})"},
      {"POST", "/expire", R"({"user_id":7})"},
      {"PATCH", "/v1/memories/m1", R"({"user_id":"u1","content":"x"})"},
      {"DELETE", "/v1/memories/m1?user_id=u1", ""},
      {"POST", "/flush", ""},  // without a writer the flush takes the lock too
  };
  for (const RouteCall& call : calls) {
    const HttpResponse response = route_send(router, call);
    EXPECT_EQ(response.status, 429) << call.target;
    EXPECT_EQ(response.body, R"({"detail":"writer busy"})") << call.target;
  }
  // Destroying the guard releases the lock. Without this step the request below would get "writer
  // busy" again, and nothing would show that the 429 came from the lock alone.
  held.reset();
  // Free again: the malformed body is now read and refused.
  EXPECT_EQ(route_send(router, calls[0]).body, R"({"detail":"invalid request"})");
}

TEST_F(MemoryRoutesTest, ConcurrentDeletesAdmitOneAndTheLockIsFreeOnceTheFirstAnswers) {
  std::mutex mutex;
  std::condition_variable changed;
  // `entered` and `release` are guarded by `mutex` and form a two-way handshake: the writer
  // reports that it has a command, then waits until the test lets it answer.
  int entered = 0;
  bool release = false;
  MrScriptedWriter slow(
      [&](server_writer::Command&) -> std::optional<Result<server_writer::WriterValue>> {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        // `release` is never set back, so the last delete of the test passes straight through
        // here. The predicate also covers a wake-up that comes without a release.
        changed.wait(lock, [&] { return release; });
        // The closure's count: one memory deleted.
        return Result<server_writer::WriterValue>(server_writer::WriterValue(uint64_t{1}));
      });
  Router router = app_router(state_with(slow.handle()));
  const RouteCall remove{"POST", "/delete", R"({"user_id":"u1","doc_id":"m1"})"};

  // `route_send` returns only with the answer, and this answer is held back by the writer, so the
  // first delete needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return route_send(router, remove); });
  {
    std::unique_lock lock(mutex);
    // Waits until the command has reached the writer, which proves that the first delete holds the
    // lock. Sending the second one earlier would be a race that either could win. The ten seconds
    // only bound a failing run.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == 1; }));
  }
  const HttpResponse second = route_send(router, remove);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"detail":"writer busy"})");
  // Deleting by id in the path takes the same lock as the "/delete" route, so it is refused too
  // while the first is in progress.
  EXPECT_EQ(route_send(router, {"DELETE", "/v1/memories/m1?user_id=u1", ""}).status, 429);
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so the writer can't test the old value and then miss the
    // notification.
    release = true;
    changed.notify_all();
  }
  // The count the writer sent comes back as "affected". `get` returns as soon as the first answer
  // is there, and the next delete follows at once, so a lock released later than the answer could
  // show up as a 429 here.
  EXPECT_EQ(first.get().body, R"({"affected":1,"success":true})");
  EXPECT_EQ(route_send(router, remove).body, R"({"affected":1,"success":true})");
}

TEST_F(MemoryRoutesTest, TheMutationLockIsFreeWhenARefusalIsAnswered) {
  // A client that sends its next mutation as soon as it hears a refusal must find the lock free,
  // not be told that the writer is busy with the request it was just refused.
  AppState state = state_with(std::nullopt);
  // `state` is kept by the test after the router is built, because the callback below tries the
  // very lock that the router's handlers use.
  Router router = app_router(state);
  // Three bodies that get past the lock and are then refused by the request reader: a missing id,
  // a user that is a number, and a supersede without its two ids.
  const std::vector<RouteCall> refused = {
      {"POST", "/delete", R"({"user_id":"u1"})"},
      {"POST", "/delete", R"({"user_id":7})"},
      {"POST", "/supersede", R"({"user_id":"u1"})"},
  };
  for (const RouteCall& call : refused) {
    // The request is put together by hand because `dispatch` is called directly. `route_send`
    // would return some time after the answer, when a lock released too late might already be
    // free.
    HttpRequest request;
    request.method = call.method;
    request.target = call.target;
    request.body = call.body;
    request.headers.emplace_back("content-type", "application/json");
    std::promise<std::pair<uint16_t, bool>> answered;
    router.dispatch(std::move(request), [&](HttpResponse response) {
      // Tried inside the callback, at the moment the answer is handed over. The guard is a
      // temporary that dies at the end of this statement, so the probe itself doesn't keep the
      // lock for the next request.
      const bool free = state.direct_write_lock->try_lock().has_value();
      // The promise carries the status and the probe's result out together, so the test can wait
      // for them whichever thread runs the callback.
      answered.set_value({response.status, free});
    });
    const auto [status, lock_free] = answered.get_future().get();
    EXPECT_EQ(status, 422) << call.target << " " << call.body;
    EXPECT_TRUE(lock_free) << call.target << " " << call.body;
  }
}

TEST_F(MemoryRoutesTest, TheTenantCheckComesFirstAndComparesTheUserByteForByte) {
  // A writer that refuses every command: a request that passes the check answers 429.
  const server_writer::StagedWriter full =
      StagedWriterTestPeer::over(std::make_shared<CommandChannel>(0));
  const std::string equal = mr_add_body("alice");
  const std::string other = mr_add_body("bob");
  // Two bodies without a usable user: one lacks the key, the other holds a number. Under a token
  // or a tenant they must be refused as unauthorised, and without either they must reach the
  // request reader and be called invalid.
  json missing = json::parse(equal);
  missing.erase("user_id");
  json number = json::parse(equal);
  number["user_id"] = 7;
  const std::string user_refused = R"({"detail":"user is not authorized"})";
  const std::string tenant_refused = R"({"detail":"tenant is not authorized"})";
  const std::string passed = R"({"detail":"mutation failed or writer queue full"})";
  const std::string invalid = R"({"detail":"invalid request"})";
  struct Row {
    const char* mode;
    std::string body;
    std::string answer;
  };
  // The answer tells how far a request got: a refusal stops at the tenant check, "invalid request"
  // stops at the reader, and the queue-full detail means that both let it through. For example,
  // the number 7 as the user is "not authorized" under "jwt" but "invalid request" under "none".
  const std::vector<Row> rows = {
      {"jwt", equal, passed},
      {"jwt", other, user_refused},
      {"jwt", missing.dump(), user_refused},
      {"jwt", number.dump(), user_refused},
      {"tenant", equal, passed},
      {"tenant", other, tenant_refused},
      {"tenant", missing.dump(), tenant_refused},
      {"tenant", number.dump(), tenant_refused},
      {"none", equal, passed},
      {"none", other, passed},
      {"none", missing.dump(), invalid},
      {"none", number.dump(), invalid},
  };
  for (const Row& row : rows) {
    // Built anew for each row, since the token secret and the tenant are settings of the state;
    // one left over from an earlier row would change which check applies.
    AppState state = state_with(full);
    RouteCall call{"POST", "/add", row.body};
    if (std::string(row.mode) == "jwt") {
      state.jwt_secret = std::make_shared<const std::string>(kMrSecret);
      call.headers.emplace_back("authorization", "Bearer " + mr_jwt("alice"));
    } else if (std::string(row.mode) == "tenant") {
      state.tenant_id = std::make_shared<const std::string>("alice");
    }
    Router router = app_router(std::move(state));
    EXPECT_EQ(route_send(router, call).body, row.answer) << row.mode << " " << row.body;
  }

  // A batch is checked request by request before anything is staged.
  AppState state = state_with(full);
  state.jwt_secret = std::make_shared<const std::string>(kMrSecret);
  Router router = app_router(std::move(state));
  // The first request is alice's own and the second is bob's. Had the first been sent to the full
  // writer before the second was checked, the answer would be 429; the 403 shows that the whole
  // batch is refused beforehand.
  const HttpResponse batch = route_send(router, {"POST",
                                                 "/add/batch",
                                                 "[" + equal + "," + other + "]",
                                                 {{"authorization", "Bearer " + mr_jwt("alice")}}});
  EXPECT_EQ(batch.status, 403);
  EXPECT_EQ(batch.body, user_refused);
}

TEST_F(MemoryRoutesTest, UnusualBodiesOfTheAddRoutesAnswerAsTheJsonReadersDecide) {
  // Bodies where the syntax check and the request reader might part ways: what the JSON library
  // takes and what it refuses (400), what the request reader refuses (422 with its reason, or
  // "invalid request" for a single add), and what reaches the writer (here a full one: 429).
  const server_writer::StagedWriter full =
      StagedWriterTestPeer::over(std::make_shared<CommandChannel>(0));
  // `head` stops inside the message object and `tail` closes it but leaves the request open, so
  // `single` can add text in either place. The pieces are 60 and 38 bytes, which with the closing
  // brace makes the plain body 99 bytes long. The column numbers in the table count from these
  // lengths, so changing the text shifts them.
  const std::string head = R"({"request_id":"r1","messages":[{"role":"user","content":"hi")";
  const std::string tail = R"(}],"user_id":"alice","session_id":"s1")";
  auto single = [&](const std::string& message_extra, const std::string& request_extra = "") {
    return head + message_extra + tail + request_extra + "}";
  };
  const std::string good = single("");
  // A 1 followed by 310 zeros is 1e310, beyond the largest double (about 1.8e308), so the JSON
  // library reports an overflow even though the digits are a well-formed integer.
  const std::string zeros(310, '0');
  const std::string passed = R"({"detail":"mutation failed or writer queue full"})";
  const std::string invalid = R"({"detail":"invalid request"})";
  const std::string tenant_refused = R"({"detail":"tenant is not authorized"})";
  // The two prefixes mark the two stages: text that isn't JSON answers 400 with the first, and
  // JSON of the wrong shape answers 422 with the second. A single add shows the second stage only
  // as "invalid request".
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Row {
    const char* name;
    std::string body;
    std::string batch;  // the batch's body when it is not the body in brackets
    uint16_t add_status;
    std::string add_answer;
    uint16_t batch_status;
    std::string batch_answer;
  };
  // Columns are counted in the body as sent, so a batch's are one higher than a single add's for
  // its opening bracket. A trailing comma puts the unexpected brace at 60 + 38 + 1 + 1 = 100 alone
  // and at 101 in a batch. In the row with the zero byte, the bracketed body is 99 + 2 = 101
  // bytes, so the trailing character is at column 102.
  const std::vector<Row> rows = {
      {"good", good, "", 429, passed, 429, passed},
      {"byte order mark", "\xEF\xBB\xBF" + good, "\xEF\xBB\xBF[" + good + "]", 429, passed, 422,
       shape + "expected value at line 1 column 1"},
      {"zero byte after the value", good + std::string(1, '\0') + "x",
       "[" + good + "]" + std::string(1, '\0') + "x", 429, passed, 422,
       shape + "trailing characters at line 1 column 102"},
      {"overflowing float in an unknown key", single("", R"(,"extra":1e400)"), "", 400,
       syntax + "[json.exception.out_of_range.406] number overflow parsing '1e400'", 400,
       syntax + "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"overflowing integer in an unknown key", single("", ",\"extra\":1" + zeros), "", 400,
       syntax + "[json.exception.out_of_range.406] number overflow parsing '1" + zeros + "'", 400,
       syntax + "[json.exception.out_of_range.406] number overflow parsing '1" + zeros + "'"},
      {"underflowing float in an unknown key", single("", R"(,"extra":1e-400)"), "", 429, passed,
       429, passed},
      {"huge integer in an unknown key", single("", R"(,"extra":123456789012345678901234567890)"),
       "", 429, passed, 429, passed},
      {"minus zero timestamp", single(R"(,"timestamp":-0)"), "", 429, passed, 422,
       shape + "[0].messages[0].timestamp: invalid type: floating point `-0.0`, expected i64 at "
               "line 1 column 76"},
      {"minus zero expiry", single(R"(,"expires_at_ms":-0)"), "", 429, passed, 422,
       shape + "[0].messages[0].expires_at_ms: invalid type: floating point `-0.0`, expected u64 "
               "at line 1 column 80"},
      {"float timestamp", single(R"(,"timestamp":1.5)"), "", 422, invalid, 422,
       shape + "[0].messages[0].timestamp: invalid type: floating point `1.5`, expected i64 at "
               "line 1 column 77"},
      {"timestamp past i64", single(R"(,"timestamp":9223372036854775808)"), "", 422, invalid, 422,
       shape + "[0].messages[0].timestamp: invalid value: integer `9223372036854775808`, expected "
               "i64 at line 1 column 93"},
      {"expiry past u64", single(R"(,"expires_at_ms":18446744073709551616)"), "", 422, invalid, 422,
       shape + "[0].messages[0].expires_at_ms: invalid type: floating point "
               "`18446744073709552000.0`, expected u64 at line 1 column 98"},
      {"overflowing timestamp", single(R"(,"timestamp":1e400)"), "", 400,
       syntax + "[json.exception.out_of_range.406] number overflow parsing '1e400'", 400,
       syntax + "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"repeated user", single("", R"(,"user_id":"bob")"), "", 429, passed, 422,
       shape + "[0]: duplicate field `user_id` at line 1 column 109"},
      {"repeated same user", single("", R"(,"user_id":"alice")"), "", 429, passed, 422,
       shape + "[0]: duplicate field `user_id` at line 1 column 109"},
      {"repeated role", single(R"(,"role":"assistant")"), "", 429, passed, 422,
       shape + "[0].messages[0]: duplicate field `role` at line 1 column 68"},
      {"repeated unknown key", single("", R"(,"x":1,"x":2)"), "", 429, passed, 429, passed},
      {"escaped zero", single(R"(,"supersedes_id":"a\u0000b")"), "", 429, passed, 429, passed},
      {"lone trailing surrogate", single(R"(,"supersedes_id":"\udc00")"), "", 400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 84: syntax error "
                "while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow "
                "U+D800..U+DBFF; last read: '\"\\udc00'",
       400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 85: syntax error "
                "while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow "
                "U+D800..U+DBFF; last read: '\"\\udc00'"},
      {"bad UTF-8", single(",\"supersedes_id\":\"\xC0\xAF\""), "", 400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 79: syntax error "
                "while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xC0"
                "'",
       400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 80: syntax error "
                "while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xC0"
                "'"},
      {"trailing comma", single("", ","), "", 400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 100: syntax error "
                "while parsing object key - unexpected '}'; expected string literal",
       400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 101: syntax error "
                "while parsing object key - unexpected '}'; expected string literal"},
      {"array form", R"(["r1",[["user",null,"hi"]],"alice","s1"])", "", 429, passed, 429, passed},
      {"array form too long", R"(["r1",[["user",null,"hi"]],"alice","s1",1])", "", 422, invalid,
       422, shape + "[0]: trailing characters at line 1 column 42"},
      {"white space only", " \n", " \n", 400,
       syntax + "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error "
                "while parsing value - unexpected end of input; expected '[', '{', or a literal",
       400,
       syntax + "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error "
                "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"two values", good + " " + good, "[" + good + "] []", 400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 101: syntax error "
                "while parsing value - unexpected '{'; expected end of input",
       400,
       syntax + "[json.exception.parse_error.101] parse error at line 1, column 103: syntax error "
                "while parsing value - unexpected '['; expected end of input"},
      {"not a request", "7", "", 422, invalid, 422,
       shape + "[0]: invalid type: integer `7`, expected struct AddRequest at line 1 column 2"},
  };
  // One router can serve the whole table because the full writer accepts nothing: no row leaves
  // anything behind that the next could meet.
  Router router = app_router(state_with(full));
  for (const Row& row : rows) {
    const HttpResponse added = route_send(router, {"POST", "/add", row.body});
    EXPECT_EQ(added.status, row.add_status) << row.name;
    EXPECT_EQ(added.body, row.add_answer) << row.name;
    // An empty `batch` means the body in brackets. The rows that spell it out need to: the byte
    // order mark must come before the bracket, and white space in brackets would be a valid empty
    // array and not a syntax error.
    const std::string batch = row.batch.empty() ? "[" + row.body + "]" : row.batch;
    const HttpResponse batched = route_send(router, {"POST", "/add/batch", batch});
    EXPECT_EQ(batched.status, row.batch_status) << row.name;
    EXPECT_EQ(batched.body, row.batch_answer) << row.name;
  }

  // The tenant check of a single add reads the raw body: a repeated user counts by its last
  // value, and a request in array form names no user.
  AppState tenant_state = state_with(full);
  // With the tenant set to alice, the repeated user that passed above is now refused, as its last
  // value is bob. The rows that are no object also turn into 403, since the check comes before the
  // reader that would accept or refuse them.
  tenant_state.tenant_id = std::make_shared<const std::string>("alice");
  Router tenant = app_router(std::move(tenant_state));
  struct TenantRow {
    const char* name;
    uint16_t status;
    std::string answer;
  };
  const std::vector<TenantRow> tenant_rows = {
      {"good", 429, passed},
      {"repeated user", 403, tenant_refused},
      {"array form", 403, tenant_refused},
      {"array form too long", 403, tenant_refused},
      {"not a request", 403, tenant_refused},
  };
  for (const TenantRow& expected : tenant_rows) {
    // Reuses the bodies of the first table by name, so both parts test the same text. The
    // assertion stops the test if a name no longer matches, before the end iterator would be
    // dereferenced.
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const Row& r) { return std::string(r.name) == expected.name; });
    ASSERT_NE(row, rows.end()) << expected.name;
    const HttpResponse added = route_send(tenant, {"POST", "/add", row->body});
    EXPECT_EQ(added.status, expected.status) << expected.name;
    EXPECT_EQ(added.body, expected.answer) << expected.name;
  }
}

TEST_F(MemoryRoutesTest, TheWritersTypedAnswersReachTheClientAsTheirJsonAlwaysWas) {
  // Texts that a JSON writer may spell in more than one way.
  const std::string tricky = "q\"b\\s/c\x01n\ntab\t\xC3\xA9\xE2\x80\xA8\xF0\x9F\x90\xA6";
  auto request = [&](const std::string& id) {
    // The prefixes "r" and "s" make the request id, the user and the session differ, so an answer
    // with two fields swapped would not match.
    return json{{"request_id", id},
                {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                {"user_id", tricky},
                {"session_id", "s" + tricky}};
  };
  const std::string single = request("r" + tricky).dump();
  const std::string batch = json::array({request("r1"), request("r2" + tricky)}).dump();

  // The answers as they were written before the writer answered with typed values: the staged
  // ones as their compact text read back into a tree, the final ones as their tree.
  auto staged_of = [](const std::vector<api::AddRequest>& requests, bool published) {
    // Echoes the ids of each request, in order, as the staged answer. The test's writer and the
    // expected value both call this, so only the route's way of writing the JSON is being
    // compared.
    std::vector<memory_api::staged::StagedAddResponse> staged;
    for (const api::AddRequest& r : requests)
      staged.push_back({true, r.request_id, r.user_id, r.session_id, published});
    return staged;
  };
  auto final_of = [](const std::vector<api::AddRequest>& requests) {
    std::vector<api::AddResponse> responses;
    for (const api::AddRequest& r : requests) {
      records::memory_api::WriteAdjudicationReceipt receipt;
      receipt.request_id = r.request_id;
      receipt.doc_ids = {"m-" + r.request_id};
      responses.push_back({true, r.request_id, r.user_id, r.session_id, receipt});
    }
    // Clears the receipt of the last response so that a batch of two covers both forms, one with
    // and one without. A single add therefore has none. `back` needs at least one response, so the
    // list of requests must not be empty.
    responses.back().adjudication.reset();
    return responses;
  };
  auto dump = [](const json& value) {
    // Indent -1 gives the compact form. The `replace` handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  auto old_staged = [&](const std::vector<memory_api::staged::StagedAddResponse>& staged) {
    std::string text;
    memory_api::staged::append_json(text,
                                    std::span<const memory_api::staged::StagedAddResponse>(staged));
    // Goes through text and back because the staged answer is first written by `append_json` and
    // then read into a tree. The tree decides the final key order and escapes, so the raw text
    // need not equal the body that is sent.
    Result<json> tree = common::json_tree::parse_tree(text);
    EXPECT_TRUE(tree.ok());
    return tree.ok() ? *tree : json();
  };
  auto old_final = [](const std::vector<api::AddResponse>& responses) {
    return api::to_value(std::span<const api::AddResponse>(responses));
  };

  for (const bool wait : {false, true}) {
    MrScriptedWriter writer(
        [&](server_writer::Command& command) -> std::optional<Result<server_writer::WriterValue>> {
          auto& adds = std::get<server_writer::StageAdds>(command);
          // Answers by the flag in the command and not by the loop's `wait`. If the route dropped
          // the query parameter, the writer would send the staged form and the comparison below
          // would fail.
          if (adds.wait_for_visibility) return server_writer::WriterValue(final_of(adds.requests));
          return server_writer::WriterValue(staged_of(adds.requests, false));
        });
    Router router = app_router(state_with(writer.handle()));
    const std::string query = wait ? "?wait_for_visibility=true" : "";
    // Reads the same text that is sent to the route, so the expected answer comes from requests
    // parsed as the server's input and not from the values the test started with.
    std::vector<api::AddRequest> one = {*api::add_request_from_value(json::parse(single))};
    std::vector<api::AddRequest> two = *api::add_requests_from_json(batch);
    const json expected_one = wait ? old_final(final_of(one)) : old_staged(staged_of(one, false));
    const json expected_two = wait ? old_final(final_of(two)) : old_staged(staged_of(two, false));

    const HttpResponse added = route_send(router, {"POST", "/add" + query, single});
    EXPECT_EQ(added.status, 200) << added.body;
    // The single add answers with a bare object, so the only element is taken out of the expected
    // array. The batch below is compared with the whole array, brackets included.
    EXPECT_EQ(added.body, dump(expected_one.front())) << wait;
    const HttpResponse batched = route_send(router, {"POST", "/add/batch" + query, batch});
    EXPECT_EQ(batched.status, 200) << batched.body;
    EXPECT_EQ(batched.body, dump(expected_two)) << wait;
  }
}

TEST_F(MemoryRoutesTest, AKeyPhraseCatchUpFailureIsPrintedAndTheSearchStillAnswers) {
  // Documents that lack key phrases, in the live service and in the published view; a writer
  // that has stopped, so that applying what the extraction found fails.
  pipeline::config::PipelineOptions options;
  options.tier1_ner_provider = pipeline::config::Tier1NerProvider::Spacy;
  options.relation_extractor_script = kelvarin::testing::fake_relations_script();
  // Called twice, for the published view and for the live service, as each needs a service that
  // owns its own store. Both then hold the same document, shaped like a stored memory of u1.
  auto service_with_documents = [&] {
    pipeline::store::IndexStore store = pipeline::store::IndexStore::new_(options);
    records::source::SourceDocument document;
    document.doc_id = "d1";
    document.source = "memory://u1/s1/0";
    document.content = "user: The heron nests by the mill";
    document.concept_ = "memory";
    document.group_id = "s1";
    document.filters = {{"memory_user_id", "u1"}};
    store.upsert(std::move(document));
    return services::MemoryService::new_(std::move(store));
  };
  services::MemoryService writer = service_with_documents();
  auto view =
      std::make_shared<const services::MemoryReadView>(writer.read_view_with_store(writer.store()));
  // The precondition of the whole test: with no backlog the search would answer 200 without trying
  // the catch-up, and the test would say nothing about its failure.
  ASSERT_TRUE(view->key_phrase_backfill_needed());
  // The channel has room but its receiver is closed, so handing the extracted phrases to the
  // writer fails at the send. The view is given to the handle separately and stays readable.
  auto stopped = std::make_shared<CommandChannel>(1);
  stopped->close_receiver();
  AppState state = state_with(StagedWriterTestPeer::over(stopped, view));
  state.memory = std::make_shared<LockedMemoryService>(service_with_documents());
  Router router = app_router(std::move(state));

  ::testing::internal::CaptureStderr();
  const HttpResponse response =
      route_send(router, {"POST", "/search", R"({"query":"heron","user_id":"u1","top_k":5})"});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.status, 200) << response.body;
  // `rfind` with position 0 matches only at the start of the text, so this demands that the
  // fail-open message is the first thing printed. The next check looks for its cause, the stopped
  // writer.
  EXPECT_EQ(printed.rfind("key-phrase backfill failed (fail-open): ", 0), 0u) << printed;
  EXPECT_NE(printed.find("resident memory writer stopped"), std::string::npos) << printed;
}

// A real workspace and its writer, as the service opens them.
class MemoryRoutesWorkspaceTest : public MemoryRoutesTest {
 protected:
  void SetUp() override {
    // `canonical` resolves symbolic links and fails on a path that doesn't exist, so the workspace
    // is opened under its real path. A fatal failure in SetUp keeps the test body from running,
    // which is why `opened_` is used there without a check.
    auto opened =
        open_workspace_runtime(fs::canonical(dir_.path()),
                               memory_pipeline_options(std::nullopt, false, false, false, true,
                                                       segments::routing::SegmentRoutingStrategy{}),
                               server_writer::WriteSchedule{});
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    // Teardown order matters here: the test's local router goes first, then `opened_` in this
    // class, then `dir_` in the base class. The writer thread is thus joined before its directory
    // is removed.
    opened_.emplace(std::move(opened).value());
  }
  AppState state() {
    // The writer, the live service and the mutation lock are taken from one runtime. A lock from
    // the plain test state would not be the one that guards this workspace.
    AppState state = state_with(opened_->runtime.writer);
    state.memory = opened_->runtime.memory;
    state.direct_write_lock = opened_->runtime.direct_write_lock;
    state.registry = WorkspaceRegistry::create({}, {}, {}, 2, nullptr);
    return state;
  }

  // Dropping it drops the runtime's writer handle, then joins the writer thread.
  std::optional<OpenedWorkspace> opened_;
};

TEST_F(MemoryRoutesWorkspaceTest, SearchesWriteTheirHitsInTheirOwnKeyOrderAndProviderSearchSpans) {
  Router router = app_router(state());
  const HttpResponse added = route_send(
      router, {"POST", "/add?wait_for_visibility=true", mr_add_body("alice", "r1", "Herons nest")});
  ASSERT_EQ(added.status, 200) << added.body;
  // The staged answer carries a published flag and the final one doesn't, so the missing key shows
  // that the add waited and got the final form. The searches below can then count on finding the
  // memory.
  EXPECT_EQ(json::parse(added.body).count("published"), 0u);

  // "/search" is limited to its user; the provider search without a token or tenant is not.
  const std::string as_mcp = R"({"query":"herons nest","user_id":"mcp","top_k":5})";
  EXPECT_EQ(route_send(router, {"POST", "/search", as_mcp}).body, R"({"data":[]})");
  const HttpResponse provider = route_send(router, {"POST", "/provider-memory/search", as_mcp});
  ASSERT_EQ(provider.status, 200);
  // Compares the start of the raw body because key order is the point, and a parsed object would
  // lose it. Here "content" comes first, while the user's own search below starts with "id".
  EXPECT_EQ(provider.body.rfind(R"({"data":[{"content":"user: Herons nest",)", 0), 0u)
      << provider.body;

  const HttpResponse own = route_send(
      router, {"POST", "/v1/memories/search", R"({"query":"herons","user_id":"alice","top_k":5})"});
  EXPECT_EQ(own.body.rfind(R"({"data":[{"id":"doc:memory:)", 0), 0u) << own.body;

  // The path lies under the temporary directory but was never created, so it can't be a workspace
  // root. The request is refused before any search, with 403 and not with an empty result.
  const HttpResponse elsewhere =
      route_send(router, {"POST", "/provider-memory/search",
                          R"({"query":"q","user_id":"u","top_k":5,"workspace":")" +
                              (dir_.path() / "missing").string() + "\"}"});
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, R"({"detail":"invalid workspace root"})");
}

TEST_F(MemoryRoutesWorkspaceTest, BodiesNestedPastTheReadersDepthAre400AndTheServiceGoesOn) {
  Router router = app_router(state());
  // Deep enough to exhaust a thread's stack in any recursive walk of the tree.
  const std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
  // Column 128 is the 128th opening bracket, where reading stops. The other 59,872 characters are
  // not looked at, so the answer is the same on every route in the list below.
  const std::string refused =
      "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 128";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/add"},
      {"POST", "/add/batch"},
      {"POST", "/search"},
      {"POST", "/delete"},
      {"POST", "/supersede"},
      {"POST", "/expire"},
      {"POST", "/v1/memories"},
      {"POST", "/v1/memories/search"},
      {"PATCH", "/v1/memories/m1"},
      {"POST", "/provider-memory/search"},
      {"POST", "/provider-memory/add/batch"},
      {"POST", "/provider-memory/mcp/tools/call"},
      {"POST", "/provider-memory/mcp/documents/upsert"},
      {"POST", "/integrations/openclaw/hooks/bootstrap"},
  };
  for (const auto& [method, target] : routes) {
    const HttpResponse response = route_send(router, {method, target, deep});
    EXPECT_EQ(response.status, 400) << method << " " << target;
    EXPECT_EQ(response.body, refused) << method << " " << target;
  }

  // The reader's limit is the 128th opening bracket: 127 levels reach the handler.
  const std::string head = R"({"query":"herons","user_id":"alice","top_k":5,"extra":)";
  // The outer object is one level and `extra` adds the rest. With 126 brackets that makes 127
  // levels, which are accepted; with 127 the last one is the 128th opening bracket and is refused.
  auto search_nested = [&](std::size_t extra) {
    return head + std::string(extra, '[') + std::string(extra, ']') + "}";
  };
  const HttpResponse searched = route_send(router, {"POST", "/search", search_nested(126)});
  EXPECT_EQ(searched.status, 200) << searched.body;
  // The message names the column of the bracket that went too far. `head` ends just before the
  // first extra bracket, so the 127th stands at `head.size()` + 127.
  EXPECT_EQ(route_send(router, {"POST", "/search", search_nested(127)}).body,
            fmt::format("Failed to parse the request body as JSON: recursion limit exceeded at "
                        "line 1 column {}",
                        head.size() + 127));

  // Still serving.
  const HttpResponse added = route_send(
      router, {"POST", "/add?wait_for_visibility=true", mr_add_body("alice", "r1", "Herons nest")});
  ASSERT_EQ(added.status, 200) << added.body;
  const HttpResponse found =
      route_send(router, {"POST", "/search", R"({"query":"herons","user_id":"alice","top_k":5})"});
  EXPECT_NE(found.body.find("Herons nest"), std::string::npos) << found.body;
}

TEST_F(MemoryRoutesWorkspaceTest, AClientsMistakeIsA4xxWithTheReason) {
  Router router = app_router(state());
  // Leaves one stored memory and a used request id, "seed". The 409 case repeats that id with
  // other content, and the last check of the test counts on this memory being the only one.
  const HttpResponse seeded = route_send(
      router, {"POST", "/add?wait_for_visibility=true", mr_add_body("alice", "seed", "Herons")});
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  const HttpResponse listed = route_send(router, {"GET", "/v1/memories?user_id=alice", ""});
  // The real id is needed for the PATCH case: with an unknown one the refusal could be about the
  // memory and not about the blank content.
  const std::string id = json::parse(listed.body).at("data").at(0).at("id");

  auto add_with = [](const json& message, const std::string& user = "alice") {
    return json{
        {"request_id", "r2"}, {"messages", {message}}, {"user_id", user}, {"session_id", "s1"}}
        .dump();
  };
  const json good{{"role", "user"}, {"content", "ok"}};
  // Fits easily in a signed 64-bit integer, so the reader takes it. As milliseconds it lies some
  // 285,000 years ahead, so it is refused for its value and not for its type.
  const json late{{"role", "user"}, {"content", "ok"}, {"timestamp", 9'000'000'000'000'000}};
  const json robot{{"role", "robot"}, {"content", "ok"}};
  struct Case {
    RouteCall call;
    uint16_t status;
    std::string detail;
  };
  // In the batch case the first request is good and the second has the unknown role, and the index
  // in the detail counts messages within a request. The expire body [1,2] has no "user_id" to
  // read, so it gets the same answer as an empty one.
  const std::vector<Case> cases = {
      {{"POST", "/delete", R"({"user_id":"alice"})"}, 422, "missing field `doc_id`"},
      {{"POST", "/delete", R"({"user_id":"alice","doc_id":" "})"}, 422, "doc_id must not be empty"},
      {{"POST", "/delete", R"({"user_id":"","doc_id":"m1"})"}, 422, "user_id must not be empty"},
      {{"POST", "/supersede", R"({"user_id":"alice","replacement_id":"m2","old_id":""})"},
       422,
       "old_id must not be empty"},
      {{"POST", "/expire", "[1,2]"}, 422, "user_id must not be empty"},
      {{"POST", "/expire", R"({"user_id":7})"}, 422, "user_id must not be empty"},
      {{"POST", "/expire", R"({"user_id":""})"}, 422, "user_id must not be empty"},
      {{"POST", "/add", add_with(late)},
       422,
       "messages[0].timestamp must be a valid Unix timestamp in milliseconds"},
      {{"POST", "/add", add_with(good, "")}, 422, "user_id must not be empty"},
      {{"POST", "/add/batch", "[" + add_with(good) + "," + add_with(robot) + "]"},
       422,
       "messages[0].role must be user or assistant"},
      {{"POST", "/add", mr_add_body("alice", "seed", "Not the herons")},
       409,
       "request_id was already used with different content"},
      {{"PATCH", "/v1/memories/" + id, R"({"user_id":"alice","content":"  "})"},
       422,
       "content must be non-empty and at most 1048576 bytes"},
      {{"DELETE", "/v1/memories/m1?user_id=", ""}, 422, "user_id must not be empty"},
      {{"GET", "/v1/memories/m1?user_id=", ""}, 422, "user_id must not be empty"},
      {{"POST", "/search", R"({"query":"q","user_id":"a\u0007","top_k":5})"},
       422,
       "user_id must not contain control characters"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    const HttpResponse response = route_send(router, c.call);
    EXPECT_EQ(response.status, c.status)
        << c.call.method << " " << c.call.target << " " << c.call.body;
    // Built as JSON so that quotes or backslashes in a detail would be escaped as in the service's
    // answer; the texts in the table stay plain.
    const json detail{{"detail", c.detail}};
    EXPECT_EQ(response.body, detail.dump())
        << c.call.method << " " << c.call.target << " " << c.call.body;
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("staged mutation failed"), std::string::npos)
      << "a client's mistake is no fault of the service: " << printed;

  // Nothing of the refused batch was staged.
  const HttpResponse after = route_send(router, {"GET", "/v1/memories?user_id=alice", ""});
  // The one memory left is the seeded one. Had the batch's good request been staged before the
  // other was refused, there could be two.
  EXPECT_EQ(json::parse(after.body).at("data").size(), 1u) << after.body;
}

// The audit's append failing as a full file system fails it.
Status mr_audit_no_space(int, std::string_view) {
  // Writes nothing and ignores its arguments. The error has the same errno as a real full disk,
  // which is what the routes turn into 507.
  return Error::from_errno(ENOSPC);
}

TEST_F(MemoryRoutesWorkspaceTest, AFullDiskUnderAMutationIs507) {
  Router router = app_router(state());
  // Two memories, because two deletes follow and each should aim at one that exists. The id also
  // serves as the content, which keeps the two texts apart.
  for (const char* request : {"r1", "r2"}) {
    const HttpResponse added = route_send(
        router, {"POST", "/add?wait_for_visibility=true", mr_add_body("alice", request, request)});
    ASSERT_EQ(added.status, 200) << added.body;
  }
  const json listed =
      json::parse(route_send(router, {"GET", "/v1/memories?user_id=alice", ""}).body);
  const std::string first = listed.at("data").at(0).at("id");
  const std::string second = listed.at("data").at(1).at("id");

  const std::string no_space = R"({"detail":"no space left on device"})";
  {
    // Replaces the audit's append and leaves the real sync in place, for this block only. The
    // deletes must be sent before the brace closes, as the object's end puts the real operations
    // back.
    services::memory_service_audit::ScopedAuditFileOps full(
        {mr_audit_no_space, common::files::sync_fd});
    const HttpResponse removed = route_send(
        router, {"POST", "/delete", json{{"user_id", "alice"}, {"doc_id", first}}.dump()});
    EXPECT_EQ(removed.status, 507);
    EXPECT_EQ(removed.body, no_space);
    // Deletes the other memory through the path route, so its 507 is a failure of its own and not
    // an after-effect of the first delete.
    const HttpResponse by_id =
        route_send(router, {"DELETE", "/v1/memories/" + second + "?user_id=alice", ""});
    EXPECT_EQ(by_id.status, 507);
    EXPECT_EQ(by_id.body, no_space);
  }
  // Runs after the block, with the real audit operations again. Nothing stored has expired, so 0
  // is the right count, and the success shows that the failed deletes left the lock and the writer
  // usable.
  const HttpResponse expired = route_send(router, {"POST", "/expire", R"({"user_id":"alice"})"});
  EXPECT_EQ(expired.body, R"({"affected":0,"success":true})") << "the service goes on";
}

}  // namespace
}  // namespace kelvarin::server
