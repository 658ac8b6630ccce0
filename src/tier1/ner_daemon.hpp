// The process-wide long-lived spaCy helper: one JSON-lines daemon named "spacy-ner" that runs
// the interpreter with "-I", the entity script and "--serve". It starts on its first request (or on
// prewarm) and keeps its models loaded between batches.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::tier1::ner_daemon {

class NerDaemon {
 public:
  // A holder for the script run by the interpreter; nothing is started.
  NerDaemon(const std::string& script, std::string interpreter);

  // The shared holder, created on first use with the default script and detected interpreter.
  static NerDaemon& global();

  // One batch through the helper: the entity map, or nothing when the helper gave no usable reply
  // within `timeout` (no reply, a reply that does not read, or an object with the key "error").
  std::optional<tier1::EntityMap> rank(
      std::string_view model, std::span<const tier1::Tier1DocInput> inputs,
      std::chrono::nanoseconds timeout = tier1::kSpacyTimeout) const;

  // Starts the helper ahead of its first request. The script passes the same trust check as every
  // ranking (tier1::check_script_trusted) first: an untrusted one is refused with that error and
  // nothing is started.
  Status prewarm() const;

  const daemon::JsonLinesDaemon& daemon() const { return daemon_; }

 private:
  std::string script_;
  daemon::JsonLinesDaemon daemon_;
};

}  // namespace kelvarin::tier1::ner_daemon

namespace kelvarin {
// The helper's former module name.
namespace tier1_ner_daemon = tier1::ner_daemon;
}  // namespace kelvarin
