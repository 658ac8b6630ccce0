// A read view against its writer: a published view keeps what it was made from while the writer
// moves on, carries its own copy of the hidden memories, and lives on once the writer is gone.
#include "services/memory_read_view.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/model/search_results.hpp"
#include "services/memory_service.hpp"
#include "support/memory_service_fixture.hpp"

namespace kelvarin::services {
namespace read_view_test {
namespace {

using kelvarin::testing::memory_document;
using kelvarin::testing::memory_service_of;

// A failed listing is recorded as a test failure and then gives an empty list, so the caller can
// go on without reading a missing value.
std::vector<std::string> listed_ids(const MemoryReadView& view) {
  auto page = view.list({.user_id = "u1"});
  EXPECT_TRUE(page.ok()) << page.error().to_string();
  std::vector<std::string> ids;
  if (page.ok()) {
    for (const auto& record : page->data)
      ids.push_back(record.id);
  }
  return ids;
}

// Ids come back in result order, and top_k keeps at most five of them.
std::vector<std::string> found_ids(const MemoryReadView& view, const std::string& query) {
  auto found = view.search_cached({.query = query, .user_id = "u1", .top_k = 5});
  EXPECT_TRUE(found.ok()) << found.error().to_string();
  std::vector<std::string> ids;
  if (found.ok()) {
    for (const auto& memory : *found)
      ids.push_back(memory.id);
  }
  return ids;
}

// Moves the view into shared ownership as const. On failure it returns null, which is why callers
// assert on the pointer before they use it.
std::shared_ptr<const MemoryReadView> published(const MemoryService& writer) {
  auto view = writer.published_read_view();
  EXPECT_TRUE(view.ok()) << view.error().to_string();
  if (!view.ok()) return nullptr;
  return std::make_shared<const MemoryReadView>(std::move(view).value());
}

TEST(MemoryReadViewTest, APublishedViewKeepsItsStoreWhileTheWriterChanges) {
  MemoryService writer =
      memory_service_of({memory_document("m1", "u1", "s1", "Alice plays chess on Sundays.")});
  const std::shared_ptr<const MemoryReadView> view = published(writer);
  ASSERT_NE(view, nullptr);

  // The upsert needs the flush before searches on the writer can find m2. The deletion of m1
  // follows, so the writer ends with m2 alone, while the view was taken when m1 was the one
  // memory.
  writer.upsert(memory_document("m2", "u1", "s1", "Alice plays chess in the park."));
  ASSERT_TRUE(writer.flush().ok());
  auto deleted = writer.delete_("u1", "m1");
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  ASSERT_TRUE(*deleted);

  EXPECT_EQ(view->docs_count(), 1u);
  EXPECT_EQ(listed_ids(*view), std::vector<std::string>{"m1"});
  EXPECT_EQ(found_ids(*view, "chess"), std::vector<std::string>{"m1"});
  // The same two helpers run on the writer's current reads, which shows that the changes took
  // effect and that the view's old answers are not due to a failed write.
  EXPECT_EQ(listed_ids(writer.reads()), std::vector<std::string>{"m2"});
  EXPECT_EQ(found_ids(writer.reads(), "chess"), std::vector<std::string>{"m2"});
}

TEST(MemoryReadViewTest, ASupersedeAfterPublishingHidesNothingInTheView) {
  MemoryService writer =
      memory_service_of({memory_document("m1", "u1", "s1", "Bob lives in Rome."),
                         memory_document("m2", "u1", "s1", "Bob moved to Oslo.")});
  const std::shared_ptr<const MemoryReadView> view = published(writer);
  ASSERT_NE(view, nullptr);

  // The arguments are the user, the newer memory and the one it replaces, so m1 becomes hidden,
  // not m2.
  auto marked = writer.supersede("u1", "m2", "m1");
  ASSERT_TRUE(marked.ok()) << marked.error().to_string();
  ASSERT_TRUE(*marked);

  EXPECT_TRUE(view->superseded_ids().empty());
  // get has two levels: the outer result reports failure, the inner optional whether the memory is
  // visible. A superseded memory is therefore a successful call with an empty optional, as the
  // writer shows below.
  auto kept = view->get({.user_id = "u1", .memory_id = "m1"});
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_TRUE(kept->has_value());
  EXPECT_EQ(listed_ids(*view), (std::vector<std::string>{"m1", "m2"}));

  EXPECT_EQ(writer.reads().superseded_ids().count({"u1", "m1"}), 1u);
  auto hidden = writer.reads().get({.user_id = "u1", .memory_id = "m1"});
  ASSERT_TRUE(hidden.ok()) << hidden.error().to_string();
  EXPECT_FALSE(hidden->has_value());
}

TEST(MemoryReadViewTest, AViewOutlivesItsWriter) {
  // Declared outside the block so that the writer is destroyed at its closing brace while the view
  // lives on.
  std::shared_ptr<const MemoryReadView> view;
  {
    MemoryService writer =
        memory_service_of({memory_document("m1", "u1", "s1", "Alice plays chess on Sundays.")});
    view = published(writer);
    ASSERT_NE(view, nullptr);
  }

  EXPECT_EQ(listed_ids(*view), std::vector<std::string>{"m1"});
  EXPECT_EQ(found_ids(*view, "chess"), std::vector<std::string>{"m1"});
  // The conversation state it shared with the writer stays with the view.
  auto in_session =
      view->search_cached({.query = "chess", .user_id = "u1", .top_k = 5, .session_id = "s1"});
  ASSERT_TRUE(in_session.ok()) << in_session.error().to_string();
  EXPECT_EQ(in_session->size(), 1u);
  // The store inside the conversation state is read under the state's mutex. The lock is taken
  // after the last search and held to the end of the test, so no search here runs while it is
  // held.
  std::lock_guard lock(view->conversation_state()->mutex);
  EXPECT_NE(view->conversation_state()->store.cached_count(), 0u);
}

}  // namespace
}  // namespace read_view_test
}  // namespace kelvarin::services
