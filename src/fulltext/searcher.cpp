#include "fulltext/searcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "fulltext/error.hpp"
#include "fulltext/segment.hpp"

namespace kelvarin::fulltext {

float bm25_idf(uint64_t total_docs, uint64_t doc_freq) {
  const double n = static_cast<double>(doc_freq);
  const double big_n = static_cast<double>(total_docs);
  return static_cast<float>(std::log(1.0 + (big_n - n + 0.5) / (n + 0.5)));
}

namespace {

constexpr uint32_t kNoMore = UINT32_MAX;

// A cursor over the matching documents of one query in one segment. A scorer is positioned on
// its first match as soon as it is made.
class Scorer {
 public:
  virtual ~Scorer() = default;
  uint32_t doc() const { return doc_; }
  virtual uint32_t next() = 0;
  // The first match at or after `target` (the current one when it already is).
  virtual uint32_t advance(uint32_t target) = 0;
  virtual float score() = 0;

 protected:
  uint32_t doc_ = kNoMore;
};

class EmptyScorer final : public Scorer {
 public:
  uint32_t next() override { return kNoMore; }
  uint32_t advance(uint32_t) override { return kNoMore; }
  float score() override { return 0; }
};

// Walks one term's postings.
struct PostingCursor {
  const uint32_t* docs = nullptr;
  uint64_t i = 0;
  uint64_t end = 0;

  uint32_t doc() const { return i < end ? docs[i] : kNoMore; }
  void advance(uint32_t target) {
    if (i >= end || docs[i] >= target) return;
    // Gallop forward, then binary search in the last step.
    uint64_t lo = i;
    uint64_t step = 1;
    uint64_t hi = i + 1;
    while (hi < end && docs[hi] < target) {
      lo = hi;
      step <<= 1;
      hi = lo + step;
    }
    if (hi > end) hi = end;
    i = static_cast<uint64_t>(std::lower_bound(docs + lo + 1, docs + hi, target) - docs);
  }
};

PostingCursor cursor_for(const FieldView& view, uint32_t ord) {
  return PostingCursor{view.docs, view.postings_offsets[ord], view.postings_offsets[ord + 1]};
}

// BM25 of one term: w · tf / (tf + k1 · (1 − b + b · dl / avgdl)), w = boost · idf · (k1 + 1).
struct Bm25Scoring {
  float weight = 0;            // boost · idf · (k1 + 1)
  float k_constant = kBm25K1;  // k1 · (1 − b), or k1 alone without lengths
  float k_per_token = 0;       // k1 · b / avgdl
  bool use_norms = false;

  float score(float tf, uint32_t doc, const uint32_t* norms) const {
    const float k =
        use_norms ? k_constant + k_per_token * static_cast<float>(norms[doc]) : k_constant;
    return weight * tf / (tf + k);
  }
};

class TermScorer final : public Scorer {
 public:
  TermScorer(PostingCursor cursor, const uint32_t* freqs, const uint32_t* norms, Bm25Scoring bm25)
      : c_(cursor), freqs_(freqs), norms_(norms), bm25_(bm25) {
    doc_ = c_.doc();
  }
  uint32_t next() override {
    ++c_.i;
    return doc_ = c_.doc();
  }
  uint32_t advance(uint32_t target) override {
    c_.advance(target);
    return doc_ = c_.doc();
  }
  float score() override {
    const float tf = freqs_ != nullptr ? static_cast<float>(freqs_[c_.i]) : 1.0f;
    return bm25_.score(tf, doc_, norms_);
  }

 private:
  PostingCursor c_;
  const uint32_t* freqs_;  // null: every match counts once
  const uint32_t* norms_;
  Bm25Scoring bm25_;
};

// A fixed, ascending list of documents with one score.
class ConstantScorer final : public Scorer {
 public:
  ConstantScorer(std::vector<uint32_t> docs, float score) : docs_(std::move(docs)), score_(score) {
    doc_ = docs_.empty() ? kNoMore : docs_[0];
  }
  uint32_t next() override {
    ++i_;
    return doc_ = i_ < docs_.size() ? docs_[i_] : kNoMore;
  }
  uint32_t advance(uint32_t target) override {
    if (doc_ >= target) return doc_;
    i_ = static_cast<size_t>(
        std::lower_bound(docs_.begin() + static_cast<ptrdiff_t>(i_), docs_.end(), target) -
        docs_.begin());
    return doc_ = i_ < docs_.size() ? docs_[i_] : kNoMore;
  }
  float score() override { return score_; }

