// The golden files of the Gemini CLI and AGY installers, with the executable and the project
// filled in: "@EXE@" and "@PROJECT@" as they are, "@QUOTED_EXE@" and "@QUOTED_PROJECT@" as a hook
// command quotes them, each as JSON string text.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/gemini_cli/installer.hpp"

namespace kelvarin::testing {

inline std::optional<std::string> gemini_agy_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void gemini_agy_write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string gemini_agy_replace_all(std::string text, std::string_view mark,
                                          std::string_view value) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// The text as it stands between the quotes of a JSON string.
inline std::string gemini_agy_json_text(std::string_view text) {
  const std::string quoted = nlohmann::json(std::string(text)).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// The golden file `name` of tests/fixtures/integrations/`folder`.
inline std::string gemini_agy_golden(std::string_view folder, std::string_view name,
                                     std::string_view exe, std::string_view project) {
  namespace gemini_cli = integrations::gemini_cli;
  std::string text =
      gemini_agy_read(std::filesystem::path(KELVARIN_FIXTURES_DIR) / "integrations" / folder / name)
          .value_or("<missing golden>");
  text = gemini_agy_replace_all(std::move(text), "@QUOTED_EXE@",
                                gemini_agy_json_text(gemini_cli::quote_if_needed(exe)));
  text = gemini_agy_replace_all(std::move(text), "@QUOTED_PROJECT@",
                                gemini_agy_json_text(gemini_cli::quote_if_needed(project)));
  text = gemini_agy_replace_all(std::move(text), "@EXE@", gemini_agy_json_text(exe));
  return gemini_agy_replace_all(std::move(text), "@PROJECT@", gemini_agy_json_text(project));
}

}  // namespace kelvarin::testing
