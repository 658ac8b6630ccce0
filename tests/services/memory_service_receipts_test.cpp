// Adjudication receipts of the memory service: receipts built from the store's claims and
// relations, the linked-turn evidence of a claim, and the receipts file beside the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "facts/semantic_relations/records.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/memory_api/receipts.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/disk_faults.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace {

using memory_api::AdjudicatedClaim;
using memory_api::AdjudicationDecision;
using memory_api::WriteAdjudicationReceipt;
using pipeline::store::IndexStore;
using RequestKey = MemoryService::RequestKey;

// A memory as the add path stores one chat message of user `user`'s request `request`.
records::source::SourceDocument receipt_memory(std::string id, std::string user,
                                               std::string request, std::string text,
                                               std::string timestamp,
                                               std::optional<std::string> supersedes = std::nullopt,
                                               std::vector<std::string> links = {}) {
  // The test cases depend on the exact values set here: the claim evidence quotes `content`, and
  // the filters tie the document to its user and request.
  records::source::SourceDocument d;
  d.doc_id = std::move(id);
  d.source = "memory://" + user + "/s1/0";
  // The role prefix is part of the stored text, so the evidence of a claim taken from the first
  // sentence starts with "user: ". A claim from a second sentence has no prefix, as "The billing
  // service uses mysql" shows in the cases below.
  d.content = "user: " + text;
  // Measured after the prefix is added, so the length covers the whole stored content and not just
  // `text`.
  d.doc_length = d.content.size();
  d.concept_ = "memory";
  d.group_id = "s1";
  d.links = std::move(links);
  d.timestamp = std::move(timestamp);
  d.author_agent = "user";
  // rebuild_receipt finds a request's documents by user and request id together, so both must be
  // here. Two users may use the same request id without sharing a receipt.
  d.filters = {
      {"memory_user_id", user}, {"request_id", request}, {"request_fingerprint", "v2:" + request}};
  // The key is added only when there is a target. With it, the flush yields an "explicit" relation
  // of confidence 1.0. Without it, a change of value shows up as "canonical_claim_and_time" with
  // 0.9.
  if (supersedes) d.filters.emplace("supersedes_id", *supersedes);
  return d;
}

// A service over an in-memory store holding `existing`, then `added`, each flushed in turn, so the
// relation store is what it is after a write of `added`.
MemoryService receipt_service(const std::vector<records::source::SourceDocument>& existing,
                              const std::vector<records::source::SourceDocument>& added = {}) {
  // The store has no directory, so receipts built from this service come from what it holds in
  // memory.
  MemoryService service =
      MemoryService::new_(IndexStore::new_(pipeline::config::PipelineOptions{}));
  for (const auto& d : existing)
    service.upsert(d);
  // EXPECT is used because an ASSERT returns without a value, which gtest allows only in functions
  // returning void. The first flush comes before `added` is upserted, so the older memories are
  // already in the store when the request's memories are related to them.
  EXPECT_TRUE(service.flush().ok());
  for (const auto& d : added)
    service.upsert(d);
  // Runs also when `added` is empty, and must then succeed with nothing new to write.
  EXPECT_TRUE(service.flush().ok());
  return service;
}

// Keeps the order of `docs`. The receipt's doc_ids are compared with this list element by element,
// so order matters as well as content.
std::vector<std::string> receipt_ids(const std::vector<records::source::SourceDocument>& docs) {
  std::vector<std::string> ids;
  for (const auto& d : docs)
    ids.push_back(d.doc_id);
  return ids;
}

// The three times are a month apart and share one format and offset. The relation between two
// memories follows from these values and not from the order of writing: a memory of kJan written
// after one of kMar is still the older side.
constexpr const char* kJan = "2024-01-01T09:00:00+00:00";
constexpr const char* kFeb = "2024-02-01T09:00:00+00:00";
constexpr const char* kMar = "2024-03-01T09:00:00+00:00";

// ---- building receipts --------------------------------------------------------------------------

