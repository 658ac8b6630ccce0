// The texts the OpenClaw installer writes: the memory skill, the hook description and script, and
// the typed plugin's script. They are written as they stand, except the hook script, whose two
// placeholders the install fills with JavaScript string literals.
#pragma once

#include <string_view>

namespace kelvarin::integrations::openclaw {

// The marker of the files the installer generated: the hook description and both scripts hold
// it, so an edited copy is still recognised as the program's own.
inline constexpr std::string_view kInstallMarker = "kelvarin --openclaw-install";

// The placeholders of the hook script: the project root and the resident service's URL, each
// replaced by a JSON string literal.
inline constexpr std::string_view kRootPlaceholder = "__KELVARIN_ROOT_JSON__";
inline constexpr std::string_view kServerUrlPlaceholder = "__KELVARIN_SERVER_URL_JSON__";

// kelvarin-memory/SKILL.md of the skills folder.
extern const std::string_view kSkillText;
// kelvarin/HOOK.md of the internal-hooks folder.
extern const std::string_view kHookDescription;
// kelvarin/handler.js of the internal-hooks folder, before the placeholders are filled.
extern const std::string_view kHandlerTemplate;
// kelvarin/index.js of the plugin folder.
extern const std::string_view kPluginScript;

}  // namespace kelvarin::integrations::openclaw
