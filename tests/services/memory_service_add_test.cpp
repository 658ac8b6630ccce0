// The direct write path: validation, the memory documents of a request, idempotency, batches,
// the answers of published requests and flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {

// Stands in for the staged write path, the only writer of the pending requests.
struct AddPathTestPeer {
  // Returns a reference to the service's own map, not a copy, so a test can add entries that the
  // next flush will see. The key is the user id followed by the request id, and the value lists
  // the ids of the documents stored for that request.
  static std::map<MemoryService::RequestKey, std::vector<std::string>>& pending(
      MemoryService& service) {
    return service.pending_requests_;
  }
};

namespace add_path_test {
namespace {

using memory_api::AddRequest;
using memory_api::AddResponse;
using memory_api::Message;
using pipeline::config::PipelineOptions;
using pipeline::store::IndexStore;
using pipeline::store::testing::read_file;
using records::source::SourceDocument;

// The empty fields are, in order, the timestamp, the expiry time and the superseded id. With all
// three absent, the message yields a document without a time and without the two optional filters.
Message user(std::string content) {
  return Message{"user", std::nullopt, std::move(content), std::nullopt, std::nullopt};
}

// The defaults matter to the repeat tests: two calls with the same request id and no further
// arguments name the same user and session, so just the messages decide whether they are the same
// request.
AddRequest request(std::string request_id, std::vector<Message> messages,
                   std::string user_id = "u1", std::string session_id = "s1") {
  return AddRequest{std::move(request_id), std::move(messages), std::move(user_id),
                    std::move(session_id)};
}

// Has no folder behind it, so it suits the tests that look at prepared or stored documents and not
// at the journal files.
MemoryService in_memory_service() {
  return MemoryService::new_(IndexStore::new_(PipelineOptions{}));
}

// Opening a folder that an earlier service or store wrote to loads what was published there, which
// is how the reopening tests get their second service.
MemoryService service_at(const std::filesystem::path& dir) {
  auto service = MemoryService::at_path(dir, PipelineOptions{});
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(service).value();
}

// Counts line ends, and each journal entry closes with one, so the result is the number of
// entries. A last line without its line end would not be counted.
std::size_t line_count(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A request changed by `edit` from a valid one-message request.
template <typename Edit>
AddRequest edited(Edit edit) {
  // The starting request passes validation, so a refusal comes from the edit alone.
  AddRequest r = request("r1", {user("I like tea.")});
  edit(r);
  return r;
}

// Sends each bad request through prepare_add, add and add_batch and expects the same message from
// all three, so the checks must not drift apart between the entry points.
TEST(MemoryAddPathTest, ValidationRefusesWithTheExactMessageAndStoresNothing) {
  using memory_api::kMaxTimestampMs;
  using memory_api::kMinTimestampMs;
  struct Case {
    std::string name;
    AddRequest input;
    std::string message;
  };
  // The size cases sit one step past their limits: 257 bytes for an id, 1,025 messages, 1,048,577
  // bytes of content. The bytes C2 85 are the UTF-8 form of U+0085, so the control character check
  // has to look at characters, not just at bytes below 0x20.
  const std::vector<Case> cases = {
      {"blank request id", edited([](AddRequest& r) { r.request_id = " \t"; }),
       "request_id must not be empty"},
      {"long user id", edited([](AddRequest& r) { r.user_id = std::string(257, 'u'); }),
       "user_id must be at most 256 bytes"},
      {"control character in the session id", edited([](AddRequest& r) { r.session_id = "s\x01"; }),
       "session_id must not contain control characters"},
      {"C1 control character in the request id",
       edited([](AddRequest& r) { r.request_id = "r\xc2\x85"; }),
       "request_id must not contain control characters"},
      {"ids are checked before the messages", edited([](AddRequest& r) {
         // Both the user id and the message list are invalid here, so the message that comes back
         // shows which check ran first.
         r.user_id = "";
         r.messages.clear();
       }),
       "user_id must not be empty"},
      {"no messages", edited([](AddRequest& r) { r.messages.clear(); }),
       "messages must not be empty"},
      {"1,025 messages", edited([](AddRequest& r) { r.messages.assign(1025, user("x")); }),
       "messages must contain at most 1024 items"},
      {"white-space content", edited([](AddRequest& r) { r.messages.push_back(user(" \n\t ")); }),
       "messages[1].content must not be empty"},
      {"1,048,577 bytes",
       edited([](AddRequest& r) { r.messages[0].content = std::string(1048577, 'a'); }),
       "messages[0].content exceeds 1048576 bytes"},
      {"role User", edited([](AddRequest& r) { r.messages[0].role = "User"; }),
       "messages[0].role must be user or assistant"},
      {"content is checked before the role", edited([](AddRequest& r) {
         // The role and the content are both bad; the content error must win.
         r.messages[0].role = "system";
         r.messages[0].content = " ";
       }),
       "messages[0].content must not be empty"},
      {"empty supersedes_id", edited([](AddRequest& r) { r.messages[0].supersedes_id = ""; }),
       "supersedes_id must not be empty"},
      {"one before the earliest time",
       edited([](AddRequest& r) { r.messages[0].timestamp = kMinTimestampMs - 1; }),
       "messages[0].timestamp must be a valid Unix timestamp in milliseconds"},
      {"one after the latest time",
       edited([](AddRequest& r) { r.messages[0].timestamp = kMaxTimestampMs + 1; }),
       "messages[0].timestamp must be a valid Unix timestamp in milliseconds"},
  };

  kelvarin::testing::TempDir dir("memory-add");
  MemoryService persistent = service_at(dir.path());
  MemoryService memory = in_memory_service();
  for (const Case& c : cases) {
    auto prepared = memory.prepare_add(c.input);
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.error().message(), c.message) << c.name;

    auto added = persistent.add(c.input);
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error().message(), c.message) << c.name;
    // The same valid request leads the batch in all fourteen cases. The first batch applies it,
    // and the later ones recognise it as a repeat, so one document is stored in total and not
    // fourteen.
    auto batch = persistent.add_batch({request("ok", {user("fine")}), c.input});
    ASSERT_FALSE(batch.ok()) << c.name;
    EXPECT_EQ(batch.error().message(), c.message) << c.name;
  }
  // An empty batch is an error of its own, not a success with no answers.
  auto empty = persistent.add_batch({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "requests must not be empty");

  // Only the valid first request of the refused batches was applied, once, and left unpublished;
  // nothing was audited.
  EXPECT_EQ(persistent.reads().docs_count(), 1u);
  // The store is still dirty because a refused batch returns before it flushes.
  EXPECT_TRUE(persistent.store().dirty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "receipts.jsonl"));
  EXPECT_EQ(memory.reads().docs_count(), 0u);
}

TEST(MemoryAddPathTest, LimitsAndTimesAtTheEdgesAreAccepted) {
  using memory_api::kMaxTimestampMs;
  using memory_api::kMinTimestampMs;
  struct Case {
    std::string name;
    AddRequest input;
    std::size_t documents;
    std::optional<std::string> timestamp;  // of the first document
  };
  // The time of -1 ms must round down to the second before the epoch and carry .999, not a
  // negative fraction; a whole second has no fraction at all. The expected texts for the earliest
  // and latest times come from the library's own formatter, so those rows check that the limits
  // are accepted and the text is passed on, not its exact digits.
  const std::vector<Case> cases = {
      {"1,024 messages", edited([](AddRequest& r) { r.messages.assign(1024, user("x")); }), 1024,
       std::nullopt},
      {"1,048,576 bytes",
       edited([](AddRequest& r) { r.messages[0].content = std::string(1048576, 'a'); }), 1,
       std::nullopt},
      {"-1 ms", edited([](AddRequest& r) { r.messages[0].timestamp = -1; }), 1,
       "1969-12-31T23:59:59.999+00:00"},
      {"whole second", edited([](AddRequest& r) { r.messages[0].timestamp = 1700000000000; }), 1,
       "2023-11-14T22:13:20+00:00"},
      {"earliest time", edited([](AddRequest& r) { r.messages[0].timestamp = kMinTimestampMs; }), 1,
       memory_api::memory_timestamp_text(kMinTimestampMs)},
      {"latest time", edited([](AddRequest& r) { r.messages[0].timestamp = kMaxTimestampMs; }), 1,
       memory_api::memory_timestamp_text(kMaxTimestampMs)},
  };
  MemoryService service = in_memory_service();
  for (const Case& c : cases) {
    auto prepared = service.prepare_add(c.input);
    ASSERT_TRUE(prepared.ok()) << c.name << ": " << prepared.error().to_string();
    ASSERT_EQ(prepared->documents.size(), c.documents) << c.name;
    EXPECT_EQ(prepared->documents[0].timestamp, c.timestamp) << c.name;
    // A document has a time exactly when its message had one; the current time is not filled in
    // for a missing one.
    EXPECT_EQ(prepared->documents[0].timestamp.has_value(),
              c.input.messages[0].timestamp.has_value())
        << c.name;
  }

  // Stored as prepared.
  auto added = service.add(edited([](AddRequest& r) { r.messages[0].timestamp = -1; }));
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  // The document id follows from the user, the request id and the position of the message, so a
  // test can compute it without asking the service.
  const SourceDocument* stored =
      service.store().source_document_by_id(memory_api::memory_document_id("u1", "r1", 0));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->timestamp, "1969-12-31T23:59:59.999+00:00");
}

