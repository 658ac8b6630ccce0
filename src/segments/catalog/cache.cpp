/*
 * Turns a segment catalog into bytes and back, and decides when a stored copy may stand in for a
 * rebuild. On a load, the file is read and decoded, then compared with the live segments; if any
 * of these steps fails, the catalog is built from the segments and, unless access is read-only,
 * written back. The encoding functions and the decoder walk the same fields in the same order with
 * no tags between them, so a change to one side needs the same change on the other. The
 * fingerprint links the two halves: it names the file and is also stored inside it.
 */
#include "segments/catalog/cache.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "index/core_file.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query_image.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::catalog {

namespace {

using index::core_file::Decoder;
using index::core_file::Encoder;

// Hashed before anything else, so changing this text changes all fingerprints, and files written
// earlier are no longer looked up.
constexpr std::string_view kFingerprintDomain = "vostrel-segment-catalog-v1";
constexpr std::string_view kCacheFolder = "segment-catalog";
// A cache file larger than this is not read (and so rebuilt).
constexpr size_t kMaxCacheFileBytes = std::numeric_limits<uint32_t>::max();

// ---- encoding -----------------------------------------------------------------------------------

void encode_texts(Encoder& e, const auto& texts) {
  // The count goes first because the format has no end marker: the decoder learns from it how many
  // texts to read.
  e.unsigned_int(texts.size());
  for (const std::string& text : texts)
    e.text(text);
}

// Entries are written in the map's own iteration order, which is the order the decoder expects
// when it offers the end as its insertion hint.
void encode_weights(Encoder& e, const WeightMap& weights) {
  e.unsigned_int(weights.size());
  for (const auto& [term, weight] : weights) {
    e.text(term);
    e.f32(weight);
  }
}

void encode_counts(Encoder& e, const TextKeyMap<uint64_t>& counts) {
  e.unsigned_int(counts.size());
  for (const auto& [key, count] : counts) {
    e.text(key);
    e.unsigned_int(count);
  }
}

void encode_id_lists(Encoder& e, const TextKeyMap<IdList>& lists) {
  e.unsigned_int(lists.size());
  for (const auto& [key, ids] : lists) {
    e.text(key);
    encode_texts(e, ids.items());
  }
}

// The order of these four maps must match CatalogDecoder::summary, and their number must match the
// factor in kMinSummary.
void encode_summary(Encoder& e, const SegmentRoutingSummary& summary) {
  encode_weights(e, summary.terms);
  encode_weights(e, summary.entities);
  encode_weights(e, summary.topics);
  encode_weights(e, summary.local_memory);
}

// Same pairing as for summaries: the order here is that of CatalogDecoder::profile, and the five
// sets are the five in kMinProfile.
void encode_profile(Encoder& e, const SegmentConnectionProfile& profile) {
  encode_texts(e, profile.people);
  encode_texts(e, profile.subjects);
  encode_texts(e, profile.times);
  encode_texts(e, profile.actions);
  encode_texts(e, profile.objects);
}

// ---- decoding -----------------------------------------------------------------------------------

// The smallest encodings, for checking a declared count against the bytes left: a text is at
// least its length byte, an integer one byte, a float four.
constexpr size_t kMinText = 1;
constexpr size_t kMinUnsigned = 1;
constexpr size_t kMinFloat = 4;
constexpr size_t kMinList = 1;
// An empty summary is four zero counts, hence 4 bytes. These minimums must not exceed what the
// encoder can produce, or valid files would be refused; a value that is too small merely loosens
// the count check.
constexpr size_t kMinSummary = 4 * kMinList;
constexpr size_t kMinProfile = 5 * kMinList;

// Each reading method returns false at the first problem, and the callers chain them with &&, so
// reading stops there and the error describes that first failure. One instance serves one input,
// because the error is moved out and the table of names fills up as postings are read.
class CatalogDecoder {
 public:
  explicit CatalogDecoder(std::span<const uint8_t> bytes) : d_(bytes) {}

  // The version is read but not compared here, so a file of another version is still parsed with
  // this layout until something fails. On false, `out` may be partly filled.
  bool persisted(PersistedSegmentCatalog& out) {
    return d_.read_u32(out.version) && d_.read_text(out.fingerprint) && catalog(out.catalog);
  }

