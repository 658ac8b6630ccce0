// A scripted stand-in for the linguistic judge: answers every analysis with canned results and
// records which analyses were asked, in order. JudgeScope installs it and turns the switch on
// (or leaves it off) for the lifetime of a test, restoring both afterwards. SilentJudge answers
// the four document analyses with nothing, for a judge that scripts only the analyses its test
// asks about.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "text/quiset_query.hpp"

namespace kelvarin::testing {

class SilentJudge : public text::quiset_query::JudgeAnalyses {
 public:
  std::vector<text::quiset_query::ScopeVerdict> scope_verdicts(
      std::span<const std::string_view>) override {
    return {};
  }
  std::vector<text::quiset_query::KindVerdict> kind_verdicts(
      std::span<const std::string_view>) override {
    return {};
  }
  std::vector<std::vector<std::string>> activity_categories(
      std::span<const std::string_view> texts) override {
    return std::vector<std::vector<std::string>>(texts.size());
  }
  std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) override {
    return std::vector<std::vector<std::string>>(texts.size());
  }
};

class FakeJudge final : public text::quiset_query::JudgeAnalyses {
 public:
  std::vector<text::quiset_query::ScopeVerdict> scope;
  std::vector<text::quiset_query::KindVerdict> kinds;
  std::vector<std::vector<std::string>> activities;
  std::vector<std::vector<std::string>> locations;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  std::vector<text::quiset_query::ScopeVerdict> scope_verdicts(
      std::span<const std::string_view> texts) override {
    record("scope", texts);
    return scope;
  }
  std::vector<text::quiset_query::KindVerdict> kind_verdicts(
      std::span<const std::string_view> texts) override {
    record("kind", texts);
    return kinds;
  }
  std::vector<std::vector<std::string>> activity_categories(
      std::span<const std::string_view> texts) override {
    record("activity", texts);
    return activities;
  }
  std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) override {
    record("location", texts);
    return locations;
  }

 private:
  void record(const char* what, std::span<const std::string_view> texts) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(what) + "/" + std::to_string(texts.size()));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class JudgeScope {
 public:
  explicit JudgeScope(bool enabled) : judge_(std::make_shared<FakeJudge>()) {
    was_enabled_ = text::quiset_query::TOVRIN_ENABLED.exchange(enabled);
    previous_ = text::quiset_query::set_judge_analyses(judge_);
  }
  ~JudgeScope() {
    text::quiset_query::set_judge_analyses(previous_);
    text::quiset_query::TOVRIN_ENABLED = was_enabled_;
  }
  JudgeScope(const JudgeScope&) = delete;
  JudgeScope& operator=(const JudgeScope&) = delete;

  FakeJudge& judge() { return *judge_; }

 private:
  std::shared_ptr<FakeJudge> judge_;
  std::shared_ptr<text::quiset_query::JudgeAnalyses> previous_;
  bool was_enabled_ = false;
};

}  // namespace kelvarin::testing