TEST(MemoryAddPathTest, EachMessageBecomesOneMemoryDocument) {
  const AddRequest input =
      request("r1",
              {Message{"user", 1700000000123, "I moved to Porto.", 1800000000000, "doc:old"},
               Message{"assistant", std::nullopt, "Noted: Porto.", std::nullopt, std::nullopt}},
              "u1", "session-7");
  // The fingerprint covers the session and the messages. The user and the request id are left out
  // because they form the key under which it is kept.
  auto fingerprint = memory_api::request_fingerprint(input.session_id, input.messages);
  ASSERT_TRUE(fingerprint.ok());

  SourceDocument first;
  first.doc_id = memory_api::memory_document_id("u1", "r1", 0);
  first.source = "memory://u1/session-7/0";
  first.content = "user: I moved to Porto.";
  first.concept_ = "memory";
  first.group_id = "session-7";
  first.timestamp = "2023-11-14T22:13:20.123+00:00";
  first.doc_length = 17;
  first.author_agent = "user";
  first.filters = {{"memory_user_id", "u1"},
                   {"request_id", "r1"},
                   {"request_fingerprint", *fingerprint},
                   {"expires_at_ms", "1800000000000"},
                   {"supersedes_id", "doc:old"}};
  SourceDocument second;
  second.doc_id = memory_api::memory_document_id("u1", "r1", 1);
  second.source = "memory://u1/session-7/1";
  second.content = "assistant: Noted: Porto.";
  second.concept_ = "memory";
  second.group_id = "session-7";
  second.doc_length = 13;
  second.author_agent = "assistant";
  // The second message has neither an expiry nor a superseded id, so those two keys are absent
  // rather than empty. Both documents carry the fingerprint of the whole request, not one of their
  // own message.
  second.filters = {
      {"memory_user_id", "u1"}, {"request_id", "r1"}, {"request_fingerprint", *fingerprint}};

  MemoryService service = in_memory_service();
  auto prepared = service.prepare_add(input);
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  EXPECT_EQ(prepared->request_fingerprint, *fingerprint);
  ASSERT_EQ(prepared->documents.size(), 2u);
  // Whole documents are compared, so a new field that prepare_add fills in must be set in the
  // expected ones too.
  EXPECT_EQ(prepared->documents[0], first);
  EXPECT_EQ(prepared->documents[1], second);
  EXPECT_EQ(service.reads().docs_count(), 0u);  // preparing changes nothing
  EXPECT_TRUE(service.request_fingerprints().empty());

  auto added = service.add(input);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_TRUE(added->success);
  EXPECT_EQ(added->request_id, "r1");
  EXPECT_EQ(added->user_id, "u1");
  EXPECT_EQ(added->session_id, "session-7");
  for (const SourceDocument& expected : {first, second}) {
    const SourceDocument* stored = service.store().source_document_by_id(expected.doc_id);
    ASSERT_NE(stored, nullptr) << expected.source;
    // Works on a copy because the stored document is reached through a const pointer. Erasing the
    // stamp must remove exactly one key, which also proves that it was there.
    SourceDocument without_stamp = *stored;
    // The store stamps what it stores; the rest is the document as built.
    EXPECT_EQ(without_stamp.filters.erase("kelvarin_recorded_at"), 1u) << expected.source;
    EXPECT_EQ(without_stamp, expected) << expected.source;
  }
  // The superseded id is noted under the user although no document called doc:old exists in this
  // service, so the mark does not depend on the target being stored.
  EXPECT_EQ(service.reads().superseded_ids(), (MemoryService::SupersededIds{{"u1", "doc:old"}}));
  EXPECT_TRUE(service.reads().has_expiring_memories());
  EXPECT_EQ(service.request_fingerprints(),
            (std::map<MemoryService::RequestKey, std::string>{{{"u1", "r1"}, *fingerprint}}));
  // Flushed: searchable, nothing pending.
  EXPECT_FALSE(service.store().dirty());
  // Both messages name Porto, so two hits mean that each became a document searchable on its own.
  auto hits = service.search_with_filters("Porto", "cli", std::nullopt, 5, {}, std::nullopt);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 2u);
}