  // The first error: a count this decoder refused, else the byte decoder's.
  Error error() { return error_.message().empty() ? d_.take_error() : std::move(error_); }

 private:
  // A count of elements of at least `min_element` bytes each, which the bytes left can hold.
  bool count(size_t min_element, uint64_t& out) {
    if (!d_.read_u64(out)) return false;
    // Dividing the bytes left avoids the overflow that multiplying a huge count could cause. With
    // 12 bytes left and a minimum of 5, 12 / 5 = 2, so a count of 2 passes and 3 is refused. The
    // bytes left are those after the count itself.
    if (out > d_.remaining() / min_element) {
      return fail(
          Error::format("Unexpected end of input (a count of {} elements of {} bytes or "
                        "more, {} bytes left)",
                        out, min_element, d_.remaining()));
    }
    return true;
  }

  // Returns false so that a caller can record the error and stop in one statement. The message
  // must not be empty, since error() takes an empty one to mean that the byte decoder holds the
  // cause.
  bool fail(Error error) {
    error_ = std::move(error);
    return false;
  }

  bool texts(std::vector<std::string>& out) {
    uint64_t n = 0;
    if (!count(kMinText, n)) return false;
    // A string object in memory is far larger than the one byte its shortest encoding takes, so
    // even a count that passed the check could ask for many times the file's size. The reservation
    // is just a head start; push_back grows the vector as needed.
    out.reserve(index::core_file::capped_reservation(n, sizeof(std::string)));
    for (uint64_t i = 0; i < n; ++i) {
      std::string text;
      if (!d_.read_text(text)) return false;
      out.push_back(std::move(text));
    }
    return true;
  }

