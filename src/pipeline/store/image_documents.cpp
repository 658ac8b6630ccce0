/*
 * Finds documents by id and decodes their records out of the segment tables, keeping at most one
 * result per document. The constructor flattens the segments into numbered entries, and that
 * number ties together an entry, its value in the id map and its atomic slot. A lookup goes from
 * id to entry to slot, and an empty slot is filled by whichever thread publishes first. Only the
 * slots change after construction, so the const methods take no lock.
 */
#include "pipeline/store/image_documents.hpp"

#include <algorithm>
#include <utility>

#include "common/parallel.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/segment_images.hpp"

namespace kelvarin::pipeline::store {

namespace {

// Records decoded by one task of decode_all: one large segment is spread over the threads too.
constexpr size_t kRecordsPerRun = 256;

// A slot's value for a record that does not decode, so that it is not tried again.
const void* unreadable() {
  // Only the address matters: it differs from that of any real result, and must be compared, not
  // dereferenced or deleted.
  static const char mark = 0;
  return &mark;
}

}  // namespace

std::optional<std::shared_ptr<const ImageDocuments>> ImageDocuments::make(
    std::vector<Segment> segments) {
  std::shared_ptr<const ImageDocuments> made(new ImageDocuments(std::move(segments)));
  size_t count = 0;
  for (const Segment& segment : made->segments_)
    count += segment.doc_ids.size();
  // The id map drops repeats, so segments listing {a, b} and {b, c} give 3 ids against a count of
  // 4, and the result is none.
  if (made->by_id_.size() != count) return std::nullopt;
  return made;
}

ImageDocuments::ImageDocuments(std::vector<Segment> segments) : segments_(std::move(segments)) {
  size_t count = 0;
  for (const Segment& segment : segments_)
    count += segment.doc_ids.size();
  entries_.reserve(count);
  by_id_.reserve(count);
  for (uint32_t s = 0; s < segments_.size(); ++s) {
    const std::vector<std::string>& ids = segments_[s].doc_ids;
    for (uint32_t p = 0; p < ids.size(); ++p) {
      // The keys are views into the strings of `segments_`, which must therefore stay unchanged
      // from here on. The size taken as the number is the index the push below fills.
      if (by_id_.emplace(ids[p], static_cast<uint32_t>(entries_.size())).second) {
        entries_.push_back({s, p});
      }
    }
  }
  slots_ = std::make_unique<std::atomic<const Made*>[]>(entries_.size());
  for (size_t n = 0; n < entries_.size(); ++n)
    slots_[n].store(nullptr, std::memory_order_relaxed);
}

ImageDocuments::~ImageDocuments() {
  for (size_t n = 0; n < entries_.size(); ++n) {
    const Made* held = slots_[n].load(std::memory_order_relaxed);
    if (held != nullptr && static_cast<const void*>(held) != unreadable()) delete held;
  }
}

std::vector<std::string_view> ImageDocuments::ids() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_)
    out.push_back(segments_[entry.segment].doc_ids[entry.position]);
  return out;
}

const ImageDocuments::Entry* ImageDocuments::entry_of(std::string_view doc_id) const {
  const auto found = by_id_.find(doc_id);
  return found == by_id_.end() ? nullptr : &entries_[found->second];
}

std::optional<records::DocRecord> ImageDocuments::decode(const Entry& entry) const {
  const Segment& segment = segments_[entry.segment];
  const std::string& doc_id = segment.doc_ids[entry.position];
  // The binary search relies on `chunkless` being in byte order; in an unsorted list an id could
  // be missed.
  return segment_image_record(
      segment.docs, doc_id,
      std::binary_search(segment.chunkless.begin(), segment.chunkless.end(), doc_id));
}

