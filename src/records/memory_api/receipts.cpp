#include "records/memory_api/receipts.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/json_tree.hpp"

namespace kelvarin::records::memory_api {

namespace json = common::json;
using json::MaybeConst;
using json::Presence;

// Each record's one field list, for the writers and the reader (see common/json.hpp). Every
// field is required in both forms.

template <MaybeConst<AdjudicatedClaim> Self, typename Field>
void fields(Self& c, Field&& field) {
  field("subject", c.subject);
  field("predicate", c.predicate);
  field("object", c.object);
  field("scope", c.scope);
  field("evidence", c.evidence);
}

template <MaybeConst<AdjudicationDecision> Self, typename Field>
void fields(Self& d, Field&& field) {
  field("kind", d.kind);
  field("other_doc_id", d.other_doc_id);
  field("is_source", d.is_source);
  field("confidence", d.confidence, Presence::kRequired, json::NonFiniteAs{0.0f});
  field("method", d.method);
  field("evidence", d.evidence);
}

template <MaybeConst<WriteAdjudicationReceipt> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("request_id", r.request_id);
  field("doc_ids", r.doc_ids);
  field("claims", r.claims);
  field("decisions", r.decisions);
  field("retired_doc_ids", r.retired_doc_ids);
}

void write_json(json::Writer& w, const AdjudicatedClaim& claim) {
  json::write_fields(w, claim);
}
void write_json(json::Writer& w, const AdjudicationDecision& decision) {
  json::write_fields(w, decision);
}
void write_json(json::Writer& w, const WriteAdjudicationReceipt& receipt) {
  json::write_fields(w, receipt);
}

Status read_json(const json::Value& v, AdjudicatedClaim& out) {
  return json::read_fields(v, "AdjudicatedClaim", out);
}
Status read_json(const json::Value& v, AdjudicationDecision& out) {
  return json::read_fields(v, "AdjudicationDecision", out);
}
Status read_json(const json::Value& v, WriteAdjudicationReceipt& out) {
  return json::read_fields(v, "WriteAdjudicationReceipt", out);
}

void append_receipts_line(std::string& out, std::span<const ReceiptEntry> entries) {
  json::Writer w(out);
  w.begin_array();
  for (const ReceiptEntry& entry : entries) {
    w.begin_array();
    w.begin_array().string(entry.user_id).string(entry.request_id).end_array();
    write_json(w, entry.receipt);
    w.end_array();
  }
  w.end_array();
}

Result<std::vector<ReceiptEntry>> read_receipts_line(std::string_view text) {
  using Pair = std::pair<std::pair<std::string, std::string>, WriteAdjudicationReceipt>;
  KELVARIN_ASSIGN_OR_RETURN(std::vector<Pair> pairs, json::from_text<std::vector<Pair>>(text));
  std::vector<ReceiptEntry> entries;
  entries.reserve(pairs.size());
  for (Pair& pair : pairs) {
    entries.push_back(ReceiptEntry{std::move(pair.first.first), std::move(pair.first.second),
                                   std::move(pair.second)});
  }
  return entries;
}

nlohmann::json to_value(const WriteAdjudicationReceipt& receipt) {
  return common::json_tree::to_value(receipt);
}

}  // namespace kelvarin::records::memory_api
