// Decodes arbitrary bytes as the standard input of every agent's hook: the shared JSON reader of
// hook input, the Claude Code, Codex and Dovi Code records read from its tree, the Gemini CLI,
// AGY, OpenClaw and Jix Runtime records read with the strict reader, and the status line's
// input. Each record that decodes goes through the pure steps that follow decoding (recorded
// payloads, queries, session ids, default answers, message texts, redaction); nothing reaches a
// file, a process or the resident service. The texts taken as they were read are only given text
// that is UTF-8, as the hooks' readers refuse anything else.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/agy/hooks.hpp"
#include "integrations/claude_code/hooks.hpp"
#include "integrations/codex/hooks.hpp"
#include "integrations/dovi_code/hooks.hpp"
#include "integrations/gemini_cli/hooks.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/jix_runtime.hpp"
#include "integrations/openclaw/hooks.hpp"

namespace {

namespace integrations = kelvarin::integrations;
namespace cli = kelvarin::cli;
namespace json = kelvarin::common::json;
using kelvarin::Result;

// The text of a member when it is one.
std::string hook_fuzz_text(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return {};
  auto member = value.find(name);
  return member != value.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Claude Code and Codex share one decoder, each with its own provider table.
template <typename Input>
void hook_fuzz_agent(const Result<Input>& input, std::string (*tool_query)(const Input&),
                     nlohmann::json (*recorded_payload)(const Input&)) {
  if (!input.ok()) return;
  (void)recorded_payload(*input);
  (void)tool_query(*input);
  (void)integrations::agent_hooks::expansion_query(*input);
  (void)integrations::agent_hooks::affected_paths(input->extra);
  if (input->prompt) (void)integrations::agent_hooks::redact(*input->prompt);
}

// The decoders that read the tree of decode_hook_json.
void hook_fuzz_tree(const nlohmann::json& tree) {
  namespace claude = integrations::claude_code::hooks;
  namespace codex = integrations::codex::hooks;
  hook_fuzz_agent<claude::ClaudeHookInput>(claude::protocol::decode_input(tree),
                                           &claude::tool_query,
                                           &claude::protocol::recorded_payload);
  hook_fuzz_agent<codex::CodexHookInput>(codex::protocol::decode_input(tree), &codex::tool_query,
                                         &codex::protocol::recorded_payload);

  namespace dovi = integrations::dovi_code::hooks::protocol;
  if (Result<dovi::DoviHookInput> input = dovi::decode_input(tree); input.ok()) {
    (void)dovi::recorded_payload(*input);
  }

  // The members the hooks read from a record.
  std::optional<std::string> text;
  std::optional<bool> flag;
  (void)integrations::required_text_member(tree, "session_id");
  (void)integrations::optional_text_member(tree, "cwd", text);
  (void)integrations::optional_bool_member(tree, "stop_hook_active", flag);
  (void)integrations::optional_value_member(tree, "tool_input");
  (void)integrations::text_or_null(text);
  (void)integrations::recording_switch_on(tree);

  // What the capture and retrieval steps take from parts of a record.
  std::vector<std::string> texts;
  integrations::gemini_cli::hooks::collect_capture_text(tree, texts);
  for (const std::string& piece : texts)
    (void)integrations::gemini_cli::hooks::redact_capture_text(piece);
  (void)integrations::agent_hooks::text_blocks(tree);
  (void)integrations::openclaw::hooks::message_texts(tree);
  (void)integrations::openclaw::hooks::handle_bootstrap(tree);
  nlohmann::json sanitized = tree;
  (void)integrations::jix_runtime::sanitize_tool_value(sanitized);
}

// The decoders that read the strict reader's document.
void hook_fuzz_document(const json::Document& document) {
  integrations::gemini_cli::hooks::GeminiHookInput gemini;
  if (integrations::gemini_cli::hooks::read(document.root(), gemini).ok()) {
    std::vector<std::string> texts;
    if (gemini.tool_response) {
      integrations::gemini_cli::hooks::collect_capture_text(*gemini.tool_response, texts);
    }
    for (const auto& [name, value] : gemini.extra)
      integrations::gemini_cli::hooks::collect_capture_text(value, texts);
    for (const std::string& piece : texts)
      (void)integrations::gemini_cli::hooks::redact_capture_text(piece);
  }

  integrations::agy::hooks::AgyHookInput agy;
  if (integrations::agy::hooks::read_json(document.root(), agy).ok()) {
    // The recorded payload is the document as a tree.
    (void)kelvarin::common::json_tree::to_tree(document.root());
    const std::string prompt = hook_fuzz_text(agy.extra, "prompt");
    (void)integrations::agy::hooks::request_text(prompt);
    (void)integrations::agy::hooks::truncate_utf8(prompt, prompt.size() / 2);
  }

  namespace openclaw = integrations::openclaw::hooks;
  openclaw::OpenClawHookInput claw;
  if (openclaw::read(document.root(), claw).ok()) {
    for (const auto& kind : cli::possible_values<cli::OpenClawHook>()) {
      (void)openclaw::session_id(claw, kind.value);
      (void)openclaw::default_output(kind.value, claw);
    }
    for (const nlohmann::json* source : {&claw.event, &claw.ctx}) {
      if (!source->is_object()) continue;
      for (const char* member : {"messages", "previousMessages"}) {
        auto found = source->find(member);
        if (found == source->end()) continue;
        for (const openclaw::MessageText& message : openclaw::message_texts(*found))
          (void)openclaw::capture_outcome(message);
      }
    }
  }

  namespace jix = integrations::jix_runtime;
  jix::HookInvocation invocation;
  if (jix::read_json(document.root(), invocation).ok()) {
    (void)jix::tool_result_context(invocation);
    const std::string message = hook_fuzz_text(invocation.payload, "userMessage");
    (void)jix::relevant_excerpt(message, invocation.run_id, 64 + message.size() % 512);
    (void)jix::cut_at_boundary(message, message.size() / 3);
    nlohmann::json payload = invocation.payload;
    (void)jix::sanitize_tool_value(payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Result<nlohmann::json> tree = integrations::decode_hook_json(text); tree.ok()) {
    hook_fuzz_tree(*tree);
  }
  if (Result<json::Document> document = json::Document::parse(text); document.ok()) {
    hook_fuzz_document(*document);
  }
  if (kelvarin::common::unicode::is_valid_utf8(text)) {
    (void)integrations::status_line_project_folder(text);
    (void)integrations::agent_hooks::redact(text);
    (void)integrations::gemini_cli::hooks::redact_capture_text(text);
    (void)integrations::agy::hooks::request_text(text);
  }
  return 0;
}