TEST(AdjudicationReceiptTest, BuildsClaimsDecisionsAndRetiredIds) {
  // Each case gives the documents to store and the three lists the receipt for request "r2" must
  // hold. The documents in `request` therefore carry the request id "r2" in each case, while those
  // in `existing` carry "r1".
  struct Case {
    std::string name;
    std::vector<records::source::SourceDocument> existing;
    std::vector<records::source::SourceDocument> request;  // written after `existing`
    // Expected in the order the claims appear in the request's documents. The fields are compared
    // whole, the evidence text included.
    std::vector<AdjudicatedClaim> claims;
    // A decision holds the relation, the id of the other memory, whether the request's memory is
    // the source of the relation, the confidence, the method and the reasons. The flag is false in
    // the case where the request's memory is the older one.
    std::vector<AdjudicationDecision> decisions;
    // Filled only where the store itself marked the old memory as superseded. A "supersedes"
    // decision alone is not enough, and a memory of the request itself is not listed either.
    std::vector<std::string> retired;
    // The default lets the cases without linked turns leave the last initializer out. Turns are
    // kept apart from `existing` because they are plain documents and not memories of a user.
    std::vector<records::source::SourceDocument> turns = {};  // linked turns, stored first
  };
  // Several cases need the same statement under another id, request or time. Keeping the text in
  // one place ensures that these memories make the same claim and differ just in the fields
  // passed.
  const auto owns_billing = [](std::string id, std::string request, std::string timestamp) {
    return receipt_memory(std::move(id), "u1", std::move(request),
                          "The payments team owns the billing service.", std::move(timestamp));
  };
  // The claim that owns_billing's sentence gives for user u1. The evidence has the role prefix but
  // not the closing full stop, and the scope "user:u1" is what keeps the claims of two users
  // apart.
  const AdjudicatedClaim payments_claim{"billing service", "owner", "payments team", "user:u1",
                                        "user: The payments team owns the billing service"};
  // The last case works out a byte range: "Earlier: " is 9 bytes and the sentence with its "user:
  // " prefix is 6 + 42 = 48, so the evidence covers bytes 9..57, the end being exclusive. In the
  // first case the two sentences are worded differently, yet give the same subject, predicate and
  // value, which makes the relation "confirms" and not a change.
  const std::vector<Case> cases = {
      {
          "a restated claim confirms the existing memory",
          {owns_billing("mem-old", "r1", kJan)},
          {receipt_memory("mem-new", "u1", "r2",
                          "The billing service is owned by the payments team.", kFeb)},
          {{"billing service", "owner", "payments team", "user:u1",
            "user: The billing service is owned by the payments team"}},
          {{"confirms",
            "mem-old",
            true,
            0.95f,
            "canonical_claim",
            {"same canonical claim and value"}}},
          {},
      },
      {
          // The explicit relation and the chain relation of the second claim both name the old
          // memory; it is retired once.
          "an explicit supersedes retires the old memory once",
          {receipt_memory("mem-old", "u1", "r1",
                          "The payments team owns the billing service. The billing service uses "
                          "postgres.",
                          kJan)},
          {receipt_memory("mem-new", "u1", "r2",
                          "The platform team owns the billing service. The billing service uses "
                          "mysql.",
                          kFeb, "mem-old")},
          {{"billing service", "owner", "platform team", "user:u1",
            "user: The platform team owns the billing service"},
           {"billing service", "implementation", "mysql", "user:u1",
            "The billing service uses mysql"}},
          {{"supersedes",
            "mem-old",
            true,
            1.0f,
            "explicit",
            {"mem-new explicitly supersedes mem-old"}},
           {"supersedes",
            "mem-old",
            true,
            0.9f,
            "canonical_claim_and_time",
            {"billing service changed from 'postgres' to 'mysql'"}}},
          {"mem-old"},
      },
      {
          // The old memory says more than the replaced claim, so the store keeps it (conflicted).
          "a supersedes decision retires nothing the store did not supersede",
          {receipt_memory("mem-old", "u1", "r1",
                          "The payments team owns the billing service. The billing service uses "
                          "postgres.",
                          kJan)},
          {receipt_memory("mem-new", "u1", "r2", "The platform team owns the billing service.",
                          kFeb)},
          {{"billing service", "owner", "platform team", "user:u1",
            "user: The platform team owns the billing service"}},
          {{"supersedes",
            "mem-old",
            true,
            0.9f,
            "canonical_claim_and_time",
            {"billing service changed from 'payments team' to 'platform team'"}}},
          {},
      },
      {
          "the new memory is the older side of the relation",
          {receipt_memory("mem-later", "u1", "r1",
                          "The billing service is owned by the payments team.", kMar)},
          {owns_billing("mem-earlier", "r2", kJan)},
          {payments_claim},
          {{"confirms",
            "mem-later",
            false,
            0.95f,
            "canonical_claim",
            {"same canonical claim and value"}}},
          {},
      },
      {
          // One decision, from the source's side; a memory of the request itself is not retired.
          "both ends belong to the request",
          {},
          {owns_billing("mem-a", "r2", kJan),
           receipt_memory("mem-b", "u1", "r2", "The platform team owns the billing service.", kFeb,
                          "mem-a")},
          {payments_claim,
           {"billing service", "owner", "platform team", "user:u1",
            "user: The platform team owns the billing service"}},
          {{"supersedes", "mem-a", true, 1.0f, "explicit", {"mem-b explicitly supersedes mem-a"}}},
          {},
      },
      {
          "no claims",
          {owns_billing("mem-old", "r1", kJan)},
          {receipt_memory("mem-new", "u1", "r2", "I had pasta for lunch.", kFeb)},
          {},
          {},
          {},
      },
      {
          "another user's memory relates to nothing",
          {receipt_memory("mem-other", "u2", "r1", "The payments team owns the billing service.",
                          kJan)},
          {owns_billing("mem-new", "r2", kFeb)},
          {payments_claim},
          {},
          {},
      },
      {
          "the evidence points at the linked turn",
          {},
          {receipt_memory("mem-new", "u1", "r2", "The payments team owns the billing service.",
                          kFeb, std::nullopt, {"turn-1"})},
          {{"billing service", "owner", "payments team", "user:u1",
            "user: The payments team owns the billing service [turn evidence: turn-1 bytes "
            "9..57]"}},
          {},
          {},
          {pipeline::store::testing::doc(
              "turn-1", "Earlier: user: The payments team owns the billing service.")},
      },
  };
  // A new service is made for each case, so relations from one case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The turns go in front of the existing memories and are flushed with them, so a linked turn
    // is already stored when the memory that links to it arrives.
    std::vector<records::source::SourceDocument> existing = c.turns;
    existing.insert(existing.end(), c.existing.begin(), c.existing.end());
    const MemoryService service = receipt_service(existing, c.request);
    const std::vector<std::string> ids = receipt_ids(c.request);
    // The request id is passed in and comes back in the receipt. The ids decide which documents
    // the claims and decisions are taken from.
    const WriteAdjudicationReceipt receipt = service.reads().build_adjudication_receipt("r2", ids);
    EXPECT_EQ(receipt.request_id, "r2");
    EXPECT_EQ(receipt.doc_ids, ids);
    EXPECT_EQ(receipt.claims, c.claims);
    // The comparison is ordered and covers the confidence and the reasons. In the case with two
    // decisions the explicit relation comes first, then the one found through the changed value.
    EXPECT_EQ(receipt.decisions, c.decisions);
    EXPECT_EQ(receipt.retired_doc_ids, c.retired);
  }
}