 private:
  std::vector<uint32_t> docs_;
  size_t i_ = 0;
  float score_;
};

// Any of the children; the score is the sum over the children on the document.
class DisjunctionScorer final : public Scorer {
 public:
  explicit DisjunctionScorer(std::vector<std::unique_ptr<Scorer>> children)
      : children_(std::move(children)) {
    doc_ = least();
  }
  uint32_t next() override {
    for (auto& c : children_) {
      if (c->doc() == doc_) c->next();
    }
    return doc_ = least();
  }
  uint32_t advance(uint32_t target) override {
    if (doc_ >= target) return doc_;
    for (auto& c : children_) {
      if (c->doc() < target) c->advance(target);
    }
    return doc_ = least();
  }
  float score() override {
    float sum = 0;
    for (auto& c : children_) {
      if (c->doc() == doc_) sum += c->score();
    }
    return sum;
  }

 private:
  uint32_t least() const {
    uint32_t d = kNoMore;
    for (const auto& c : children_)
      d = std::min(d, c->doc());
    return d;
  }
  std::vector<std::unique_ptr<Scorer>> children_;
};

// All of the children; the score is their sum.
class ConjunctionScorer final : public Scorer {
 public:
  explicit ConjunctionScorer(std::vector<std::unique_ptr<Scorer>> children)
      : children_(std::move(children)) {
    doc_ = align(children_[0]->doc());
  }
  uint32_t next() override {
    if (doc_ == kNoMore) return kNoMore;
    return doc_ = align(children_[0]->next());
  }
  uint32_t advance(uint32_t target) override {
    if (doc_ >= target) return doc_;
    return doc_ = align(children_[0]->advance(target));
  }
  float score() override {
    float sum = 0;
    for (auto& c : children_)
      sum += c->score();
    return sum;
  }

 private:
  uint32_t align(uint32_t target) {
    size_t agreeing = 0;
    size_t i = 0;
    while (target != kNoMore && agreeing < children_.size()) {
      uint32_t d = children_[i]->advance(target);
      if (d == target) {
        ++agreeing;
      } else {
        target = d;
        agreeing = 1;
      }
      i = (i + 1) % children_.size();
    }
    return target;
  }
  std::vector<std::unique_ptr<Scorer>> children_;
};

// The required scorer's documents, with the optional scorers' scores added where they match.
class ReqOptScorer final : public Scorer {
 public:
  ReqOptScorer(std::unique_ptr<Scorer> required, std::vector<std::unique_ptr<Scorer>> optional)
      : required_(std::move(required)), optional_(std::move(optional)) {
    doc_ = required_->doc();
  }
  uint32_t next() override { return doc_ = required_->next(); }
  uint32_t advance(uint32_t target) override { return doc_ = required_->advance(target); }
  float score() override {
    float sum = required_->score();
    for (auto& o : optional_) {
      if (o->doc() < doc_) o->advance(doc_);
      if (o->doc() == doc_) sum += o->score();
    }
    return sum;
  }

 private:
  std::unique_ptr<Scorer> required_;
  std::vector<std::unique_ptr<Scorer>> optional_;
};

// Positions of one term's postings, decoded on demand.
struct PositionCursor {
  PostingCursor postings;
  const uint32_t* freqs = nullptr;
  const uint8_t* pos = nullptr;  // positions of posting `pos_posting`
  const uint8_t* pos_end = nullptr;
  uint64_t pos_posting = 0;

  static bool read_varint(const uint8_t*& p, const uint8_t* end, uint32_t& v) {
    v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (p == end) return false;
      uint8_t byte = *p++;
      v |= static_cast<uint32_t>(byte & 0x7Fu) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  static void skip_varints(const uint8_t*& p, const uint8_t* end, uint32_t count) {
    while (count > 0 && p < end) {
      if ((*p++ & 0x80) == 0) --count;
    }
  }
  // Appends the positions of the current posting.
  void append_positions(std::vector<uint32_t>& out) {
    const uint64_t target = postings.i;
    while (pos_posting < target) {
      skip_varints(pos, pos_end, freqs[pos_posting]);
      ++pos_posting;
    }
    const uint8_t* p = pos;
    uint32_t position = 0;
    for (uint32_t k = 0; k < freqs[target]; ++k) {
      uint32_t delta;
      if (!read_varint(p, pos_end, delta)) break;
      position += delta;
      out.push_back(position);
    }
  }
};

class PhraseScorer final : public Scorer {
 public:
  struct Slot {
    uint32_t offset;
    std::vector<PositionCursor> alternatives;
    std::vector<uint32_t> positions;  // reused per candidate document
  };

