/*
 * Saves a semantic relation store as a checksummed binary file and restores it, so that opening
 * need not rebuild it from the documents. Encoding has two steps: the store becomes five
 * independent sections, then these are tied to the length and CRC-32 of one particular records
 * file. Opening reverses this: the file's checksum is compared with the listed ones, then its own
 * CRC, version, tie and settings are checked before the content is decoded. A state that fails a
 * check yields no store and a request to rewrite it, with a problem text unless it is merely out
 * of step. Encoder and decoder must agree on every value and its order, since the bytes carry no
 * field names.
 */
#include "pipeline/store/relation_state.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "index/core_file.hpp"
#include "pipeline/file_access.hpp"

namespace kelvarin::pipeline::store {

namespace {

namespace fs = std::filesystem;
namespace sr = facts::semantic_relations;

// File layout: these 8 bytes, a 4-byte version, the tie to the records, the five sections in
// order, and a 4-byte CRC-32 of everything before it.
constexpr std::string_view kMark = "KVRELST\n";
constexpr size_t kVersionSize = 4;
constexpr size_t kCrcSize = 4;
// Larger files than this are not relation states of any store this build makes.
constexpr size_t kMaxStateBytes = size_t{4} << 30;

// The byte order is fixed by the shifts and not by the machine: 0x01020304 is stored as 04 03 02
// 01.
void put_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Needs at least four bytes and ignores any after them, so callers may pass a longer tail. The
// cast to uint8_t keeps a byte such as 0xFF from being sign-extended over the higher bits.
uint32_t get_u32_le(std::string_view bytes) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= uint32_t{static_cast<uint8_t>(bytes[static_cast<size_t>(i)])} << (8 * i);
  return v;
}

// The leading 0 or 1 keeps an absent text distinct from an empty one; Reader::optional_text reads
// it back.
void put_optional_text(index::core_file::Encoder& e, const std::optional<std::string>& text) {
  e.unsigned_int(text ? 1 : 0);
  if (text) e.text(*text);
}

void put_texts(index::core_file::Encoder& e, const std::vector<std::string>& texts) {
  e.unsigned_int(texts.size());
  for (const std::string& text : texts)
    e.text(text);
}

// Reader::relation reads these values in the same order; a change here needs the same change there
// and a new kRelationStateVersion.
void put_relation(index::core_file::Encoder& e, const sr::SemanticRelation& relation) {
  e.text(relation.id);
  e.text(relation.source_claim_id);
  e.text(relation.target_claim_id);
  e.text(relation.source_doc_id);
  e.text(relation.target_doc_id);
  e.text(relation.rule);
  put_texts(e, relation.evidence);
  e.text(relation.scope);
  e.f32(relation.confidence);
  e.unsigned_int(static_cast<uint64_t>(relation.kind));
}

// Reads values off the state's bytes; the first fault sticks.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : d_(bytes) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return d_.remaining(); }

  // After a fault this and the other readers return zero or empty without touching the decoder.
  // Callers can therefore read a run of values and test ok() once at the end, provided they use
  // none of them before that.
  uint64_t number() {
    uint64_t v = 0;
    if (ok_ && !d_.read_u64(v)) ok_ = false;
    return v;
  }
  uint32_t number32() {
    uint32_t v = 0;
    if (ok_ && !d_.read_u32(v)) ok_ = false;
    return v;
  }
  float real() {
    float v = 0;
    if (ok_ && !d_.read_f32(v)) ok_ = false;
    return v;
  }
  std::string text() {
    std::string v;
    if (ok_ && !d_.read_text(v)) ok_ = false;
    return v;
  }
  bool flag() {
    const uint64_t v = number();
    // A value such as 2 is a fault, not a true.
    if (v > 1) ok_ = false;
    return v == 1;
  }
  // A count of elements that take at least a byte each: never more than the bytes left.
  size_t count() {
    // The bound stops a damaged count from causing a huge allocation before any element is read:
    // with 10 bytes left, a count of 11 is a fault and gives 0. After a fault the result is 0 too,
    // so the loops sized by it do not run.
    const uint64_t v = number();
    if (v > remaining()) ok_ = false;
    return ok_ ? static_cast<size_t>(v) : 0;
  }
  std::optional<std::string> optional_text() {
    if (!flag()) return std::nullopt;
    return text();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(count());
    for (std::string& text : out)
      text = this->text();
    return out;
  }
  sr::SemanticRelation relation() {
    sr::SemanticRelation relation;
    relation.id = text();
    relation.source_claim_id = text();
    relation.target_claim_id = text();
    relation.source_doc_id = text();
    relation.target_doc_id = text();
    relation.rule = text();
    relation.evidence = texts();
    relation.scope = text();
    relation.confidence = real();
    const uint64_t kind = number();
    // Confirms is the highest kind accepted, so an enumerator added after it has to replace it
    // here. The cast below still runs for a bad number, which is why the result counts only if
    // ok() holds.
    if (kind > static_cast<uint64_t>(sr::SemanticRelationKind::Confirms)) ok_ = false;
    relation.kind = static_cast<sr::SemanticRelationKind>(kind);
    return relation;
  }
  std::vector<sr::SemanticRelation> relations() {
    std::vector<sr::SemanticRelation> out(count());
    for (sr::SemanticRelation& relation : out)
      relation = this->relation();
    return out;
  }

