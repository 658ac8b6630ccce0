// The relation store's saved state: what the semantic relation store of a store's documents holds
// (every document's state, the claims and the relations), written at each checkpoint beside the
// records so that an open reads it instead of reading every document for claims again.
//
//   semantic/relations.bin
//
// The file is binary: an 8-byte mark, the format version (4 bytes, little-endian), the encoded
// state (index/core_file.hpp values), then the CRC-32 of everything before it (4 bytes,
// little-endian). The state starts with the length and CRC-32 of the `records.json` it was
// derived from and the relation settings it was derived under; then come the document states,
// the claims, the relations and, of a built store, what its updates read besides the documents
// (the facts of the documents with claims and every "supersedes_id" value), so that the store
// opened from it updates as after a build (version 2; version 1 lacked those). The records stay
// the truth: the state is used only when it is the one `metadata.json` lists, its own CRC holds,
// it is of this version, was written with the records file that is there now and under the
// settings the store opens with. Anything else is rebuilt from the records: after one warning
// naming the file when the file is damaged or of another version (an older one included);
// silently when it is missing, of other records (as a crash between the renames of a checkpoint
// leaves it) or made under other settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts/semantic_relations/settings.hpp"
#include "facts/semantic_relations/store.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/paths.hpp"

namespace kelvarin::pipeline::store {

// The file under the store root, as `metadata.json` names it.
inline constexpr std::string_view kRelationStateFile = "semantic/relations.bin";

// The version this build writes and reads.
inline constexpr uint32_t kRelationStateVersion = 2;

// One encoded state, ready to be written.
struct RelationStateFile {
  std::string bytes;
  FileChecksum checksum;  // of `bytes`
};

// The saved state of `relations` under `settings`, less its tie to a records file, so that it can
// be encoded before that file is: its sections, in file order.
struct RelationStateBody {
  std::array<std::vector<uint8_t>, 5> sections;
  // The CRC-32 of each section, taken as it was encoded: the file's checksums are joined from
  // them instead of read from the whole file again.
  std::array<uint32_t, 5> section_crc32{};
};
RelationStateBody encode_relation_state_body(
    const facts::semantic_relations::SemanticRelationStore& relations,
    const facts::semantic_relations::SemanticRelationSettings& settings);
// The state file of `body` for the records file whose content is `records`.
RelationStateFile tie_relation_state(const RelationStateBody& body, const FileChecksum& records);

// The saved state of `relations`, derived under `settings` from the documents of the records file
// whose content is `records`.
RelationStateFile encode_relation_state(
    const facts::semantic_relations::SemanticRelationStore& relations,
    const facts::semantic_relations::SemanticRelationSettings& settings,
    const FileChecksum& records);

// What looking for the saved state found.
struct OpenedRelationState {
  // The store of the saved state; none when there is no usable one.
  std::optional<facts::semantic_relations::SemanticRelationStore> store;
  // Why a file that is there is not used, when the caller should warn: "{path}: {reason}".
  std::optional<std::string> problem;
  // There is no usable state: the next persist should write one.
  bool rewrite = false;
  // The checksum of the file read, whatever the metadata says.
  std::optional<FileChecksum> read_checksum;
};

// The bytes' state, checked as the top of this file says against `records` and `settings`
// (the metadata's list aside); `problem` names `shown_path`.
OpenedRelationState decode_relation_state(
    std::string_view bytes, std::string_view shown_path, const FileChecksum& records,
    const facts::semantic_relations::SemanticRelationSettings& settings);

// The saved state under the store's root, checked against `checksums` (of metadata.json) and as
// decode_relation_state checks it. Reads only.
OpenedRelationState open_relation_state(
    const StorePaths& paths, const FileChecksums& checksums, const FileChecksum& records,
    const facts::semantic_relations::SemanticRelationSettings& settings);

}  // namespace kelvarin::pipeline::store
