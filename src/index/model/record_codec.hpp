// The compact binary form of one document record, as a query image stores it
// (index/model/query_image.hpp): the record's fields in order in the core file's value encoding
// (index/core_file.hpp), with each section chunk's text stored as a slice of the record's content
// whenever it is one, so that a page's text is stored once.
//
//   std::vector<uint8_t> bytes;
//   encode_record(record, bytes);                 // appends
//   Result<DocRecord> again = decode_record(bytes); // == record
//
// Floats keep their bits (NaN included). The decoder trusts nothing: every length is checked
// against the bytes, every text must be valid UTF-8, and a slice must lie inside the content.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "records/document.hpp"

namespace kelvarin::index::model {

// Appends the encoded record to `out`.
void encode_record(const records::DocRecord& record, std::vector<uint8_t>& out);

// The record encoded in `bytes`, which it must fill exactly. Errors: the decoder's, "record
// chunk slice out of range" and "trailing bytes after record".
Result<records::DocRecord> decode_record(std::span<const uint8_t> bytes);

}  // namespace kelvarin::index::model
