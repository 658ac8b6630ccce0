/*
 * Turns one document record into a flat run of bytes and back again. The bytes carry no field
 * names, so the put functions with encode_record and the read functions with read_record must
 * visit the same fields in the same order; a change on one side needs its twin on the other. The
 * record's content comes before its section chunks in both directions, because a chunk may be
 * stored as a position in that content. When decoding, a Reader wraps the decoder and remembers
 * the first fault, which lets the read functions chain calls with && and give up on the first
 * false.
 */
#include "index/model/record_codec.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "index/core_file.hpp"

namespace kelvarin::index::model {

namespace {

using core_file::Decoder;
using core_file::Encoder;

// How a section chunk's text is stored.
constexpr uint64_t kInlineText = 0;
// After this value come an offset and a byte count into the record's content; after kInlineText
// comes the text itself.
constexpr uint64_t kContentSlice = 1;

// Values of a claim status, and of its absence.
constexpr uint64_t kNoStatus = 0;

// ---- encoding -----------------------------------------------------------------------------------

void put_optional_text(Encoder& e, const std::optional<std::string>& text) {
  // The flag keeps an absent text apart from an empty one: absent is 0 alone, empty is 1 followed
  // by an empty text.
  e.unsigned_int(text ? 1 : 0);
  if (text) e.text(*text);
}

void put_optional_number(Encoder& e, const std::optional<uint64_t>& number) {
  // A present 0 is written as 1 then 0, so it stays distinct from no number.
  e.unsigned_int(number ? 1 : 0);
  if (number) e.unsigned_int(*number);
}

void put_texts(Encoder& e, const std::vector<std::string>& texts) {
  e.unsigned_int(texts.size());
  for (const std::string& text : texts)
    e.text(text);
}

// Where the chunk's text first occurs in the content, if it does (any occurrence holds the same
// bytes).
std::optional<size_t> slice_of(std::string_view content, std::string_view text) {
  // A search for an empty text succeeds at offset 0, so without this test an empty chunk would be
  // written as a slice of size 0; this way it goes inline.
  if (text.empty()) return std::nullopt;
  const size_t found = content.find(text);
  return found == std::string_view::npos ? std::nullopt : std::optional<size_t>(found);
}

void put_chunk(Encoder& e, const records::SectionChunk& chunk, std::string_view content) {
  e.text(chunk.chunk_id);
  e.text(chunk.heading);
  // The match is byte for byte. With content "intro setup", the chunk text "setup" is written as
  // offset 6 and size 5, while a chunk whose spacing or case differs from the content is not found
  // and is stored whole.
  if (const std::optional<size_t> at = slice_of(content, chunk.content)) {
    e.unsigned_int(kContentSlice);
    e.unsigned_int(*at);
    e.unsigned_int(chunk.content.size());
  } else {
    e.unsigned_int(kInlineText);
    e.text(chunk.content);
  }
  e.unsigned_int(chunk.start_line);
  e.unsigned_int(chunk.end_line);
  put_optional_text(e, chunk.timestamp);
  put_texts(e, chunk.key_entities);
  put_texts(e, chunk.important_terms);
}

void put_claim(Encoder& e, const records::Claim& claim) {
  e.text(claim.subject);
  e.text(claim.predicate);
  e.text(claim.object);
  e.f32(claim.confidence);
  // Status values are shifted up by one so that 0 can mean no status: the enum value 0 is written
  // as 1, and read_claim subtracts the one again. Renumbering ClaimStatus would change the meaning
  // of bytes already written.
  e.unsigned_int(claim.status ? static_cast<uint64_t>(*claim.status) + 1 : kNoStatus);
  put_optional_text(e, claim.event_time);
  e.unsigned_int(claim.evidence ? 1 : 0);
  if (claim.evidence) {
    const records::ClaimEvidence& ev = *claim.evidence;
    e.text(ev.source_document_id);
    e.text(ev.source);
    put_optional_text(e, ev.source_turn_id);
    put_optional_text(e, ev.source_chunk_id);
    e.text(ev.text);
    put_optional_number(e, ev.start_byte);
    put_optional_number(e, ev.end_byte);
  }
}

// ---- decoding -----------------------------------------------------------------------------------

// Reads values in order; the first fault stays in the decoder and every later read fails.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : d_(bytes) {}

