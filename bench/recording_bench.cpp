// Session recording as hooks meet it: one event appended to sessions that already hold 10, 1,000
// and 10,000 events, the redaction of a 64 KiB payload, and the credential detector over prose.
//
//   build/recording_bench [--quick] [--events=N] [--keep]
//
// 1. record_event: a session folder on the local disk (the temporary folder, never /dev/shm) is
//    filled to 10, 1,000 and 10,000 events (--events=N replaces the largest; --quick: 10, 1,000
//    and 2,000), each a realistic prompt or tool payload of a few hundred bytes; then 200 more
//    events are timed one by one (lock, line count, redaction, append, manifest rewrite). Target:
//    p50 under 5 ms at 10,000 events. Each session's events file must end with as many lines as
//    events were recorded, the manifest must count them, and every line must parse.
// 2. redact_and_bound on a 64 KiB payload of nested tool output with some credentials and
//    sensitive keys: p50 over 2,000 calls (target under 200 us); the redactions must be found.
// 3. contains_credential_material over 1 MiB of prose without credentials: MB/s over 50 passes
//    (target at least 200 MB/s); it must answer false, and true once a token is appended.
//
// Missed targets are printed, not failed; a wrong answer fails the run (exit 1).
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/session_recording.hpp"
#include "support/check.hpp"
#include "support/figures.hpp"
#include "support/team_text.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace recording = kelvarin::integrations::session_recording;
using kelvarin::bench::check;
using kelvarin::bench::micros_since;
using kelvarin::bench::quantile;
using kelvarin::bench::TeamText;
using kelvarin::bench::usable_cores;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void rcb_fail(const std::string& why) {
  std::fprintf(stderr, "recording_bench: %s\n", why.c_str());
  std::exit(1);
}

// One hook payload: a prompt, or a tool call with its input and a slice of output.
json rcb_payload(TeamText& text, size_t n) {
  if (n % 3 == 0) return json{{"prompt", text.user_message()}, {"cwd", "/work/project"}};
  json input{{"command", "cargo test"}, {"description", text.user_message()}};
  std::string output;
  for (int i = 0; i < 4; ++i)
    output += text.user_message() + "\n";
  return json{{"tool_name", "Bash"},
              {"tool_input", std::move(input)},
              {"tool_response", {{"stdout", std::move(output)}, {"exit_code", 0}}}};
}

const char* rcb_event_name(size_t n) {
  static const char* const kNames[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse"};
  return kNames[n % 3];
}

uint64_t rcb_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (json::parse(line, nullptr, false).is_discarded()) rcb_fail("an event line does not parse");
    ++lines;
  }
  return lines;
}

// Fills a session to `existing` events, then times `timed` more; the p50 and p99 in ms.
std::pair<double, double> rcb_record(const fs::path& root, size_t existing, size_t timed) {
  const auto provider = recording::RecordingProvider::Claude;
  const fs::path sessions = recording::session_root(provider, root);
  const std::string session = fmt::format("bench-{}", existing);
  TeamText text(existing);
  check(recording::record_event(provider, sessions, root, session, "SessionStart", json::object()),
        "record_event");
  for (size_t n = 1; n < existing; ++n) {
    check(recording::record_event(provider, sessions, root, session, rcb_event_name(n),
                                  rcb_payload(text, n)),
          "record_event");
  }
  std::vector<double> ms;
  ms.reserve(timed);
  for (size_t n = 0; n < timed; ++n) {
    json payload = rcb_payload(text, n);
    const auto start = Clock::now();
    check(recording::record_event(provider, sessions, root, session, rcb_event_name(n),
                                  std::move(payload)),
          "record_event");
    ms.push_back(micros_since(start) / 1000.0);
  }
  const fs::path folder = sessions / recording::safe_component(session);
  const uint64_t expected = existing + timed;
  if (rcb_lines(folder / "events.jsonl") != expected) rcb_fail("events went missing");
  std::ifstream manifest_file(folder / "manifest.json");
  const json manifest = json::parse(manifest_file, nullptr, false);
  if (!manifest.is_object() || manifest.value("event_count", uint64_t{0}) != expected) {
    rcb_fail("the manifest does not count every event");
  }
  return {quantile(ms, 0.5), quantile(ms, 0.99)};
}

