// Test support for the updater: a loopback HTTPS release host (`openssl s_server -WWW` over a
// folder), the TLS certificate and Ed25519 signing key it needs (made once per test program with
// the `openssl` command), release publishing in the layout the updater reads, and a fixture that
// points the updater's settings, cache folder and clock at a temporary folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/child_process.hpp"
#include "common/clock.hpp"
#include "common/hash.hpp"
#include "fakes/processes.hpp"
#include "services/updater/release.hpp"
#include "services/updater/settings.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvarin::testing {

namespace fs = std::filesystem;
namespace cp = common::child_process;

inline void write_text(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes everything inside `dir` but keeps the folder itself (a release host serving it keeps
// its working directory).
inline void clear_folder(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    fs::remove_all(entry.path());
}

// Runs a tool to its end (at most a minute) and returns its standard output; a failure fails the
// test that called it. Tools are taken from the system's folders, whatever PATH a test has set.
inline std::string run_tool(std::vector<std::string> argv) {
  if (argv[0].find('/') == std::string::npos) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      if (::access((dir + argv[0]).c_str(), X_OK) == 0) {
        argv[0] = dir + argv[0];
        break;
      }
    }
  }
  cp::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = cp::Stdio::kNull;
  // The tool's own helpers (tar runs gzip) come from the system too.
  options.environment.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("PATH=", 0) != 0) options.environment->emplace_back(*e);
  }
  options.environment->emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  auto child = cp::Child::spawn(options);
  EXPECT_TRUE(child.ok()) << argv[0] << ": " << (child.ok() ? "" : child.error().to_string());
  if (!child.ok()) return {};
  auto exchange =
      cp::communicate(*child, "", std::chrono::steady_clock::now() + std::chrono::minutes(1));
  EXPECT_TRUE(exchange.ok() && exchange->status && exchange->status->success())
      << argv[0] << " " << (argv.size() > 1 ? argv[1] : "")
      << " failed: " << (exchange.ok() ? exchange->err : exchange.error().to_string());
  return exchange.ok() ? exchange->out : std::string();
}

// A loopback port nobody listens on at the moment of asking.
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A self-signed certificate for `names` (subjectAltName syntax) and its key, written to `cert` and
// `key`.
inline void make_certificate(const fs::path& cert, const fs::path& key, const std::string& names) {
  run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
            "/CN=kelvarin test", "-addext", "subjectAltName=" + names});
}

// The certificate of the release host (for 127.0.0.1 and localhost, trusted through the CA file
// setting) and the Ed25519 key that signs releases; made once per test program.
struct ReleaseKeys {
  TempDir dir{"release-keys"};
  fs::path cert;
  fs::path tls_key;
  fs::path signing_key;
  std::string public_key_hex;  // the 32-byte raw public key

  ReleaseKeys() {
    cert = dir.path() / "cert.pem";
    tls_key = dir.path() / "tls-key.pem";
    signing_key = dir.path() / "signing-key.pem";
    make_certificate(cert, tls_key, "IP:127.0.0.1,DNS:localhost");
    run_tool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", signing_key.string()});
    const fs::path der = dir.path() / "public.der";
    run_tool({"openssl", "pkey", "-in", signing_key.string(), "-pubout", "-outform", "DER", "-out",
              der.string()});
    const std::string bytes = read_text(der);
    EXPECT_EQ(bytes.size(), 44u) << "an Ed25519 public key in DER form";
    if (bytes.size() >= 32) public_key_hex = common::hash::to_hex(bytes.substr(bytes.size() - 32));
  }

  // The Ed25519 signature of `file`, written to `signature`.
  void sign(const fs::path& file, const fs::path& signature) const {
    run_tool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", signing_key.string(), "-in",
              file.string(), "-out", signature.string()});
  }
};

inline const ReleaseKeys& release_keys() {
  static const ReleaseKeys keys;
  return keys;
}

// What to spoil in a published release.
struct ReleaseFaults {
  bool wrong_digest = false;   // SHA256SUMS (signed) names another digest for the archive
  bool bad_signature = false;  // SHA256SUMS.sig signs other bytes
  // The archive's entries in order: name and content; empty: the single "kelvarin" holding the
  // binary.
  std::vector<std::pair<std::string, std::string>> entries = {};
};

inline ReleaseFaults wrong_digest() {
  ReleaseFaults f;
  f.wrong_digest = true;
  return f;
}
inline ReleaseFaults bad_signature() {
  ReleaseFaults f;
  f.bad_signature = true;
  return f;
}
inline ReleaseFaults archive_of(std::vector<std::pair<std::string, std::string>> entries) {
  ReleaseFaults f;
  f.entries = std::move(entries);
  return f;
}

