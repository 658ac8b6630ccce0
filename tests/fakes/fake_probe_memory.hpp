// A spaCy probe memory held in the test: one remembered failure at most, and how often it was
// asked and told.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tier1/rankers.hpp"

namespace kelvarin::testing {

class FakeProbeMemory final : public tier1::SpacyProbeMemory {
 public:
  std::optional<std::string> recall(const tier1::InterpreterIdentity& interpreter) const override {
    ++recalls;
    if (held && held->first == interpreter) return held->second;
    return std::nullopt;
  }
  void remember(const tier1::InterpreterIdentity& interpreter,
                std::string_view reason) const override {
    ++remembers;
    held.emplace(interpreter, std::string(reason));
  }

  mutable std::optional<std::pair<tier1::InterpreterIdentity, std::string>> held;
  mutable int recalls = 0;
  mutable int remembers = 0;
};

}  // namespace kelvarin::testing
