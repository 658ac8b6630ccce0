#include "fulltext/searcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>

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
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Score bounds are worked out in double and padded so that they stay above the float scores they
// bound whatever the rounding: a leaf's few roundings, and a sum's one per term.
double padded_leaf(double bound) {
  return bound * (1.0 + 1e-5);
}
double padded_sum(double sum, size_t terms) {
  return sum * (1.0 + 2e-7 * static_cast<double>(terms + 2));
}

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
  // A bound of score() over every document of the segment, never below it; kUnbounded when no
  // bound is known or scores may be negative (pruning then stays off).
  virtual double max_score() const = 0;
  // A bound of score() over the documents in [from, to]. Every target the scorer was moved to
  // must lie at or before `from`, so it has no match in [from, doc()). Never above max_score().
  virtual double range_bound(uint32_t from, uint32_t to) { return doc_ > to ? 0 : max_score(); }
  // Where the block holding the first match at or after `from` ends (same condition on `from`):
  // the end of a window over which range_bound() is close. kNoMore without blocks.
  virtual uint32_t block_end(uint32_t from) { return kNoMore; }

 protected:
  uint32_t doc_ = kNoMore;
};

class EmptyScorer final : public Scorer {
 public:
  uint32_t next() override { return kNoMore; }
  uint32_t advance(uint32_t) override { return kNoMore; }
  float score() override { return 0; }
  double max_score() const override { return 0; }
};

// The bound of a sum of children's scores.
template <typename Children>
double sum_bound(const Children& children) {
  double sum = 0;
  for (const auto& c : children)
    sum += c->max_score();
  return padded_sum(sum, children.size());
}

using postings::PostingsCursor;
static_assert(postings::kEnd == kNoMore);

PostingsCursor cursor_for(const FieldView& view, uint32_t ord) {
  return PostingsCursor(view.postings_list(ord));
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
  // The score is rising in the frequency and falling in the length.
  double bound(uint32_t max_tf, uint32_t min_norm) const {
    if (!(weight >= 0) || !std::isfinite(weight)) return kUnbounded;
    const double tf = max_tf;
    const double k = use_norms ? double{k_constant} + double{k_per_token} * min_norm : k_constant;
    return padded_leaf(double{weight} * tf / (tf + k));
  }
  // tf / (tf + k) stays below 1.
  double bound() const {
    if (!(weight >= 0) || !std::isfinite(weight)) return kUnbounded;
    return padded_leaf(weight);
  }
};

double constant_bound(float score) {
  return score >= 0 && std::isfinite(score) ? double{score} : kUnbounded;
}

class TermScorer final : public Scorer {
 public:
  TermScorer(PostingsCursor cursor, bool use_freqs, const uint32_t* norms, Bm25Scoring bm25,
             double max_score)
      : c_(std::move(cursor)),
        use_freqs_(use_freqs),
        norms_(norms),
        bm25_(bm25),
        max_score_(max_score) {
    doc_ = c_.doc();
  }
  double max_score() const override { return max_score_; }
  // From the block table alone: blocks are decoded only when the cursor enters them.
  double range_bound(uint32_t from, uint32_t to) override {
    if (doc_ > to) return 0;
    uint32_t b = first_block(from);
    if (b == kNoMore) return 0;
    const postings::BlockEntry* e = c_.list().entries;
    const uint32_t num_blocks = c_.list().num_blocks;
    double bound = block_bound(e[b]);
    // A long window gains little over the list's own bound.
    for (int left = kMaxRangeBlocks; e[b].last_doc < to && ++b < num_blocks; --left) {
      if (left == 0) return max_score_;
      bound = std::max(bound, block_bound(e[b]));
    }
    return bound;
  }
  uint32_t block_end(uint32_t from) override {
    const uint32_t b = first_block(from);
    return b == kNoMore ? kNoMore : c_.list().entries[b].last_doc;
  }
  uint32_t next() override {
    c_.next();
    return doc_ = c_.doc();
  }
  uint32_t advance(uint32_t target) override {
    c_.advance(target);
    doc_ = c_.doc();
    // The length is read when the document is scored, often right after the other leaves move.
    if (bm25_.use_norms && doc_ != kNoMore) __builtin_prefetch(norms_ + doc_);
    return doc_;
  }
  float score() override {
    const float tf = use_freqs_ ? static_cast<float>(c_.freq()) : 1.0f;
    return bm25_.score(tf, doc_, norms_);
  }

 private:
  static constexpr int kMaxRangeBlocks = 8;

  double block_bound(const postings::BlockEntry& e) const {
    return bm25_.bound(use_freqs_ ? e.max_freq : 1, e.min_norm);
  }
  // The block of the first posting at or after max(from, doc()), or kNoMore past the last. The
  // block table is walked forward only: `from` never goes back.
  uint32_t first_block(uint32_t from) {
    if (doc_ == kNoMore) return kNoMore;
    from = std::max(from, doc_);
    const postings::BlockEntry* e = c_.list().entries;
    const uint32_t num_blocks = c_.list().num_blocks;
    uint32_t b = std::max(shallow_, c_.block());
    while (b < num_blocks && e[b].last_doc < from)
      ++b;
    if (b == num_blocks) return kNoMore;
    shallow_ = b;
    return b;
  }

