// Key phrases for stored documents, extracted off the write path: upsert queues a document, one
// worker thread per service extracts queued documents in batches, and the results wait until the
// service's own thread applies them (flush and the mutations drain the inbox). Searches first run
// a small bounded backfill for documents that still lack phrases for their content. Extraction is
// best effort throughout: a failure leaves the documents to be tried again later and fails nothing.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "records/source.hpp"
#include "segments/relations/extractor.hpp"
#include "services/memory_service.hpp"
#include "text/lang.hpp"

namespace kelvarin::services {

namespace {

using segments::relations::RawKeyPhrase;
using segments::relations::RelationTurn;

// The bound of a search's backfill extraction; searches wait for it.
constexpr std::chrono::seconds kEnrichBackfillTimeout{30};
// The most documents one search backfills.
constexpr std::size_t kEnrichBackfillLimit = 32;

// The extracted phrases that belong to `doc_id`, in extraction order.
std::vector<records::source::KeyPhrase> enrich_phrases_of(const std::vector<RawKeyPhrase>& raw,
                                                          std::string_view doc_id) {
  std::vector<records::source::KeyPhrase> phrases;
  for (const RawKeyPhrase& phrase : raw) {
    if (phrase.doc_id == doc_id) phrases.push_back({phrase.text, phrase.kind});
  }
  return phrases;
}

// A stored document whose key phrases are missing for its current content.
bool enrich_needs_phrases(const records::source::SourceDocument& document) {
  return document.key_phrases.empty() &&
         !common::unicode::trim_white_space(document.content).empty() &&
         document.key_phrase_extraction_hash !=
             pipeline::store::key_phrase_content_hash(document.content);
}

// The worker: waits for a burst of upserts to gather, then extracts batches from the front of the
// queue until it is empty, a batch fails, or the owner asks it to stop. `state` outlives it: the
// state's destructor joins it.
void enrich_worker(KeyPhraseEnrichment* state, std::optional<std::string> script_path) {
  std::unique_lock lock(state->mutex);
  state->wake.wait_for(lock, state->start_delay, [&] { return state->stop_requested; });
  while (true) {
    if (state->stop_requested || state->pending.empty()) {
      state->worker_running = false;
      return;
    }
    const std::size_t count = std::min(state->pending.size(), KeyPhraseEnrichment::kBatchSize);
    std::vector<PendingTurn> batch(std::make_move_iterator(state->pending.begin()),
                                   std::make_move_iterator(state->pending.begin() + count));
    state->pending.erase(state->pending.begin(), state->pending.begin() + count);
    const auto extract = state->extract_for_testing;
    const std::chrono::seconds timeout = state->batch_timeout;
    lock.unlock();

    std::vector<RelationTurn> turns;
    turns.reserve(batch.size());
    for (const PendingTurn& pending : batch)
      turns.push_back(pending.turn);
    std::optional<std::vector<RawKeyPhrase>> raw;
    // An exception escaping this thread would end the process; a failed batch only waits.
    try {
      raw =
          extract ? extract(turns) : run_key_phrase_extraction_bounded(turns, script_path, timeout);
    } catch (const std::exception&) {
      raw.reset();
    }

    lock.lock();
    if (!raw) {
      // The next queued document starts a new worker, which tries these first.
      state->pending.insert(state->pending.begin(), std::make_move_iterator(batch.begin()),
                            std::make_move_iterator(batch.end()));
      state->worker_running = false;
      return;
    }
    for (PendingTurn& pending : batch) {
      std::vector<records::source::KeyPhrase> phrases =
          enrich_phrases_of(*raw, pending.turn.doc_id);
      state->ready.push_back(EnrichedDoc{std::move(pending.turn.doc_id),
                                         std::move(pending.content_hash), std::move(phrases)});
    }
  }
}

// Starts the worker when none runs and work waits. A worker that cannot start leaves the queue as
// it is; the next upsert tries again.
void enrich_start_worker(KeyPhraseEnrichment& state,
                         const std::optional<std::string>& script_path) {
  std::string failure;
  {
    std::lock_guard lock(state.mutex);
    if (state.worker_running || state.pending.empty()) return;
    // A previous worker has let go of the queue for good (it cleared worker_running under this
    // lock and only returns afterwards), so this join is short.
    if (state.worker.joinable()) state.worker.join();
    // Started under the lock so that no other caller sees the mark without the thread object; the
    // new worker first waits for this lock.
    try {
      state.worker = std::thread(enrich_worker, &state, script_path);
      state.worker_running = true;
    } catch (const std::system_error& error) {
      failure = error.what();
    }
  }
  if (!failure.empty()) {
    fmt::print(stderr, "warning: key-phrase enrichment worker could not start: {}\n", failure);
  }
}

}  // namespace

KeyPhraseEnrichment::~KeyPhraseEnrichment() {
  {
    std::lock_guard lock(mutex);
    stop_requested = true;
  }
  wake.notify_all();
  if (worker.joinable()) worker.join();
}

std::optional<std::vector<RawKeyPhrase>> run_key_phrase_extraction_bounded(
    const std::vector<RelationTurn>& turns, const std::optional<std::string>& script_path,
    std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  segments::relations::BoundedRun run =
      segments::relations::run_extractor_until(turns, /*key_phrases_only=*/true, script_path, until,
                                               segments::relations::extractor_model_for(turns));
  if (!run.output) return std::nullopt;
  return std::move(run.output->second);
}

bool MemoryReadView::enrichment_enabled() const {
  const pipeline::config::PipelineOptions& options = store_.options();
  return options.tier1_ner_provider == pipeline::config::Tier1NerProvider::Spacy &&
         options.key_phrase_extraction;
}

void MemoryService::queue_for_enrichment(const records::source::SourceDocument& document) {
  if (!reads_.enrichment_enabled()) return;
  const std::string hash = pipeline::store::key_phrase_content_hash(document.content);
  std::vector<RelationTurn> turns =
      segments::relations::relation_turns_from_docs(std::span(&document, 1));
  KeyPhraseEnrichment& state = *key_phrase_enrichment_;
  {
    std::lock_guard lock(state.mutex);
    for (RelationTurn& turn : turns) {
      // Only the latest content of a document is worth extracting.
      auto same = std::find_if(state.pending.begin(), state.pending.end(),
                               [&](const PendingTurn& p) { return p.turn.doc_id == turn.doc_id; });
      if (same != state.pending.end()) state.pending.erase(same);
      state.pending.push_back(PendingTurn{std::move(turn), hash});
      // The oldest give way; the backfill finds their documents again by their stale hash.
      while (state.pending.size() > KeyPhraseEnrichment::kMaxPending)
        state.pending.pop_front();
    }
  }
  enrich_start_worker(state, reads_.store_.options().relation_extractor_script);
}

bool MemoryService::enrichment_ready() const {
  std::lock_guard lock(key_phrase_enrichment_->mutex);
  return !key_phrase_enrichment_->ready.empty();
}

void MemoryService::drain_enrichment_inbox() {
  std::vector<EnrichedDoc> ready;
  {
    std::lock_guard lock(key_phrase_enrichment_->mutex);
    ready.swap(key_phrase_enrichment_->ready);
  }
  // The store drops results of documents that are gone or whose content changed since.
  for (EnrichedDoc& result : ready) {
    reads_.store_.set_key_phrases(result.doc_id, result.content_hash,
                                  std::move(result.key_phrases));
  }
}

void MemoryService::drop_enrichment_for_doc(std::string_view doc_id) {
  KeyPhraseEnrichment& state = *key_phrase_enrichment_;
  std::lock_guard lock(state.mutex);
  std::erase_if(state.pending, [&](const PendingTurn& p) { return p.turn.doc_id == doc_id; });
  std::erase_if(state.ready, [&](const EnrichedDoc& r) { return r.doc_id == doc_id; });
}

bool MemoryService::key_phrase_backfill_needed() const {
  if (!reads_.enrichment_enabled()) return false;
  {
    std::lock_guard lock(key_phrase_enrichment_->mutex);
    if (!key_phrase_enrichment_->pending.empty()) return true;
  }
  return reads_.key_phrase_backfill_needed();
}

bool MemoryReadView::key_phrase_backfill_needed() const {
  if (!enrichment_enabled()) return false;
  const std::vector<const records::source::SourceDocument*> documents = store_.source_documents();
  return std::any_of(
      documents.begin(), documents.end(),
      [](const records::source::SourceDocument* d) { return enrich_needs_phrases(*d); });
}

std::pair<std::vector<records::source::SourceDocument>, std::optional<std::string>>
MemoryReadView::key_phrase_backfill_snapshot() const {
  if (!enrichment_enabled()) return {};
  std::vector<const records::source::SourceDocument*> candidates;
  for (const records::source::SourceDocument* document : store_.source_documents()) {
    if (enrich_needs_phrases(*document)) candidates.push_back(document);
  }
  const std::size_t keep = std::min(candidates.size(), kEnrichBackfillLimit);
  std::partial_sort(candidates.begin(), candidates.begin() + keep, candidates.end(),
                    [](const records::source::SourceDocument* a,
                       const records::source::SourceDocument* b) { return a->doc_id < b->doc_id; });
  std::vector<records::source::SourceDocument> documents;
  documents.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    documents.push_back(*candidates[i]);
  return {std::move(documents), store_.options().relation_extractor_script};
}

std::optional<std::vector<RawKeyPhrase>> MemoryService::extract_key_phrases_for_docs(
    const std::vector<records::source::SourceDocument>& documents,
    const std::optional<std::string>& script_path) {
  // No documents, no phrases: not worth a run of the extractor.
  if (documents.empty()) return std::vector<RawKeyPhrase>{};
  return run_key_phrase_extraction_bounded(segments::relations::relation_turns_from_docs(documents),
                                           script_path, kEnrichBackfillTimeout);
}

std::size_t MemoryService::apply_key_phrase_backfill(
    const std::vector<records::source::SourceDocument>& documents,
    const std::optional<std::vector<RawKeyPhrase>>& phrases) {
  drain_enrichment_inbox();
  std::size_t applied = 0;
  if (phrases) {
    KeyPhraseEnrichment& state = *key_phrase_enrichment_;
    for (const records::source::SourceDocument& document : documents) {
      const std::string hash = pipeline::store::key_phrase_content_hash(document.content);
      // Stored even when empty: the document is done for this content.
      reads_.store_.set_key_phrases(document.doc_id, hash,
                                    enrich_phrases_of(*phrases, document.doc_id));
      std::lock_guard lock(state.mutex);
      // A turn queued for newer content stays.
      std::erase_if(state.pending, [&](const PendingTurn& p) {
        return p.turn.doc_id == document.doc_id && p.content_hash == hash;
      });
    }
    applied = documents.size();
  }
  const Status flushed = flush();
  if (!flushed.ok()) {
    fmt::print(stderr, "key-phrase backfill refresh failed (fail-open): {}\n",
               flushed.error().to_string());
  }
  return applied;
}

void MemoryService::backfill_key_phrases() {
  auto [documents, script_path] = reads_.key_phrase_backfill_snapshot();
  if (documents.empty()) return;
  const auto phrases = extract_key_phrases_for_docs(documents, script_path);
  apply_key_phrase_backfill(documents, phrases);
}

}  // namespace kelvarin::services