  bool text_set(TermSet& out) {
    uint64_t n = 0;
    if (!count(kMinText, n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      std::string text;
      if (!d_.read_text(text)) return false;
      // The end is a hint that makes inserting already sorted texts cheap. Texts out of order
      // still land in their proper place, and a repeated one is dropped.
      out.insert(out.end(), std::move(text));
    }
    return true;
  }

  // A map: for each entry its key text, then the value read by `value`. A repeated key keeps its
  // later value.
  template <typename V, typename F>
  bool map(TextKeyMap<V>& out, size_t min_value, F&& value) {
    uint64_t n = 0;
    // An entry is at least its key plus its value: for a weight map that is 1 + 4 = 5 bytes, so 20
    // bytes left allow at most 4 entries.
    if (!count(kMinText + min_value, n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      std::string key;
      if (!d_.read_text(key)) return false;
      // A fresh value for each entry, so that nothing read for one key carries over to the next.
      V v{};
      if (!value(v)) return false;
      out.insert_or_assign(out.end(), std::move(key), std::move(v));
    }
    return true;
  }

  bool weights(WeightMap& out) {
    return map(out, kMinFloat, [this](float& w) { return d_.read_f32(w); });
  }

  bool summary(SegmentRoutingSummary& out) {
    return weights(out.terms) && weights(out.entities) && weights(out.topics) &&
           weights(out.local_memory);
  }

  bool profile(SegmentConnectionProfile& out) {
    return text_set(out.people) && text_set(out.subjects) && text_set(out.times) &&
           text_set(out.actions) && text_set(out.objects);
  }

  // Keeps the postings in their stored order. A count of zero succeeds and leaves the list empty.
  bool postings(std::vector<WeightedPosting>& out) {
    uint64_t n = 0;
    if (!count(kMinText + kMinFloat, n)) return false;
    out.reserve(index::core_file::capped_reservation(n, sizeof(WeightedPosting)));
    for (uint64_t i = 0; i < n; ++i) {
      std::string id;
      float weight = 0;
      if (!d_.read_text(id) || !d_.read_f32(weight)) return false;
      out.emplace_back(name_of(std::move(id)), weight);
    }
    return true;
  }

  // One shared name per segment id, as a built catalog holds them.
  SegmentName name_of(std::string id) {
    auto known = names_.find(id);
    // The id is needed twice here, as the key and to make the name, so it is not moved into
    // either: the order in which arguments are evaluated is not fixed, and the other could see an
    // emptied string.
    if (known == names_.end()) known = names_.emplace(id, SegmentName(id)).first;
    return known->second;
  }

  // Mirrors encode_catalog_file from the generation onwards. Only the form of the data is checked;
  // whether the maps agree with each other or with the live segments is left to
  // accepts_persisted_catalog.
  bool catalog(SegmentCatalog& c) {
    auto u64 = [this](uint64_t& v) { return d_.read_u64(v); };
    auto id_list = [this](IdList& v) {
      std::vector<std::string> ids;
      if (!texts(ids)) return false;
      v = IdList(std::move(ids));
      return true;
    };
    // The && chain also fixes the reading order, as its operands are evaluated from left to right;
    // reordering them would read one field's bytes as another's.
    return d_.read_u64(c.generation) && d_.read_u64(c.segment_count) && texts(c.segment_ids) &&
           map(c.segment_positions, kMinUnsigned, u64) &&
           map(c.summaries, kMinSummary,
               [this](std::shared_ptr<const SegmentRoutingSummary>& v) {
                 // Filled through a non-const pointer first, because the catalog holds it as
                 // const. Each decoded entry therefore has an object, even when all its maps are
                 // empty.
                 auto s = std::make_shared<SegmentRoutingSummary>();
                 if (!summary(*s)) return false;
                 v = std::move(s);
                 return true;
               }) &&
           map(c.term_segment_counts, kMinUnsigned, u64) &&
           map(c.term_to_segments, kMinList, id_list) &&
           map(c.weighted_term_to_segments, kMinList,
               [this](WeightedPostings& v) {
                 std::vector<WeightedPosting> read;
                 if (!postings(read)) return false;
                 v = WeightedPostings(std::move(read));
                 return true;
               }) &&
           map(c.typed_evidence_to_segments, kMinList, id_list) &&
           map(c.connection_profiles, kMinProfile,
               [this](std::shared_ptr<const SegmentConnectionProfile>& v) {
                 auto p = std::make_shared<SegmentConnectionProfile>();
                 if (!profile(*p)) return false;
                 v = std::move(p);
                 return true;
               });
  }

  Decoder d_;
  // Set by fail() alone; while its message is empty, a failure came from `d_`.
  Error error_;
  TextKeyMap<SegmentName> names_;
};

// ---- the file -----------------------------------------------------------------------------------

std::optional<PersistedSegmentCatalog> read_cache_file(const std::string& path) {
  // Failures to open, read or decode all become nullopt, so the caller treats a missing file and a
  // damaged one alike and rebuilds.
  auto fd = common::files::open_regular_file(path);
  if (!fd.ok()) return std::nullopt;
  auto bytes = common::files::read_all(fd->get(), kMaxCacheFileBytes);
  if (!bytes.ok()) return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  auto decoded = decode_persisted_catalog(std::span<const uint8_t>(data, bytes->size()));
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

Status write_cache_file(const std::string& path, std::string_view fingerprint,
                        const SegmentCatalog& catalog) {
  const std::filesystem::path target(path);
  // Refuses a path that names no file, such as an empty one, "/" or one ending in a slash. A bare
  // "x.bin" passes.
  if (!target.has_filename() || !target.has_relative_path()) {
    return Error("catalog cache path has no parent");
  }
  const std::vector<uint8_t> bytes =
      encode_catalog_file(kCatalogCacheVersion, fingerprint, catalog);
  // The crash-safe writer makes the folder, writes a fresh temporary beside the target and renames
  // it over, never through a symbolic link.
  return common::atomic_write::write_bytes_file_atomic_with_permissions(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      /*owner_only=*/true);
}

// Adds a segment opened from its image with the record keys the image carries, the same bytes
// its records give, without decoding a record. False, having added nothing, when the image has
// none or its keys are not those of the segment's documents in their order.
bool add_image_keys(common::hash::Sha256& digest, const model::MemoryIndexSegment& segment) {
  if (!segment.image) return false;
  const std::optional<std::vector<index::model::QueryImage::RecordKey>> keys =
      segment.image->record_keys();
  // The sizes must be equal before the loop below, which indexes the keys by the number of doc
  // ids.
  if (!keys || keys->size() != segment.doc_ids.size()) return false;
  size_t i = 0;
  // All ids are compared before the first update, because bytes fed to the digest cannot be taken
  // back: returning false halfway would make the caller hash the same documents again on top of
  // them.
  for (const std::string& doc_id : segment.doc_ids) {
    if ((*keys)[i++].doc_id != doc_id) return false;
  }
  static constexpr char kZero = '\0';
  // These updates must give the same byte sequence as the record loop in catalog_fingerprint.
  // Otherwise a segment would get one fingerprint when opened from an image and another from its
  // records, and the cache would miss.
  for (const index::model::QueryImage::RecordKey& key : *keys) {
    digest.update(key.doc_id);
    digest.update(&kZero, 1);
    digest.update(key.content_hash);
    for (const std::string_view tag : key.semantic_tags) {
      digest.update(tag);
      digest.update(&kZero, 1);
    }
  }
  return true;
}

}  // namespace

// Sorts pointers rather than the segments, so the caller's list stays untouched and its order does
// not affect the result. Segments that share an id keep their given order.
std::string catalog_fingerprint(std::span<const model::MemoryIndexSegment> segments) {
  std::vector<const model::MemoryIndexSegment*> ordered;
  ordered.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments)
    ordered.push_back(&segment);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->segment_id < b->segment_id; });
  static constexpr char kZero = '\0';
  common::hash::Sha256 digest;
  digest.update(kFingerprintDomain);
  for (const model::MemoryIndexSegment* segment : ordered) {
    digest.update(segment->segment_id);
    digest.update(&kZero, 1);
    // The image keys replace the whole loop below. When they cannot be used, the digest is
    // unchanged and the records are hashed instead.
    if (add_image_keys(digest, *segment)) continue;
    for (const std::string& doc_id : segment->doc_ids) {
      digest.update(doc_id);
      digest.update(&kZero, 1);
      // Without an index, or without a record for this document, just the doc id and its zero byte
      // count.
      if (!segment->index) continue;
      const records::DocRecord* record = segment->index->docs().find(doc_id);
      if (record == nullptr) continue;
      digest.update(record->content_hash);
      for (const std::string& tag : record->semantic_tags) {
        digest.update(tag);
        digest.update(&kZero, 1);
      }
    }
  }
  return digest.finish_hex();
}