  PhraseScorer(std::vector<Slot> slots, const uint32_t* norms, Bm25Scoring bm25)
      : slots_(std::move(slots)), norms_(norms), bm25_(bm25) {
    doc_ = find(slot_doc(slots_[0]));
  }
  uint32_t next() override {
    if (doc_ == kNoMore) return kNoMore;
    return doc_ = find(doc_ + 1);
  }
  uint32_t advance(uint32_t target) override {
    if (doc_ >= target) return doc_;
    return doc_ = find(target);
  }
  float score() override { return bm25_.score(static_cast<float>(freq_), doc_, norms_); }

 private:
  static uint32_t slot_doc(const Slot& slot) {
    uint32_t d = kNoMore;
    for (const auto& a : slot.alternatives)
      d = std::min(d, a.postings.doc());
    return d;
  }
  static uint32_t slot_advance(Slot& slot, uint32_t target) {
    uint32_t d = kNoMore;
    for (auto& a : slot.alternatives) {
      a.postings.advance(target);
      d = std::min(d, a.postings.doc());
    }
    return d;
  }
  // The first document at or after `target` where the phrase occurs; sets freq_.
  uint32_t find(uint32_t target) {
    while (target != kNoMore) {
      size_t agreeing = 0;
      size_t i = 0;
      while (target != kNoMore && agreeing < slots_.size()) {
        uint32_t d = slot_advance(slots_[i], target);
        if (d == target) {
          ++agreeing;
        } else {
          target = d;
          agreeing = 1;
        }
        i = (i + 1) % slots_.size();
      }
      if (target == kNoMore) break;
      freq_ = phrase_freq(target);
      if (freq_ > 0) return target;
      ++target;
    }
    return kNoMore;
  }
  uint32_t phrase_freq(uint32_t doc) {
    for (auto& slot : slots_) {
      slot.positions.clear();
      for (auto& a : slot.alternatives) {
        if (a.postings.doc() == doc) a.append_positions(slot.positions);
      }
      if (slot.alternatives.size() > 1) {
        std::sort(slot.positions.begin(), slot.positions.end());
        slot.positions.erase(std::unique(slot.positions.begin(), slot.positions.end()),
                             slot.positions.end());
      }
    }
    // Count the starts p (at the first slot's offset) where every slot s holds
    // p + offset(s) − offset(first).
    thread_local std::vector<size_t> at;
    at.assign(slots_.size(), 0);
    uint32_t count = 0;
    const uint32_t first_offset = slots_[0].offset;
    for (uint32_t p : slots_[0].positions) {
      bool all = true;
      for (size_t s = 1; s < slots_.size() && all; ++s) {
        const uint64_t want = uint64_t{p} + (slots_[s].offset - first_offset);
        const auto& ps = slots_[s].positions;
        size_t& k = at[s];
        while (k < ps.size() && ps[k] < want)
          ++k;
        all = k < ps.size() && ps[k] == want;
      }
      if (all) ++count;
    }
    return count;
  }

  std::vector<Slot> slots_;
  const uint32_t* norms_;
  Bm25Scoring bm25_;
  uint32_t freq_ = 0;
};

// ---- weights: a query with its corpus numbers, ready to make scorers per segment -----------

struct Weight {
  Query::Kind kind = Query::Kind::kEmpty;
  Field field;
  std::vector<std::string> terms;
  bool ignore_freqs = false;
  std::vector<PhraseSlot> slots;
  Bm25Scoring bm25;
  float constant = 1.0f;
  std::vector<Weight> must;
  std::vector<Weight> should;
};

class WeightBuilder {
 public:
  WeightBuilder(const Schema& schema, const StatisticsProvider& stats)
      : schema_(schema), stats_(stats) {}

