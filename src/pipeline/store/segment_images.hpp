// The segment images of a segmented store: each segment keeps what its index derives from its
// records (the memory index tables, the lexicons, the records in their binary form) in one query
// image (index/model/query_image.hpp) beside the records, so that an open maps the image and
// reads it in place instead of analysing every record again. The segment's full-text index stays
// the folder the build keeps under "segment-lexical/"; the image names that folder and its commit.
//
//   semantic/segment-images/<SHA-256 of the segment id>.bin
//
// Besides the index, an image holds one section of the store's own (kSegmentImageSection, "the
// tie"): the segment id, the digest of the segment's records
// (segments::model::SegmentRecordsDigest) it was written with, the name of the segment's full-text
// folder and the documents whose stored record has no chunk (the index gives each of those one made
// from the whole content). The tie names the segment's records alone, so that a checkpoint writes
// only the images of the segments whose records changed and leaves every other image file as it is.
// The records stay the truth: an image is used only when it is the one `metadata.json` lists, its
// digest is the one its entry in `segments.json` carries, that manifest was written with the
// records file that is there now (its "records_file"), it holds the documents the entry assigns to
// its segment and its folder opens with the commit it names. Anything else is rebuilt from the
// records (and the image rewritten at the next persist). The tie starts with an empty segment id
// and its form's number, so that an older reader takes the image for another segment's and
// rebuilds it, never misreads it.
//
// An older image is tied to the whole records file it was written with (its length and CRC-32)
// instead, and, before the list of chunkless documents was kept, lacks that list. It is used as
// before (when it was written with the records file that is there) and rewritten with the tie of
// its segment's records at the next persist.
//
// An image with the list gives back its segment's records exactly as the records file holds them
// (segment_image_record), so that an open of a store whose images are all usable need not read
// the records file at all (image_documents.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
#include "segments/model/manifest.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::index::model {
class DocTable;
class QueryImage;
}  // namespace kelvarin::index::model
namespace kelvarin::segments::segmented {
struct SegmentedMemoryIndex;
}  // namespace kelvarin::segments::segmented

namespace kelvarin::pipeline::store {

// The folder of the images under the store root, as `metadata.json` names its files.
inline constexpr std::string_view kSegmentImagesDir = "semantic/segment-images";

// "semantic/segment-images/{lower-case hex SHA-256 of the segment id}.bin": a segment id is any
// text, a file name is not.
std::string segment_image_file(std::string_view segment_id);

// What an image file on disk holds, as far as the store knows: a checkpoint leaves the file in
// place when its segment would be written with the same records, folder and commit.
struct SegmentImageOnDisk {
  FileChecksum file;                              // of the whole file, as metadata.json lists it
  segments::model::SegmentRecordsDigest records;  // the digest its tie carries
  std::string lexical_directory;                  // the full-text folder's name
  std::string lexical_fingerprint;                // and its commit

  bool operator==(const SegmentImageOnDisk&) const = default;
};
// By file (segment_image_file).
using SegmentImagesOnDisk = std::map<std::string, SegmentImageOnDisk>;

// One image of a checkpoint: encoded, ready to be written, or kept, the file on disk left as it
// is (no bytes).
struct SegmentImageFile {
  std::string file;  // under the store root (segment_image_file)
  std::string segment_id;
  std::vector<uint8_t> bytes;
  FileChecksum checksum;     // of the file: the bytes, or the kept file's
  SegmentImageOnDisk holds;  // what the file holds once written
  bool kept = false;
  std::string tie;  // the store's section, to encode a kept image after all
};

// The images of the index's segments, each tied to the digest of its records that the entry of
// `manifest` (the index's manifest, add_records_digests) carries; `chunkless` names the documents
// whose stored record has no chunk. A segment whose image `on_disk` says the file holds already
// (same digest, folder and commit) is kept, not encoded. A segment whose full-text index is not
// kept in a folder gets none (an open could not find its full-text index), and so does one whose
// entry has no digest. A segment opened from an image restates that image with the new tie instead
// of encoding its index again. Never fails: a segment that cannot be imaged is left without one,
// and the next open builds it from the records.
std::vector<SegmentImageFile> encode_segment_images(
    const segments::segmented::SegmentedMemoryIndex& index,
    const segments::model::SegmentManifest& manifest, const std::set<std::string>& chunkless,
    const SegmentImagesOnDisk& on_disk);

// A kept image encoded after all, from its segment of `index` (the one the checkpoint was prepared
// from): for a file that no longer holds what the checkpoint found. None when the index has no
// such segment or it cannot be imaged.
std::optional<SegmentImageFile> encode_kept_segment_image(
    const segments::segmented::SegmentedMemoryIndex& index, const SegmentImageFile& kept);

// Whether the entries' digests of `manifest` describe the records file whose content is `records`:
// the manifest was written with it.
bool manifest_fits_records(const segments::model::SegmentManifest& manifest,
                           const FileChecksum& records);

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
  // A usable image of the older tie: to be written again with its segment's.
  bool older_tie = false;
  // What the file holds, for a usable image tied to its segment's records.
  std::optional<SegmentImageOnDisk> on_disk;
};

// The image of the manifest entry under the store's root, checked as the top of this file says
// against `checksums` (of metadata.json), `records` (the records file's content, for an older
// image) and the entry's digest, which counts only when `manifest_fits` (manifest_fits_records),
// except for its full-text folder. Reads only.
CheckedSegmentImage check_segment_image(const StorePaths& paths,
                                        const segments::model::SegmentManifestEntry& entry,
                                        const FileChecksums& checksums, const FileChecksum& records,
                                        bool manifest_fits);

// One record of an image's document table as the records file holds it (`chunkless`: its stored
// record has no chunk); none when it is not there or does not decode.
std::optional<records::DocRecord> segment_image_record(const index::model::DocTable& docs,
                                                      const std::string& doc_id, bool chunkless);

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
  // What the file holds, when the segment was opened from it and it need not be written again.
  std::optional<SegmentImageOnDisk> on_disk;
};

// The segment of the manifest entry from its image under the store's root, checked as
// check_segment_image does. A full-text folder that does not open with the image's commit is no
// problem of the image: the build from the records deals with the folder (and warns when it is
// damaged). Reads only.
OpenedSegmentImage open_segment_image(const StorePaths& paths,
                                      const segments::model::SegmentManifestEntry& entry,
                                      const FileChecksums& checksums, const FileChecksum& records,
                                      bool manifest_fits);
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