// Publishes release `version` of `binary` under `www`: the archive, SHA256SUMS and its signature.
inline void publish_release(const fs::path& www, const std::string& version,
                            const std::string& binary, const ReleaseFaults& faults = {}) {
  const fs::path release = www / ("v" + version);
  const fs::path staging = www.parent_path() / ("staging-" + version);
  fs::remove_all(staging);
  fs::create_directories(release);
  std::vector<std::pair<std::string, std::string>> entries = faults.entries;
  if (entries.empty()) entries.push_back({"kelvarin", binary});
  std::vector<std::string> tar = {"tar", "-C", staging.string(), "-czf"};
  const std::string archive_name = services::updater::release_archive_name(version);
  tar.push_back((release / archive_name).string());
  for (const auto& [name, content] : entries) {
    write_text(staging / name, content);
    ::chmod((staging / name).c_str(), 0755);
    tar.push_back(name);
  }
  run_tool(tar);
  const std::string digest = faults.wrong_digest
                                 ? common::hash::sha256_hex("something else")
                                 : common::hash::sha256_hex(read_text(release / archive_name));
  const std::string sums =
      common::hash::sha256_hex("notes") + "  NOTES.txt\n" + digest + "  " + archive_name + "\n";
  write_text(release / "SHA256SUMS", sums);
  if (faults.bad_signature) {
    const fs::path other = staging / "other";
    write_text(other, sums + "\n");
    release_keys().sign(other, release / "SHA256SUMS.sig");
  } else {
    release_keys().sign(release / "SHA256SUMS", release / "SHA256SUMS.sig");
  }
}

inline void publish_latest(const fs::path& www, const std::string& json_text) {
  write_text(www / "latest.json", json_text);
}

// `openssl s_server -WWW` serving `www` on a free loopback port; killed and reaped on
// destruction.
class ReleaseHost {
 public:
  // Serves with the release host's certificate, or with `cert` and `key` when given.
  explicit ReleaseHost(const fs::path& www, const fs::path& cert = {}, const fs::path& key = {}) {
    fs::create_directories(www);
    const fs::path log = www.parent_path() / "s_server.log";
    for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
      port_ = free_port();
      fs::remove(log);
      cp::SpawnOptions options;
      options.argv = {
          "/bin/sh", "-c",
          // setpriv, where there is one, kills the server with a test program that crashes.
          "cd \"$1\" || exit 1; exec >\"$5\" 2>&1; "
          "set -- /usr/bin/openssl s_server -WWW -accept \"127.0.0.1:$2\" -cert \"$3\" -key "
          "\"$4\"; "
          "if [ -x /usr/bin/setpriv ]; then exec /usr/bin/setpriv --pdeathsig KILL \"$@\"; fi; "
          "exec \"$@\"",
          "sh", www.string(), std::to_string(port_),
          (cert.empty() ? release_keys().cert : cert).string(),
          (key.empty() ? release_keys().tls_key : key).string(), log.string()};
      options.stdin_mode = cp::Stdio::kNull;
      options.stdout_mode = cp::Stdio::kNull;
      options.stderr_mode = cp::Stdio::kNull;
      auto child = cp::Child::spawn(options);
      if (!child.ok()) break;
      server_ = std::move(*child);
      // Listening once it says so; gone when the port was taken meanwhile (then try another).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < give_up) {
        if (read_text(log).find("ACCEPT") != std::string::npos) {
          ready_ = true;
          break;
        }
        auto status = server_.try_wait();
        if (!status.ok() || status->has_value()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ready_) server_.kill_and_reap();
    }
    EXPECT_TRUE(ready_) << "the release host did not start: " << read_text(log);
  }
  ~ReleaseHost() { server_.kill_and_reap(); }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  cp::Child server_;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// The settings a test runs the updater with: the terminal answered yes, the executable at `exe`,
// the test's release host, key and certificate, and short time limits.
inline services::updater::Settings test_settings(const std::string& base, const std::string& key,
                                                 const fs::path& exe) {
  services::updater::Settings s = services::updater::default_settings();
  s.release_base = base;
  s.release_key = key;
  s.ca_file = release_keys().cert.string();
  s.is_terminal = [] { return true; };
  s.executable_path = [exe]() -> Result<fs::path> { return exe; };
  s.update_command_limit = std::chrono::seconds(1);
  s.update_command_poll = std::chrono::milliseconds(20);
  s.request_limit = std::chrono::seconds(30);
  return s;
}

// A temporary folder for the installation, the cache folder and the release host's files, no
// proxy between the updater and the loopback host, and a fixed clock.
class UpdaterTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;

  UpdaterTest()
      : clock_(common::clock::from_unix_seconds(kNow)),
        use_clock_(clock_),
        xdg_("XDG_CACHE_HOME", (temp_.path() / "cache").string()),
        no_proxy_("no_proxy", "*"),
        no_proxy_upper_("NO_PROXY", "*"),
        https_proxy_("https_proxy", std::nullopt),
        https_proxy_upper_("HTTPS_PROXY", std::nullopt),
        all_proxy_("all_proxy", std::nullopt),
        all_proxy_upper_("ALL_PROXY", std::nullopt) {
    exe_ = temp_.path() / "install" / "bin" / "kelvarin";
    write_text(exe_, "old binary\n");
    ::chmod(exe_.c_str(), 0755);
    www_ = temp_.path() / "host" / "www";
    fs::create_directories(www_);
  }

  // The running version's text.
  static std::string current() { return std::string(services::updater::kCurrentVersion); }

  void mark_managed() const { write_text(exe_.parent_path() / ".kelvarin-managed", ""); }

  TempDir temp_{"updater"};
  common::clock::FixedClock clock_;
  common::clock::ScopedClockOverride use_clock_;
  ScopedEnv xdg_;
  ScopedEnv no_proxy_, no_proxy_upper_, https_proxy_, https_proxy_upper_, all_proxy_,
      all_proxy_upper_;
  fs::path exe_;
  fs::path www_;
};

}  // namespace kelvarin::testing