  Result<Weight> build(const Query& query, float boost) {
    const Query::Node& n = query.node();
    Weight w;
    w.kind = n.kind;
    switch (n.kind) {
      case Query::Kind::kEmpty:
        return w;
      case Query::Kind::kBoost:
        return build(n.inner[0], boost * n.boost);
      case Query::Kind::kBoolean:
        for (const auto& clause : n.clauses) {
          KELVARIN_ASSIGN_OR_RETURN(Weight child, build(clause.query, boost));
          (clause.occur == Occur::kMust ? w.must : w.should).push_back(std::move(child));
        }
        return w;
      case Query::Kind::kTermSet:
      case Query::Kind::kFuzzy: {
        KELVARIN_TRY_STATUS(check_field(n.field, false));
        w.field = n.field;
        w.terms = n.terms;
        w.constant = boost;
        return w;
      }
      case Query::Kind::kTerm: {
        KELVARIN_TRY_STATUS(check_field(n.field, false));
        w.field = n.field;
        w.terms = n.terms;
        w.ignore_freqs = n.ignore_freqs;
        KELVARIN_ASSIGN_OR_RETURN(uint64_t df, stats_.doc_freq(Term{n.field, n.terms[0]}));
        KELVARIN_ASSIGN_OR_RETURN(w.bm25, scoring(n.field, df_idf(df), boost));
        return w;
      }
      case Query::Kind::kPhrase: {
        KELVARIN_TRY_STATUS(check_field(n.field, true));
        w.field = n.field;
        w.slots = n.slots;
        // A place with alternatives weighs as its most common alternative.
        float idf = 0;
        for (const auto& slot : n.slots) {
          uint64_t df = 0;
          for (const auto& alt : slot.alternatives) {
            KELVARIN_ASSIGN_OR_RETURN(uint64_t d, stats_.doc_freq(Term{n.field, alt}));
            df = std::max(df, d);
          }
          KELVARIN_ASSIGN_OR_RETURN(float part, df_idf_result(df));
          idf += part;
        }
        KELVARIN_ASSIGN_OR_RETURN(w.bm25, scoring(n.field, idf, boost));
        return w;
      }
    }
    return w;
  }

 private:
  Status check_field(Field field, bool positions) {
    if (field.id >= schema_.num_fields()) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("query names field {} outside the schema", field.id));
    }
    const FieldEntry& entry = schema_.field_entry(field);
    if (!entry.options.indexed) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("field \"{}\" is not indexed", entry.name));
    }
    if (positions && !entry.has_positions()) {
      return make_error(
          ErrorKind::kInvalidArgument,
          fmt::format("phrase query on field \"{}\", which has no positions", entry.name));
    }
    return ok_status();
  }
  Result<uint64_t> num_docs() {
    if (!num_docs_) {
      KELVARIN_ASSIGN_OR_RETURN(uint64_t n, stats_.total_num_docs());
      num_docs_ = n;
    }
    return *num_docs_;
  }
  Result<float> df_idf_result(uint64_t df) {
    KELVARIN_ASSIGN_OR_RETURN(uint64_t n, num_docs());
    return bm25_idf(n, df);
  }
  float df_idf(uint64_t df) {
    auto r = df_idf_result(df);
    return r.ok() ? *r : 0.0f;  // num_docs() errors surface in scoring()
  }
  Result<Bm25Scoring> scoring(Field field, float idf, float boost) {
    KELVARIN_ASSIGN_OR_RETURN(uint64_t n, num_docs());
    auto it = tokens_.find(field);
    if (it == tokens_.end()) {
      KELVARIN_ASSIGN_OR_RETURN(uint64_t t, stats_.total_num_tokens(field));
      it = tokens_.emplace(field, t).first;
    }
    Bm25Scoring s;
    s.weight = boost * idf * (kBm25K1 + 1.0f);
    const double avgdl = n == 0 ? 0.0 : static_cast<double>(it->second) / static_cast<double>(n);
    // Without lengths (or without tokens to average) every document counts as average.
    s.use_norms = schema_.field_entry(field).options.fieldnorms && avgdl > 0;
    if (s.use_norms) {
      s.k_constant = kBm25K1 * (1.0f - kBm25B);
      s.k_per_token = static_cast<float>(kBm25K1 * kBm25B / avgdl);
    } else {
      s.k_constant = kBm25K1;
      s.k_per_token = 0;
    }
    return s;
  }

  const Schema& schema_;
  const StatisticsProvider& stats_;
  std::optional<uint64_t> num_docs_;
  std::map<Field, uint64_t> tokens_;
};

