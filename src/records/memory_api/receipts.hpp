// Adjudication receipts: what the memory service decided when it wrote the memories of one add
// request (the claims found in them, how each new memory relates to other memories, which memories
// it retired). A receipt travels in the add response and is kept in the service's receipts file,
// one line per append, so that a retried request gets the first receipt back.
//
// JSON: every field is required, none may be null; a record reads from an object (keys in any
// order, unknown keys skipped with their values, a repeated key refused) or from an array of all
// its values in field order. Writers keep the field order and write every key.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::records::memory_api {

// A claim the semantic relation store holds for one of the new memories.
struct AdjudicatedClaim {
  std::string subject;
  std::string predicate;
  std::string object;
  std::string scope;  // as the semantic relation store records it
  // The claim's evidence text, with a pointer to the linked conversation turn when there is one.
  std::string evidence;

  bool operator==(const AdjudicatedClaim&) const = default;
};

// One relation of the semantic relation store with a new memory at either end.
struct AdjudicationDecision {
  std::string kind;  // "supersedes", "conflicts_with" or "confirms"; readers take any text
  std::string other_doc_id;
  // True when the new memory is the relation's source (it supersedes, conflicts with or confirms
  // the other); when both ends are new the entry is written from the source's side.
  bool is_source = false;
  // Written as 0.0 when not finite, so that every receipts line reads back; a number beyond the
  // 32-bit range reads as ±3.4028235e38.
  float confidence = 0.0f;
  std::string method;
  std::vector<std::string> evidence;

  bool operator==(const AdjudicationDecision&) const = default;
};

struct WriteAdjudicationReceipt {
  std::string request_id;
  std::vector<std::string> doc_ids;  // the memories this request newly wrote, in write order
  std::vector<AdjudicatedClaim> claims;
  std::vector<AdjudicationDecision> decisions;
  // Other memories a new memory superseded, each once, in the order the decisions found them.
  std::vector<std::string> retired_doc_ids;

  bool operator==(const WriteAdjudicationReceipt&) const = default;
};

// One element of a receipts line: the receipt of the request (user_id, request_id).
// JSON: [["u1","r1"],{receipt}].
struct ReceiptEntry {
  std::string user_id;
  std::string request_id;
  WriteAdjudicationReceipt receipt;

  bool operator==(const ReceiptEntry&) const = default;
};

// Appends the receipts line of `entries` as compact JSON, [[["u1","r1"],{...}],...], without a
// line feed.
void append_receipts_line(std::string& out, std::span<const ReceiptEntry> entries);

// The entries of one receipts line, in the order written. The text is one JSON array followed by
// nothing but white space; each element a pair of the key pair (two strings) and the receipt
// ("a tuple of size 2" where a pair is short, "trailing characters" where it is long). Errors end
// with " at line L column C"; nothing is returned on an error.
Result<std::vector<ReceiptEntry>> read_receipts_line(std::string_view text);

// The receipt as a generic JSON value: keys in byte order, the confidence widened to a double
// (0.8 as 0.800000011920929), a non-finite one as 0.0.
nlohmann::json to_value(const WriteAdjudicationReceipt& receipt);

// The JSON form for records that embed receipts (see common/json.hpp).
void write_json(common::json::Writer& w, const AdjudicatedClaim& claim);
void write_json(common::json::Writer& w, const AdjudicationDecision& decision);
void write_json(common::json::Writer& w, const WriteAdjudicationReceipt& receipt);
Status read_json(const common::json::Value& v, AdjudicatedClaim& out);
Status read_json(const common::json::Value& v, AdjudicationDecision& out);
Status read_json(const common::json::Value& v, WriteAdjudicationReceipt& out);

}  // namespace kelvarin::records::memory_api
