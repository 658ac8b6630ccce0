/*
 * Converts the store's metadata and its file checksums to and from JSON, and computes those
 * checksums. Each record has one `fields` template that names its keys, and the writer and the
 * reader both go through it, so the two directions cannot disagree on a name. The optional keys
 * stay outside that list: the writer leaves them out when there is nothing to record, and the
 * reader resets them before it looks.
 */
#include "pipeline/store/metadata.hpp"

#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "common/json.hpp"

namespace kelvarin::pipeline::store {

namespace json = common::json;
using json::MaybeConst;

// `Self` is const when writing and mutable when reading. A key added here becomes required on
// read, so files written without it would be refused; optional keys belong in the write_json and
// read_json of StoreMetadata.
template <MaybeConst<StoreMetadata> Self, typename Field>
void fields(Self& m, Field&& field) {
  field("schema_version", m.schema_version);
  field("layout_version", m.layout_version);
  field("crate_version", m.crate_version);
  field("index_location", m.index_location);
}

template <MaybeConst<FileChecksum> Self, typename Field>
void fields(Self& c, Field&& field) {
  field("length", c.length);
  field("crc32", c.crc32);
}

namespace {

constexpr std::string_view kFileChecksumsKey = "file_checksums";
constexpr std::string_view kIndexLayoutKey = "index_layout";

// Stops at the first list that does not parse, leaving the files read before it in `out`.
Status read_file_checksums(const json::Value& v, FileChecksums& out) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  for (const json::Member& member : v.members()) {
    std::vector<FileChecksum> versions;
    KELVARIN_TRY_STATUS(json::read(member.value, versions));
    out.insert_or_assign(std::string(member.key()), std::move(versions));
  }
  return ok_status();
}

}  // namespace

// Below 16 MiB the bytes are summed in one go. Above that they are cut into 4 MiB parts, rounding
// the count up: 18 MiB gives five parts, the last of 2 MiB. The result is the same CRC either way.
FileChecksum FileChecksum::of(std::string_view bytes) {
  const auto crc_of = [](std::string_view part) {
    // crc32_z takes the whole length, so parts beyond 4 GiB need no loop.
    return ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(part.data()),
                     part.size());
  };
  // A large file's parts on several threads, their checksums joined in order.
  constexpr size_t kPart = size_t{4} << 20;
  if (bytes.size() < 4 * kPart)
    return FileChecksum{bytes.size(), static_cast<uint32_t>(crc_of(bytes))};
  std::vector<uLong> parts((bytes.size() + kPart - 1) / kPart);
  // Each task writes only its own slot, so no lock is needed; substr shortens the last part by
  // itself.
  tbb::parallel_for(size_t{0}, parts.size(),
                    [&](size_t i) { parts[i] = crc_of(bytes.substr(i * kPart, kPart)); });
  uLong crc = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    // Joining two CRCs needs the length of the right-hand part. For 18 MiB the last step, i = 4,
    // takes min(4, 18 - 16) = 2 MiB.
    const size_t length = std::min(kPart, bytes.size() - i * kPart);
    crc = ::crc32_combine64(crc, parts[i], static_cast<z_off64_t>(length));
  }
  return FileChecksum{bytes.size(), static_cast<uint32_t>(crc)};
}

const std::vector<FileChecksum>* listed_checksums(const FileChecksums& checksums,
                                                  std::string_view file) {
  // The returned pointer leads into `checksums` and is good only while that entry stays there.
  auto found = checksums.find(std::string(file));
  return found == checksums.end() ? nullptr : &found->second;
}

void write_json(json::Writer& w, const FileChecksum& checksum) {
  json::write_fields(w, checksum);
}

Status read_json(const json::Value& v, FileChecksum& out) {
  return json::read_fields(v, "FileChecksum", out);
}

void write_json(json::Writer& w, const StoreMetadata& metadata) {
  w.begin_object();
  fields(metadata, json::FieldWriter(w));
  if (!metadata.file_checksums.empty()) {
    w.key(kFileChecksumsKey);
    w.begin_object();
    for (const auto& [file, versions] : metadata.file_checksums)
      w.field(file, versions);
    w.end_object();
  }
  if (metadata.index_layout) w.field(kIndexLayoutKey, *metadata.index_layout);
  w.end_object();
}

// The four keys are read as a record of their own, so a file of the wrong shape is reported as
// it always was; the checksums, which older releases neither write nor read, come on their own.
Status read_json(const json::Value& v, StoreMetadata& out) {
  KELVARIN_TRY_STATUS(json::read_fields(v, "StoreMetadata", out));
  // `out` may hold earlier values, and a key absent from the file must read as none.
  out.file_checksums.clear();
  out.index_layout.reset();
  if (!v.is_object()) return ok_status();
  if (const json::Value* layout = v.find(kIndexLayoutKey)) {
    std::string word;
    KELVARIN_TRY_STATUS(json::read(*layout, word));
    out.index_layout = std::move(word);
  }
  const json::Value* checksums = v.find(kFileChecksumsKey);
  if (checksums == nullptr) return ok_status();
  return read_file_checksums(*checksums, out.file_checksums);
}

std::string StoreMetadata::to_json_pretty() const {
  return json::to_text(*this, json::Style::kPretty);
}

Result<StoreMetadata> StoreMetadata::from_json(std::string_view text) {
  return json::from_text<StoreMetadata>(text);
}

std::string_view index_location_word(const config::IndexLocation& location) {
  switch (location.kind) {
    case config::IndexLocation::Kind::InMemory:
      return "in_memory";
    case config::IndexLocation::Kind::UnderCorpusRoot:
      return "under_corpus_root";
    case config::IndexLocation::Kind::Explicit:
      return "explicit";
  }
  // Reached only by a value outside the enumerators.
  return "in_memory";
}

std::string_view index_layout_word(const config::IndexMode& mode) {
  return mode.kind == config::IndexMode::Kind::Single ? kSingleLayoutWord : kSegmentedLayoutWord;
}

}  // namespace kelvarin::pipeline::store
