// The segment images of a segmented store: each segment keeps what its index derives from its
// records (the memory index tables, the lexicons, the records in their binary form) in one query
// image (index/model/query_image.hpp) beside the records, so that an open maps the image and
// reads it in place instead of analysing every record again. The segment's full-text index stays
// the folder the build keeps under "segment-lexical/"; the image names that folder and its commit.
//
//   semantic/segment-images/<SHA-256 of the segment id>.bin
//
// Besides the index, an image holds one section of the store's own (kSegmentImageSection): the
// segment id, the length and CRC-32 of the `records.json` it was written with, the name of the
// segment's full-text folder and the documents whose stored record has no chunk (the index gives
// each of those one made from the whole content; images written before this list was kept lack
// it). The records stay the truth: an image is used only when it is the one `metadata.json` lists,
// was written with the records file that is there now, holds the documents `segments.json` assigns
// to its segment and its folder opens with the commit it names. Anything else is rebuilt from the
// records (and the image rewritten at the next persist).
//
// An image with the list gives back its segment's records exactly as the records file holds them
// (segment_image_records), so that an open of a store whose images are all usable need not read
// the records file at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/paths.hpp"
#include "records/document.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::index::model {
class QueryImage;
}  // namespace kelvarin::index::model
namespace kelvarin::segments::model {
struct SegmentManifestEntry;
}  // namespace kelvarin::segments::model
namespace kelvarin::segments::segmented {
struct SegmentedMemoryIndex;
}  // namespace kelvarin::segments::segmented

namespace kelvarin::pipeline::store {

// The folder of the images under the store root, as `metadata.json` names its files.
inline constexpr std::string_view kSegmentImagesDir = "semantic/segment-images";

// "semantic/segment-images/{lower-case hex SHA-256 of the segment id}.bin": a segment id is any
// text, a file name is not.
std::string segment_image_file(std::string_view segment_id);

// One encoded image, ready to be written.
struct SegmentImageFile {
  std::string file;  // under the store root (segment_image_file)
  std::vector<uint8_t> bytes;
  FileChecksum checksum;
};

// The images of the index's segments, each tied to the records file whose content is `records`;
// `chunkless` names the documents whose stored record has no chunk. A segment whose full-text
// index is not kept in a folder gets none (an open could not find its full-text index). A segment
// opened from an image restates that image with the new tie instead of encoding its index again.
// Never fails: a segment that cannot be imaged is left without one, and the next open builds it
// from the records.
std::vector<SegmentImageFile> encode_segment_images(
    const segments::segmented::SegmentedMemoryIndex& index, const FileChecksum& records,
    const std::set<std::string>& chunkless);

// A segment image that fits the store's files, before its full-text folder is looked at.
struct CheckedSegmentImage {
  std::shared_ptr<const index::model::QueryImage> image;  // none when not usable
  std::optional<index::model::MemoryIndex> index;         // the image's, without full text
  std::string lexical_directory;                          // the folder's name
  std::vector<std::string> doc_ids;                       // the entry's, in byte order
  // The documents whose stored record has no chunk; none for an image written without the list.
  std::optional<std::vector<std::string>> chunkless;
  // Why an image that is there is not used: "{path}: {reason}" (the caller warns once).
  std::optional<std::string> problem;
  std::optional<FileChecksum> read_checksum;  // of the file read, whatever the metadata says
};

// The image of the manifest entry under the store's root, checked as the top of this file says
// against `checksums` (of metadata.json) and `records` (the records file's content), except for
// its full-text folder. Reads only.
CheckedSegmentImage check_segment_image(const StorePaths& paths,
                                        const segments::model::SegmentManifestEntry& entry,
                                        const FileChecksums& checksums,
                                        const FileChecksum& records);

// The records of a checked image that keeps the list of chunkless documents, as the records file
// it is tied to holds them, by doc id; none when the image has no such list or a record does not
// decode (the caller then reads the records file).
std::optional<std::vector<records::DocRecord>> segment_image_records(
    const CheckedSegmentImage& checked);

// What looking for a segment's image found.
struct OpenedSegmentImage {
  // The segment over the image, with its full-text index attached; none when there is no usable
  // image.
  std::optional<segments::model::MemoryIndexSegment> segment;
  // Why an image that is there is not used: "{path}: {reason}" (the caller warns once).
  std::optional<std::string> problem;
  // There is no usable image (missing, damaged, stale): the next persist should write one.
  bool rewrite = false;
  // The checksum of the file read, whatever the metadata says.
  std::optional<FileChecksum> read_checksum;
};

// The segment of the manifest entry from its image under the store's root, checked as the top of
// this file says against `checksums` (of metadata.json) and `records` (the records file read).
// A full-text folder that does not open with the image's commit is no problem of the image: the
// build from the records deals with the folder (and warns when it is damaged). Reads only.
OpenedSegmentImage open_segment_image(const StorePaths& paths,
                                      const segments::model::SegmentManifestEntry& entry,
                                      const FileChecksums& checksums, const FileChecksum& records);
// The same from an image checked already.
OpenedSegmentImage open_segment_image(const StorePaths& paths,
                                      const segments::model::SegmentManifestEntry& entry,
                                      CheckedSegmentImage checked);

// Removes the image files (and leftover temporaries) under the root that `keep` does not name.
// Returns the store files removed, so that their checksums can be dropped. Best effort: a failure
// prints "warning: segment sweep: {error}".
std::vector<std::string> sweep_segment_images(const StorePaths& paths,
                                              const std::vector<std::string>& keep);

}  // namespace kelvarin::pipeline::store