 private:
  index::core_file::Decoder d_;
  bool ok_ = true;
};

}  // namespace

// The body does not depend on the records file, so it can be encoded before that file's checksum
// is known. `state` refers into `relations`, which must not change until this returns.
RelationStateBody encode_relation_state_body(const sr::SemanticRelationStore& relations,
                                             const sr::SemanticRelationSettings& settings) {
  // The state is read where the store holds it: copying every claim and relation first would
  // cost more than encoding them.
  const sr::SemanticRelationStore::SavedStateRefs state = relations.saved_state_refs();
  // Its sections, each in a buffer of its own, side by side.
  RelationStateBody body;
  std::array<std::vector<uint8_t>, 5>& sections = body.sections;
  // Each task writes only its own section and just reads `state`, so they need no lock. The
  // section index fixes the place in the file, whichever task ends first.
  tbb::parallel_invoke(
      [&] {
        index::core_file::Encoder e(sections[0]);
        e.f32(settings.suppress_confidence);
        e.f32(settings.conflict_confidence);
        e.unsigned_int(settings.enabled ? 1 : 0);
        e.unsigned_int(state.holds_relation ? 1 : 0);
        e.unsigned_int(state.states.size());
        for (const auto* entry : state.states) {
          const auto& [doc_id, doc_state] = *entry;
          e.text(doc_id);
          // Zero means no status, so real values are shifted up by one: an enumerator of value 2
          // is written as 3, and the decoder subtracts the one again.
          e.unsigned_int(doc_state.status ? 1 + static_cast<uint64_t>(*doc_state.status) : 0);
          put_optional_text(e, doc_state.superseded_by);
          e.unsigned_int(doc_state.relation_confidence ? 1 : 0);
          if (doc_state.relation_confidence) e.f32(*doc_state.relation_confidence);
          put_texts(e, doc_state.relation_evidence);
        }
      },
      [&] {
        index::core_file::Encoder e(sections[1]);
        e.unsigned_int(state.claims.size());
        for (const sr::SemanticClaim* claim : state.claims) {
          e.text(claim->id);
          e.text(claim->subject);
          e.text(claim->predicate);
          e.text(claim->value);
          e.text(claim->doc_id);
          e.text(claim->sentence);
          e.text(claim->scope);
          put_optional_text(e, claim->timestamp);
          e.f32(claim->confidence);
        }
      },
      [&] {
        index::core_file::Encoder e(sections[2]);
        e.unsigned_int(state.explicit_relations.size());
        for (const sr::SemanticRelation* relation : state.explicit_relations)
          put_relation(e, *relation);
      },
      [&] {
        index::core_file::Encoder e(sections[3]);
        e.unsigned_int(state.chain_relations.size());
        for (const sr::SemanticRelation* relation : state.chain_relations)
          put_relation(e, *relation);
      },
      [&] {
        // What the first update after an open makes the store's tables from; a store that was
        // not built under these settings keeps none, and its first update builds it from the
        // documents.
        index::core_file::Encoder e(sections[4]);
        // The tables are saved only if they were built under the very settings written in section
        // 0, because the decoder assigns those settings to the restored store.
        const bool built = state.built && state.settings == settings;
        e.unsigned_int(built ? 1 : 0);
        if (!built) return;
        e.unsigned_int(state.facts.size());
        for (const sr::SemanticRelationStore::SavedStateRefs::Facts& saved : state.facts) {
          const sr::DocumentFacts& facts = *saved.facts;
          e.text(*saved.doc_id);
          e.text(facts.scope);
          e.unsigned_int(facts.memory ? 1 : 0);
          e.unsigned_int(facts.correction_cue ? 1 : 0);
          e.unsigned_int(static_cast<uint64_t>(facts.reference.kind));
          e.text(facts.reference.value);
          e.text(facts.named_value);
          e.text(saved.normalized_content);
        }
        e.unsigned_int(state.explicit_supersedes.size());
        for (const auto* entry : state.explicit_supersedes) {
          e.text(entry->first);
          e.text(entry->second);
        }
      });
  // Runs after all sections are complete. The separate CRCs let tie_relation_state work out the
  // file's CRC without reading the sections again.
  tbb::parallel_for(size_t{0}, sections.size(), [&](size_t i) {
    body.section_crc32[i] = static_cast<uint32_t>(
        ::crc32_z(::crc32_z(0, nullptr, 0), sections[i].data(), sections[i].size()));
  });
  return body;
}

