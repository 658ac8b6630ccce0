#include "pipeline/persistence.hpp"

#include "records/document.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::persistence {

records::source::SourceDocument source_document_from_record(const records::DocRecord& record) {
  records::source::SourceDocument document;
  document.doc_id = record.doc_id;
  document.source = record.source;
  document.content = record.content;
  if (!record.headings.empty()) {
    document.concept_ = record.headings.front();
  } else if (record.probable_topic) {
    document.concept_ = *record.probable_topic;
  } else {
    document.concept_ = record.doc_id;
  }
  document.group_id = record.group_id;
  document.headings = record.headings;
  document.links = record.doc_links;
  document.timestamp = record.timestamp;
  document.doc_length = record.doc_length;
  document.author_agent = record.author_agent;
  document.filters = record.filters;
  document.key_phrases = record.key_phrases;
  document.key_phrase_extraction_hash = record.key_phrase_extraction_hash;
  return document;
}

}  // namespace kelvarin::pipeline::persistence