const ImageDocuments::Made* ImageDocuments::made(const Entry& entry) const {
  // The slot number comes from the entry's address, so `entry` must be an element of `entries_`,
  // not a copy.
  std::atomic<const Made*>& slot = slots_[static_cast<size_t>(&entry - entries_.data())];
  const Made* held = slot.load(std::memory_order_acquire);
  if (held == nullptr) {
    const Made* fresh = static_cast<const Made*>(unreadable());
    if (std::optional<records::DocRecord> record = decode(entry)) {
      // Made before the record is moved from below.
      records::source::SourceDocument document =
          persistence::source_document_from_record(*record);
      fresh = new Made{std::move(*record), std::move(document)};
    }
    // Several threads may decode the same record at once, but one exchange succeeds. On failure
    // `held` receives the pointer already published, with acquire ordering, so its contents are
    // visible here.
    if (slot.compare_exchange_strong(held, fresh, std::memory_order_acq_rel)) {
      held = fresh;
    } else if (static_cast<const void*>(fresh) != unreadable()) {
      delete fresh;  // another thread made it first; `held` is theirs
    }
  }
  return static_cast<const void*>(held) == unreadable() ? nullptr : held;
}

const records::DocRecord* ImageDocuments::record(std::string_view doc_id) const {
  const Entry* entry = entry_of(doc_id);
  if (entry == nullptr) return nullptr;
  const Made* held = made(*entry);
  return held == nullptr ? nullptr : &held->record;
}

const records::source::SourceDocument* ImageDocuments::find(std::string_view doc_id) const {
  const Entry* entry = entry_of(doc_id);
  if (entry == nullptr) return nullptr;
  const Made* held = made(*entry);
  return held == nullptr ? nullptr : &held->document;
}

std::vector<const records::source::SourceDocument*> ImageDocuments::all() const {
  std::vector<const records::source::SourceDocument*> out(entries_.size(), nullptr);
  // Rounds up: 600 entries give 3 runs, the last covering 512 to 599. Each run writes only its own
  // range of `out`, so no lock is needed.
  common::parallel::for_each_index(
      (entries_.size() + kRecordsPerRun - 1) / kRecordsPerRun, 8, [&](size_t run) {
        const size_t end = std::min(entries_.size(), (run + 1) * kRecordsPerRun);
        for (size_t n = run * kRecordsPerRun; n < end; ++n) {
          if (const Made* held = made(entries_[n])) out[n] = &held->document;
        }
      });
  // Records that did not decode are dropped, so the result can be shorter than `size()`.
  std::erase(out, nullptr);
  return out;
}

std::optional<std::vector<RecordsPart>> ImageDocuments::decode_all(size_t workers) const {
  const size_t runs = (entries_.size() + kRecordsPerRun - 1) / kRecordsPerRun;
  std::vector<std::optional<RecordsPart>> parts(runs);
  common::parallel::for_each_index(runs, workers, [&](size_t run) {
    const size_t end = std::min(entries_.size(), (run + 1) * kRecordsPerRun);
    RecordsPart part;
    part.records.reserve(end - run * kRecordsPerRun);
    part.documents.reserve(end - run * kRecordsPerRun);
    for (size_t n = run * kRecordsPerRun; n < end; ++n) {
      // A record made already is copied; the others are decoded without being kept here.
      const Made* held = slots_[n].load(std::memory_order_acquire);
      if (held != nullptr && static_cast<const void*>(held) != unreadable()) {
        part.records.push_back(held->record);
        part.documents.push_back(held->document);
        continue;
      }
      std::optional<records::DocRecord> record = decode(entries_[n]);
      // Leaves this run's part empty, which the join below turns into none for the whole call.
      if (!record) return;
      part.documents.push_back(persistence::source_document_from_record(*record));
      part.records.push_back(std::move(*record));
    }
    parts[run] = std::move(part);
  });
  std::vector<RecordsPart> out;
  out.reserve(runs);
  // Joined by run number, so entry order holds whichever thread finished first. With no entries
  // the result is an empty vector, not none.
  for (std::optional<RecordsPart>& part : parts) {
    if (!part) return std::nullopt;
    out.push_back(std::move(*part));
  }
  return out;
}

}  // namespace kelvarin::pipeline::store