// An empty id list must give empty lists even though "r2" has a stored document. The builder goes
// by the ids it is given and does not look up documents by request id; that is the work of
// rebuild_receipt.
TEST(AdjudicationReceiptTest, NoDocumentIdsGiveAnEmptyReceipt) {
  const MemoryService service = receipt_service(
      {receipt_memory("mem-old", "u1", "r1", "The payments team owns the billing service.", kJan)},
      {receipt_memory("mem-new", "u1", "r2", "The platform team owns the billing service.", kFeb,
                      "mem-old")});
  // Makes sure there are relations that could have leaked into the receipt. With an empty relation
  // store the test would pass without showing anything.
  ASSERT_FALSE(service.store().relation_store().relations().empty());
  const WriteAdjudicationReceipt receipt = service.reads().build_adjudication_receipt("r2", {});
  // The receipt is compared as a whole, so all four lists are checked at once. The extra
  // parentheses keep the commas inside the braces from being read as separate macro arguments.
  EXPECT_EQ(receipt, (WriteAdjudicationReceipt{"r2", {}, {}, {}, {}}));
}

// ---- linked-turn evidence ---------------------------------------------------------------------

TEST(AdjudicationReceiptTest, LinkedTurnEvidencePointsAtTheFirstTurnHoldingTheText) {
  using pipeline::store::testing::doc;
  // Written without role prefix and full stop, so that it can be found inside turns with different
  // text around it.
  const std::string text = "The payments team owns the billing service";
  // The `doc` helper takes no links, so they are set on the finished document. The order given
  // matters, because the search follows it.
  auto with_links = [](records::source::SourceDocument d, std::vector<std::string> links) {
    d.links = std::move(links);
    return d;
  };
  // The links of "mem-links" cover the ways a link can be passed over: "missing" names no stored
  // document and "turn-plain" lacks the sentence. Both "turn-a" and "turn-b" hold it, and "turn-a"
  // wins by coming first. Because "turn-a" holds the sentence twice, the case also shows that the
  // first occurrence is the one reported.
  const MemoryService service = receipt_service({
      with_links(doc("mem-links", "user: x"), {"missing", "turn-plain", "turn-a", "turn-b"}),
      doc("mem-bare", "user: x"),
      with_links(doc("mem-nothing", "user: x"), {"missing", "turn-plain"}),
      doc("turn-plain", "Nothing about billing here."),
      // Offsets count bytes: "é" takes two.
      doc("turn-a", "Café: " + text + ". " + text + "."),
      doc("turn-b", text),
  });
  struct Case {
    std::string doc_id;
    std::string evidence;
  };
  // "Café: " takes 7 bytes (3 letters, 2 for the "é", the colon and the space) and the sentence
  // 42, which gives 7..49. Counting characters would give 6..48. The other three cases fall back
  // to the bare sentence: no links, no link that holds the text, and a claim whose document is not
  // in the store.
  const std::vector<Case> cases = {
      {"mem-links", text + " [turn evidence: turn-a bytes 7..49]"},
      {"mem-bare", text},
      {"mem-nothing", text},
      {"ghost", text},
  };
  for (const Case& c : cases) {
    // Only the document id and the sentence are set, since these two are enough to find the links
    // and to search the turns.
    facts::semantic_relations::SemanticClaim claim;
    claim.doc_id = c.doc_id;
    claim.sentence = text;
    EXPECT_EQ(service.reads().linked_turn_evidence(claim), c.evidence) << c.doc_id;
  }
}

