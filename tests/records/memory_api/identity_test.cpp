#include "records/memory_api/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::records::memory_api {
namespace {

std::string outcome(const Status& status) {
  return status.ok() ? "ok" : status.error().message();
}

Message user_message(std::string content) {
  return Message{"user", std::nullopt, std::move(content), std::nullopt, std::nullopt};
}

AddRequest request_with(std::size_t message_count) {
  return AddRequest{"r", std::vector<Message>(message_count, user_message("hi")), "u", "s"};
}

TEST(IdentityTest, ValidationTable) {
  struct Case {
    std::string name;
    Status status;
    std::string expected;
  };
  auto with_role = [](std::string role) {
    AddRequest request = request_with(3);
    request.messages[2].role = std::move(role);
    return request;
  };
  auto with_timestamp = [](std::int64_t timestamp) {
    Message m = user_message("hi");
    m.timestamp = timestamp;
    return m;
  };
  auto superseding = [](std::string id) {
    Message m = user_message("hi");
    m.supersedes_id = std::move(id);
    return m;
  };
  const std::vector<Case> cases = {
      // Identifiers: White_Space only is empty, the length counts bytes, control characters
      // (U+0085 among them, U+200B not) are refused; nothing is trimmed.
      {"empty", validate_identifier("", "user_id"), "user_id must not be empty"},
      {"space line feed space", validate_identifier(" \n ", "user_id"),
       "user_id must not be empty"},
      {"ideographic space", validate_identifier("\u3000", "user_id"), "user_id must not be empty"},
      {"256 bytes", validate_identifier(std::string(256, 'a'), "user_id"), "ok"},
      {"257 bytes", validate_identifier(std::string(257, 'a'), "user_id"),
       "user_id must be at most 256 bytes"},
      {"257 spaces", validate_identifier(std::string(257, ' '), "user_id"),
       "user_id must not be empty"},
      {"tab", validate_identifier("a\tb", "user_id"),
       "user_id must not contain control characters"},
      {"U+0085", validate_identifier("a\u0085b", "user_id"),
       "user_id must not contain control characters"},
      {"U+007F", validate_identifier("a\x7f", "session_id"),
       "session_id must not contain control characters"},
      {"U+200B", validate_identifier("a\u200bb", "user_id"), "ok"},
      {"padded", validate_identifier(" u ", "user_id"), "ok"},
      // Messages.
      {"white-space content", validate_message(0, user_message(" \n\t")),
       "messages[0].content must not be empty"},
      {"empty content", validate_message(0, user_message("")),
       "messages[0].content must not be empty"},
      {"content of 1048576 bytes", validate_message(0, user_message(std::string(1048576, 'x'))),
       "ok"},
      {"content of 1048577 bytes", validate_message(0, user_message(std::string(1048577, 'x'))),
       "messages[0].content exceeds 1048576 bytes"},
      {"role User third", validate_add_request(with_role("User")),
       "messages[2].role must be user or assistant"},
      {"role system third", validate_add_request(with_role("system")),
       "messages[2].role must be user or assistant"},
      {"role assistant", validate_add_request(with_role("assistant")), "ok"},
      {"empty supersedes_id", validate_message(4, superseding("")),
       "supersedes_id must not be empty"},
      {"supersedes_id with a tab", validate_message(4, superseding("a\tb")),
       "supersedes_id must not contain control characters"},
      {"latest timestamp", validate_message(0, with_timestamp(8210266876799999)), "ok"},
      {"after the latest", validate_message(0, with_timestamp(8210266876800000)),
       "messages[0].timestamp must be a valid Unix timestamp in milliseconds"},
      {"earliest timestamp", validate_message(0, with_timestamp(-8334601228800000)), "ok"},
      {"before the earliest", validate_message(1, with_timestamp(-8334601228800001)),
       "messages[1].timestamp must be a valid Unix timestamp in milliseconds"},
      // Requests: ids first, then the message count, then each message.
      {"no messages", validate_add_request(request_with(0)), "messages must not be empty"},
      {"1024 messages", validate_add_request(request_with(1024)), "ok"},
      {"1025 messages", validate_add_request(request_with(1025)),
       "messages must contain at most 1024 items"},
      {"request id first", validate_add_request(AddRequest{"", {}, "", ""}),
       "request_id must not be empty"},
      {"then user id", validate_add_request(AddRequest{"r", {}, " ", ""}),
       "user_id must not be empty"},
      {"then session id", validate_add_request(AddRequest{"r", {}, "u", "\x01"}),
       "session_id must not contain control characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.status), c.expected) << c.name;
  EXPECT_EQ(validate_identifier("", "user_id").error().code(), ErrorCode::kInvalidArgument);
}

TEST(IdentityTest, MemoryDocumentIds) {
  EXPECT_EQ(memory_document_id("u", "r", 0),
            "doc:memory:v2:0d4a1d75edab2857713f3a38371d5a0a2fb912145e30f8b1f2c11f806f0d4e18");
  EXPECT_EQ(memory_document_id("u", "r", 1),
            "doc:memory:v2:d3d9fa0423e27a7baeb9de8c6fbc24f19b50b66dca022be2e6bef37263ba55c5");
  // Each id is preceded by its length: equal concatenations differ.
  EXPECT_NE(memory_document_id("ab", "c", 0), memory_document_id("a", "bc", 0));
  EXPECT_NE(memory_document_id("v", "r", 0), memory_document_id("u", "r", 0));
  EXPECT_EQ(memory_document_id("u", "r", 0).size(), 78u);
}

TEST(IdentityTest, RequestFingerprints) {
  const std::vector<Message> hi = {user_message("hi")};
  const std::string golden = "v2:534da6a9d847d1fcbc4eb14f61f863c470bf4ab8e245f025e8925f7e70003d41";
  EXPECT_EQ(request_fingerprint("s", hi).value(), golden);

  // The session and every field of every message count.
  std::vector<std::vector<Message>> variants(4, hi);
  variants[0][0].content = "hj";
  variants[1][0].expires_at_ms = 0;
  variants[2][0].timestamp = 0;
  variants[3].push_back(user_message("hi"));
  for (const auto& messages : variants)
    EXPECT_NE(request_fingerprint("s", messages).value(), golden);
  EXPECT_NE(request_fingerprint("t", hi).value(), golden);

  // Older stores kept the message list itself: recomputed under the document's group.
  const std::string older =
      R"([{"role":"user","timestamp":null,"content":"hi","expires_at_ms":null,)"
      R"("supersedes_id":null}])";
  struct Case {
    std::string stored;
    std::optional<std::string> group;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {golden, std::nullopt, golden},
      {"v2:anything", "s", "v2:anything"},
      {older, "s", golden},
      {R"([["user",null,"hi"]])", "s", golden},
      {older, std::nullopt, std::nullopt},
      {"not json", "s", std::nullopt},
      {R"([{"role":"user"}])", "s", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored_request_fingerprint(c.stored, c.group), c.expected) << c.stored;
}


TEST(IdentityTest, MemoryTimestampText) {
  struct Case {
    std::int64_t ms;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123+00:00"},
      {1'700'000'000'000, "2023-11-14T22:13:20+00:00"},
      {-62'135'596'800'001, "0000-12-31T23:59:59.999+00:00"},
      {-62'167'219'200'001, "-0001-12-31T23:59:59.999+00:00"},
      {253'402'300'800'000, "+10000-01-01T00:00:00+00:00"},
      {kMinTimestampMs, "-262143-01-01T00:00:00+00:00"},
      {kMaxTimestampMs, "+262142-12-31T23:59:59.999+00:00"},
      {kMinTimestampMs - 1, std::nullopt},
      {kMaxTimestampMs + 1, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(memory_timestamp_text(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace kelvarin::records::memory_api