  PostingsCursor c_;
  bool use_freqs_;  // false: every match counts once
  const uint32_t* norms_;
  Bm25Scoring bm25_;
  double max_score_;
  uint32_t shallow_ = 0;  // no posting at or after the last `from` lies before this block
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
  double max_score() const override { return constant_bound(score_); }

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
  double max_score() const override { return sum_bound(children_); }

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
  double max_score() const override { return sum_bound(children_); }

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
  double max_score() const override {
    return padded_sum(required_->max_score() + sum_bound(optional_), 1);
  }

 private:
  std::unique_ptr<Scorer> required_;
  std::vector<std::unique_ptr<Scorer>> optional_;
};

// Positions of one term's postings, decoded on demand.
struct PositionCursor {
  PostingsCursor cursor;
  const uint8_t* term_positions = nullptr;  // the term's positions
  // Positions of posting `pos_index` of block `pos_block`, up to the block's end.
  uint32_t pos_block = UINT32_MAX;
  uint32_t pos_index = 0;
  const uint8_t* pos = nullptr;
  const uint8_t* pos_end = nullptr;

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
  // Appends the positions of the current posting. A block's positions start where the block
  // table says, so skipped blocks cost nothing.
  void append_positions(std::vector<uint32_t>& out) {
    const uint32_t block = cursor.block();
    const uint32_t target = cursor.index_in_block();
    if (pos_block != block) {
      const postings::PostingsList& list = cursor.list();
      pos_block = block;
      pos_index = 0;
      pos = term_positions + (block == 0 ? 0 : list.positions_ends[block - 1]);
      pos_end = term_positions + list.positions_ends[block];
    }
    const uint32_t* freqs = cursor.block_freqs();
    while (pos_index < target) {
      skip_varints(pos, pos_end, freqs[pos_index]);
      ++pos_index;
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
  double max_score() const override { return bm25_.bound(); }

 private:
  static uint32_t slot_doc(const Slot& slot) {
    uint32_t d = kNoMore;
    for (const auto& a : slot.alternatives)
      d = std::min(d, a.cursor.doc());
    return d;
  }
  static uint32_t slot_advance(Slot& slot, uint32_t target) {
    uint32_t d = kNoMore;
    for (auto& a : slot.alternatives) {
      a.cursor.advance(target);
      d = std::min(d, a.cursor.doc());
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
        if (a.cursor.doc() == doc) a.append_positions(slot.positions);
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

// A weight reads its terms and slots from the query it weighs, which it holds. Weights are
// immutable once built, so one weight (or one of its parts) serves every segment of a search,
// and, through the statistics' memo, every search over the same numbers.
struct Weight {
  Query::Kind kind = Query::Kind::kEmpty;
  Query query;
  Field field;
  // kFuzzy: the word prepared for expansion, one for every clause of the search that names it.
  std::shared_ptr<const FuzzyWord> fuzzy;
  Bm25Scoring bm25;
  float constant = 1.0f;
  std::vector<std::shared_ptr<const Weight>> must;
  std::vector<std::shared_ptr<const Weight>> should;

  const std::vector<std::string>& terms() const { return query.node().terms; }
  const std::vector<PhraseSlot>& slots() const { return query.node().slots; }
  bool ignore_freqs() const { return query.node().ignore_freqs; }
};

// The weights of boolean queries built over one provider's fixed numbers, the most recently used
// kept. A weight depends on the query, the boost it is built under, the schema and the numbers;
// an entry holds its query, so a node is never mistaken for a later one at the same address.
class WeightMemo {
 public:
  // The remembered weight of `query` under `boost` and `schema`. While another search builds it,
  // waits for that one. Null when the caller is to build it; with `claimed` set the caller must
  // then hand the outcome to publish(), which the other searches of the query wait for.
  std::shared_ptr<const Weight> find(const Query& query, float boost, const Schema& schema,
                                     bool& claimed) {
    // An entry given up for room goes after the lock is released: its query and weight trees
    // can be large, and the other searches of the request wait for the lock meanwhile.
    std::optional<Entry> given_up;
    std::unique_lock lock(mu_);
    for (;;) {
      Entry* e = lookup(query, boost, schema);
      if (e == nullptr) break;
      e->used = ++clock_;
      if (e->weight != nullptr) return e->weight;
      // A weight is built from the query's parts only, and a query never holds itself: the
      // search building it never waits for this one. Building one waits on no task pool either,
      // so the thread holding a claim cannot be handed a search that waits for that claim.
      built_.wait(lock);
    }
    claimed = make_room(given_up);
    if (claimed) entries_.push_back(Entry{query, boost, schema, nullptr, ++clock_});
    return nullptr;
  }
  // The weight of a query claimed through find(), or null when building it failed: the waiting
  // searches then build it themselves.
  void publish(const Query& query, float boost, const Schema& schema,
               std::shared_ptr<const Weight> weight) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.weight != nullptr || !matches(e, query, boost, schema)) continue;
        if (weight != nullptr) {
          e.weight = std::move(weight);
        } else {
          entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
        }
        break;
      }
    }
    built_.notify_all();
  }

 private:
  // Enough for the composite parts of the queries of a few concurrent searches.
  static constexpr size_t kCapacity = 64;
  struct Entry {
    Query query;
    float boost;
    Schema schema;
    std::shared_ptr<const Weight> weight;  // null while being built
    uint64_t used;
  };
  static bool matches(const Entry& e, const Query& query, float boost, const Schema& schema) {
    return &e.query.node() == &query.node() && e.boost == boost &&
           (&e.schema.fields() == &schema.fields() || e.schema == schema);
  }
  Entry* lookup(const Query& query, float boost, const Schema& schema) {
    for (Entry& e : entries_) {
      if (matches(e, query, boost, schema)) return &e;
    }
    return nullptr;
  }
  // Room for one more entry, the least recently used built one given up (moved to `given_up`)
  // when full; none when every entry is still being built.
  bool make_room(std::optional<Entry>& given_up) {
    if (entries_.size() < kCapacity) return true;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->weight != nullptr && (oldest == entries_.end() || it->used < oldest->used)) {
        oldest = it;
      }
    }
    if (oldest == entries_.end()) return false;
    given_up.emplace(std::move(*oldest));
    entries_.erase(oldest);
    return true;
  }

  std::mutex mu_;
  std::condition_variable built_;
  std::vector<Entry> entries_;  // guarded by mu_
  uint64_t clock_ = 0;          // guarded by mu_
};