// ---- attaching and rebuilding ------------------------------------------------------------------

TEST(AdjudicationReceiptTest, AttachBuildsKeepsOrRebuilds) {
  // Both memories state the same claim in different words, so the receipt of "r2" has one
  // "confirms" decision to compare.
  MemoryService service = receipt_service(
      {receipt_memory("mem-old", "u1", "r1", "The payments team owns the billing service.", kJan)},
      {receipt_memory("mem-new", "u1", "r2", "The billing service is owned by the payments team.",
                      kFeb)});
  // Starts with no adjudication, so a value found in the response later was put there by
  // attach_receipt.
  auto response = [](std::string request_id) {
    return memory_api::AddResponse{true, std::move(request_id), "u1", "s1", std::nullopt};
  };

  // New documents: built, kept and answered.
  memory_api::AddResponse written = response("r2");
  // A non-empty id list means that documents were just written: the receipt is built from them,
  // whether or not one is already kept for the key. TwoWritesOfOneKeyLeaveTwoLinesAndTheLaterWins
  // depends on the same path.
  service.attach_receipt(written, {"u1", "r2"}, {"mem-new"});
  // Built directly from the store as the reference, for the response and for the kept copy.
  const WriteAdjudicationReceipt first =
      service.reads().build_adjudication_receipt("r2", {"mem-new"});
  // Confirms that the receipt has content. The comparisons further down would say little about an
  // empty one.
  ASSERT_EQ(first.decisions.size(), 1u);
  EXPECT_EQ(written.adjudication, first);
  EXPECT_EQ(service.receipts().at({"u1", "r2"}), first);

  // A later memory confirms it too; the retried request still answers with the kept receipt.
  service.upsert(
      receipt_memory("mem-third", "u1", "r3", "The payments team owns the billing service.", kMar));
  // The relations of the new memory are in the store after the flush, and the next check depends
  // on them.
  ASSERT_TRUE(service.flush().ok());
  // A receipt built now would differ from the kept one. That difference is what lets the following
  // check tell a kept receipt from a rebuilt one.
  ASSERT_NE(service.reads().build_adjudication_receipt("r2", {"mem-new"}), first);
  memory_api::AddResponse retried = response("r2");
  // An empty id list stands for a retry that wrote nothing. The answer is then the receipt of the
  // first write, so the same request gets the same reply although the store has moved on.
  service.attach_receipt(retried, {"u1", "r2"}, {});
  EXPECT_EQ(retried.adjudication, first);

  // No kept receipt: rebuilt from the request's stored documents, and kept.
  memory_api::AddResponse rebuilt = response("r1");
  // "r1" was stored without attach_receipt, so nothing is kept for it. The service looks up the
  // documents of the key, here just "mem-old", and builds the receipt as the store stands now.
  service.attach_receipt(rebuilt, {"u1", "r1"}, {});
  const WriteAdjudicationReceipt expected =
      service.reads().build_adjudication_receipt("r1", {"mem-old"});
  EXPECT_EQ(rebuilt.adjudication, expected);
  // The rebuilt receipt is kept as well, so a further retry is answered from the map.
  EXPECT_EQ(service.receipts().at({"u1", "r1"}), expected);

  // Nothing stored under the key (another user's request id counts as nothing): no receipt.
  for (const RequestKey& key : {RequestKey{"u1", "r9"}, RequestKey{"u2", "r1"}}) {
    memory_api::AddResponse missing = response(key.second);
    missing.user_id = key.first;
    service.attach_receipt(missing, key, {});
    EXPECT_EQ(missing.adjudication, std::nullopt) << key.first << " " << key.second;
    // A failed lookup must not leave an entry behind. An empty receipt kept here would be returned
    // for later retries of the same key.
    EXPECT_FALSE(service.receipts().contains(key)) << key.first << " " << key.second;
  }
}

// "mem-b" is upserted before "mem-a", yet the receipt lists "mem-a" first: store order is by
// document id, not by time of writing. "mem-c" differs in user and "mem-d" in request, so each
// would show up if one half of the key were ignored.
TEST(AdjudicationReceiptTest, RebuildTakesTheRequestsDocumentsInStoreOrder) {
  const MemoryService service = receipt_service({
      receipt_memory("mem-b", "u1", "r1", "Second message.", kJan),
      receipt_memory("mem-a", "u1", "r1", "First message.", kJan),
      receipt_memory("mem-c", "u2", "r1", "Another user's message.", kJan),
      receipt_memory("mem-d", "u1", "r2", "Another request's message.", kJan),
  });
  const auto receipt = service.rebuild_receipt({"u1", "r1"});
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(*receipt, service.reads().build_adjudication_receipt("r1", {"mem-a", "mem-b"}));
  EXPECT_EQ(receipt->doc_ids, (std::vector<std::string>{"mem-a", "mem-b"}));
  // Without a matching document there is no receipt at all, which callers can tell apart from a
  // receipt with empty lists.
  EXPECT_EQ(service.rebuild_receipt({"u3", "r1"}), std::nullopt);
}

