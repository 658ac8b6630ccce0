// The process-wide long-lived relation extractor: one JSON-lines daemon named "extractor" that runs
// the interpreter on the extractor script with the serving flag. It starts on its first request
// and keeps the language model loaded between requests; the daemon restarts it after failures.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/daemon.hpp"
#include "segments/relations/exchange.hpp"

namespace kelvarin::segments::extractor_daemon {

class ExtractorDaemon {
 public:
  // A holder for the script run by the interpreter; nothing is started.
  ExtractorDaemon(std::string script, std::string interpreter);

  // The one daemon of the process, created on first use with relations::extractor_script_path()
  // and relations::python_executable(); threads that ask at once all get the one created.
  static ExtractorDaemon& global();

  // One request through the daemon within `deadline`: the relations and key phrases, or nothing
  // when it gave no reply line or one that does not read (see relations::parse_extractor_output).
  std::optional<relations::ExtractorOutput> extract(std::span<const relations::RelationTurn> turns,
                                                    bool key_phrases_only,
                                                    std::chrono::nanoseconds deadline,
                                                    std::string_view model) const;

  const std::string& script() const { return script_; }
  const common::daemon::JsonLinesDaemon& daemon() const { return daemon_; }

 private:
  std::string script_;
  common::daemon::JsonLinesDaemon daemon_;
};

}  // namespace kelvarin::segments::extractor_daemon
