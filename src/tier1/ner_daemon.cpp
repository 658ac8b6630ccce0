#include "tier1/ner_daemon.hpp"

#include "common/unicode.hpp"

namespace kelvarin::tier1::ner_daemon {

NerDaemon::NerDaemon(const std::string& script, std::string interpreter)
    : script_(script),
      daemon_(daemon::JsonLinesDaemon::new_with_args("spacy-ner", script, std::move(interpreter),
                                                     {"-I"})) {}

NerDaemon& NerDaemon::global() {
  static NerDaemon holder(tier1::default_script_path(), tier1::detect_python_executable());
  return holder;
}

Status NerDaemon::prewarm() const {
  KELVARIN_TRY_STATUS(tier1::check_script_trusted(script_));
  daemon_.prewarm();
  return ok_status();
}

std::optional<tier1::EntityMap> NerDaemon::rank(std::string_view model,
                                                std::span<const tier1::Tier1DocInput> inputs,
                                                std::chrono::nanoseconds timeout) const {
  const std::string request = tier1::spacy_request_json(model, inputs);
  daemon::DaemonReply reply = daemon_.query_with_status(request, timeout);
  auto* line = std::get_if<daemon::Reply>(&reply);
  if (line == nullptr) return std::nullopt;

  auto output = tier1::read_spacy_daemon_reply(common::unicode::trim_white_space(line->line));
  if (!output.ok()) return std::nullopt;
  return tier1::spacy_entity_map(std::move(output).value());
}

}  // namespace kelvarin::tier1::ner_daemon
