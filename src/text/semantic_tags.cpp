/*
 * Turns the judge's verdicts into one sorted, duplicate-free tag list per text. Scope and kind
 * verdicts carry ids, which assign_verdicts resolves to text positions; activity and location
 * answers are taken by position. batch_doc_semantic_tags asks for all four and merges them into
 * the scope lists. Texts are matched to results by index throughout, so a text without a verdict
 * keeps an empty list in its place.
 */
#include "text/semantic_tags.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "common/unicode.hpp"

namespace kelvarin::text::semantic_tags {
namespace {

// The judge's kind labels that say what kind of venue or activity a text is about.
constexpr std::array<std::string_view, 12> kVenueAndActivityKinds = {
    "eat",  "bar",  "gym",   "run",    "herb",     "food",
    "cafe", "park", "drink", "dining", "exercise", "restaurant",
};

// std::unique removes only neighbouring equals, so the sort has to come first: run, bar, run
// becomes bar, run.
void sort_unique(std::vector<std::string>& tags) {
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
}

// The text a verdict id names: `prefix`, an optional "+", then decimal digits forming a number
// below `count`. None for any other form.
std::optional<size_t> verdict_index(std::string_view id, std::string_view prefix, size_t count) {
  // With prefix "k:" and count 3, "k:2", "k:+2" and "k:02" all give 2, while "k:", "k:3" and
  // "k:-1" give none.
  if (!id.starts_with(prefix)) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps: 18446744073709551616 would
    // become 0 and name the first text.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;  // overflow: names no text
    value = value * 10 + digit;
  }
  // This bound is what lets assign_verdicts index its vector without a check of its own.
  if (value >= count) return std::nullopt;
  return static_cast<size_t>(value);
}

// For each text, the last verdict (in answer order) that names it.
template <typename Verdict>
std::vector<const Verdict*> assign_verdicts(const std::vector<Verdict>& verdicts,
                                            std::string_view prefix, size_t count) {
  // The pointers refer into `verdicts`, which must stay alive and unchanged while they are used. A
  // null entry means that no verdict names the text.
  std::vector<const Verdict*> by_text(count, nullptr);
  for (const Verdict& verdict : verdicts) {
    if (auto index = verdict_index(verdict.id, prefix, count)) by_text[*index] = &verdict;
  }
  return by_text;
}

}  // namespace

std::vector<std::string> doc_kind_tags(const text::quiset_query::KindVerdict& verdict) {
  std::vector<std::string> tags;
  for (const text::quiset_query::KindHit& hit : verdict.hits) {
    // Lower-cased first because the table is lower case and std::find compares exactly: "Cafe" is
    // kept as "cafe".
    std::string kind = common::unicode::to_lower(hit.kind);
    if (std::find(kVenueAndActivityKinds.begin(), kVenueAndActivityKinds.end(), kind) !=
        kVenueAndActivityKinds.end())
      tags.push_back(std::move(kind));
  }
  // Goes over all hits again, so a hit whose kind was dropped above still gives its closed-set
  // labels.
  for (const text::quiset_query::KindHit& hit : verdict.hits) {
    for (const std::string& label : hit.closed_sets) {
      std::string lowered = common::unicode::to_lower(label);
      if (!lowered.empty()) tags.push_back(std::move(lowered));
    }
  }
  sort_unique(tags);
  return tags;
}

std::vector<std::vector<std::string>> batch_doc_kind_tags(
    const std::vector<text::quiset_query::KindVerdict>& verdicts, size_t count) {
  std::vector<std::vector<std::string>> out(count);
  std::vector<const text::quiset_query::KindVerdict*> by_text =
      assign_verdicts(verdicts, "k:", count);
  for (size_t i = 0; i < count; ++i)
    if (by_text[i] != nullptr) out[i] = doc_kind_tags(*by_text[i]);
  return out;
}

std::vector<std::vector<std::string>> batch_doc_scope_tags(
    const std::vector<text::quiset_query::ScopeVerdict>& verdicts, size_t count) {
  std::vector<std::vector<std::string>> out(count);
  std::vector<const text::quiset_query::ScopeVerdict*> by_text =
      assign_verdicts(verdicts, "s:", count);
  for (size_t i = 0; i < count; ++i) {
    if (by_text[i] == nullptr) continue;  // an empty verdict has no tags
    std::vector<std::string>& tags = out[i];
    tags = by_text[i]->temporal_words;
    // If the temporal words already hold "habitual", sort_unique reduces the two to one.
    if (by_text[i]->habitual) tags.emplace_back("habitual");
    sort_unique(tags);
  }
  return out;
}

std::vector<std::vector<std::string>> batch_doc_semantic_tags(
    std::span<const std::string_view> texts) {
  if (texts.empty()) return {};
  const size_t n = texts.size();
  if (!text::quiset_query::TOVRIN_ENABLED.load(std::memory_order_relaxed))
    return std::vector<std::vector<std::string>>(n);

  // Four separate exchanges, in this order; each one that fails simply adds nothing.
  std::vector<std::vector<std::string>> tags =
      batch_doc_scope_tags(text::quiset_query::analyze_scope_verdicts(texts), n);
  std::vector<std::vector<std::string>> kind_tags =
      batch_doc_kind_tags(text::quiset_query::analyze_kind_verdicts(texts), n);
  // The merge loop reads this result and the next at every index below n, so both must hold an
  // entry for each text, even an empty one.
  std::vector<std::vector<std::string>> activities =
      text::quiset_query::analyze_activity_categories(texts);
  std::vector<std::vector<std::string>> locations =
      text::quiset_query::analyze_location_categories(texts);

  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string>& out = tags[i];
    // The strings are moved out, so the three source lists must not be read after this loop.
    for (auto* source : {&kind_tags[i], &activities[i], &locations[i]})
      out.insert(out.end(), std::make_move_iterator(source->begin()),
                 std::make_move_iterator(source->end()));
    // Each source may be sorted by itself, but the joined list isn't, and sources can share a
    // word: habitual, then bar and run, then run becomes bar, habitual, run.
    sort_unique(out);
  }
  return tags;
}

}  // namespace kelvarin::text::semantic_tags