// ---- the receipts file --------------------------------------------------------------------------

// One receipts line of (user_id, request_id, receipt) entries, with its line feed.
std::string receipt_line(
    const std::vector<std::tuple<std::string, std::string, WriteAdjudicationReceipt>>& entries) {
  // The entries are named tuples' values turned into the type the writer takes. Their order is
  // kept, and it matters when one key occurs twice, because the later entry wins on loading.
  std::vector<memory_api::ReceiptEntry> list;
  for (const auto& [user, request, receipt] : entries)
    list.push_back({user, request, receipt});
  std::string line;
  // Uses the same writer as the service, so the tests that compare files with this helper check
  // which lines are there. The exact bytes are pinned separately, by the literal in
  // AppendsOneWholeLineAfterWhatTheFileHolds.
  memory_api::append_receipts_line(line, list);
  return line + "\n";
}

// The smallest receipt that can still be told from another: the document id marks which version
// was loaded, and the other lists stay empty.
WriteAdjudicationReceipt receipt_of(std::string request_id, std::string doc_id) {
  return WriteAdjudicationReceipt{std::move(request_id), {std::move(doc_id)}, {}, {}, {}};
}

// Opening by path is what ties the service to the receipts files: they are read during this call
// and persist_receipts appends to them afterwards. The Result is handed back unchecked so that
// each test can stop with the error text.
Result<MemoryService> receipt_open(const std::filesystem::path& store_dir) {
  return MemoryService::at_path(store_dir, pipeline::config::PipelineOptions{});
}

