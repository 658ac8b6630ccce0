// Superseding a memory that the user stated more than once: the copies that the adjudication of
// the writes found to state the same claim are retired with it, whether the correction names the
// memory when it is written or later through supersede; the replacement keeps their ids, so they
// stay hidden across a reopen and come back when it is deleted or names another memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace {

using memory_api::AddRequest;
using memory_api::Message;
using pipeline::config::PipelineOptions;
using pipeline::store::IndexStore;

// A claim the adjudication reads ("billing service" owner "payments team"), its correction and a
// statement about something else.
constexpr const char* kFact = "The payments team owns the billing service.";
constexpr const char* kCorrection = "The platform team owns the billing service.";
constexpr const char* kOther = "The search team owns the ranking service.";

// The memory of a one-message request of `user`; its id, or empty when the write failed.
std::string write(MemoryService& service, std::string request_id, std::string content,
                  std::optional<std::string> supersedes = std::nullopt, std::string user = "u1") {
  AddRequest request{
      std::move(request_id),
      {Message{"user", std::nullopt, std::move(content), std::nullopt, std::move(supersedes)}},
      std::move(user),
      "s1"};
  auto added = service.add(request);
  EXPECT_TRUE(added.ok()) << added.error().to_string();
  if (!added.ok() || !added->adjudication || added->adjudication->doc_ids.empty()) return "";
  return added->adjudication->doc_ids.front();
}

std::set<std::string> visible(const MemoryService& service) {
  return service.reads().visible_doc_ids_matching({});
}

// The two copies of the fact, another user's copy and an unrelated memory, written in this order.
struct Copies {
  std::string first;
  std::string second;
  std::string foreign;
  std::string other;
};

Copies write_copies(MemoryService& service) {
  Copies ids;
  ids.first = write(service, "r-first", kFact);
  ids.second = write(service, "r-second", kFact);
  ids.foreign = write(service, "r-foreign", kFact, std::nullopt, "u2");
  ids.other = write(service, "r-other", kOther);
  return ids;
}

MemoryService in_memory() {
  return MemoryService::new_(IndexStore::new_(PipelineOptions{}));
}

TEST(SupersededCopiesTest, TheAdjudicationFindsTheCopyOfTheUsersFactOnly) {
  MemoryService service = in_memory();
  const Copies ids = write_copies(service);
  ASSERT_FALSE(ids.first.empty());
  EXPECT_EQ(service.same_claim_copies("u1", ids.first, {}), (std::vector<std::string>{ids.second}));
  EXPECT_EQ(service.same_claim_copies("u1", ids.second, {}), (std::vector<std::string>{ids.first}));
  EXPECT_EQ(service.same_claim_copies("u1", ids.second, {ids.first}), std::vector<std::string>{});
  EXPECT_EQ(service.same_claim_copies("u2", ids.foreign, {}), std::vector<std::string>{});
  EXPECT_EQ(service.same_claim_copies("u1", ids.other, {}), std::vector<std::string>{});
  EXPECT_EQ(service.same_claim_copies("u1", "ghost", {}), std::vector<std::string>{});
}

TEST(SupersededCopiesTest, ACorrectionRetiresEveryCopyOfTheFact) {
  // The correction names one copy when it is written, or is written first and supersedes later.
  for (const bool when_written : {true, false}) {
    SCOPED_TRACE(when_written ? "supersedes_id on the write" : "supersede afterwards");
    MemoryService service = in_memory();
    const Copies ids = write_copies(service);
    std::string correction;
    if (when_written) {
      correction = write(service, "r-fix", kCorrection, ids.first);
    } else {
      correction = write(service, "r-fix", kCorrection);
      auto marked = service.supersede("u1", correction, ids.first);
      ASSERT_TRUE(marked.ok() && *marked);
    }
    ASSERT_FALSE(correction.empty());

    EXPECT_EQ(visible(service), (std::set<std::string>{correction, ids.foreign, ids.other}));
    EXPECT_EQ(service.reads().superseded_ids(),
              (MemoryService::SupersededIds{{"u1", ids.first}, {"u1", ids.second}}));
    auto copy = service.reads().get({"u1", ids.second, false});
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(*copy, std::nullopt);
    auto inactive = service.reads().get({"u1", ids.second, true});
    ASSERT_TRUE(inactive.ok() && inactive->has_value());

    // The replacement keeps the ids for itself; its record does not show them.
    const records::source::SourceDocument* stored =
        service.store().source_document_by_id(correction);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(MemoryReadView::superseded_copies_of(stored->filters.at("supersedes_copies")),
              (std::vector<std::string>{ids.second}));
    auto record = service.reads().get({"u1", correction, false});
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->supersedes_id, ids.first);
    EXPECT_EQ((*record)->metadata.count("supersedes_copies"), 0u);

    memory_api::ListRequest listing;
    listing.user_id = "u1";
    auto page = service.reads().list(listing);
    ASSERT_TRUE(page.ok());
    std::set<std::string> listed;
    for (const memory_api::MemoryRecord& r : page->data)
      listed.insert(r.id);
    EXPECT_EQ(listed, (std::set<std::string>{correction, ids.other}));

    memory_api::SearchRequest question;
    question.query = "Who owns the billing service?";
    question.user_id = "u1";
    question.top_k = 5;
    auto hits = service.search(question);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    std::vector<std::string> found;
    for (const memory_api::SearchMemory& hit : *hits) {
      if (hit.content.find("billing") != std::string::npos) found.push_back(hit.id);
    }
    EXPECT_EQ(found, std::vector<std::string>{correction});
  }
}

