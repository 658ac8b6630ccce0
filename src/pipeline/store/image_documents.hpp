// The documents and records of a segmented store read from its segment images on demand: an open
// whose images all give back their records (segment_images.hpp) reads none of them up front. A
// record is decoded, and its source document made, on its first lookup and kept; a store that
// needs them all (an edit, a checkpoint, a listing) decodes every one at once, on threads, and
// joins them into its maps.
//
//   ImageDocuments documents(std::move(segments));       // from the checked images
//   const records::DocRecord* record = documents.record("doc:a");
//   auto parts = documents.decode_all();                  // none: a record did not decode
//
// Thread-safe: any number of threads may look up at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "facts/semantic_relations/store.hpp"
#include "index/model/doc_table.hpp"
#include "pipeline/store/files.hpp"
#include "records/document.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::store {

class ImageDocuments final : public facts::semantic_relations::DocumentSource {
 public:
  // One segment's image: its document table (which keeps the image mapped), the ids the manifest
  // assigns it in byte order, and those whose stored record has no chunk (byte order).
  struct Segment {
    index::model::DocTable docs;
    std::vector<std::string> doc_ids;
    std::vector<std::string> chunkless;
  };

  // None when a doc id is in two segments: the records file cannot hold that.
  static std::optional<std::shared_ptr<const ImageDocuments>> make(std::vector<Segment> segments);
  ~ImageDocuments() override;

  size_t size() const { return entries_.size(); }
  bool contains(std::string_view doc_id) const { return entry_of(doc_id) != nullptr; }
  // Every doc id, segment by segment.
  std::vector<std::string_view> ids() const override;

  const records::DocRecord* record(std::string_view doc_id) const;
  const records::source::SourceDocument* find(std::string_view doc_id) const override;
  std::vector<const records::source::SourceDocument*> all() const override;

  // Every record beside its source document, in parts of a few hundred, decoded on up to
  // `workers` threads; none when a record does not decode.
  std::optional<std::vector<RecordsPart>> decode_all(size_t workers) const;

 private:
  struct Made {
    records::DocRecord record;
    records::source::SourceDocument document;
  };
  struct Entry {
    uint32_t segment = 0;
    uint32_t position = 0;  // in the segment's doc_ids
  };

  explicit ImageDocuments(std::vector<Segment> segments);
  const Entry* entry_of(std::string_view doc_id) const;
  std::optional<records::DocRecord> decode(const Entry& entry) const;
  // Null when the record does not decode.
  const Made* made(const Entry& entry) const;

  std::vector<Segment> segments_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, uint32_t> by_id_;  // into entries_
  std::unique_ptr<std::atomic<const Made*>[]> slots_;    // by entry
};

}  // namespace kelvarin::pipeline::store
