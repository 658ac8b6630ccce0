/*
 * Loads the service's settings and rules on the addresses it may listen on. A settings file goes
 * through a size-bounded read and a UTF-8 check, then the TOML parser, then a typed copy into
 * ServerSettings; last, the token file may replace the inline token. Parsing reports failure by
 * exception inside and by Result outside, with one catch between the two. The bind check is
 * separate and keeps no state: it resolves the text to addresses and judges each by whether it is
 * loopback, so its caller must first have normalised the secrets to know whether authentication
 * exists.
 */
#include "server/settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/unicode.hpp"

namespace kelvarin::server {

namespace {

// Far more than any settings or token file holds; a larger one is refused rather than read.
constexpr size_t kSettingsMaxBytes = size_t{16} << 20;

// A file read whole as UTF-8 text, and whether the group or others may read it.
struct SettingsFileText {
  std::string text;
  bool readable_by_others = false;
};

Result<SettingsFileText> settings_read_text(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, and
    // O_CLOEXEC keeps the descriptor out of programs the service executes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  common::files::UniqueFd file(fd);
  struct stat st {};
  // Asked of the open descriptor, not the path, so the mode belongs to the very file being read
  // even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return Error::from_errno(errno);
  SettingsFileText out;
  // Mode 0640 masked with 0044 leaves 0040, so it counts as readable by others; 0600 leaves 0.
  out.readable_by_others = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  KELVARIN_ASSIGN_OR_RETURN(out.text, common::files::read_all(file.get(), kSettingsMaxBytes));
  if (!common::unicode::is_valid_utf8(out.text)) {
    return Error(ErrorCode::kCorrupt, "stream did not contain valid UTF-8");
  }
  return out;
}

void settings_warn_readable(const std::filesystem::path& path) {
  const std::string line =
      fmt::format("warning: {} holds a secret and is readable by other users\n", path.string());
  std::fputs(line.c_str(), stderr);
}

// The value of `key` converted to T, or nothing when the key is absent; a value of another type
// throws the parser's type error, which names the key's place in the file.
template <typename T>
std::optional<T> settings_find(const toml::value& data, const std::string& key) {
  // Tested first because toml::find throws for a missing key as well, which would make every
  // optional key mandatory.
  if (data.as_table().count(key) == 0) return std::nullopt;
  return toml::find<T>(data, key);
}

// Throws on a wrong type or range instead of returning an Error, so call it only where exceptions
// are caught, as settings_parse does.
ServerSettings settings_from_toml(const toml::value& data) {
  ServerSettings settings;
  settings.bind = settings_find<std::string>(data, "bind");
  settings.resident_http_bind = settings_find<std::string>(data, "resident_http_bind");
  settings.resident_http_auto_port = settings_find<bool>(data, "resident_http_auto_port");
  if (auto index = settings_find<std::string>(data, "index")) settings.index = *index;
  if (auto root = settings_find<std::string>(data, "project_root")) settings.project_root = *root;
  settings.server_token = settings_find<std::string>(data, "server_token");
  if (auto file = settings_find<std::string>(data, "server_token_file")) {
    settings.server_token_file = *file;
  }
  settings.tenant_id = settings_find<std::string>(data, "tenant_id");
  settings.jwt_secret = settings_find<std::string>(data, "jwt_secret");
  if (auto limit = settings_find<toml::integer>(data, "adaptive_segment_max_n")) {
    // The sign is tested before the cast, which would turn -1 into a huge positive number. Zero
    // passes; the upper bound matters only where size_t is narrower than 64 bits.
    if (*limit < 0 || static_cast<std::uint64_t>(*limit) > std::numeric_limits<size_t>::max()) {
      // The value is looked up again as a toml::value because that form, unlike the plain integer,
      // carries its position in the file for the message.
      throw std::runtime_error(
          toml::format_error("adaptive_segment_max_n must be a non-negative integer",
                             toml::find(data, "adaptive_segment_max_n"), "out of range"));
    }
    settings.adaptive_segment_max_n = static_cast<size_t>(*limit);
  }
  return settings;
}

Result<ServerSettings> settings_parse(const std::string& text, const std::string& name) {
  try {
    std::istringstream stream(text);
    const toml::value data = toml::parse(stream, name);
    return settings_from_toml(data);
  } catch (const std::exception& e) {
    std::string message = e.what();
    // Trailing line breaks go, so that the message can be embedded in a longer one; those inside
    // it stay.
    while (!message.empty() && message.back() == '\n')
      message.pop_back();
    return Error(ErrorCode::kInvalidArgument, std::move(message));
  }
}

}  // namespace

Result<ServerSettings> load_server_settings(const std::filesystem::path& path,
                                            bool token_on_command_line) {
  struct stat st {};
  // Any stat failure counts as no settings, a dangling symbolic link included. A file that exists
  // but may not be opened passes this point and fails in the read below with an error.
  if (::stat(path.c_str(), &st) != 0) return ServerSettings{};
  Result<SettingsFileText> file = settings_read_text(path);
  if (!file.ok()) {
    return std::move(file).error().context("failed to read settings file {}", path.string());
  }
  Result<ServerSettings> parsed = settings_parse(file->text, path.string());
  if (!parsed.ok()) {
    return std::move(parsed).error().context("failed to parse settings file {}", path.string());
  }
  ServerSettings settings = std::move(parsed).value();
  // Judged before the token file is read, so the warning concerns only secrets written in this
  // file. Normalising first means a blank value such as "  " raises no warning.
  if (file->readable_by_others && (normalize_secret(settings.server_token).has_value() ||
                                   normalize_secret(settings.jwt_secret).has_value())) {
    settings_warn_readable(path);
  }
  if (!token_on_command_line && settings.server_token_file) {
    // A relative path is taken from the process's current directory, not from the settings file's
    // folder.
    const std::filesystem::path& token_path = *settings.server_token_file;
    Result<SettingsFileText> token = settings_read_text(token_path);
    if (!token.ok()) {
      return std::move(token).error().context("failed to read token file {}", token_path.string());
    }
    if (token->readable_by_others) settings_warn_readable(token_path);
    // Copied out because the trimmed view points into the token's text, which ends with this
    // block. A blank file still replaces the inline token, with an empty string that
    // normalize_secret later turns into an absent one.
    settings.server_token = std::string(common::unicode::trim_white_space(token->text));
  }
  return settings;
}

std::optional<std::string> normalize_secret(const std::optional<std::string>& secret) {
  if (!secret) return std::nullopt;
  const std::string_view trimmed = common::unicode::trim_white_space(*secret);
  // A secret of " \n" ends here as absent, so run does not count it as authentication.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

struct SettingsBindAddress {
  std::string text;  // with its port: "127.0.0.1:8080", "[::1]:8080"
  bool loopback = false;
};

// Resolves "host:port" (host a name, an IPv4 address or a bracketed IPv6 address) to the
// addresses a listener would bind.
Result<std::vector<SettingsBindAddress>> settings_bind_resolve(std::string_view bind) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const size_t colon = bind.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(ErrorCode::kInvalidArgument, "invalid socket address");
  }
  std::string host(bind.substr(0, colon));
  const std::string_view port_text = bind.substr(colon + 1);
  unsigned port = 0;
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow; 65536 and above are
  // refused after the loop. Port 0 is accepted.
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
    if (port_ok) port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!port_ok || port > 65535) return Error(ErrorCode::kInvalidArgument, "invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 host without brackets, as in "::1:8080", is refused because its port cannot be told
    // from its last group.
    return Error(ErrorCode::kInvalidArgument, "invalid socket address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type avoids getting the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    const ErrorCode code = rc == EAI_AGAIN    ? ErrorCode::kUnavailable
                           : rc == EAI_NONAME ? ErrorCode::kNotFound
                                              : ErrorCode::kIo;
    // For EAI_SYSTEM the cause is in errno, so it must be read before another call can overwrite
    // it.
    const char* detail = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error(code, fmt::format("failed to lookup address information: {}", detail));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<SettingsBindAddress> out;
  // Entries of other families are skipped, so the result can be empty even after a successful
  // lookup.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      const std::uint32_t addr = ntohl(sin->sin_addr.s_addr);
      out.push_back({fmt::format("{}:{}", text, ntohs(sin->sin_port)), (addr >> 24) == 127});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      out.push_back({fmt::format("[{}]:{}", text, ntohs(sin6->sin6_port)),
                     IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) != 0});
    }
  }
  return out;
}

}  // namespace

Status ensure_bind_allowed(std::string_view bind, bool allow_non_loopback, bool has_authentication,
                           bool allow_unauthenticated) {
  KELVARIN_ASSIGN_OR_RETURN(std::vector<SettingsBindAddress> addresses,
                            settings_bind_resolve(bind));
  // Without this check an empty list would pass the loop below, having no address to refuse.
  if (addresses.empty()) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("bind address resolved to no addresses: {}", bind));
  }
  if (!allow_non_loopback) {
    for (const SettingsBindAddress& address : addresses) {
      if (!address.loopback) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("refusing non-localhost bind address {}; pass "
                                 "--allow-non-loopback to opt in",
                                 address.text));
      }
    }
    return ok_status();
  }
  // Reached only with the opt-in, so a loopback-only service may run without authentication as
  // long as the opt-in is not given.
  if (allow_unauthenticated || !has_authentication) {
    return Error(ErrorCode::kInvalidArgument,
                 "--allow-non-loopback requires token or JWT authentication and cannot be "
                 "combined with --allow-unauthenticated");
  }
  return ok_status();
}

}  // namespace kelvarin::server