// Traced: "data/lexical" gives "data/segment-catalog/<fingerprint>.bin", and "data/lexical/" gives
// the same once its trailing slash is dropped. A bare "lexical" has an empty parent, so the folder
// is relative to the working directory; "/" has nothing to strip and serves as the parent itself.
std::string catalog_cache_path(std::string_view lexical_root, std::string_view fingerprint) {
  std::filesystem::path root(lexical_root);
  // "a/b/" names b, as "a/b" does.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  const std::filesystem::path parent = root.has_relative_path() ? root.parent_path() : root;
  std::string name(fingerprint);
  name += ".bin";
  return (parent / kCacheFolder / name).string();
}

std::vector<uint8_t> encode_persisted_catalog(const PersistedSegmentCatalog& persisted) {
  return encode_catalog_file(persisted.version, persisted.fingerprint, persisted.catalog);
}

std::vector<uint8_t> encode_catalog_file(uint32_t version, std::string_view fingerprint,
                                         const SegmentCatalog& c) {
  std::vector<uint8_t> out;
  Encoder e(out);
  e.unsigned_int(version);
  e.text(fingerprint);
  // Stored for completeness of the catalog; load_or_build replaces it with the caller's generation
  // after reading.
  e.unsigned_int(c.generation);
  e.unsigned_int(c.segment_count);
  encode_texts(e, c.segment_ids);
  encode_counts(e, c.segment_positions);
  e.unsigned_int(c.summaries.size());
  for (const auto& [segment_id, summary] : c.summaries) {
    e.text(segment_id);
    // A null summary is written as an empty one, because leaving it out would shift all the bytes
    // that follow. It reads back as a non-null empty summary.
    encode_summary(e, summary ? *summary : SegmentRoutingSummary{});
  }
  encode_counts(e, c.term_segment_counts);
  encode_id_lists(e, c.term_to_segments);
  e.unsigned_int(c.weighted_term_to_segments.size());
  for (const auto& [term, postings] : c.weighted_term_to_segments) {
    e.text(term);
    e.unsigned_int(postings.size());
    for (const auto& [segment_id, weight] : postings) {
      e.text(segment_id.str());
      e.f32(weight);
    }
  }
  encode_id_lists(e, c.typed_evidence_to_segments);
  e.unsigned_int(c.connection_profiles.size());
  for (const auto& [segment_id, profile] : c.connection_profiles) {
    e.text(segment_id);
    encode_profile(e, profile ? *profile : SegmentConnectionProfile{});
  }
  return out;
}