TEST(MemoryAddPathTest, ARepeatedRequestIsAnsweredAgainWithoutWriting) {
  kelvarin::testing::TempDir dir("memory-add");
  const std::filesystem::path audit = dir.path() / "mutations.jsonl";
  const std::filesystem::path receipts = dir.path() / "receipts.jsonl";
  const AddRequest first = request("r1", {user("I like tea."), user("And scones.")});
  AddResponse answer;
  {
    MemoryService service = service_at(dir.path());
    auto added = service.add(first);
    ASSERT_TRUE(added.ok()) << added.error().to_string();
    answer = *added;
    // The request stores two documents but is one audit entry and one receipt entry; both files
    // count requests, not messages.
    EXPECT_EQ(line_count(audit), 1u);
    EXPECT_EQ(line_count(receipts), 1u);
    const std::uint64_t revision = service.store().store_revision();

    auto again = service.add(first);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(*again, answer);
    // The revision is the stricter check: writing the same two documents again would leave their
    // number unchanged but would move the revision.
    EXPECT_EQ(service.store().store_revision(), revision);  // nothing upserted
    EXPECT_EQ(line_count(audit), 1u);
    EXPECT_EQ(line_count(receipts), 1u);

    // The same request id with other content or another session is refused, for this user only.
    struct Case {
      std::string name;
      AddRequest input;
      std::optional<std::string> message;
    };
    // In the case with one message less, the remaining message equals the first one stored, so
    // comparing single documents would not notice the difference; the fingerprint over all
    // messages does. The last case has an empty message, which stands for success.
    const std::vector<Case> cases = {
        {"other content", request("r1", {user("I like coffee.")}),
         "request_id was already used with different content"},
        {"another session", request("r1", first.messages, "u1", "s2"),
         "request_id was already used with different content"},
        {"one message less", request("r1", {user("I like tea.")}),
         "request_id was already used with different content"},
        {"another user", request("r1", first.messages, "u2"), std::nullopt},
    };
    for (const Case& c : cases) {
      auto result = service.add(c.input);
      if (c.message) {
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), *c.message) << c.name;
      } else {
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
      }
    }
    // The three refusals add nothing, and the other user's request adds two documents to the first
    // two. That same request accounts for the second audit line.
    EXPECT_EQ(service.reads().docs_count(), 4u);
    EXPECT_EQ(line_count(audit), 2u);
  }

  // After reopening the request is recognised from the stored documents.
  MemoryService reopened = service_at(dir.path());
  // The first service went out of scope at the end of the block, so this one starts with no memory
  // of earlier calls. The revision is read after opening, so that the comparison covers the
  // repeated add alone.
  const std::uint64_t revision = reopened.store().store_revision();
  auto again = reopened.add(first);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->success);
  EXPECT_EQ(again->request_id, "r1");
  EXPECT_EQ(again->session_id, "s1");
  EXPECT_EQ(reopened.store().store_revision(), revision);
  EXPECT_EQ(line_count(audit), 2u);
}