// Files are loaded in a fixed order, the legacy array and then the lines from top to bottom, and a
// later entry replaces an earlier one with the same key. Input that cannot be read is skipped
// without failing the open.
TEST(ReceiptsFileTest, LoadsTheLegacyArrayThenTheLinesLaterWinning) {
  using pipeline::store::testing::write_file;
  // `a`, `c` and `d` belong to the same request and differ in the document id, so the id that
  // comes back shows which entry won. `b` has its own key and shows that the other entries
  // survive.
  const WriteAdjudicationReceipt a = receipt_of("r1", "A");
  const WriteAdjudicationReceipt b = receipt_of("r2", "B");
  const WriteAdjudicationReceipt c = receipt_of("r1", "C");
  const WriteAdjudicationReceipt d = receipt_of("r1", "D");
  // Takes the line feed off again, to write a last line without one and to put "\r\n" in its
  // place.
  auto bare = [](const std::vector<std::tuple<std::string, std::string, WriteAdjudicationReceipt>>&
                     entries) {
    std::string line = receipt_line(entries);
    line.pop_back();
    return line;
  };
  // The "é" is the two bytes C3 A9. Cutting one byte after the start of the match keeps C3 alone,
  // so the line is both incomplete JSON and invalid UTF-8. The loader has to pass over it and
  // still read the line that follows.
  std::string torn = receipt_line({{"u1", "r3", receipt_of("r3", "caf\xc3\xa9")}});
  torn.resize(torn.find("\xc3\xa9") + 1);  // cut inside the "é"
  struct Case {
    std::string name;
    // No value means that the file does not exist, which is different from an empty file.
    std::optional<std::string> legacy;  // "receipts.json"
    std::optional<std::string> lines;   // "receipts.jsonl"
    std::map<RequestKey, WriteAdjudicationReceipt> expected;
  };
  // In the mixed-line case "r1" appears first with `a` and last with `c`, so `c` is expected, and
  // it stands on the line without a line feed. In the damaged legacy case a good array follows the
  // broken start, but no part of it is used, so "r1" is missing from the result while the lines
  // file still gives "r2".
  const std::vector<Case> cases = {
      {"no files", std::nullopt, std::nullopt, {}},
      {"legacy array only",
       receipt_line({{"u1", "r1", a}, {"u1", "r2", b}}),
       std::nullopt,
       {{{"u1", "r1"}, a}, {{"u1", "r2"}, b}}},
      {"lines win over the legacy array",
       receipt_line({{"u1", "r1", a}, {"u1", "r2", b}}),
       receipt_line({{"u1", "r1", c}}),
       {{{"u1", "r1"}, c}, {{"u1", "r2"}, b}}},
      {"empty, garbage and CRLF lines; a last line without line feed",
       std::nullopt,
       receipt_line({{"u1", "r1", a}}) + "\n" + "garbage\n" + "\r\n" + bare({{"u1", "r2", b}}) +
           "\r\n" + bare({{"u1", "r1", c}}),
       {{{"u1", "r1"}, c}, {{"u1", "r2"}, b}}},
      {"a torn line between good lines",
       std::nullopt,
       receipt_line({{"u1", "r1", a}}) + torn + "\n" + receipt_line({{"u1", "r2", b}}),
       {{{"u1", "r1"}, a}, {{"u1", "r2"}, b}}},
      {"a later entry of one line wins",
       std::nullopt,
       receipt_line({{"u1", "r1", c}, {"u1", "r1", d}}),
       {{{"u1", "r1"}, d}}},
      {"a damaged legacy file is skipped whole",
       "[[[\"u1\",\"r1\"]," + receipt_line({{"u1", "r1", a}}),
       receipt_line({{"u1", "r2", b}}),
       {{{"u1", "r2"}, b}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("receipts");
    const std::filesystem::path store_dir = dir.path() / "memory";
    std::filesystem::create_directories(store_dir);
    // Both files have to be in place before the open, because that is when they are read.
    if (c.legacy) write_file(store_dir / "receipts.json", *c.legacy);
    if (c.lines) write_file(store_dir / "receipts.jsonl", *c.lines);
    auto service = receipt_open(store_dir);
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    // The whole map is compared, so an extra entry from a garbage or torn line would fail the case
    // too.
    EXPECT_EQ(service->receipts(), c.expected);
  }
}

TEST(ReceiptsFileTest, AppendsOneWholeLineAfterWhatTheFileHolds) {
  using pipeline::store::testing::read_file;
  using pipeline::store::testing::write_file;
  // Written out by hand to pin the format on disk: one array of [[user, request], receipt] pairs,
  // ending in one line feed. "r2" stands before "r1" because entries follow the order of the keys
  // passed to persist_receipts and not the order of the map.
  const std::string line =
      R"([[["u1","r2"],{"request_id":"r2","doc_ids":["B"],"claims":[],"decisions":[],)"
      R"("retired_doc_ids":[]}],[["u1","r1"],{"request_id":"r1","doc_ids":["A"],"claims":[],)"
      R"("decisions":[],"retired_doc_ids":[]}]])"
      "\n";
  struct Case {
    std::string name;
    std::optional<std::string> before;
    // The full expected content of the file after the append, and not just the added part.
    std::string after;
  };
  // Uses a key that the legacy file lacks, so its presence after reopening shows that the earlier
  // line was kept.
  const std::string good = receipt_line({{"u9", "r9", receipt_of("r9", "Z")}});
  const std::vector<Case> cases = {
      {"no file", std::nullopt, line},
      {"an empty file", "", line},
      {"a file ending in a line feed", good, good + line},
      // The torn line is cut off (at the open already), never glued to the new one.
      {"a torn last line", good + "[[[\"u9\",\"r8\"],{\"requ", good + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("receipts");
    const std::filesystem::path store_dir = dir.path() / "memory";
    std::filesystem::create_directories(store_dir);
    // Gives the service receipts for "r1" and "r2" at the open, so there is something to persist
    // without writing memories and attaching receipts first.
    write_file(store_dir / "receipts.json", receipt_line({{"u1", "r1", receipt_of("r1", "A")},
                                                          {"u1", "r2", receipt_of("r2", "B")}}));
    if (c.before) write_file(store_dir / "receipts.jsonl", *c.before);
    {
      // The service lives in a block of its own, so it is gone before the files are read and the
      // store is opened again.
      auto service = receipt_open(store_dir);
      ASSERT_TRUE(service.ok()) << service.error().to_string();
      // Keys without a receipt are left out; nothing but them writes nothing.
      service->persist_receipts({{"u1", "missing"}});
      // With no file before, a call that has nothing to write must not create one. With a file
      // before, it must still be there.
      EXPECT_EQ(std::filesystem::exists(store_dir / "receipts.jsonl"), c.before.has_value());
      // The unknown key between the two known ones is left out without a gap, and both receipts
      // share a single line.
      service->persist_receipts({{"u1", "r2"}, {"u1", "missing"}, {"u1", "r1"}});
    }
    EXPECT_EQ(read_file(store_dir / "receipts.jsonl"), c.after);
    // The legacy file is only read: its content is the same after the append.
    EXPECT_EQ(
        read_file(store_dir / "receipts.json"),
        receipt_line({{"u1", "r1", receipt_of("r1", "A")}, {"u1", "r2", receipt_of("r2", "B")}}));

    // Every whole line reads back after reopening.
    std::filesystem::remove(store_dir / "receipts.json");
    auto reopened = receipt_open(store_dir);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_TRUE(reopened->receipts().contains({"u1", "r1"}));
    EXPECT_TRUE(reopened->receipts().contains({"u1", "r2"}));
    // The expected text starts with the `good` line in the last two cases, so the older entry must
    // be there in those and absent in the first two.
    EXPECT_EQ(reopened->receipts().contains({"u9", "r9"}), c.after.starts_with(good));
  }
}

// The lines file is a log: a new receipt for a key is added below the old one, which stays as it
// was. Loading takes the last one.
TEST(ReceiptsFileTest, TwoWritesOfOneKeyLeaveTwoLinesAndTheLaterWins) {
  using pipeline::store::testing::read_file;
  kelvarin::testing::TempDir dir("receipts");
  const std::filesystem::path store_dir = dir.path() / "memory";
  const RequestKey key{"u1", "r2"};
  // Declared outside the block, because they are compared with the file after the service has been
  // destroyed.
  WriteAdjudicationReceipt first;
  WriteAdjudicationReceipt second;
  {
    auto service = receipt_open(store_dir);
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    service->upsert(
        receipt_memory("mem-old", "u1", "r1", "The payments team owns the billing service.", kJan));
    service->upsert(receipt_memory("mem-new", "u1", "r2",
                                   "The billing service is owned by the payments team.", kFeb));
    ASSERT_TRUE(service->flush().ok());
    memory_api::AddResponse response{true, "r2", "u1", "s1", std::nullopt};
    service->attach_receipt(response, key, {"mem-new"});
    first = *response.adjudication;
    service->persist_receipts({key});

    // A later memory confirms the same claim: the request's receipt now has two decisions.
    service->upsert(receipt_memory("mem-third", "u1", "r3",
                                   "The payments team owns the billing service.", kMar));
    ASSERT_TRUE(service->flush().ok());
    // The ids are passed again, so the receipt is built anew from the current relations. An empty
    // list would return the kept first receipt, and both lines would be the same.
    service->attach_receipt(response, key, {"mem-new"});
    second = *response.adjudication;
    service->persist_receipts({key});
  }
  // If the two were equal, the last check could not tell which line had won.
  ASSERT_NE(first, second);
  EXPECT_EQ(read_file(store_dir / "receipts.jsonl"),
            receipt_line({{"u1", "r2", first}}) + receipt_line({{"u1", "r2", second}}));

  auto reopened = receipt_open(store_dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(reopened->receipts().at(key), second);
}

// The store has a directory here, but the service is made with new_ and not at_path. A directory
// under the store is therefore not enough to get receipts files.
TEST(ReceiptsFileTest, AnInMemoryServiceWritesNoFile) {
  kelvarin::testing::TempDir dir("receipts");
  const std::filesystem::path store_dir = dir.path() / "memory";
  auto store = IndexStore::at_path(store_dir, pipeline::config::PipelineOptions{});
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  MemoryService service = MemoryService::new_(std::move(store).value());
  service.upsert(receipt_memory("mem-1", "u1", "r1", "I had pasta for lunch.", kJan));
  ASSERT_TRUE(service.flush().ok());
  memory_api::AddResponse response{true, "r1", "u1", "s1", std::nullopt};
  service.attach_receipt(response, {"u1", "r1"}, {"mem-1"});
  // Shows that there is a receipt to write. Without it, the missing files below would prove
  // nothing.
  ASSERT_TRUE(service.receipts().contains({"u1", "r1"}));
  service.persist_receipts({{"u1", "r1"}});
  EXPECT_FALSE(std::filesystem::exists(store_dir / "receipts.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(store_dir / "receipts.json"));
}

TEST(ReceiptsFileTest, ACreatedFileIsTheOwnersOnly) {
  using pipeline::store::testing::write_file;
  // A file made with the usual 0666 or 0644 would come out readable by others under at least one
  // of these masks, as 0640 does under 027. Only a creation mode of 0600 gives 0600 under all
  // three. The trace prints the mask in decimal: 18, 23 and 0.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    kelvarin::testing::TempDir dir("receipts");
    const std::filesystem::path store_dir = dir.path() / "memory";
    std::filesystem::create_directories(store_dir);
    write_file(store_dir / "receipts.json", receipt_line({{"u1", "r1", receipt_of("r1", "A")}}));
    auto service = receipt_open(store_dir);
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    // The mask belongs to the whole process, so it is changed just around the append and put back
    // before the first assertion that could leave the test.
    const mode_t saved = ::umask(mask);
    service->persist_receipts({{"u1", "r1"}});
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat((store_dir / "receipts.jsonl").c_str(), &st), 0);
    // The mask 0777 drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A full disk stops an append half-way: the part written is cut back off, the next append starts
// on a line of its own, and a torn line that got there anyway (a crash) is cut before it.
TEST(ReceiptsFileTest, AFailedAppendLeavesNoTornLineAndTheNextStartsAfresh) {
  using pipeline::store::testing::read_file;
  using pipeline::store::testing::write_file;
  kelvarin::testing::TempDir dir("receipts");
  const std::filesystem::path store_dir = dir.path() / "memory";
  std::filesystem::create_directories(store_dir);
  // Three receipts, one for each step: "r1" gives the good first line, "r2" fails and is then
  // written, and "r3" follows a torn line.
  write_file(store_dir / "receipts.json", receipt_line({{"u1", "r1", receipt_of("r1", "A")},
                                                        {"u1", "r2", receipt_of("r2", "B")},
                                                        {"u1", "r3", receipt_of("r3", "C")}}));
  auto service = receipt_open(store_dir);
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  service->persist_receipts({{"u1", "r1"}});
  const std::string first = receipt_line({{"u1", "r1", receipt_of("r1", "A")}});
  ASSERT_EQ(read_file(store_dir / "receipts.jsonl"), first);

  // With 0 the write fails before a byte has reached the file. With 10 the start of a line is
  // already there and has to be cut off again.
  for (const size_t written : {size_t{0}, size_t{10}}) {
    SCOPED_TRACE(written);
    // The fault applies to writes on the file of this name and ends with the loop body, so the
    // append after the loop goes through.
    kelvarin::testing::ScopedWriteFault fault(
        [](std::string_view name) { return name == "receipts.jsonl"; }, written);
    ::testing::internal::CaptureStderr();
    service->persist_receipts({{"u1", "r2"}});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // One hit shows that the error came from the planted fault and not from something earlier,
    // such as opening the file.
    EXPECT_EQ(fault.hits(), 1);
    EXPECT_TRUE(printed.starts_with("failed to append adjudication receipts: ")) << printed;
    EXPECT_EQ(read_file(store_dir / "receipts.jsonl"), first);
  }
  // The failed attempts left the receipt in the service's map, so the same key can be persisted
  // again with no rebuild.
  service->persist_receipts({{"u1", "r2"}});
  const std::string second = receipt_line({{"u1", "r2", receipt_of("r2", "B")}});
  EXPECT_EQ(read_file(store_dir / "receipts.jsonl"), first + second);

  // A torn line left behind while the service runs is cut by the next append.
  { std::ofstream(store_dir / "receipts.jsonl", std::ios::app) << R"([[["u1","r9"],{"requ)"; }
  // The service has been open the whole time, so this cut must come from the append itself, which
  // looks at the end of the file as it is now.
  service->persist_receipts({{"u1", "r3"}});
  const std::string third = receipt_line({{"u1", "r3", receipt_of("r3", "C")}});
  EXPECT_EQ(read_file(store_dir / "receipts.jsonl"), first + second + third);

  // And one found at the open is cut there.
  { std::ofstream(store_dir / "receipts.jsonl", std::ios::app) << R"([[["u1","r9"],{"requ)"; }
  std::filesystem::remove(store_dir / "receipts.json");
  auto reopened = receipt_open(store_dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  // Nothing has been persisted since the reopening, so the torn end was removed by the open alone.
  EXPECT_EQ(read_file(store_dir / "receipts.jsonl"), first + second + third);
  // The three whole lines give three keys, and the cut "r9" entry adds none.
  EXPECT_EQ(reopened->receipts().size(), 3u);
}

// Receipts are a record beside the store: when the append cannot be done, the service prints one
// line, keeps the receipt in memory and goes on.
TEST(ReceiptsFileTest, AFailedAppendIsPrintedAndIgnored) {
  using pipeline::store::testing::read_file;
  using pipeline::store::testing::write_file;
  struct Case {
    std::string name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*plant)(const std::filesystem::path& store_dir);
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [](const std::filesystem::path& store_dir) {
         // The target has known content, so an append that followed the link would show up in it.
         write_file(store_dir / "elsewhere", "kept\n");
         std::filesystem::create_symlink(store_dir / "elsewhere", store_dir / "receipts.jsonl");
       }},
      {"a directory",
       [](const std::filesystem::path& store_dir) {
         std::filesystem::create_directory(store_dir / "receipts.jsonl");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("receipts");
    const std::filesystem::path store_dir = dir.path() / "memory";
    std::filesystem::create_directories(store_dir);
    write_file(store_dir / "receipts.json", receipt_line({{"u1", "r1", receipt_of("r1", "A")}}));
    auto service = receipt_open(store_dir);
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    // Planted after the open, so that the append is the step that meets the obstacle.
    c.plant(store_dir);
    ::testing::internal::CaptureStderr();
    service->persist_receipts({{"u1", "r1"}});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("failed to append adjudication receipts: ")) << printed;
    // One line feed, together with the check that the text ends in one, means the message is
    // exactly one line.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_TRUE(printed.ends_with("\n")) << printed;
    EXPECT_TRUE(service->receipts().contains({"u1", "r1"}));
    // The target exists only in the symbolic link case. There it must hold its first content,
    // which shows that the append refuses a link and does not write through it.
    if (std::filesystem::exists(store_dir / "elsewhere")) {
      EXPECT_EQ(read_file(store_dir / "elsewhere"), "kept\n");
    }
  }
}

}  // namespace
}  // namespace kelvarin::services
