// Records into a project's session recordings the way an agent's hook command does:
//
//   record_event PROVIDER ROOT SESSION_ID EVENT_NAME PAYLOAD_FILE
//   record_event --transcript PROVIDER ROOT SESSION_ID TRANSCRIPT_PATH SOURCE_LABEL
//
// The first form records the hook event whose payload is the JSON of PAYLOAD_FILE (when the
// provider's recording switch is on; the lifecycle telemetry is updated either way). The second
// records the last token usage of the transcript, without turn or agent ids, and prints "true" or
// "false". PROVIDER is a provider id ("claude", "codex", ...). On an error the error's one-line
// text goes to standard error and the exit status is 1; a wrong command line exits with 2.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "integrations/session_recording.hpp"

namespace {

namespace recording = kelvarin::integrations::session_recording;

std::optional<recording::RecordingProvider> provider_named(std::string_view id) {
  using P = recording::RecordingProvider;
  for (P provider : {P::Claude, P::Codex, P::GeminiCli, P::Agy, P::Dovi, P::OpenClaw, P::Hermes,
                     P::QuorelRuntime}) {
    if (recording::as_str(provider) == id) return provider;
  }
  return std::nullopt;
}

int usage() {
  std::cerr << "usage: record_event PROVIDER ROOT SESSION_ID EVENT_NAME PAYLOAD_FILE\n"
               "       record_event --transcript PROVIDER ROOT SESSION_ID TRANSCRIPT_PATH "
               "SOURCE_LABEL\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) return usage();
  const bool transcript = std::string_view(argv[1]) == "--transcript";
  if (transcript != (argc == 7)) return usage();
  char** args = argv + (transcript ? 2 : 1);

  const std::optional<recording::RecordingProvider> provider = provider_named(args[0]);
  if (!provider) {
    std::cerr << "unknown provider: " << args[0] << "\n";
    return 1;
  }
  const std::filesystem::path root = args[1];
  const std::string session_id = args[2];

  if (transcript) {
    const kelvarin::Result<bool> recorded = recording::record_transcript_usage_if_available(
        *provider, root, session_id,
        {.transcript_path = std::filesystem::path(args[3]), .source_label = args[4]});
    if (!recorded.ok()) {
      std::cerr << recorded.error().to_string() << "\n";
      return 1;
    }
    std::cout << (*recorded ? "true" : "false") << "\n";
    return 0;
  }

  std::ifstream in(args[4], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << args[4] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json payload = nlohmann::json::parse(text.str(), nullptr, false);
  if (payload.is_discarded()) {
    std::cerr << args[4] << " is not JSON\n";
    return 1;
  }
  const kelvarin::Status recorded =
      recording::record_event_if_enabled(*provider, root, session_id, args[3], std::move(payload));
  if (!recorded.ok()) {
    std::cerr << recorded.error().to_string() << "\n";
    return 1;
  }
  return 0;
}