// Cheap next to encoding the body: it encodes two numbers, copies the sections and joins their
// CRCs. The same body can be tied to another records checksum by calling this again.
RelationStateFile tie_relation_state(const RelationStateBody& body, const FileChecksum& records) {
  std::vector<uint8_t> tie;
  index::core_file::Encoder e(tie);
  e.unsigned_int(records.length);
  e.unsigned_int(records.crc32);
  size_t size = kMark.size() + kVersionSize + tie.size() + kCrcSize;
  for (const std::vector<uint8_t>& section : body.sections)
    size += section.size();
  RelationStateFile file;
  file.bytes.reserve(size);
  file.bytes.append(kMark);
  put_u32_le(file.bytes, kRelationStateVersion);
  file.bytes.append(reinterpret_cast<const char*>(tie.data()), tie.size());
  // The CRC of everything before the trailing CRC: the head's, joined with each section's.
  uLong covered = ::crc32_z(::crc32_z(0, nullptr, 0),
                            reinterpret_cast<const Bytef*>(file.bytes.data()), file.bytes.size());
  for (size_t i = 0; i < body.sections.size(); ++i) {
    const std::vector<uint8_t>& section = body.sections[i];
    file.bytes.append(reinterpret_cast<const char*>(section.data()), section.size());
    // Joining needs the length of the second part as well as its CRC, and the sections must be
    // joined in the order they are appended.
    covered =
        ::crc32_combine64(covered, body.section_crc32[i], static_cast<z_off64_t>(section.size()));
  }
  const size_t trailer = file.bytes.size();
  put_u32_le(file.bytes, static_cast<uint32_t>(covered));
  // The whole file's CRC goes on from that over the four bytes that hold it.
  const uLong whole =
      ::crc32_z(covered, reinterpret_cast<const Bytef*>(file.bytes.data()) + trailer, kCrcSize);
  file.checksum = FileChecksum{file.bytes.size(), static_cast<uint32_t>(whole)};
  return file;
}

RelationStateFile encode_relation_state(const sr::SemanticRelationStore& relations,
                                        const sr::SemanticRelationSettings& settings,
                                        const FileChecksum& records) {
  return tie_relation_state(encode_relation_state_body(relations, settings), records);
}