// A payload of about 64 KiB: tool output items with a few credentials and sensitive keys.
json rcb_large_payload(std::string& credential) {
  TeamText text(7);
  credential = std::string("gh") + "p_" + std::string(36, 'k');
  json items = json::array();
  size_t bytes = 0;
  for (size_t i = 0; bytes < 64 * 1024; ++i) {
    json item{{"path", fmt::format("src/module_{}.rs", i)},
              {"summary", text.user_message()},
              {"lines", {text.user_message(), text.user_message(), text.user_message()}}};
    if (i % 25 == 0) item["headers"] = {{"cookie", "session=abc"}, {"accept", "*/*"}};
    if (i % 40 == 0) item["note"] = "export TOKEN=" + credential;
    bytes += item.dump().size();
    items.push_back(std::move(item));
  }
  return json{{"tool_name", "Read"}, {"tool_response", {{"items", std::move(items)}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: recording_bench [--quick] [--events=N] [--keep]\n"
      "  Session recording as hooks meet it: one event appended to sessions of 10, 1,000 and\n"
      "  10,000 events, the redaction of a 64 KiB payload and the credential detector.\n"
      "  --events=N  the largest session (default 10000; --quick: 2000)\n"
      "  --keep      leave the sessions' folder\n");
  usage.answer_help(argc, argv);
  bool quick = false;
  bool keep = false;
  size_t largest = 10'000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      quick = true;
      largest = 2'000;
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg.starts_with("--events=")) {
      largest = usage.count(arg.substr(9), "--events", 1);
    } else {
      usage.fail();
    }
  }
  std::printf("%d cores%s\n", usable_cores(), quick ? ", quick mode" : "");

  const fs::path root = fs::temp_directory_path() /
                        fmt::format("kelvarin-recording-bench-{}", static_cast<long>(getpid()));
  fs::create_directories(root);
  check(recording::set_recording_state(recording::RecordingProvider::Claude, root, true),
        "set_recording_state");
  bool all_met = true;
  for (const size_t existing : {size_t{10}, size_t{1'000}, largest}) {
    const auto [p50, p99] = rcb_record(root, existing, 200);
    const bool judged = existing == largest;
    if (judged) all_met = all_met && p50 < 5.0;
    std::printf("record_event at %zu events: p50 %.3f ms, p99 %.3f ms%s\n", existing, p50, p99,
                judged ? fmt::format(" (target < 5 ms: {})", verdict(p50 < 5.0)).c_str() : "");
  }
  if (!keep) fs::remove_all(root);

  std::string credential;
  const json payload = rcb_large_payload(credential);
  std::vector<double> us;
  const int calls = quick ? 300 : 2'000;
  size_t redacted = 0;
  for (int i = 0; i < calls; ++i) {
    json copy = payload;
    std::vector<std::string> redactions;
    const auto start = Clock::now();
    json out = recording::redact_and_bound(std::move(copy), redactions, "payload");
    us.push_back(micros_since(start));
    redacted = redactions.size();
  }
  if (redacted == 0) rcb_fail("the payload's credentials were not redacted");
  const double redaction_p50 = quantile(us, 0.5);
  all_met = all_met && redaction_p50 < 200.0;
  std::printf(
      "redact_and_bound of %zu bytes: p50 %.1f us, p99 %.1f us, %zu redactions "
      "(target < 200 us: %s)\n",
      payload.dump().size(), redaction_p50, quantile(us, 0.99), redacted,
      verdict(redaction_p50 < 200.0));

  TeamText text(11);
  std::string prose;
  while (prose.size() < (1u << 20))
    prose += text.user_message() + (prose.size() % 7 == 0 ? "\n" : " ");
  const int passes = quick ? 10 : 50;
  const auto start = Clock::now();
  for (int i = 0; i < passes; ++i) {
    if (recording::contains_credential_material(prose)) rcb_fail("prose taken for a credential");
  }
  const double seconds = micros_since(start) / 1e6;
  if (!recording::contains_credential_material(prose + " " + credential)) {
    rcb_fail("an appended token was not found");
  }
  const double mb_per_s = static_cast<double>(prose.size()) * passes / seconds / 1e6;
  all_met = all_met && mb_per_s >= 200.0;
  std::printf(
      "contains_credential_material over %zu bytes of prose: %.0f MB/s (target >= 200 "
      "MB/s: %s)\n",
      prose.size(), mb_per_s, verdict(mb_per_s >= 200.0));
  std::printf("all checks passed; targets %s\n", all_met ? "met" : "NOT all met");
  return 0;
}