TEST(MemoryAddPathTest, AnOlderFormFingerprintIsRecognisedAfterReopening) {
  kelvarin::testing::TempDir dir("memory-add");
  const AddRequest input = request("r1", {user("I like tea.")}, "u1", "s1");
  {
    // A memory as an older version stored it: the fingerprint is the messages' JSON text.
    std::string messages_json;
    // Appends to the string it is given, so the string must start empty for the fingerprint to be
    // the messages' JSON and nothing else.
    memory_api::append_json(messages_json, input.messages);
    SourceDocument old;
    old.doc_id = memory_api::memory_document_id("u1", "r1", 0);
    old.source = "memory://u1/s1/0";
    old.content = "user: I like tea.";
    old.concept_ = "memory";
    old.group_id = "s1";
    old.doc_length = 11;
    old.author_agent = "user";
    old.filters = {
        {"memory_user_id", "u1"}, {"request_id", "r1"}, {"request_fingerprint", messages_json}};
    auto store = IndexStore::at_path(dir.path(), PipelineOptions{});
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    // Writing straight to the store bypasses the service, which would have saved a fingerprint in
    // the current form and an audit line. The refresh publishes the document so that the service
    // opened below can load it.
    store->upsert(old);
    ASSERT_TRUE(store->refresh_internal(true).ok());
  }

  MemoryService service = service_at(dir.path());
  const std::uint64_t revision = service.store().store_revision();
  // The request must match in its older form too. If it did not, it would be refused as different
  // content or stored again, and the revision would move.
  auto added = service.add(input);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_TRUE(added->success);
  EXPECT_EQ(service.reads().docs_count(), 1u);
  EXPECT_EQ(service.store().store_revision(), revision);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));

  // Accepting the older form does not weaken the check: changed content under the same request id
  // is still a conflict.
  auto other = service.add(request("r1", {user("I like coffee.")}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "request_id was already used with different content");
}