OpenedRelationState decode_relation_state(std::string_view bytes, std::string_view shown_path,
                                          const FileChecksum& records,
                                          const sr::SemanticRelationSettings& settings) {
  OpenedRelationState opened;
  // Set first so that every early return asks for a new file; only a complete decode clears it.
  opened.rewrite = true;
  const auto problem = [&](std::string_view reason) {
    opened.problem = fmt::format("{}: {}", shown_path, reason);
    // `opened` is captured by reference, so a plain return would copy it. It is moved from here,
    // so each use of this lambda must be returned at once.
    return std::move(opened);
  };
  const auto damaged = [&](std::string_view why) {
    return problem(fmt::format("the relation state is damaged ({}); rebuilding from records", why));
  };
  // The smallest size is 8 + 4 + 4 = 16 bytes. The fixed offsets used below rely on this check.
  if (bytes.size() < kMark.size() + kVersionSize + kCrcSize) return damaged("it is too short");
  if (bytes.substr(0, kMark.size()) != kMark) return damaged("it is not a relation state");
  const std::string_view covered = bytes.substr(0, bytes.size() - kCrcSize);
  // Tested before the version, so that a flipped bit in the version field is reported as damage
  // and not as another version.
  if (FileChecksum::of(covered).crc32 != get_u32_le(bytes.substr(covered.size()))) {
    return damaged("its CRC-32 does not match its content");
  }
  if (const uint32_t version = get_u32_le(bytes.substr(kMark.size()));
      version != kRelationStateVersion) {
    return problem(fmt::format(
        "a relation state of another version ({}, this build reads {}); rebuilding from records",
        version, kRelationStateVersion));
  }
  // The trailing CRC is left out, so a full decode must end with no bytes remaining.
  const std::string_view body = covered.substr(kMark.size() + kVersionSize);
  Reader r(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));

  // The tie and the settings come first in the file, so a state that does not apply is dropped
  // before its claims and relations are decoded.
  FileChecksum tie;
  tie.length = r.number();
  tie.crc32 = r.number32();
  sr::SemanticRelationSettings made_under;
  made_under.suppress_confidence = r.real();
  made_under.conflict_confidence = r.real();
  made_under.enabled = r.flag();
  if (!r.ok()) return damaged("its header cannot be read");
  // A state of other records is what a crash between the renames of a checkpoint leaves: it is
  // not damaged, only behind (or ahead of) the records.
  if (tie != records) return opened;
  // Other thresholds make other states: the build from the documents is the answer.
  if (!(made_under == settings)) return opened;

  sr::SemanticRelationStore::SavedState state;
  state.view.holds_relation = r.flag();
  state.view.states.resize(r.count());
  for (auto& [doc_id, doc_state] : state.view.states) {
    doc_id = r.text();
    const uint64_t status = r.number();
    // Historical is the highest status, and the one is the encoder's shift. A failed read gives 0,
    // which passes here and is caught by the ok() test at the end.
    if (status > 1 + static_cast<uint64_t>(sr::SemanticStatus::Historical))
      return damaged("a bad status");
    if (status != 0) doc_state.status = static_cast<sr::SemanticStatus>(status - 1);
    doc_state.superseded_by = r.optional_text();
    if (r.flag()) doc_state.relation_confidence = r.real();
    doc_state.relation_evidence = r.texts();
  }
  state.claims.resize(r.count());
  for (sr::SemanticClaim& claim : state.claims) {
    claim.id = r.text();
    claim.subject = r.text();
    claim.predicate = r.text();
    claim.value = r.text();
    claim.doc_id = r.text();
    claim.sentence = r.text();
    claim.scope = r.text();
    claim.timestamp = r.optional_text();
    claim.confidence = r.real();
  }
  state.explicit_relations = r.relations();
  state.chain_relations = r.relations();
  state.built = r.flag();
  // Without the flag nothing follows, as the encoder stops there too.
  if (state.built) {
    state.settings = made_under;
    state.facts.resize(r.count());
    for (auto& [doc_id, facts] : state.facts) {
      doc_id = r.text();
      facts.scope = r.text();
      facts.memory = r.flag();
      facts.correction_cue = r.flag();
      const uint64_t kind = r.number();
      if (kind > static_cast<uint64_t>(sr::CueReference::Kind::Empty))
        return damaged("a bad reference");
      facts.reference.kind = static_cast<sr::CueReference::Kind>(kind);
      facts.reference.value = r.text();
      facts.named_value = r.text();
      facts.normalized_content = r.text();
    }
    state.explicit_supersedes.resize(r.count());
    for (auto& [doc_id, target] : state.explicit_supersedes) {
      doc_id = r.text();
      target = r.text();
    }
  }
  // Settles all the reads above at once; it has to come before the store is made from them.
  if (!r.ok()) return damaged("its content cannot be read");
  if (r.remaining() != 0) return damaged("bytes follow its content");
  opened.store = sr::SemanticRelationStore::from_saved_state(std::move(state));
  opened.rewrite = false;
  return opened;
}

OpenedRelationState open_relation_state(const StorePaths& paths, const FileChecksums& checksums,
                                        const FileChecksum& records,
                                        const sr::SemanticRelationSettings& settings) {
  OpenedRelationState opened;
  // With no root there is no file to read or replace, so this returns before asking for a rewrite.
  if (!paths.root) return opened;
  opened.rewrite = true;
  const fs::path path = *paths.root / kRelationStateFile;
  auto fd = file_access::open_regular_file(path.string());
  // A missing file is normal and gives no problem text, so it is told apart from other open errors
  // before those are reported.
  if (!fd.ok() && fd.error().code() == ErrorCode::kNotFound) return opened;  // none yet
  const auto problem = [&](std::string_view reason) {
    opened.problem = fmt::format("{}: {}", path.string(), reason);
    return std::move(opened);
  };
  if (!fd.ok()) {
    return problem(fmt::format("the relation state cannot be read ({}); rebuilding from records",
                               fd.error().to_string()));
  }
  auto bytes = common::files::read_all(fd->get(), kMaxStateBytes);
  if (!bytes.ok()) {
    return problem(fmt::format("the relation state cannot be read ({}); rebuilding from records",
                               bytes.error().to_string()));
  }
  // Kept before the next check, so that the result tells what was read even when the file is
  // rejected.
  opened.read_checksum = FileChecksum::of(*bytes);
  // Several checksums may be listed for the file and a match with any one is enough. With no list
  // this check is skipped, and the file's own CRC still applies.
  if (const std::vector<FileChecksum>* listed = listed_checksums(checksums, kRelationStateFile);
      listed != nullptr &&
      std::find(listed->begin(), listed->end(), *opened.read_checksum) == listed->end()) {
    return problem(
        "the relation state is damaged: its length or CRC-32 is not one that metadata.json "
        "records; rebuilding from records");
  }
  // The assignment below replaces the whole result, and the decoder does not fill in
  // read_checksum, so it is carried across.
  std::optional<FileChecksum> read = opened.read_checksum;
  opened = decode_relation_state(*bytes, path.string(), records, settings);
  opened.read_checksum = read;
  return opened;
}

}  // namespace kelvarin::pipeline::store
