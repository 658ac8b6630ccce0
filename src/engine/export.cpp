#include "engine/export.hpp"

#include <filesystem>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "engine/llm_context.hpp"
#include "pipeline/persistence.hpp"

namespace kelvarin::engine::export_ {

Status safe_write_text_file(const std::string& output_path, std::string_view content) {
  // The crash-safe writer runs the same output-path guard first, so every refusal and message
  // stays; unlike a write in place, a failure cannot leave the old file half overwritten.
  return pipeline::persistence::write_bytes_file_atomic_with_permissions(output_path, content,
                                                                         /*owner_only=*/false);
}

std::string tier0_index_path(const std::string& output_path) {
  const std::filesystem::path name = std::filesystem::path(output_path).filename();
  if (name.empty() || name == "." || name == ".." || name.has_extension()) return output_path;
  return output_path + ".json";
}

Result<std::string> write_tier0_index(
    const std::string& output_path,
    const std::vector<workspace::adapters::markdown::Tier0Record>& records,
    const std::string& corpus_path) {
  std::string path = tier0_index_path(output_path);
  llm_context::Tier0IndexFile file;
  for (const workspace::adapters::markdown::Tier0Record& record : records)
    file.documents_by_id.insert_or_assign(record.id, record);
  const std::int64_t seconds = common::clock::unix_seconds(common::clock::now());
  file.generated_at_unix = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  file.path = corpus_path;
  file.document_count = file.documents_by_id.size();
  KELVARIN_TRY_STATUS(
      safe_write_text_file(path, common::json::to_text(file, common::json::Style::kPretty)));
  return path;
}

}  // namespace kelvarin::engine::export_