TEST(MemoryAddPathTest, AStoredDocumentOfAnotherRequestIsNotOverwritten) {
  const AddRequest input = request("r1", {user("I like tea.")}, "u1", "s1");
  const std::string id = memory_api::memory_document_id("u1", "r1", 0);
  struct Case {
    std::string name;
    std::map<std::string, std::string> filters;
  };
  // Each occupant already holds the id that the new request would use. A match needs the memory's
  // user and its request id, so one wrong value or no filters at all must end in a refusal.
  const std::vector<Case> cases = {
      {"another request id", {{"memory_user_id", "u1"}, {"request_id", "r0"}}},
      {"another user",
       {{"memory_user_id", "u2"}, {"request_id", "r1"}, {"request_fingerprint", "v2:x"}}},
      {"not a memory", {}},
  };
  for (const Case& c : cases) {
    SourceDocument occupant = pipeline::store::testing::doc(id, "user: Something else.");
    occupant.filters = c.filters;
    kelvarin::testing::TempDir dir("memory-add");
    {
      auto store = IndexStore::at_path(dir.path(), PipelineOptions{});
      ASSERT_TRUE(store.ok()) << store.error().to_string();
      // The occupant is stored and published in an inner block, so that this store is closed
      // before the service opens the same folder.
      store->upsert(occupant);
      ASSERT_TRUE(store->refresh_internal(true).ok());
    }
    MemoryService service = service_at(dir.path());
    auto added = service.add(input);
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error().message(), "memory document identity conflict") << c.name;
    EXPECT_EQ(service.store().source_document_by_id(id)->content, "user: Something else.")
        << c.name;
    // The refused request leaves no fingerprint behind; if it did, a second try would be taken for
    // a repeat and answered as a success.
    EXPECT_EQ(service.request_fingerprints().count({"u1", "r1"}), 0u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl")) << c.name;
  }
}

