// The date of a document as the query side reads it: its first section chunk timestamp that
// text::temporal::parse_date accepts, else its own timestamp read the same way. The memory index
// keeps it per document number (MemoryIndex::doc_dates), so a query never parses timestamps.
#pragma once

#include <optional>

#include "common/date.hpp"
#include "records/document.hpp"

namespace kelvarin::index::model {

std::optional<common::date::Date> document_date(const records::DocRecord& record);

}  // namespace kelvarin::index::model
