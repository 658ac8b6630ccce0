// The records of the memory API: what travels through the HTTP service, the MCP tools and the
// Python module when memories are written, searched, listed or fetched, with their JSON and
// URL-query forms. The namespace memory_api spans this folder, one header per family of records:
//
//   write.hpp       messages, add requests and responses, update requests
//   identity.hpp    identifier and message checks, memory document ids, request fingerprints
//   search.hpp      search requests, hits and responses
//   receipts.hpp    adjudication receipts and receipts lines
//   records.hpp     stored memory records, list/get/delete/supersede requests
//   url_query.hpp   URL-query decoding and the number and boolean texts of query fields
//
// Include the header of the family you use; this one includes them all.
#pragma once

#include "records/memory_api/identity.hpp"
#include "records/memory_api/receipts.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/url_query.hpp"
#include "records/memory_api/write.hpp"