TEST(MemoryAddPathTest, ABatchIsFlushedOnceAndAuditsTheRequestsThatStoredDocuments) {
  // The clock is fixed before the service exists and until the test ends, because the audit lines
  // are compared byte for byte, including recorded_at_ms.
  common::clock::FixedClock clock(common::clock::from_unix_millis(1700000000000));
  common::clock::ScopedClockOverride use(clock);
  kelvarin::testing::TempDir dir("memory-add");
  MemoryService service = service_at(dir.path());
  ASSERT_TRUE(service.add(request("r0", {user("Already here.")})).ok());
  const std::uint64_t snapshot = service.store().snapshot_revision();

  // Four requests, of which two bring something new: r1 stores one document and r2 two. With the
  // one from r0 that makes 4. The repeat of r1 is recognised although its first copy has not been
  // flushed yet.
  const std::vector<AddRequest> batch = {
      request("r1", {user("I like tea.")}),
      request("r0", {user("Already here.")}),  // stored before
      request("r2", {user("I like chess."), user("On Tuesdays.")}, "u2"),
      request("r1", {user("I like tea.")}),  // repeated within the batch
  };
  auto answers = service.add_batch(batch);
  ASSERT_TRUE(answers.ok()) << answers.error().to_string();
  ASSERT_EQ(answers->size(), batch.size());
  // Repeats are answered as well, so the answers line up with the requests by index and none is
  // dropped.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_TRUE((*answers)[i].success) << i;
    EXPECT_EQ((*answers)[i].request_id, batch[i].request_id) << i;
    EXPECT_EQ((*answers)[i].user_id, batch[i].user_id) << i;
    EXPECT_EQ((*answers)[i].session_id, batch[i].session_id) << i;
  }
  EXPECT_EQ(service.reads().docs_count(), 4u);
  EXPECT_FALSE(service.store().dirty());
  EXPECT_GT(service.store().snapshot_revision(), snapshot);

  const std::string id = memory_api::memory_document_id("u1", "r1", 0);
  const std::string audit = read_file(dir.path() / "mutations.jsonl");
  // The r0 line comes from the single add before the batch. The batch adds one line each for r1
  // and r2, in request order, with the document ids in message order; the two repeats leave no
  // line.
  const std::string expected =
      "{\"recorded_at_ms\":1700000000000,\"action\":\"add\",\"user_id\":\"u1\","
      "\"request_id\":\"r0\",\"memory_ids\":[\"" +
      memory_api::memory_document_id("u1", "r0", 0) +
      "\"]}\n"
      "{\"recorded_at_ms\":1700000000000,\"action\":\"add\",\"user_id\":\"u1\","
      "\"request_id\":\"r1\",\"memory_ids\":[\"" +
      id +
      "\"]}\n"
      "{\"recorded_at_ms\":1700000000000,\"action\":\"add\",\"user_id\":\"u2\","
      "\"request_id\":\"r2\",\"memory_ids\":[\"" +
      memory_api::memory_document_id("u2", "r2", 0) + "\",\"" +
      memory_api::memory_document_id("u2", "r2", 1) + "\"]}\n";
  EXPECT_EQ(audit, expected);
  // One receipts line for the single add, one for the batch's new requests.
  EXPECT_EQ(line_count(dir.path() / "receipts.jsonl"), 2u);
}

