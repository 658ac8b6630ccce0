/*
 * Picks a document's date by stored chunk order: the first timestamp that parses wins, even when a
 * later chunk holds an earlier date.
 */
#include "index/model/doc_dates.hpp"

#include "text/temporal/dates.hpp"

namespace kelvarin::index::model {

std::optional<common::date::Date> document_date(const records::DocRecord& record) {
  for (const records::SectionChunk& chunk : record.section_chunks) {
    if (std::optional<common::date::Date> date = text::temporal::parse_date(chunk.timestamp))
      return date;
  }
  return text::temporal::parse_date(record.timestamp);
}

}  // namespace kelvarin::index::model
