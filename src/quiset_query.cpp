#include "quiset_query.hpp"

#include <mutex>

namespace kelvarin::quiset_query {

std::atomic<bool> TOVRIN_ENABLED{false};  // NOLINT

namespace {

// Until a judge client is installed there is nobody to ask: every analysis gets nothing, which
// its callers treat exactly like a judge that failed.
class NoJudge final : public JudgeAnalyses {
 public:
  std::vector<ScopeVerdict> scope_verdicts(std::span<const std::string_view>) override {
    return {};
  }
  std::vector<KindVerdict> kind_verdicts(std::span<const std::string_view>) override { return {}; }
  std::vector<std::vector<std::string>> activity_categories(
      std::span<const std::string_view> texts) override {
    return std::vector<std::vector<std::string>>(texts.size());
  }
  std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) override {
    return std::vector<std::vector<std::string>>(texts.size());
  }
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<JudgeAnalyses> analyses;  // never null; guarded by mutex
};

Installed& installed() {
  static Installed* state = [] {
    auto* s = new Installed;  // lives for the whole process, so no destruction-order issues
    s->analyses = std::make_shared<NoJudge>();
    return s;
  }();
  return *state;
}

std::shared_ptr<JudgeAnalyses> current() {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.analyses;
}

bool judge_wanted(std::span<const std::string_view> texts) {
  return !texts.empty() && TOVRIN_ENABLED.load(std::memory_order_relaxed);
}

// Keeps the one-entry-per-text promise even when an implementation answers short or long.
std::vector<std::vector<std::string>> fit(std::vector<std::vector<std::string>> lists, size_t n) {
  lists.resize(n);
  return lists;
}

}  // namespace

std::shared_ptr<JudgeAnalyses> set_judge_analyses(std::shared_ptr<JudgeAnalyses> analyses) {
  if (!analyses) analyses = std::make_shared<NoJudge>();
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.analyses.swap(analyses);
  return analyses;
}

std::vector<ScopeVerdict> analyze_scope_verdicts(std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return {};
  return current()->scope_verdicts(texts);
}

std::vector<KindVerdict> analyze_kind_verdicts(std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return {};
  return current()->kind_verdicts(texts);
}

std::vector<std::vector<std::string>> analyze_activity_categories(
    std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return std::vector<std::vector<std::string>>(texts.size());
  return fit(current()->activity_categories(texts), texts.size());
}

std::vector<std::vector<std::string>> analyze_location_categories(
    std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return std::vector<std::vector<std::string>>(texts.size());
  return fit(current()->location_categories(texts), texts.size());
}

std::vector<QueryTags> analyze_query_tags(std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return std::vector<QueryTags>(texts.size());
  std::vector<QueryTags> tags = current()->query_tags(texts);
  tags.resize(texts.size());
  return tags;
}

std::vector<std::vector<GroundedEvidenceSignal>> analyze_evidence_signals_bulk(
    std::span<const std::string_view> texts) {
  using Lists = std::vector<std::vector<GroundedEvidenceSignal>>;
  if (!judge_wanted(texts)) return Lists(texts.size());
  Lists lists = current()->evidence_signals(texts);
  lists.resize(texts.size());
  return lists;
}

}  // namespace kelvarin::quiset_query
