#include "workspace/config.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace kelvarin::workspace::config {

namespace {

namespace fs = std::filesystem;
using common::json::field;
using common::json::Presence;

// An error of an operating-system call whose message is the system's text with the number; the
// code and the number stay with it as for from_errno.
Error os_failure(int errnum) {
  return Error(fmt::format("{} (os error {})", Error::from_errno(errnum).message(), errnum),
               errnum);
}

std::uint64_t plus_one(std::uint64_t n) {
  return n == UINT64_MAX ? n : n + 1;
}

// Opens and reads the file whole, refusing anything that is not a regular file of at most
// `max_bytes` bytes. The error value is the text that goes into the caller's messages.
Result<std::string> read_config_file(const fs::path& path, std::uint64_t max_bytes,
                                     bool follow_links) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  common::files::UniqueFd file(fd);

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Error("config too large");

  const std::uint64_t cap = plus_one(max_bytes);
  std::string text;
  text.resize(static_cast<size_t>(std::min<std::uint64_t>(plus_one(st.st_size), cap)));
  size_t used = 0;
  while (true) {
    if (used == text.size()) {
      if (used >= cap) break;
      text.resize(static_cast<size_t>(std::min<std::uint64_t>(used * 2 + 4096, cap)));
    }
    ssize_t n = ::read(file.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  // The file grew after fstat: still refused whole rather than cut.
  if (used > max_bytes) return Error("config too large");
  if (!common::unicode::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

Result<Config> load(const fs::path& path, std::uint64_t max_bytes, bool follow_links) {
  KELVARIN_ASSIGN_OR_RETURN(std::string text, read_config_file(path, max_bytes, follow_links));
  return parse_config(text);
}

// Whether something (a link included, not followed) is at `path`.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void warn(std::string_view message) {
  std::string line = fmt::format("{}\n", common::json::escape_for_display(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::vector<std::string> normalize_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    std::string value = common::unicode::to_lower(common::unicode::trim_white_space(item));
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

Status read_json(const common::json::Value& v, Config& out) {
  return common::json::read_struct(
      v, "Config", field("stopwords", out.stopwords, Presence::kDefault),
      field("ignore_sections", out.ignore_sections, Presence::kDefault),
      field("ignore_crossref_sections", out.ignore_crossref_sections, Presence::kDefault),
      field("ignore_paths", out.ignore_paths, Presence::kDefault),
      field("allowlist_concepts", out.allowlist_concepts, Presence::kDefault),
      field("scope_prefix", out.scope_prefix, Presence::kDefault));
}

Result<Config> parse_config(std::string_view text) {
  Result<Config> config = common::json::from_text<Config>(text);
  if (!config.ok()) return Error(config.error().to_string());
  return config;
}

Result<Config> load_from_path(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return load(path, max_bytes, /*follow_links=*/true);
}

Result<Config> load_config(const std::optional<std::filesystem::path>& explicit_path,
                           const std::filesystem::path& root, bool strict,
                           std::uint64_t max_bytes) {
  if (explicit_path) {
    Result<Config> config = load_from_path(*explicit_path, max_bytes);
    if (config.ok()) return config;
    const std::string& reason = config.error().message();
    if (strict)
      return Error::format("Failed to load config at {}: {}", explicit_path->native(), reason);
    warn(fmt::format("Warning: failed to load config at {}: {}; using defaults",
                     explicit_path->native(), reason));
    return Config{};
  }

  std::error_code ec;
  const fs::path folder = fs::is_regular_file(root, ec) ? root.parent_path() : root;
  const fs::path current = folder / kConfigFileName;
  const fs::path legacy = folder / kLegacyConfigFileName;

  Result<Config> config = load(current, max_bytes, /*follow_links=*/false);
  if (config.ok()) return config;
  if (exists_no_follow(current)) {
    const std::string& reason = config.error().message();
    if (strict) return Error::format("Failed to load config at {}: {}", current.native(), reason);
    warn(fmt::format("Warning: failed to load config at {}: {}; using defaults", current.native(),
                     reason));
  }

  if (!exists_no_follow(legacy)) return Config{};
  Result<Config> legacy_config = load(legacy, max_bytes, /*follow_links=*/false);
  if (legacy_config.ok()) return legacy_config;
  const std::string& reason = legacy_config.error().message();
  if (strict)
    return Error::format("Failed to load legacy config at {}: {}", legacy.native(), reason);
  warn(fmt::format("Warning: failed to load legacy config at {}: {}; using defaults",
                   legacy.native(), reason));
  return Config{};
}

}  // namespace kelvarin::workspace::config