TEST(MemoryAddPathTest, AFailedBatchLeavesEarlierRequestsAppliedButUnpublished) {
  kelvarin::testing::TempDir dir("memory-add");
  MemoryService service = service_at(dir.path());
  // The second request fails on its role after the first has already been applied, and nothing is
  // rolled back.
  auto answers = service.add_batch(
      {request("r1", {user("I like tea.")}), request("r2", {Message{"User", {}, "x", {}, {}}})});
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(answers.error().message(), "messages[0].role must be user or assistant");
  EXPECT_EQ(service.reads().docs_count(), 1u);
  EXPECT_TRUE(service.store().dirty());
  // The fingerprint is remembered before publication, so sending r1 again would count as a repeat
  // and not create a second document.
  EXPECT_EQ(service.request_fingerprints().count({"u1", "r1"}), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));

  // The next flush publishes it.
  ASSERT_TRUE(service.flush().ok());
  EXPECT_FALSE(service.store().dirty());
  // The flush makes the document durable but writes no audit line for it, so a request from a
  // failed batch stays out of the audit file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));
}

TEST(MemoryAddPathTest, CompletedResponsesWaitForPublication) {
  kelvarin::testing::TempDir dir("memory-add");
  MemoryService service = service_at(dir.path());
  const AddRequest staged = request("r1", {user("I like tea.")});
  // Applies the request without flushing and returns a pair: the response and the ids of its
  // documents. The response has no adjudication yet, since the receipt is made at publication.
  auto applied = service.add_unpublished(staged);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  const std::vector<std::string> ids = {memory_api::memory_document_id("u1", "r1", 0)};
  EXPECT_EQ(applied->second, ids);
  EXPECT_FALSE(applied->first.adjudication.has_value());
  // add_unpublished leaves this entry to its caller. The flush takes from it which request to
  // write a receipt for and which documents the receipt lists.
  AddPathTestPeer::pending(service)[{"u1", "r1"}] = applied->second;

  const AddRequest unknown = request("r9", {user("Never sent.")});
  // One unpublished request makes the whole call fail, even with another in the list. The unknown
  // request stands first to show that it does not stop the check from reaching the pending one.
  auto pending = service.completed_add_responses({unknown, staged});
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().message(), "request has not been published");

  // The flush publishes the pending request and keeps its receipt.
  ASSERT_TRUE(service.flush().ok());
  EXPECT_TRUE(service.pending_requests().empty());
  ASSERT_EQ(service.receipts().count({"u1", "r1"}), 1u);
  // Refers into the service's own receipts, so it must not be used after a change that removes the
  // entry.
  const memory_api::WriteAdjudicationReceipt& kept = service.receipts().at({"u1", "r1"});
  EXPECT_EQ(kept.request_id, "r1");
  EXPECT_EQ(kept.doc_ids, ids);
  EXPECT_EQ(line_count(dir.path() / "receipts.jsonl"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));

  // The order is now reversed, and the answers follow it: the published request comes first, with
  // its receipt.
  auto done = service.completed_add_responses({staged, unknown});
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  ASSERT_EQ(done->size(), 2u);
  EXPECT_EQ((*done)[0], (AddResponse{true, "r1", "u1", "s1", kept}));
  // A request with no stored documents has no receipt to answer with.
  EXPECT_EQ((*done)[1], (AddResponse{true, "r9", "u1", "s1", std::nullopt}));
}

TEST(MemoryAddPathTest, FlushWithNothingPendingAppendsNoReceiptAndMakesNoJournal) {
  kelvarin::testing::TempDir dir("memory-add");
  MemoryService service = service_at(dir.path());
  // A flush with nothing to do succeeds. The three files are made when they get their first entry,
  // not when the folder is opened, so their absence is normal for a new store.
  ASSERT_TRUE(service.flush().ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "receipts.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending-adds.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mutations.jsonl"));
}

}  // namespace
}  // namespace add_path_test
}  // namespace kelvarin::services