// The ascending union of the postings of `ords`.
std::vector<uint32_t> union_docs(const FieldView& view, const std::vector<uint32_t>& ords,
                                 uint32_t max_doc) {
  uint64_t total = 0;
  for (uint32_t o : ords)
    total += view.doc_freq(o);
  std::vector<uint32_t> docs;
  if (ords.size() == 1) {
    docs.assign(view.docs + view.postings_offsets[ords[0]],
                view.docs + view.postings_offsets[ords[0] + 1]);
  } else if (total * 16 < max_doc) {
    docs.reserve(total);
    for (uint32_t o : ords) {
      docs.insert(docs.end(), view.docs + view.postings_offsets[o],
                  view.docs + view.postings_offsets[o + 1]);
    }
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  } else {
    std::vector<uint64_t> bits((size_t{max_doc} + 63) / 64, 0);
    for (uint32_t o : ords) {
      for (uint64_t p = view.postings_offsets[o]; p < view.postings_offsets[o + 1]; ++p) {
        bits[view.docs[p] >> 6] |= uint64_t{1} << (view.docs[p] & 63);
      }
    }
    for (size_t w = 0; w < bits.size(); ++w) {
      uint64_t word = bits[w];
      while (word != 0) {
        docs.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
        word &= word - 1;
      }
    }
  }
  return docs;
}

std::unique_ptr<Scorer> make_scorer(const Weight& w, const SegmentReader& segment) {
  switch (w.kind) {
    case Query::Kind::kEmpty:
    case Query::Kind::kBoost:  // folded into the leaves
      return std::make_unique<EmptyScorer>();
    case Query::Kind::kTerm: {
      const FieldView& view = segment.field(w.field);
      auto ord = view.dictionary.find(w.terms[0]);
      if (!ord) return std::make_unique<EmptyScorer>();
      const uint32_t* freqs = w.ignore_freqs ? nullptr : view.freqs;
      return std::make_unique<TermScorer>(cursor_for(view, *ord), freqs, view.norms, w.bm25);
    }
    case Query::Kind::kTermSet:
    case Query::Kind::kFuzzy: {
      const FieldView& view = segment.field(w.field);
      std::vector<uint32_t> ords;
      if (w.kind == Query::Kind::kFuzzy) {
        view.dictionary.edit_distance_one(w.terms[0], ords);
      } else {
        for (const auto& t : w.terms) {
          if (auto ord = view.dictionary.find(t)) ords.push_back(*ord);
        }
      }
      if (ords.empty()) return std::make_unique<EmptyScorer>();
      return std::make_unique<ConstantScorer>(union_docs(view, ords, segment.max_doc()),
                                              w.constant);
    }
    case Query::Kind::kPhrase: {
      const FieldView& view = segment.field(w.field);
      if (w.slots.empty()) return std::make_unique<EmptyScorer>();
      std::vector<PhraseScorer::Slot> slots;
      for (const auto& s : w.slots) {
        PhraseScorer::Slot slot{s.offset, {}, {}};
        for (const auto& alt : s.alternatives) {
          auto ord = view.dictionary.find(alt);
          if (!ord) continue;
          PositionCursor pc;
          pc.postings = cursor_for(view, *ord);
          pc.freqs = view.freqs;
          pc.pos = view.positions + view.positions_offsets[*ord];
          pc.pos_end = view.positions + view.positions_offsets[*ord + 1];
          pc.pos_posting = pc.postings.i;
          slot.alternatives.push_back(pc);
        }
        if (slot.alternatives.empty()) return std::make_unique<EmptyScorer>();
        slots.push_back(std::move(slot));
      }
      return std::make_unique<PhraseScorer>(std::move(slots), view.norms, w.bm25);
    }
    case Query::Kind::kBoolean: {
      std::vector<std::unique_ptr<Scorer>> must;
      for (const auto& m : w.must) {
        auto s = make_scorer(m, segment);
        if (s->doc() == kNoMore) return std::make_unique<EmptyScorer>();
        must.push_back(std::move(s));
      }
      std::vector<std::unique_ptr<Scorer>> should;
      for (const auto& sh : w.should) {
        auto s = make_scorer(sh, segment);
        if (s->doc() != kNoMore) should.push_back(std::move(s));
      }
      if (must.empty()) {
        if (should.empty()) return std::make_unique<EmptyScorer>();
        if (should.size() == 1) return std::move(should[0]);
        return std::make_unique<DisjunctionScorer>(std::move(should));
      }
      std::unique_ptr<Scorer> required = must.size() == 1
                                             ? std::move(must[0])
                                             : std::make_unique<ConjunctionScorer>(std::move(must));
      if (should.empty()) return required;
      return std::make_unique<ReqOptScorer>(std::move(required), std::move(should));
    }
  }
  return std::make_unique<EmptyScorer>();
}