TEST(SupersededCopiesTest, ALaterStatementOfTheOldFactStaysLive) {
  MemoryService service = in_memory();
  const Copies ids = write_copies(service);
  const std::string correction = write(service, "r-fix", kCorrection, ids.first);
  const std::string again = write(service, "r-again", kFact);
  EXPECT_TRUE(visible(service).contains(again));
  EXPECT_FALSE(visible(service).contains(ids.second));
  EXPECT_TRUE(visible(service).contains(correction));
}

TEST(SupersededCopiesTest, TheCopiesComeBackWithTheOldMemory) {
  struct Case {
    std::string name;
    bool delete_replacement;  // else the replacement supersedes the unrelated memory instead
  };
  for (const Case& c : {Case{"the replacement is deleted", true},
                        Case{"the replacement names another memory", false}}) {
    SCOPED_TRACE(c.name);
    MemoryService service = in_memory();
    const Copies ids = write_copies(service);
    const std::string correction = write(service, "r-fix", kCorrection, ids.first);
    if (c.delete_replacement) {
      auto deleted = service.delete_("u1", correction);
      ASSERT_TRUE(deleted.ok() && *deleted);
    } else {
      auto marked = service.supersede("u1", correction, ids.other);
      ASSERT_TRUE(marked.ok() && *marked);
      EXPECT_EQ(
          service.store().source_document_by_id(correction)->filters.count("supersedes_copies"),
          0u);
    }
    EXPECT_TRUE(visible(service).contains(ids.first));
    EXPECT_TRUE(visible(service).contains(ids.second));
  }
}

TEST(SupersededCopiesTest, RetiredCopiesStayHiddenAfterAReopen) {
  kelvarin::testing::TempDir tmp("superseded-copies");
  const std::filesystem::path dir = tmp.path() / "memory";
  Copies ids;
  std::string correction;
  {
    auto service = MemoryService::at_path(dir, PipelineOptions{});
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    ids = write_copies(*service);
    correction = write(*service, "r-fix", kCorrection, ids.first);
  }
  auto reopened = MemoryService::at_path(dir, PipelineOptions{});
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(reopened->reads().superseded_ids(),
            (MemoryService::SupersededIds{{"u1", ids.first}, {"u1", ids.second}}));
  // The same set as the stored memories give it again after a removal.
  reopened->rebuild_superseded_ids();
  EXPECT_EQ(reopened->reads().superseded_ids(),
            (MemoryService::SupersededIds{{"u1", ids.first}, {"u1", ids.second}}));
  EXPECT_EQ(reopened->reads().retired_by("u1", ids.second), std::optional<std::string>(correction));
  EXPECT_EQ(reopened->reads().retired_by("u1", ids.other), std::nullopt);
}

TEST(SupersededCopiesTest, AnUnreadableCopiesValueHidesNothingMore) {
  for (const char* value : {"", "not json", "{\"a\":1}", "[1,null]"}) {
    EXPECT_EQ(MemoryReadView::superseded_copies_of(value), std::vector<std::string>{}) << value;
  }
  EXPECT_EQ(MemoryReadView::superseded_copies_of(R"(["a",2,"b"])"),
            (std::vector<std::string>{"a", "b"}));
  records::source::SourceDocument page;
  page.doc_id = "page";
  page.filters = {{"supersedes_id", "x"}, {"supersedes_copies", R"(["y"])"}};
  MemoryService::SupersededIds hidden;
  // A document without owner hides nothing.
  MemoryReadView::add_superseded_pairs(page, hidden);
  EXPECT_TRUE(hidden.empty());
  page.filters.emplace("memory_user_id", "u1");
  MemoryReadView::add_superseded_pairs(page, hidden);
  EXPECT_EQ(hidden, (MemoryService::SupersededIds{{"u1", "x"}, {"u1", "y"}}));
}

}  // namespace
}  // namespace kelvarin::services
