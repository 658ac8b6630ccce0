// The process-wide long-lived spaCy helper: one JSON-lines daemon named "spacy-ner" that runs
// the interpreter with "-I", the entity script and "--serve". It starts on its first request (or on
// prewarm) and keeps its models loaded between batches.
//
// Starting Python costs about a second, more behind a version manager's shim, so a helper that
// cannot run at all (no interpreter, or no spaCy for it) is found out once: the holder remembers
// why, and every later batch, for any model, fails at once with the same reason. A probe memory
// (tier1::SpacyProbeMemory) given with a batch carries that finding to later processes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/daemon.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::tier1::ner_daemon {

class NerDaemon {
 public:
  // A holder for the script run by the interpreter; nothing is started.
  NerDaemon(const std::string& script, std::string interpreter);
  NerDaemon(const NerDaemon&) = delete;
  NerDaemon& operator=(const NerDaemon&) = delete;

  // The shared holder of the default script and the detected interpreter. It is made on first use
  // and made again (the old helper stopped once nobody holds it) when either has changed since.
  static std::shared_ptr<const NerDaemon> global();

  // One batch through the helper, within `timeout`. Errors:
  // - code kUnavailable: the helper cannot run here (see unavailable_reason); the message is what
  //   a one-shot run would have failed with, e.g. "spaCy subprocess failed: spacy_ner: cannot
  //   import spaCy (...)". Remembered: later batches fail the same way without a start.
  // - any other code: no usable reply this time (no reply, a reply that does not read, an object
  //   with the key "error", a timeout); the next batch tries again.
  // With `memory`, a holder that does not know yet asks it first (and then starts nothing when
  // it remembers a failure of this interpreter), and a failure found here is handed to it.
  Result<tier1::EntityMap> rank(std::string_view model,
                                std::span<const records::Tier1DocInput> inputs,
                                std::chrono::nanoseconds timeout = tier1::kSpacyTimeout,
                                const tier1::SpacyProbeMemory* memory = nullptr) const;

  // Starts the helper ahead of its first request. The script passes the same trust check as every
  // ranking (tier1::check_script_trusted) first: an untrusted one is refused with that error and
  // nothing is started. A helper already known to be unavailable is not started again.
  Status prewarm() const;

  // Why the helper cannot run, once that is known; nothing before.
  std::optional<std::string> unavailable_reason() const;

  const std::string& script() const { return script_; }
  const std::string& interpreter() const { return interpreter_; }
  const common::daemon::JsonLinesDaemon& daemon() const { return daemon_; }

 private:
  std::string script_;
  std::string interpreter_;
  common::daemon::JsonLinesDaemon daemon_;

  // State below is protected by probe_mutex_, which is held for a whole batch so that two first
  // batches at once cannot both start a helper that fails.
  mutable std::timed_mutex probe_mutex_;
  mutable std::optional<std::string> unavailable_;
  mutable bool memory_asked_ = false;
};

// Why a helper that got no reply cannot run at all, or nothing when only this exchange failed:
// an interpreter that was not found (the start's error, as a one-shot run would give it), or a
// helper that ended by itself with spacy_ner.py's "cannot import spaCy" (status 1) or a shim's
// "command not found" (status 127); the reason is then "spaCy subprocess failed: {stderr}", as a
// one-shot run would say.
std::optional<std::string> unavailable_reason_of(const common::daemon::NoReply& reply);

}  // namespace kelvarin::tier1::ner_daemon

namespace kelvarin {
// The helper's former module name.
namespace tier1_ner_daemon = tier1::ner_daemon;
}  // namespace kelvarin
