// Reads arbitrary text as every record of the memory API (from JSON text, from a parsed tree and
// from a URL query) and writes back each record that reads. Where a form promises that what it
// writes reads again, the written text must read to an equal record: the JSON writers with their
// readers, the generic values with the value readers, the listing query with its reader, the
// decoded query pairs with their encoder, and the stored document behind a memory record. The
// identity checks and the fingerprint run on every add request that reads.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "records/memory_api/memory_api.hpp"
#include "records/source.hpp"

namespace {

namespace api = kelvarin::records::memory_api;
namespace json = kelvarin::common::json;
namespace json_tree = kelvarin::common::json_tree;
using kelvarin::Result;
using kelvarin::records::source::SourceDocument;

// Reports on stderr and aborts, so the fuzzer counts the input as a crash and keeps it. Being
// `[[noreturn]]`, it lets callers go straight on to use a result once they have ruled out its
// failure. The two views need not end in a NUL, so they are printed by length with `%.*s`; text
// that holds a NUL byte is shown only up to that byte.
[[noreturn]] void records_fuzz_fail(std::string_view what, std::string_view written,
                                    const std::string& detail) {
  std::fprintf(stderr, "memory_records: %.*s does not read back\nwritten: %.*s\n%s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(written.size()),
               written.data(), detail.c_str());
  std::abort();
}

// `again` is what the reader made of `written`, the text written from `first`.
template <typename T>
void records_fuzz_expect(std::string_view what, const T& first, std::string_view written,
                         const Result<T>& again) {
  // Has to come before the comparison, which dereferences `again`: a failed result holds no value
  // to compare, and the call here does not return.
  if (!again.ok()) records_fuzz_fail(what, written, again.error().to_string());
  if (!(*again == first)) records_fuzz_fail(what, written, "read back to another value");
}

// The round trip through a tree instead of text. The caller has already read `tree` back into
// `again`; the dump made here only serves the failure report and is never parsed.
template <typename T>
void records_fuzz_tree(std::string_view what, const T& first, const nlohmann::json& tree,
                       const Result<T>& again) {
  // With the default handler `dump` throws on a string that is not UTF-8, and that exception would
  // hide the mismatch to be reported. `replace` puts U+FFFD there instead, so the report can
  // differ from the tree in those places.
  const std::string written = tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  records_fuzz_expect(what, first, written, again);
}

// Checks the list as a whole through text, then each request alone through its tree, so a mismatch
// in the second step points at one request. Text that does not read as add requests is no failure;
// it just ends this check.
void records_fuzz_add_requests(std::string_view text) {
  Result<std::vector<api::AddRequest>> requests = api::add_requests_from_json(text);
  if (!requests.ok()) return;
  std::string written;
  // `append_json` adds to the end of its string, so `written` has to start empty for the text to
  // be this list and nothing else.
  api::append_json(written, *requests);
  records_fuzz_expect("add requests", *requests, written, api::add_requests_from_json(written));
  for (const api::AddRequest& request : *requests) {
    const nlohmann::json tree = api::to_value(request);
    records_fuzz_tree("add request value", request, tree, api::add_request_from_value(tree));
    (void)api::validate_add_request(request);
    (void)api::request_fingerprint(request.session_id, request.messages);
    (void)api::memory_document_id(request.user_id, request.request_id, request.messages.size());
    // The timestamp is optional and is dereferenced only when present.
    for (const api::Message& message : request.messages) {
      if (message.timestamp) (void)api::memory_timestamp_text(*message.timestamp);
    }
  }
}

// The fingerprint calls at the end come after the early return, so they see only text that has
// already read as a message list. They are given the original text, not the rewritten one, once
// with a session id and once without.
void records_fuzz_messages(std::string_view text) {
  Result<std::vector<api::Message>> messages = api::messages_from_json(text);
  if (!messages.ok()) return;
  std::string written;
  api::append_json(written, *messages);
  records_fuzz_expect("messages", *messages, written, api::messages_from_json(written));
  // An older store's fingerprint is the message list itself.
  (void)api::stored_request_fingerprint(text, std::string("s"));
  (void)api::stored_request_fingerprint(text, std::nullopt);
}

void records_fuzz_update(std::string_view text) {
  Result<api::UpdateRequest> request = api::update_request_from_json(text);
  if (!request.ok()) return;
  const std::string written = json::to_text(*request);
  records_fuzz_expect("update request", *request, written, api::update_request_from_json(written));
}

// Tries the same text as a request and as a response. The two are independent: a text that is no
// request still goes on to the response, while one that is no response ends the function.
void records_fuzz_search(std::string_view text) {
  Result<api::SearchRequest> request = json::from_text<api::SearchRequest>(text);
  if (request.ok()) {
    std::string written;
    api::append_json(written, *request);
    records_fuzz_expect("search request", *request, written,
                        json::from_text<api::SearchRequest>(written));
    // A second written form of the same request, built as a tree and read by the tree reader, so
    // both pairs of writer and reader have to keep every compared field.
    const nlohmann::json tree = json_tree::write_tree(*request);
    records_fuzz_tree("search request value", *request, tree, api::search_request_from_value(tree));
  }
  Result<api::SearchResponse> response = api::search_response_from_json(text);
  if (!response.ok()) return;
  // A score beyond the 32-bit range reads as infinity and is written as null.
  for (const api::SearchMemory& hit : response->data) {
    // A single such score gives up the whole response. For example 1e39 lies past the largest
    // 32-bit float, about 3.4e38; it would be written as null, and the record read from that could
    // not equal one holding infinity.
    if (!std::isfinite(hit.score)) return;
  }
  std::string written;
  api::append_json(written, *response);
  records_fuzz_expect("search response", *response, written,
                      api::search_response_from_json(written));
  (void)api::to_value(*response);
}

void records_fuzz_memory_record(std::string_view text) {
  Result<api::MemoryRecord> record = json::from_text<api::MemoryRecord>(text);
  if (!record.ok()) return;
  std::string written;
  api::append_json(written, *record);
  records_fuzz_expect("memory record", *record, written,
                      json::from_text<api::MemoryRecord>(written));
  const nlohmann::json tree = api::to_value(*record);
  records_fuzz_tree("memory record value", *record, tree, api::memory_record_from_value(tree));
}

// Delete requests are written by `to_value`, while supersede requests have their trees built here.
// Each block stands alone, so text that reads as both kinds is checked as both.
void records_fuzz_item_requests(std::string_view text) {
  if (Result<api::DeleteRequest> request = json::from_text<api::DeleteRequest>(text);
      request.ok()) {
    const nlohmann::json tree = api::to_value(*request);
    records_fuzz_tree("delete request value", *request, tree, api::delete_request_from_value(tree));
  }
  if (Result<api::SupersedeRequest> request = json::from_text<api::SupersedeRequest>(text);
      request.ok()) {
    // Read only: its object form by hand, and its array form, replacement first.
    const nlohmann::json object = {{"user_id", request->user_id},
                                   {"replacement_id", request->replacement_id},
                                   {"old_id", request->old_id}};
    records_fuzz_tree("supersede request value", *request, object,
                      api::supersede_request_from_value(object));
    // The JSON library turns a braced list into an object only when every element is a pair with a
    // string first, as in `object` above. These three plain values therefore become an array,
    // whose order carries the meaning: swapping the last two would exchange the replacement and
    // the old id.
    const nlohmann::json array = {request->user_id, request->replacement_id, request->old_id};
    records_fuzz_tree("supersede request array", *request, array,
                      api::supersede_request_from_value(array));
  }
}

// Text that is no receipts line still goes on to be read as a single receipt, so the first failure
// does not return.
void records_fuzz_receipts(std::string_view text) {
  Result<std::vector<api::ReceiptEntry>> entries = api::read_receipts_line(text);
  if (entries.ok()) {
    std::string written;
    api::append_receipts_line(written, *entries);
    records_fuzz_expect("receipts line", *entries, written, api::read_receipts_line(written));
    for (const api::ReceiptEntry& entry : *entries)
      (void)api::to_value(entry.receipt);
  }
  Result<api::WriteAdjudicationReceipt> receipt =
      json::from_text<api::WriteAdjudicationReceipt>(text);
  if (!receipt.ok()) return;
  const std::string written = json::to_text(*receipt);
  records_fuzz_expect("receipt", *receipt, written,
                      json::from_text<api::WriteAdjudicationReceipt>(written));
  // Wraps the receipt in a response to run its writers. The user and session ids are fixed
  // fillers, the request id is taken from the receipt, and the result is written but not read
  // back.
  api::AddResponse response{true, receipt->request_id, "u", "s", *receipt};
  std::string answer;
  api::append_json(answer, response);
  (void)api::to_value(response);
}

// Follows one document through its text form, its tree form and the memory record derived from it.
// The last step checks that whatever `memory_record` makes of a document that reads is itself a
// record that reads back equal.
void records_fuzz_stored_document(std::string_view text) {
  Result<SourceDocument> document = SourceDocument::from_json(text);
  if (!document.ok()) return;
  const std::string written = document->to_json();
  records_fuzz_expect("source document", *document, written, SourceDocument::from_json(written));
  const nlohmann::json tree = document->to_json_tree();
  records_fuzz_tree("source document tree", *document, tree, SourceDocument::from_json_tree(tree));
  // A stored memory as it is handed out.
  const api::MemoryRecord record = api::memory_record(*document);
  std::string handed_out;
  api::append_json(handed_out, record);
  records_fuzz_expect("handed-out memory record", record, handed_out,
                      json::from_text<api::MemoryRecord>(handed_out));
  // A page of one record, with that record's id as the second field; only the writer is exercised.
  api::ListResponse page{{record}, record.id};
  std::string listed;
  api::append_json(listed, page);
}

// `parse_query` returns plain pairs and has no failure to report, so its round trip runs on every
// input. The typed query readers below can refuse the text, and each is tried regardless of the
// others.
void records_fuzz_query(std::string_view text) {
  const std::vector<api::QueryPair> pairs = api::parse_query(text);
  std::string encoded;
  // No separator is added between calls, so `append_query_pair` has to see to it from what
  // `encoded` already holds; otherwise two pairs would run together and fail the comparison below.
  for (const api::QueryPair& pair : pairs)
    api::append_query_pair(encoded, pair.key, pair.value);
  const std::vector<api::QueryPair> again = api::parse_query(encoded);
  // Compares whole lists, so the order of the pairs and repeated keys count too. It calls the
  // failure directly because `records_fuzz_expect` takes a `Result`, which these lists are not.
  if (again != pairs) records_fuzz_fail("query pairs", encoded, "decoded to other pairs");

  if (Result<api::ListRequest> list = api::list_request_from_query(text); list.ok()) {
    const std::string query = api::to_query(*list);
    records_fuzz_expect("list request query", *list, query, api::list_request_from_query(query));
    (void)api::to_value(*list);
  }
  if (Result<api::GetRequest> get = api::get_request_from_query(text); get.ok()) {
    (void)api::to_value(*get);
  }
  // Read from a query but checked through the tree form, so a request has to survive the change
  // from one form to the other.
  if (Result<api::DeleteRequest> request = api::delete_request_from_query(text); request.ok()) {
    const nlohmann::json tree = api::to_value(*request);
    records_fuzz_tree("delete request query value", *request, tree,
                      api::delete_request_from_value(tree));
  }
  // Compares numbers, not spellings: `to_string` writes 7 without leading zeros whatever the text
  // looked like. The largest value, 18446744073709551615, has to be accepted again as well.
  if (Result<std::uint64_t> n = api::parse_unsigned_decimal(text); n.ok()) {
    const std::string decimal = std::to_string(*n);
    records_fuzz_expect("unsigned decimal", *n, decimal, api::parse_unsigned_decimal(decimal));
  }
  (void)api::parse_bool(text);
  (void)api::validate_identifier(text, "user_id");
}

// The tree readers on what the JSON library makes of the text (a repeated key keeps its last
// value there, so they may accept what the text readers refuse).
void records_fuzz_trees(std::string_view text) {
  Result<nlohmann::json> tree = json_tree::parse_tree(text);
  if (!tree.ok()) return;
  if (Result<api::AddRequest> request = api::add_request_from_value(*tree); request.ok()) {
    // The check starts from the record, not from `*tree`: members the reader passed over are
    // absent from `written`, and that is no mismatch as long as the two records are equal.
    const nlohmann::json written = api::to_value(*request);
    records_fuzz_tree("add request from a tree", *request, written,
                      api::add_request_from_value(written));
  }
  if (Result<api::MemoryRecord> record = api::memory_record_from_value(*tree); record.ok()) {
    const nlohmann::json written = api::to_value(*record);
    records_fuzz_tree("memory record from a tree", *record, written,
                      api::memory_record_from_value(written));
  }
  if (Result<api::DeleteRequest> request = api::delete_request_from_value(*tree); request.ok()) {
    const nlohmann::json written = api::to_value(*request);
    records_fuzz_tree("delete request from a tree", *request, written,
                      api::delete_request_from_value(written));
  }
  // Here the writer is a member of the document itself, but the rule is the same: tree to
  // document, to a new tree, to an equal document.
  if (Result<SourceDocument> document = SourceDocument::from_json_tree(*tree); document.ok()) {
    const nlohmann::json written = document->to_json_tree();
    records_fuzz_tree("source document from a tree", *document, written,
                      SourceDocument::from_json_tree(written));
  }
  (void)api::search_request_from_value(*tree);
  (void)api::supersede_request_from_value(*tree);
}

}  // namespace

// Hands the same bytes to each check in turn. The checks share no state and a refusal ends only
// the check it occurs in, so their order does not matter; only a failed round trip stops the run.
// `text` is a view of the fuzzer's buffer, may be empty and may hold any bytes, including NUL and
// broken UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  records_fuzz_add_requests(text);
  records_fuzz_messages(text);
  records_fuzz_update(text);
  records_fuzz_search(text);
  records_fuzz_memory_record(text);
  records_fuzz_item_requests(text);
  records_fuzz_receipts(text);
  records_fuzz_stored_document(text);
  records_fuzz_query(text);
  records_fuzz_trees(text);
  return 0;
}