// Success means that the bytes parse, not that they fit: version and fingerprint are returned as
// read, for accepts_persisted_catalog to compare.
Result<PersistedSegmentCatalog> decode_persisted_catalog(std::span<const uint8_t> bytes) {
  CatalogDecoder decoder(bytes);
  PersistedSegmentCatalog persisted;
  if (!decoder.persisted(persisted)) return decoder.error();
  return persisted;
}

bool accepts_persisted_catalog(const PersistedSegmentCatalog& persisted,
                               std::span<const model::MemoryIndexSegment> segments,
                               std::string_view fingerprint) {
  if (persisted.version != kCatalogCacheVersion || persisted.fingerprint != fingerprint) {
    return false;
  }
  const SegmentCatalog& c = persisted.catalog;
  std::vector<std::string_view> ids;
  ids.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments)
    ids.push_back(segment.segment_id);
  std::sort(ids.begin(), ids.end());
  // The stored ids are compared as they stand, so they must already be sorted. The four-iterator
  // form also fails on different lengths.
  if (!std::equal(c.segment_ids.begin(), c.segment_ids.end(), ids.begin(), ids.end())) {
    return false;
  }
  // With the sizes equal, finding each segment's id in the loop below is enough to show that the
  // maps hold no extra keys.
  if (c.segment_count != segments.size() || c.summaries.size() != segments.size() ||
      c.connection_profiles.size() != segments.size() ||
      c.segment_positions.size() != segments.size()) {
    return false;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& id = segments[i].segment_id;
    auto summary = c.summaries.find(id);
    auto profile = c.connection_profiles.find(id);
    auto position = c.segment_positions.find(id);
    if (summary == c.summaries.end() || !summary->second) return false;
    if (profile == c.connection_profiles.end() || !profile->second) return false;
    // The fingerprint ignores list order, so the same segments in another order get this far. A
    // catalog built for [a, b] stores a at 0 and b at 1; for the list [b, a], b is looked up at i
    // = 0, its stored position is 1, and the file is refused.
    if (position == c.segment_positions.end() || position->second != i) return false;
  }
  return true;
}

Status store_catalog_cache(std::string_view lexical_root,
                           std::span<const model::MemoryIndexSegment> segments,
                           const SegmentCatalog& catalog) {
  const std::string fingerprint = catalog_fingerprint(segments);
  const std::string path = catalog_cache_path(lexical_root, fingerprint);
  std::error_code error;
  // symlink_status looks at the link itself, so a symbolic link does not count as an existing file
  // and the write goes ahead. A missing file or a failed status query also leads to the write. The
  // existing file's content is not examined.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return {};
  return write_cache_file(path, fingerprint, catalog);
}

// Without a cache path the catalog is simply built, and neither the fingerprint nor the access
// mode matters. Otherwise the fingerprint must be that of these same segments, since it is
// compared with the stored one and written into a new file.
SegmentCatalog SegmentCatalog::load_or_build(std::span<const model::MemoryIndexSegment> segments,
                                             uint64_t generation,
                                             const std::optional<std::string>& cache_path,
                                             std::string_view fingerprint,
                                             index::model::LexicalDirectoryAccess access) {
  if (!cache_path) return from_segments(segments, generation);
  if (std::optional<PersistedSegmentCatalog> stored = read_cache_file(*cache_path)) {
    if (accepts_persisted_catalog(*stored, segments, fingerprint)) {
      // The stored generation dates from when the file was written, and the fingerprint does not
      // cover it, so the caller's value takes its place.
      stored->catalog.generation = generation;
      // The explicit move is needed: a member of a local object is not moved implicitly on return,
      // and the whole catalog would be copied.
      return std::move(stored->catalog);
    }
  }
  SegmentCatalog built = from_segments(segments, generation);
  if (access == index::model::LexicalDirectoryAccess::kReadOnly) return built;
  // The catalog is complete in memory by now, so a failed write costs a warning and a rebuild on a
  // later load, not the result.
  Status written = write_cache_file(*cache_path, fingerprint, built);
  if (!written.ok()) {
    std::fprintf(stderr, "warning: failed to persist segment catalog cache: %s\n",
                 common::json::escape_for_display(written.error().to_string()).c_str());
  }
  return built;
}

}  // namespace kelvarin::segments::catalog