  // Testing ok_ first keeps the decoder untouched after a fault, and the assignment inside the
  // expression records the outcome of this read for the next one.
  bool number(uint64_t& out) { return ok_ && (ok_ = d_.read_u64(out)); }
  bool f32(float& out) { return ok_ && (ok_ = d_.read_f32(out)); }
  bool text(std::string& out) { return ok_ && (ok_ = d_.read_text(out)); }
  bool flag(bool& out) {
    uint64_t v = 0;
    if (!number(v)) return false;
    // Only 0 and 1 are accepted; a 2 is reported as corrupt and not taken as true, since it
    // suggests the reader is out of step with the bytes.
    if (v > 1) return fail("record flag out of range");
    out = v == 1;
    return true;
  }
  bool optional_text(std::optional<std::string>& out) {
    bool present = false;
    if (!flag(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    // The optional is filled before the read, so after a failure it may hold an unfinished value;
    // callers must drop the whole record on false, as decode_record does.
    return text(out.emplace());
  }
  bool optional_number(std::optional<uint64_t>& out) {
    bool present = false;
    if (!flag(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    return number(out.emplace());
  }
  // A count of elements that each take at least one byte, checked against the bytes left.
  bool count(size_t& out) {
    uint64_t n = 0;
    if (!number(n)) return false;
    // Runs before texts and read_list resize their vectors, so a damaged count cannot ask for more
    // elements than there are bytes: a count of 1000 with 12 bytes left fails here, a count of 12
    // passes. It also keeps the cast below from losing bits.
    if (n > d_.remaining()) return fail("record list longer than its bytes");
    out = static_cast<size_t>(n);
    return true;
  }
  bool texts(std::vector<std::string>& out) {
    size_t n = 0;
    if (!count(n)) return false;
    out.resize(n);
    for (std::string& text : out) {
      // The loop variable hides the member function of the same name, hence the explicit this.
      if (!this->text(text)) return false;
    }
    return true;
  }
  // Keeps the first message only, and returns false so that callers can write return fail(...).
  bool fail(std::string message) {
    if (ok_) error_ = Error(ErrorCode::kCorrupt, std::move(message));
    ok_ = false;
    return false;
  }

  bool at_end() const { return d_.remaining() == 0; }
  // Call it once, after a read has returned false, since it moves the stored error out. An empty
  // message in error_ means that fail recorded nothing, so the fault came from the decoder and its
  // message is used under kCorrupt.
  Error error() {
    if (ok_) return Error(ErrorCode::kCorrupt, "record decode failed");
    Error decoder = d_.take_error();
    return error_.message().empty() ? Error(ErrorCode::kCorrupt, decoder.message())
                                    : std::move(error_);
  }

 private:
  Decoder d_;
  bool ok_ = true;
  Error error_;
};

// `content` must already hold the decoded content of the same record, as slices are copied out of
// it.
bool read_chunk(Reader& r, records::SectionChunk& chunk, const std::string& content) {
  uint64_t storage = 0;
  if (!r.text(chunk.chunk_id) || !r.text(chunk.heading) || !r.number(storage)) return false;
  if (storage == kContentSlice) {
    uint64_t at = 0;
    uint64_t size = 0;
    if (!r.number(at) || !r.number(size)) return false;
    // Compares by subtraction because at + size could wrap round to a small number. The first test
    // keeps the subtraction from going below zero. With 10 bytes of content, offset 4 and size 6
    // pass, and size 7 fails.
    if (at > content.size() || size > content.size() - at) {
      return r.fail("record chunk slice out of range");
    }
    chunk.content.assign(content, static_cast<size_t>(at), static_cast<size_t>(size));
  } else if (storage == kInlineText) {
    if (!r.text(chunk.content)) return false;
  } else {
    return r.fail("record chunk storage out of range");
  }
  return r.number(chunk.start_line) && r.number(chunk.end_line) &&
         r.optional_text(chunk.timestamp) && r.texts(chunk.key_entities) &&
         r.texts(chunk.important_terms);
}

bool read_claim(Reader& r, records::Claim& claim) {
  uint64_t status = 0;
  if (!r.text(claim.subject) || !r.text(claim.predicate) || !r.text(claim.object) ||
      !r.f32(claim.confidence) || !r.number(status)) {
    return false;
  }
  // The highest stored value is kNegated plus one. A status added to the enum after kNegated would
  // be encoded but refused here until this bound names it.
  if (status > static_cast<uint64_t>(records::ClaimStatus::kNegated) + 1) {
    return r.fail("record claim status out of range");
  }
  if (status == kNoStatus) {
    claim.status.reset();
  } else {
    claim.status = static_cast<records::ClaimStatus>(status - 1);
  }
  bool has_evidence = false;
  if (!r.optional_text(claim.event_time) || !r.flag(has_evidence)) return false;
  if (!has_evidence) return true;
  records::ClaimEvidence& ev = claim.evidence.emplace();
  return r.text(ev.source_document_id) && r.text(ev.source) &&
         r.optional_text(ev.source_turn_id) && r.optional_text(ev.source_chunk_id) &&
         r.text(ev.text) && r.optional_number(ev.start_byte) && r.optional_number(ev.end_byte);
}

// Reads a count and then that many items in place through `read_one`. Each item must take at least
// one byte, or the check in Reader::count would refuse valid lists.
template <typename T, typename ReadOne>
bool read_list(Reader& r, std::vector<T>& out, ReadOne&& read_one) {
  size_t n = 0;
  if (!r.count(n)) return false;
  out.resize(n);
  for (T& item : out) {
    if (!read_one(item)) return false;
  }
  return true;
}

bool read_record(Reader& r, records::DocRecord& d) {
  if (!r.text(d.doc_id) || !r.text(d.source) || !r.text(d.content) ||
      !r.optional_text(d.timestamp) || !r.number(d.doc_length) ||
      !r.optional_text(d.author_agent) || !r.optional_text(d.group_id)) {
    return false;
  }
  size_t filters = 0;
  if (!r.count(filters)) return false;
  for (size_t i = 0; i < filters; ++i) {
    std::string key;
    std::string value;
    if (!r.text(key) || !r.text(value)) return false;
    // A key that appears twice in the bytes keeps its last value and is not an error.
    d.filters.insert_or_assign(std::move(key), std::move(value));
  }
  if (!r.optional_text(d.probable_topic) || !r.optional_text(d.doc_type_guess) ||
      !r.texts(d.headings) || !r.texts(d.doc_links) || !r.texts(d.temporal_terms)) {
    return false;
  }
  // Each list result below guards the next one, so a failed list stops the chain and the single
  // test of `phrases` covers all four.
  const bool entities = read_list(r, d.key_entities, [&](records::Tier1Entity& e) {
    bool scored = false;
    if (!r.text(e.text) || !r.text(e.label) || !r.number(e.start) || !r.number(e.end) ||
        !r.flag(scored)) {
      return false;
    }
    if (scored) {
      if (!r.f32(e.score.emplace())) return false;
    } else {
      e.score.reset();
    }
    return r.text(e.source);
  });
  const bool terms = entities && read_list(r, d.important_terms, [&](records::RankedTerm& t) {
                       return r.text(t.term) && r.f32(t.score) && r.text(t.source);
                     });
  // Slices are resolved against d.content, which was read at the start of this function and must
  // stay unchanged until here.
  const bool chunks = terms && read_list(r, d.section_chunks, [&](records::SectionChunk& c) {
                        return read_chunk(r, c, d.content);
                      });
  const bool phrases = chunks && read_list(r, d.key_phrases, [&](records::source::KeyPhrase& p) {
                         return r.text(p.text) && r.text(p.kind);
                       });
  if (!phrases || !r.text(d.key_phrase_extraction_hash)) return false;
  // The flag separates a record with no embedding from one whose embedding is an empty list.
  bool embedded = false;
  if (!r.flag(embedded)) return false;
  if (embedded) {
    if (!read_list(r, d.embedding.emplace(), [&](float& v) { return r.f32(v); })) return false;
  } else {
    d.embedding.reset();
  }
  if (!read_list(r, d.top_claims, [&](records::Claim& c) { return read_claim(r, c); }))
    return false;
  records::Provenance& p = d.provenance;
  return r.text(p.source) && r.optional_text(p.timestamp) && r.text(p.ner_provider) &&
         r.text(p.term_ranker) && r.text(p.index_version) && r.text(d.content_hash) &&
         r.texts(d.semantic_tags) && r.optional_text(d.concept_);
}

}  // namespace

void encode_record(const records::DocRecord& d, std::vector<uint8_t>& out) {
  Encoder e(out);
  e.text(d.doc_id);
  e.text(d.source);
  e.text(d.content);
  put_optional_text(e, d.timestamp);
  e.unsigned_int(d.doc_length);
  put_optional_text(e, d.author_agent);
  put_optional_text(e, d.group_id);
  e.unsigned_int(d.filters.size());
  for (const auto& [key, value] : d.filters) {
    e.text(key);
    e.text(value);
  }
  put_optional_text(e, d.probable_topic);
  put_optional_text(e, d.doc_type_guess);
  put_texts(e, d.headings);
  put_texts(e, d.doc_links);
  put_texts(e, d.temporal_terms);
  e.unsigned_int(d.key_entities.size());
  for (const records::Tier1Entity& entity : d.key_entities) {
    e.text(entity.text);
    e.text(entity.label);
    e.unsigned_int(entity.start);
    e.unsigned_int(entity.end);
    e.unsigned_int(entity.score ? 1 : 0);
    if (entity.score) e.f32(*entity.score);
    e.text(entity.source);
  }
  e.unsigned_int(d.important_terms.size());
  for (const records::RankedTerm& term : d.important_terms) {
    e.text(term.term);
    e.f32(term.score);
    e.text(term.source);
  }
  e.unsigned_int(d.section_chunks.size());
  for (const records::SectionChunk& chunk : d.section_chunks)
    put_chunk(e, chunk, d.content);
  e.unsigned_int(d.key_phrases.size());
  for (const records::source::KeyPhrase& phrase : d.key_phrases) {
    e.text(phrase.text);
    e.text(phrase.kind);
  }
  e.text(d.key_phrase_extraction_hash);
  e.unsigned_int(d.embedding ? 1 : 0);
  if (d.embedding) {
    e.unsigned_int(d.embedding->size());
    for (const float v : *d.embedding)
      e.f32(v);
  }
  e.unsigned_int(d.top_claims.size());
  for (const records::Claim& claim : d.top_claims)
    put_claim(e, claim);
  e.text(d.provenance.source);
  put_optional_text(e, d.provenance.timestamp);
  e.text(d.provenance.ner_provider);
  e.text(d.provenance.term_ranker);
  e.text(d.provenance.index_version);
  e.text(d.content_hash);
  put_texts(e, d.semantic_tags);
  put_optional_text(e, d.concept_);
}

Result<records::DocRecord> decode_record(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  records::DocRecord record;
  if (!read_record(r, record)) return r.error();
  // The reader stops after the last field, so bytes beyond it mean that the input is not exactly
  // one record; a single extra byte is enough to refuse it.
  if (!r.at_end()) return Error(ErrorCode::kCorrupt, "trailing bytes after record");
  return record;
}

}  // namespace kelvarin::index::model
