/*
 * Passes relation turns to the extractor process and reads its answer: the turns become one JSON
 * request, the daemon exchanges it for a reply, and the reply's line is parsed.
 */
#include "segments/extractor_daemon.hpp"

#include <variant>

namespace kelvarin::segments::extractor_daemon {

// daemon_ is built from the member script_, which works because script_ is declared, and so
// initialised, first.
ExtractorDaemon::ExtractorDaemon(std::string script, std::string interpreter)
    : script_(std::move(script)),
      daemon_(common::daemon::JsonLinesDaemon::new_with_args("extractor", script_,
                                                             std::move(interpreter), {})) {}

ExtractorDaemon& ExtractorDaemon::global() {
  // The static is initialised once, so both paths are fixed by the first call.
  static ExtractorDaemon holder(relations::extractor_script_path(), relations::python_executable());
  return holder;
}

std::optional<relations::ExtractorOutput> ExtractorDaemon::extract(
    std::span<const relations::RelationTurn> turns, bool key_phrases_only,
    std::chrono::nanoseconds deadline, std::string_view model) const {
  const std::string request = relations::extractor_request_json(turns, key_phrases_only, model);
  common::daemon::DaemonReply reply = daemon_.query_with_status(request, deadline);
  // The pointer looks into reply, which must outlive the parse; null means the variant holds
  // something other than a line.
  const auto* line = std::get_if<common::daemon::Reply>(&reply);
  if (line == nullptr) return std::nullopt;
  return relations::parse_extractor_output(line->line);
}

}  // namespace kelvarin::segments::extractor_daemon