struct Hit {
  float score;
  uint32_t segment;
  uint32_t doc;
};

// Higher score first; equal scores in address order.
bool better(const Hit& a, const Hit& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.segment != b.segment) return a.segment < b.segment;
  return a.doc < b.doc;
}

}  // namespace

// ---- Searcher ----------------------------------------------------------------------------------

Searcher::Searcher(Schema schema, std::vector<std::shared_ptr<const SegmentReader>> segments,
                   uint64_t generation)
    : schema_(std::move(schema)), segments_(std::move(segments)), generation_(generation) {
  for (const auto& s : segments_)
    num_docs_ += s->max_doc();
}

Result<std::vector<ScoredDoc>> Searcher::search(const Query& query, size_t limit,
                                                const StatisticsProvider* statistics) const {
  WeightBuilder builder(schema_, statistics != nullptr ? *statistics : *this);
  KELVARIN_ASSIGN_OR_RETURN(Weight weight, builder.build(query, 1.0f));
  std::vector<ScoredDoc> out;
  if (limit == 0) return out;
  std::vector<Hit> heap;
  heap.reserve(std::min<size_t>(limit, 1 << 16));
  for (size_t s = 0; s < segments_.size(); ++s) {
    auto scorer = make_scorer(weight, *segments_[s]);
    const auto seg = static_cast<uint32_t>(s);
    for (uint32_t d = scorer->doc(); d != kNoMore; d = scorer->next()) {
      Hit hit{scorer->score(), seg, d};
      if (heap.size() < limit) {
        heap.push_back(hit);
        std::push_heap(heap.begin(), heap.end(), better);
      } else if (better(hit, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = hit;
        std::push_heap(heap.begin(), heap.end(), better);
      }
    }
  }
  std::sort(heap.begin(), heap.end(), better);
  out.reserve(heap.size());
  for (const Hit& h : heap)
    out.push_back(ScoredDoc{h.score, DocAddress{h.segment, h.doc}});
  return out;
}

Result<uint64_t> Searcher::count(const Query& query) const {
  WeightBuilder builder(schema_, *this);
  KELVARIN_ASSIGN_OR_RETURN(Weight weight, builder.build(query, 1.0f));
  uint64_t n = 0;
  for (const auto& segment : segments_) {
    auto scorer = make_scorer(weight, *segment);
    for (uint32_t d = scorer->doc(); d != kNoMore; d = scorer->next())
      ++n;
  }
  return n;
}

Result<Document> Searcher::doc(DocAddress address) const {
  if (address.segment >= segments_.size()) {
    return make_error(ErrorKind::kInvalidArgument,
                      fmt::format("no segment {} in this searcher", address.segment));
  }
  return segments_[address.segment]->stored_document(address.doc);
}

Result<uint64_t> Searcher::total_num_docs() const {
  return num_docs_;
}

Result<uint64_t> Searcher::total_num_tokens(Field field) const {
  if (field.id >= schema_.num_fields()) {
    return make_error(ErrorKind::kInvalidArgument,
                      fmt::format("no field {} in the schema", field.id));
  }
  uint64_t total = 0;
  for (const auto& s : segments_)
    total += s->field(field).total_tokens;
  return total;
}

Result<uint64_t> Searcher::doc_freq(const Term& term) const {
  if (term.field.id >= schema_.num_fields()) {
    return make_error(ErrorKind::kInvalidArgument,
                      fmt::format("no field {} in the schema", term.field.id));
  }
  uint64_t total = 0;
  for (const auto& s : segments_) {
    const FieldView& view = s->field(term.field);
    if (auto ord = view.dictionary.find(term.text)) total += view.doc_freq(*ord);
  }
  return total;
}

}  // namespace kelvarin::fulltext
