#include "pipeline/persistence.hpp"

#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pipeline/build.hpp"
#include "records/document.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::persistence {

namespace {

// Whether `appended` is what the record builder appends to a document's own key phrases `own`:
// one phrase of the semantic-tag kind per tag of the record, in tag order, whose text is not
// among the phrases before it.
bool builder_appends_exactly(std::span<const records::source::KeyPhrase> own,
                             std::span<const records::source::KeyPhrase> appended,
                             const std::vector<std::string>& tags) {
  std::unordered_set<std::string_view> texts;
  for (const records::source::KeyPhrase& phrase : own)
    texts.insert(phrase.text);
  size_t next = 0;
  for (const std::string& tag : tags) {
    if (!texts.insert(tag).second) continue;
    if (next == appended.size() || appended[next].text != tag ||
        appended[next].kind != build::kSemanticTagPhraseKind) {
      return false;
    }
    ++next;
  }
  return next == appended.size();
}

// The document's own key phrases: the record's without the semantic-tag phrases the record
// builder appended. The shortest own list that the builder would have completed to the record's
// is taken; a list it cannot have made is kept whole.
std::vector<records::source::KeyPhrase> own_key_phrases(const records::DocRecord& record) {
  const std::vector<records::source::KeyPhrase>& all = record.key_phrases;
  size_t first = all.size();
  while (first > 0 && all[first - 1].kind == build::kSemanticTagPhraseKind)
    --first;
  const std::span<const records::source::KeyPhrase> phrases(all);
  for (size_t own = first; own < all.size(); ++own) {
    if (builder_appends_exactly(phrases.first(own), phrases.subspan(own), record.semantic_tags)) {
      return std::vector<records::source::KeyPhrase>(all.begin(),
                                                     all.begin() + static_cast<ptrdiff_t>(own));
    }
  }
  return all;
}

}  // namespace

records::source::SourceDocument source_document_from_record(const records::DocRecord& record) {
  records::source::SourceDocument document;
  document.doc_id = record.doc_id;
  document.source = record.source;
  document.content = record.content;
  if (record.concept_) {
    document.concept_ = *record.concept_;
  } else if (!record.headings.empty()) {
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
  document.key_phrases = own_key_phrases(record);
  document.key_phrase_extraction_hash = record.key_phrase_extraction_hash;
  return document;
}

}  // namespace kelvarin::pipeline::persistence
