/*
 * Turns one OpenClaw memory document into a SourceDocument with a stable identity. The canonical
 * working directory yields a project id, which then feeds the source, the group and the filters,
 * so these agree on the project. The conversion consumes the object, since it moves fields out of
 * it.
 */
#include "integrations/openclaw/document.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/unicode.hpp"
#include "records/ids.hpp"

namespace kelvarin::integrations::openclaw::document {

namespace fs = std::filesystem;
using records::source::SourceDocument;

// Canonicalizing resolves symbolic links and dot segments, so different spellings of one directory
// give one project. The directory must exist, or the conversion fails.
Result<SourceDocument> OpenClawDocument::into_source_document() && {
  std::error_code ec;
  const fs::path canonical = fs::canonical(working_directory, ec);
  if (ec) {
    return Error(ec.message(), ec.value())
        .context(fmt::format("failed to canonicalize OpenClaw working directory {}",
                             common::unicode::from_utf8_lossy(working_directory.native())));
  }
  std::string project =
      records::ids::stable_doc_id_from_source(common::unicode::from_utf8_lossy(canonical.native()));
  // Strips every leading prefix, so "doc:doc:ab" becomes "ab" and the id sits bare inside the
  // source.
  constexpr std::string_view kDocPrefix = "doc:";
  while (std::string_view(project).starts_with(kDocPrefix))
    project.erase(0, kDocPrefix.size());

  const std::string type(agent_hooks::as_str(memory_type));
  std::string source = fmt::format("openclaw://{}/{}/{}", project, session_id, type);
  // Documents of one session and type share a source; document_key tells their ids apart. This
  // must run before `source` is moved below.
  std::string doc_id =
      records::ids::stable_doc_id_from_source(fmt::format("{}/{}", source, document_key));
  SourceDocument out = SourceDocument::with_stable_doc_id_from_source({
      .source = std::move(source),
      .content = fmt::format("OpenClaw {}\n{}", type, common::unicode::trim_white_space(content)),
      .concept_ = type,
      .group_id = fmt::format("openclaw-session:{}:{}", project, session_id),
      .headings = {type},
      .timestamp = std::move(timestamp),
      .author_agent = "openclaw",
  });
  out.doc_id = std::move(doc_id);
  out.filters["provider"] = "openclaw";
  out.filters["integration"] = "openclaw";
  // The last use of `project`, hence the move.
  out.filters["project_id"] = std::move(project);
  out.filters["session_id"] = session_id;
  out.filters["document_type"] = type;
  // A blank channel adds no filter; any other is stored untrimmed.
  if (channel && !common::unicode::trim_white_space(*channel).empty()) {
    out.filters["channel"] = std::move(*channel);
  }
  return out;
}

}  // namespace kelvarin::integrations::openclaw::document