class WeightBuilder {
 public:
  // With a memo, the weights of boolean parts are looked up there first and kept there.
  WeightBuilder(const Schema& schema, const StatisticsProvider& stats, WeightMemo* memo = nullptr)
      : schema_(schema), stats_(stats), memo_(memo) {}

  Result<std::shared_ptr<const Weight>> build(const Query& query, float boost) {
    const Query::Node& n = query.node();
    if (n.kind == Query::Kind::kBoost) return build(n.inner[0], boost * n.boost);
    if (memo_ == nullptr || n.kind != Query::Kind::kBoolean) return build_shared(query, boost);
    bool claimed = false;
    if (auto found = memo_->find(query, boost, schema_, claimed)) return found;
    Result<std::shared_ptr<const Weight>> built = build_shared(query, boost);
    if (claimed) memo_->publish(query, boost, schema_, built.ok() ? *built : nullptr);
    return built;
  }

 private:
  Result<std::shared_ptr<const Weight>> build_shared(const Query& query, float boost) {
    KELVARIN_ASSIGN_OR_RETURN(Weight w, build_fresh(query, boost));
    return std::make_shared<const Weight>(std::move(w));
  }
  Result<Weight> build_fresh(const Query& query, float boost) {
    const Query::Node& n = query.node();
    Weight w;
    w.kind = n.kind;
    w.query = query;
    switch (n.kind) {
      case Query::Kind::kEmpty:
      case Query::Kind::kBoost:  // unfolded by build()
        return w;
      case Query::Kind::kBoolean:
        w.must.reserve(n.clauses.size());
        w.should.reserve(n.clauses.size());
        for (const auto& clause : n.clauses) {
          KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<const Weight> child,
                                    build(clause.query, boost));
          (clause.occur == Occur::kMust ? w.must : w.should).push_back(std::move(child));
        }
        return w;
      case Query::Kind::kTermSet:
      case Query::Kind::kFuzzy: {
        KELVARIN_TRY_STATUS(check_field(n.field, false));
        w.field = n.field;
        w.constant = boost;
        if (n.kind == Query::Kind::kFuzzy) w.fuzzy = fuzzy_word(n.terms[0]);
        return w;
      }
      case Query::Kind::kTerm: {
        KELVARIN_TRY_STATUS(check_field(n.field, false));
        w.field = n.field;
        KELVARIN_ASSIGN_OR_RETURN(uint64_t df, doc_freq(Term{n.field, n.terms[0]}));
        KELVARIN_ASSIGN_OR_RETURN(w.bm25, scoring(n.field, df_idf(df), boost));
        return w;
      }
      case Query::Kind::kPhrase: {
        KELVARIN_TRY_STATUS(check_field(n.field, true));
        w.field = n.field;
        // A place with alternatives weighs as its most common alternative.
        float idf = 0;
        for (const auto& slot : n.slots) {
          uint64_t df = 0;
          for (const auto& alt : slot.alternatives) {
            KELVARIN_ASSIGN_OR_RETURN(uint64_t d, doc_freq(Term{n.field, alt}));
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
  std::shared_ptr<const FuzzyWord> fuzzy_word(const std::string& word) {
    auto& slot = fuzzy_words_[word];
    if (!slot) slot = std::make_shared<const FuzzyWord>(word);
    return slot;
  }
  // Each term's statistics are asked once per query, however often the query names the term.
  Result<uint64_t> doc_freq(Term term) {
    auto it = doc_freqs_.find(term);
    if (it == doc_freqs_.end()) {
      KELVARIN_ASSIGN_OR_RETURN(uint64_t df, stats_.doc_freq(term));
      it = doc_freqs_.emplace(std::move(term), df).first;
    }
    return it->second;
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
  WeightMemo* memo_;
  std::optional<uint64_t> num_docs_;
  std::map<Field, uint64_t> tokens_;
  std::map<Term, uint64_t> doc_freqs_;
  std::map<std::string, std::shared_ptr<const FuzzyWord>, std::less<>> fuzzy_words_;
};

// The ascending union of the postings of `ords`.
std::vector<uint32_t> union_docs(const FieldView& view, const std::vector<uint32_t>& ords,
                                 uint32_t max_doc) {
  uint64_t total = 0;
  for (uint32_t o : ords)
    total += view.doc_freq(o);
  std::vector<uint32_t> docs;
  auto each_doc = [&](uint32_t ord, auto&& fn) {
    for (PostingsCursor c = cursor_for(view, ord); c.doc() != kNoMore; c.next())
      fn(c.doc());
  };
  if (ords.size() == 1 || total * 16 < max_doc) {
    docs.reserve(total);
    for (uint32_t o : ords)
      each_doc(o, [&](uint32_t d) { docs.push_back(d); });
    if (ords.size() > 1) {
      std::sort(docs.begin(), docs.end());
      docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    }
  } else {
    std::vector<uint64_t> bits((size_t{max_doc} + 63) / 64, 0);
    for (uint32_t o : ords)
      each_doc(o, [&](uint32_t d) { bits[d >> 6] |= uint64_t{1} << (d & 63); });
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
      auto ord = view.dictionary.find(w.terms()[0]);
      if (!ord) return std::make_unique<EmptyScorer>();
      const bool use_freqs = !w.ignore_freqs() && view.has_freqs();
      const SegmentReader::PostingsBound b = segment.postings_bound(w.field, *ord);
      return std::make_unique<TermScorer>(cursor_for(view, *ord), use_freqs, view.norms, w.bm25,
                                          w.bm25.bound(use_freqs ? b.max_freq : 1, b.min_norm));
    }
    case Query::Kind::kTermSet:
    case Query::Kind::kFuzzy: {
      const FieldView& view = segment.field(w.field);
      std::vector<uint32_t> ords;
      if (w.kind == Query::Kind::kFuzzy) {
        view.dictionary.expand(*w.fuzzy, ords);
      } else {
        for (const auto& t : w.terms()) {
          if (auto ord = view.dictionary.find(t)) ords.push_back(*ord);
        }
      }
      if (ords.empty()) return std::make_unique<EmptyScorer>();
      return std::make_unique<ConstantScorer>(union_docs(view, ords, segment.max_doc()),
                                              w.constant);
    }
    case Query::Kind::kPhrase: {
      const FieldView& view = segment.field(w.field);
      if (w.slots().empty()) return std::make_unique<EmptyScorer>();
      std::vector<PhraseScorer::Slot> slots;
      for (const auto& s : w.slots()) {
        PhraseScorer::Slot slot{s.offset, {}, {}};
        for (const auto& alt : s.alternatives) {
          auto ord = view.dictionary.find(alt);
          if (!ord) continue;
          PositionCursor pc;
          pc.cursor = cursor_for(view, *ord);
          pc.term_positions = view.positions + view.positions_offsets[*ord];
          slot.alternatives.push_back(std::move(pc));
        }
        if (slot.alternatives.empty()) return std::make_unique<EmptyScorer>();
        slots.push_back(std::move(slot));
      }
      return std::make_unique<PhraseScorer>(std::move(slots), view.norms, w.bm25);
    }
    case Query::Kind::kBoolean: {
      std::vector<std::unique_ptr<Scorer>> must;
      for (const auto& m : w.must) {
        auto s = make_scorer(*m, segment);
        if (s->doc() == kNoMore) return std::make_unique<EmptyScorer>();
        must.push_back(std::move(s));
      }
      std::vector<std::unique_ptr<Scorer>> should;
      for (const auto& sh : w.should) {
        auto s = make_scorer(*sh, segment);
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

// The best `limit` hits offered so far. Hits come in address order, so once the heap is full a
// hit enters only with a score above the worst kept one: an equal score loses on its address.
class TopK {
 public:
  explicit TopK(size_t limit) : limit_(limit) { heap_.reserve(std::min<size_t>(limit, 1 << 16)); }

  void offer(const Hit& hit) {
    if (heap_.size() < limit_) {
      heap_.push_back(hit);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(hit, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = hit;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  // Scores at or below this cannot enter any more (minus infinity while the heap has room).
  double threshold() const {
    return heap_.size() < limit_ ? -kUnbounded : double{heap_.front().score};
  }
  std::vector<Hit> sorted() && {
    std::sort(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  size_t limit_;
  std::vector<Hit> heap_;
};

// Any of a few terms, with one score: the pruned path's fuzzy and term-set leaves, which move
// only as far as they are asked instead of merging every posting up front.
class UnionScorer final : public Scorer {
 public:
  UnionScorer(std::vector<PostingsCursor> cursors, float score)
      : cursors_(std::move(cursors)), score_(score) {
    doc_ = least();
  }
  uint32_t next() override {
    for (auto& c : cursors_) {
      if (c.doc() == doc_) c.next();
    }
    return doc_ = least();
  }
  uint32_t advance(uint32_t target) override {
    if (doc_ >= target) return doc_;
    for (auto& c : cursors_)
      c.advance(target);
    return doc_ = least();
  }
  float score() override { return score_; }
  double max_score() const override { return constant_bound(score_); }

 private:
  uint32_t least() const {
    uint32_t d = kNoMore;
    for (const auto& c : cursors_)
      d = std::min(d, c.doc());
    return d;
  }
  std::vector<PostingsCursor> cursors_;
  float score_;
};

// Up to this many terms a fuzzy or term-set leaf of the pruned path stays a lazy union.
constexpr size_t kMaxLazyUnionTerms = 16;

// ---- pruned collection ---------------------------------------------------------------------
//
// MaxScore over the leaves of a query whose matches all come from one disjunction (a query of
// optional clauses, nested or not; or one with required clauses, one of which is such a
// disjunction or a single leaf). Leaves are sorted by their score bound; the longest prefix whose
// bounds add up to no more than the heap's threshold is "non-essential": a document matching only
// those cannot enter, so candidates come from the other leaves alone, and the non-essential ones
// are moved to a candidate only while its bound can still beat the threshold. The bounds are
// those of a window of documents (from the block table: the largest block bound a leaf has in
// it, none when its next match lies past it), and a leaf whose next match lies past a candidate
// adds nothing to the candidate's bound. A candidate that
// stays is scored as the exhaustive scorers score it: the same additions in the same order, so
// the result is the exhaustive top k, scores and tie order included.

struct PruneTree {
  enum class Kind : uint8_t { kLeaf, kAny, kAll };
  struct Node {
    Kind kind = Kind::kLeaf;
    uint32_t leaf = 0;
    std::vector<uint32_t> children;  // kAll: the required ones first
    size_t num_must = 0;
  };
  std::vector<Node> nodes;
  std::vector<std::unique_ptr<Scorer>> leaves;
  std::vector<uint32_t> generators;  // leaves whose matches hold every match of the query
  std::vector<uint32_t> required;    // leaves the query requires, outside the generators
  uint32_t root = 0;
};

bool is_disjunction(const Weight& w) {
  return w.kind == Query::Kind::kBoolean && w.must.empty();
}

std::unique_ptr<Scorer> make_leaf(const Weight& w, const SegmentReader& segment) {
  if (w.kind != Query::Kind::kFuzzy && w.kind != Query::Kind::kTermSet) {
    return make_scorer(w, segment);
  }
  const FieldView& view = segment.field(w.field);
  std::vector<uint32_t> ords;
  if (w.kind == Query::Kind::kFuzzy) {
    view.dictionary.expand(*w.fuzzy, ords);
  } else {
    for (const auto& t : w.terms()) {
      if (ords.size() > kMaxLazyUnionTerms) break;
      if (auto ord = view.dictionary.find(t)) ords.push_back(*ord);
    }
  }
  if (ords.size() > kMaxLazyUnionTerms) {
    // The expansion is done: its postings merged as make_scorer merges them.
    if (w.kind == Query::Kind::kFuzzy) {
      return std::make_unique<ConstantScorer>(union_docs(view, ords, segment.max_doc()),
                                              w.constant);
    }
    return make_scorer(w, segment);
  }
  if (ords.empty()) return std::make_unique<EmptyScorer>();
  std::vector<PostingsCursor> cursors;
  cursors.reserve(ords.size());
  for (uint32_t o : ords)
    cursors.push_back(cursor_for(view, o));
  return std::make_unique<UnionScorer>(std::move(cursors), w.constant);
}

class PruneTreeBuilder {
 public:
  PruneTreeBuilder(PruneTree& tree, const SegmentReader& segment) : t_(tree), segment_(segment) {}

  // The node of `w`, or nothing when it matches nothing in the segment.
  std::optional<uint32_t> child(const Weight& w) {
    return is_disjunction(w) ? any(w) : leaf(make_leaf(w, segment_));
  }
  std::optional<uint32_t> leaf(std::unique_ptr<Scorer> scorer) {
    if (scorer->doc() == kNoMore) return std::nullopt;
    t_.leaves.push_back(std::move(scorer));
    PruneTree::Node n;
    n.leaf = static_cast<uint32_t>(t_.leaves.size() - 1);
    return add(std::move(n));
  }
  std::optional<uint32_t> any(const Weight& w) {
    PruneTree::Node n;
    n.kind = PruneTree::Kind::kAny;
    for (const auto& sh : w.should) {
      if (auto c = child(*sh)) n.children.push_back(*c);
    }
    if (n.children.empty()) return std::nullopt;
    return add(std::move(n));
  }

 private:
  uint32_t add(PruneTree::Node n) {
    t_.nodes.push_back(std::move(n));
    return static_cast<uint32_t>(t_.nodes.size() - 1);
  }
  PruneTree& t_;
  const SegmentReader& segment_;
};

enum class PruneShape { kUnsupported, kEmpty, kReady };

// Builds the tree of `w` over `segment` when the query has a shape pruning serves and every
// score has a bound.
PruneShape build_prune_tree(const Weight& w, const SegmentReader& segment, PruneTree& tree) {
  if (w.kind != Query::Kind::kBoolean) return PruneShape::kUnsupported;
  PruneTreeBuilder b(tree, segment);
  if (w.must.empty()) {
    auto root = b.any(w);
    if (!root) return PruneShape::kEmpty;
    tree.root = *root;
    tree.generators.resize(tree.leaves.size());
    std::iota(tree.generators.begin(), tree.generators.end(), 0u);
  } else {
    // The first required disjunction (or else the first required clause) gives the candidates.
    size_t gen = 0;
    for (size_t i = 0; i < w.must.size(); ++i) {
      if (is_disjunction(*w.must[i])) {
        gen = i;
        break;
      }
    }
    PruneTree::Node all;
    all.kind = PruneTree::Kind::kAll;
    for (size_t i = 0; i < w.must.size(); ++i) {
      const size_t first_leaf = tree.leaves.size();
      auto c = b.child(*w.must[i]);
      if (!c) return PruneShape::kEmpty;
      all.children.push_back(*c);
      for (size_t l = first_leaf; l < tree.leaves.size(); ++l) {
        (i == gen ? tree.generators : tree.required).push_back(static_cast<uint32_t>(l));
      }
    }
    // A required disjunction other than the generating one checks as a whole, at the end.
    tree.required.erase(std::remove_if(tree.required.begin(), tree.required.end(),
                                       [&](uint32_t l) {
                                         for (uint32_t c : all.children) {
                                           const auto& n = tree.nodes[c];
                                           if (n.kind == PruneTree::Kind::kLeaf && n.leaf == l) {
                                             return false;
                                           }
                                         }
                                         return true;
                                       }),
                        tree.required.end());
    all.num_must = all.children.size();
    for (const auto& sh : w.should) {
      if (auto c = b.child(*sh)) all.children.push_back(*c);
    }
    tree.nodes.push_back(std::move(all));
    tree.root = static_cast<uint32_t>(tree.nodes.size() - 1);
  }
  for (const auto& leaf : tree.leaves) {
    if (!std::isfinite(leaf->max_score())) return PruneShape::kUnsupported;
  }
  return PruneShape::kReady;
}

class PrunedCollector {
 public:
  PrunedCollector(PruneTree& tree, uint32_t segment, TopK& top)
      : t_(tree), segment_(segment), top_(top) {
    const size_t nl = t_.leaves.size();
    bounds_.resize(nl);
    for (size_t i = 0; i < nl; ++i)
      bounds_[i] = t_.leaves[i]->max_score();
    gen_ = t_.generators;
    std::vector<char> is_gen(nl, 0);
    for (uint32_t g : gen_)
      is_gen[g] = 1;
    for (size_t i = 0; i < nl; ++i) {
      if (is_gen[i] == 0) {
        others_bound_ += bounds_[i];
        others_.push_back(static_cast<uint32_t>(i));
      }
    }
    scored_at_.assign(nl, kNoMore);
    scores_.assign(nl, 0);
    padding_ = padded_sum(1.0, nl);
    prefix_.assign(gen_.size() + 1, 0);
    ordered_.resize(gen_.size());
    ordered_bounds_.resize(gen_.size());
    at_.resize(gen_.size());
    rest_.resize(gen_.size());
    window_bounds_ = bounds_;
    order(window_bounds_);
  }

  void run() {
    const size_t n = gen_.size();
    size_t p = 0;  // generators [0, p) are non-essential in the window
    uint32_t target = 0;
    // Until the heap is full nothing can be pruned: one window over the whole segment, with the
    // whole lists' bounds. Then windows follow the essential leaves' blocks.
    uint32_t window_end = kNoMore;
    bool windowed = false;
    for (;;) {
      const double threshold = top_.threshold();
      if (threshold > -kUnbounded && (!windowed || target > window_end)) {
        windowed = true;
        window_end = open_window(target, p);
        p = 0;
      }
      while (p < n && beaten(prefix_[p + 1] + others_bound_, threshold))
        ++p;
      if (p == n) {
        // Nothing in the window can enter.
        if (window_end == kNoMore) return;
        target = window_end + 1;
        continue;
      }
      uint32_t candidate = kNoMore;
      for (size_t k = p; k < n; ++k) {
        if (at_[k] < target) at_[k] = ordered_[k]->advance(target);
        candidate = std::min(candidate, at_[k]);
      }
      if (candidate > window_end || candidate == kNoMore) {
        if (window_end == kNoMore) return;
        target = window_end + 1;
        continue;
      }
      target = candidate + 1;
      double partial = 0;
      for (size_t k = p; k < n; ++k) {
        if (at_[k] == candidate) partial += leaf_score(gen_[k], candidate);
      }
      // The non-essential leaves' bounds at the candidate: none for a leaf already past it.
      if (beaten(partial + rest_bound(p, candidate) + others_bound_, threshold)) continue;
      if (!required_match(candidate)) continue;
      double rest = 0;
      for (size_t k = 0; k < p; ++k) {
        rest_[k] = rest;
        rest += at_[k] <= candidate ? ordered_bounds_[k] : 0.0;
      }
      bool pruned = false;
      for (size_t k = p; k-- > 0;) {
        if (at_[k] > candidate) continue;
        if (at_[k] < candidate) at_[k] = ordered_[k]->advance(candidate);
        if (at_[k] == candidate) partial += leaf_score(gen_[k], candidate);
        if (beaten(partial + rest_[k] + others_bound_, threshold)) {
          pruned = true;
          break;
        }
      }
      if (pruned) continue;
      for (uint32_t i : others_) {
        Scorer& s = *t_.leaves[i];
        if (s.doc() < candidate) s.advance(candidate);
      }
      float score = 0;
      if (eval(t_.root, candidate, score)) top_.offer(Hit{score, segment_, candidate});
    }
  }

 private:
  // The sum of the bounds of generators [0, p) that have not passed `doc`. The bounds are never
  // negative, so any order of addition stays within the padding; four sums run side by side.
  double rest_bound(size_t p, uint32_t doc) const {
    double sum[4] = {0, 0, 0, 0};
    size_t k = 0;
    for (; k + 4 <= p; k += 4) {
      for (size_t j = 0; j < 4; ++j)
        sum[j] += at_[k + j] <= doc ? ordered_bounds_[k + j] : 0.0;
    }
    for (; k < p; ++k)
      sum[0] += at_[k] <= doc ? ordered_bounds_[k] : 0.0;
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
  }
  // Block-max windows: the generators' bounds over [from, end] only, where `end` is the end of
  // the first block of a leaf that was essential (`p` as in run()), so that the window is short
  // enough for close bounds and long enough to hold a few candidates. Returns `end`.
  uint32_t open_window(uint32_t from, size_t p) {
    const size_t n = gen_.size();
    uint32_t end = kNoMore;
    for (size_t k = std::min(p, n - 1); k < n; ++k)
      end = std::min(end, t_.leaves[gen_[k]]->block_end(from));
    if (end == kNoMore) {
      // No essential leaf has blocks: any leaf's block will do.
      for (uint32_t g : gen_)
        end = std::min(end, t_.leaves[g]->block_end(from));
    }
    for (uint32_t g : gen_)
      window_bounds_[g] = t_.leaves[g]->range_bound(from, end);
    order(window_bounds_);
    return end;
  }
  // Sorts the generators by rising `bounds` and sums them up.
  void order(const std::vector<double>& bounds) {
    // Insertion sort: the order changes little from one window to the next.
    for (size_t i = 1; i < gen_.size(); ++i) {
      const uint32_t g = gen_[i];
      size_t j = i;
      for (; j > 0 && bounds[gen_[j - 1]] > bounds[g]; --j)
        gen_[j] = gen_[j - 1];
      gen_[j] = g;
    }
    for (size_t k = 0; k < gen_.size(); ++k) {
      prefix_[k + 1] = prefix_[k] + bounds[gen_[k]];
      ordered_bounds_[k] = bounds[gen_[k]];
      ordered_[k] = t_.leaves[gen_[k]].get();
      at_[k] = ordered_[k]->doc();
    }
  }

  // Whether a document whose score is at most `bound` cannot enter.
  bool beaten(double bound, double threshold) const { return bound * padding_ <= threshold; }
  float leaf_score(uint32_t leaf, uint32_t doc) {
    if (scored_at_[leaf] != doc) {
      scores_[leaf] = t_.leaves[leaf]->score();
      scored_at_[leaf] = doc;
    }
    return scores_[leaf];
  }
  bool required_match(uint32_t doc) {
    for (uint32_t i : t_.required) {
      Scorer& s = *t_.leaves[i];
      if (s.doc() < doc) s.advance(doc);
      if (s.doc() != doc) return false;
    }
    return true;
  }
  // The exhaustive scorers' score of `doc`, every leaf standing at or after it.
  bool eval(uint32_t node, uint32_t doc, float& out) {
    const PruneTree::Node& n = t_.nodes[node];
    switch (n.kind) {
      case PruneTree::Kind::kLeaf:
        if (t_.leaves[n.leaf]->doc() != doc) return false;
        out = leaf_score(n.leaf, doc);
        return true;
      case PruneTree::Kind::kAny: {
        float sum = 0;
        bool any = false;
        for (uint32_t c : n.children) {
          float v;
          if (eval(c, doc, v)) {
            sum += v;
            any = true;
          }
        }
        out = sum;
        return any;
      }
      case PruneTree::Kind::kAll: {
        float sum = 0;
        for (size_t i = 0; i < n.children.size(); ++i) {
          float v;
          if (eval(n.children[i], doc, v)) {
            sum += v;
          } else if (i < n.num_must) {
            return false;
          }
        }
        out = sum;
        return true;
      }
    }
    return false;
  }

  PruneTree& t_;
  uint32_t segment_;
  TopK& top_;
  double padding_ = 1;                 // padded_sum() over every leaf, as a factor
  std::vector<double> bounds_;         // per leaf, over the whole segment
  std::vector<double> window_bounds_;  // per leaf, over the window
  std::vector<uint32_t> gen_;          // generators by rising bound (in the window)
  std::vector<double> prefix_;         // sums of those bounds, gen_.size() + 1
  // The generators in that order: their scorers, bounds and documents. Only this collector
  // moves the scorers, so the documents are kept here, side by side, for the per-candidate scans.
  std::vector<Scorer*> ordered_;
  std::vector<double> ordered_bounds_;
  std::vector<uint32_t> at_;
  std::vector<double> rest_;      // per candidate: bounds of non-essential leaves below k
  std::vector<uint32_t> others_;  // every other leaf
  double others_bound_ = 0;
  std::vector<uint32_t> scored_at_;
  std::vector<float> scores_;
};

}  // namespace

// ---- StatisticsProvider ------------------------------------------------------------------------

StatisticsProvider::StatisticsProvider(Numbers numbers) {
  if (numbers == Numbers::kFixed) weights_ = std::make_shared<WeightMemo>();
}

// ---- Searcher ----------------------------------------------------------------------------------

Searcher::Searcher(Schema schema, std::vector<std::shared_ptr<const SegmentReader>> segments,
                   uint64_t generation)
    : schema_(std::move(schema)), segments_(std::move(segments)), generation_(generation) {
  for (const auto& s : segments_)
    num_docs_ += s->max_doc();
}

Result<std::vector<ScoredDoc>> Searcher::search(const Query& query, size_t limit,
                                                const StatisticsProvider* statistics) const {
  return collect(query, limit, statistics, true);
}

Result<std::vector<ScoredDoc>> Searcher::search_exhaustive(
    const Query& query, size_t limit, const StatisticsProvider* statistics) const {
  return collect(query, limit, statistics, false);
}

Result<std::vector<ScoredDoc>> Searcher::collect(const Query& query, size_t limit,
                                                 const StatisticsProvider* statistics,
                                                 bool prune) const {
  // Statistics of fixed numbers remember the weights, so that the searches of the other segments
  // of one request (and later requests over the same numbers) reuse them.
  WeightMemo* memo = statistics != nullptr && statistics->weights_ != nullptr
                         ? static_cast<WeightMemo*>(statistics->weights_.get())
                         : nullptr;
  WeightBuilder builder(schema_, statistics != nullptr ? *statistics : *this, memo);
  KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<const Weight> built, builder.build(query, 1.0f));
  const Weight& weight = *built;
  std::vector<ScoredDoc> out;
  if (limit == 0) return out;
  TopK top(limit);
  for (size_t s = 0; s < segments_.size(); ++s) {
    const auto seg = static_cast<uint32_t>(s);
    if (prune) {
      PruneTree tree;
      const PruneShape shape = build_prune_tree(weight, *segments_[s], tree);
      if (shape == PruneShape::kEmpty) continue;
      if (shape == PruneShape::kReady) {
        PrunedCollector(tree, seg, top).run();
        continue;
      }
    }
    auto scorer = make_scorer(weight, *segments_[s]);
    for (uint32_t d = scorer->doc(); d != kNoMore; d = scorer->next()) {
      top.offer(Hit{scorer->score(), seg, d});
    }
  }
  std::vector<Hit> hits = std::move(top).sorted();
  out.reserve(hits.size());
  for (const Hit& h : hits)
    out.push_back(ScoredDoc{h.score, DocAddress{h.segment, h.doc}});
  return out;
}

Result<uint64_t> Searcher::count(const Query& query) const {
  WeightBuilder builder(schema_, *this);
  KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<const Weight> built, builder.build(query, 1.0f));
  const Weight& weight = *built;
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
