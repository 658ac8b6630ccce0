// The resident service's settings file (reading, types, the token file, the warning for secrets
// others can read), secret normalisation and the bind rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/settings.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

using kelvarin::testing::TempDir;

// The default mode of 0600 keeps the file private to its owner, so a test sees the warning about
// readable secrets only if it asks for wider permissions.
std::string SettingsWrite(const TempDir& dir, const std::string& name, const std::string& text,
                          mode_t mode = 0600) {
  const std::string path = dir / name;
  // The stream is a temporary and is closed at the end of this statement, so the text is on file
  // before anything reads it. The mode is then set with chmod, which the umask does not narrow.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// Builds the complete expected output for one file. Tests compare it with everything captured from
// stderr, so a second warning would fail them too.
std::string SettingsWarning(const std::string& path) {
  return "warning: " + path + " holds a secret and is readable by other users\n";
}

TEST(ServerSettingsTest, MissingFileGivesEmptySettingsWithoutMessage) {
  TempDir dir("settings");
  ::testing::internal::CaptureStderr();
  // Neither the file nor its directory exists. That counts as having no settings, not as an error.
  Result<ServerSettings> settings =
      load_server_settings(dir.path() / ".kelvarin" / "server.toml", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_FALSE(settings->bind || settings->resident_http_bind ||
               settings->resident_http_auto_port || settings->index || settings->project_root ||
               settings->server_token || settings->server_token_file || settings->tenant_id ||
               settings->jwt_secret || settings->adaptive_segment_max_n);
}

TEST(ServerSettingsTest, ReadsEveryKeyAndIgnoresUnknownOnes) {
  TempDir dir("settings");
  // The last key holds an array, which no known setting uses, and the load must still succeed.
  const std::string path = SettingsWrite(dir, "server.toml", R"(# Kelvarin local server settings.
bind = "127.0.0.1:8080"
resident_http_bind = "127.0.0.1:8471"
resident_http_auto_port = true
dashboard_url = "http://127.0.0.1:8471/dashboard"
index = "/data/index"
project_root = "/data/project"
server_token = "inline"
tenant_id = " acme "
jwt_secret = "hs256"
adaptive_segment_max_n = 9
some_future_key = [1, 2]
)");
  Result<ServerSettings> settings = load_server_settings(path, false);
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_EQ(settings->bind, "127.0.0.1:8080");
  EXPECT_EQ(settings->resident_http_bind, "127.0.0.1:8471");
  EXPECT_EQ(settings->resident_http_auto_port, true);
  EXPECT_EQ(settings->index, std::filesystem::path("/data/index"));
  EXPECT_EQ(settings->project_root, std::filesystem::path("/data/project"));
  EXPECT_EQ(settings->server_token, "inline");
  // An inline token does not fill in the token file setting.
  EXPECT_FALSE(settings->server_token_file);
  // The spaces around the tenant id are kept as written. Trimming is checked elsewhere for tokens
  // only.
  EXPECT_EQ(settings->tenant_id, " acme ");
  EXPECT_EQ(settings->jwt_secret, "hs256");
  EXPECT_EQ(settings->adaptive_segment_max_n, 9u);
}

TEST(ServerSettingsTest, MalformedFilesFailToParse) {
  // The rows cover values of the wrong type, a repeated key and a string that is never closed. The
  // -1 must be rejected and not wrapped around into a large unsigned number.
  const std::vector<std::string> cases = {
      "resident_http_auto_port = \"yes\"\n",  // a string where a boolean belongs
      "bind = \"a:1\"\nbind = \"b:2\"\n",     // a key given twice
      "bind = 8080\n",
      "adaptive_segment_max_n = -1\n",
      "adaptive_segment_max_n = \"6\"\n",
      "bind = \"unterminated\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TempDir dir("settings");
    const std::string path = SettingsWrite(dir, "server.toml", text);
    Result<ServerSettings> settings = load_server_settings(path, false);
    ASSERT_FALSE(settings.ok());
    // The outer message names the file, and the second entry of the chain carries the cause. That
    // cause only has to be non-empty, so its wording is free to change.
    EXPECT_EQ(settings.error().message(), "failed to parse settings file " + path);
    ASSERT_EQ(settings.error().chain().size(), 2u);
    EXPECT_FALSE(settings.error().chain()[1].empty());
  }
}

TEST(ServerSettingsTest, UnreadableFileFailsToRead) {
  TempDir dir("settings");
  // The byte 0xff cannot occur in UTF-8. The file is therefore refused while it is being read,
  // with a different message from the one for malformed TOML.
  const std::string not_text = SettingsWrite(dir, "server.toml", "bind = \"\xff\"\n");
  Result<ServerSettings> settings = load_server_settings(not_text, false);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().message(), "failed to read settings file " + not_text);

  // A directory exists at the path but cannot be read as a file. This is an error, whereas a
  // missing path gives empty settings.
  std::filesystem::create_directory(dir.path() / "dir.toml");
  settings = load_server_settings(dir.path() / "dir.toml", false);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().message(), "failed to read settings file " + (dir / "dir.toml"));
}

TEST(ServerSettingsTest, TokenFileWinsOverInlineTokenAndIsTrimmed) {
  TempDir dir("settings");
  // The token has blank space and newlines on both sides, and only "from-file" may remain after
  // loading.
  const std::string token = SettingsWrite(dir, "token", "\n  from-file \t\n");
  const std::string path = SettingsWrite(
      dir, "server.toml", "server_token = \"inline\"\nserver_token_file = \"" + token + "\"\n");
  Result<ServerSettings> settings = load_server_settings(path, false);
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_EQ(settings->server_token, "from-file");
  // The path stays in the settings after the token has been read from it.
  EXPECT_EQ(settings->server_token_file, std::filesystem::path(token));
}

TEST(ServerSettingsTest, TokenFileIsNotReadWhenTheCommandLineGivesTheToken) {
  TempDir dir("settings");
  // The token file does not exist, so any attempt to read it would make the load fail. That is how
  // the test can tell whether it was opened.
  const std::string path = SettingsWrite(
      dir, "server.toml",
      "server_token = \"inline\"\nserver_token_file = \"" + (dir / "missing-token") + "\"\n");
  // True says that the command line already supplies the token. The file is then left alone and
  // the inline value stays as it was.
  Result<ServerSettings> settings = load_server_settings(path, true);
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_EQ(settings->server_token, "inline");

  // With the same settings and no token from the command line, the missing file is an error. The
  // inline token does not serve as a fallback.
  settings = load_server_settings(path, false);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().message(), "failed to read token file " + (dir / "missing-token"));
}

TEST(ServerSettingsTest, WarnsWhenOthersCanReadASecret) {
  struct Case {
    std::string text;
    mode_t mode;
    bool warns;
  };
  // A read bit for the group alone (0640) or for others alone (0604) is enough for a warning, and
  // 0600 has neither. A file without a secret may be readable by everyone.
  const std::vector<Case> cases = {
      {"server_token = \"t\"\n", 0644, true},    {"server_token = \"t\"\n", 0640, true},
      {"jwt_secret = \"s\"\n", 0604, true},      {"server_token = \"t\"\n", 0600, false},
      {"server_token = \"   \"\n", 0644, false},  // a blank token is no secret
      {"bind = \"127.0.0.1:1\"\n", 0644, false},
  };
  for (const Case& c : cases) {
    // The mode appears in decimal in the trace, so 0644 is shown as 420.
    SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
    TempDir dir("settings");
    const std::string path = SettingsWrite(dir, "server.toml", c.text, c.mode);
    ::testing::internal::CaptureStderr();
    Result<ServerSettings> settings = load_server_settings(path, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settings.ok()) << settings.error().to_string();
    // The cases that should not warn require an empty stderr, not merely the absence of this one
    // message.
    EXPECT_EQ(err, c.warns ? SettingsWarning(path) : "");
  }
}

TEST(ServerSettingsTest, WarnsWhenOthersCanReadTheTokenFile) {
  TempDir dir("settings");
  const std::string token = SettingsWrite(dir, "token", "secret\n", 0644);
  // The settings file is also readable by others, but it holds only the path of the token. The
  // single expected warning therefore names the token file.
  const std::string path =
      SettingsWrite(dir, "server.toml", "server_token_file = \"" + token + "\"\n", 0644);
  ::testing::internal::CaptureStderr();
  Result<ServerSettings> settings = load_server_settings(path, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), SettingsWarning(token));
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_EQ(settings->server_token, "secret");

  ::chmod(token.c_str(), 0600);
  ::testing::internal::CaptureStderr();
  // Only the token file's mode was tightened and the settings file is still 0644, so the silence
  // shows that the first warning depended on the token file alone.
  settings = load_server_settings(path, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(settings.ok());
}

TEST(ServerSettingsTest, NormalizeSecret) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // An absent value and one made only of blanks both come out as absent. Trimming includes Unicode
  // spaces but touches only the ends: the ideographic space before "tok en" and the no-break space
  // after it go, while the space in the middle stays.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t\n", std::nullopt},
      {"\u00a0\u3000\u2003", std::nullopt},  // no-break, ideographic and em spaces
      {" t ", "t"},
      {"\u3000tok en\u00a0", "tok en"},
      {"secret", "secret"},
  };
  for (const Case& c : cases) {
    // The marker keeps an absent input distinguishable from an empty string in a failure message.
    SCOPED_TRACE(c.in.value_or("<absent>"));
    EXPECT_EQ(normalize_secret(c.in), c.out);
  }
}

TEST(ServerBindTest, BindRules) {
  // One message covers both refusals: no authentication at all, and authentication combined with
  // permission to go without it.
  constexpr const char* kNeedsAuth =
      "--allow-non-loopback requires token or JWT authentication and cannot be combined with "
      "--allow-unauthenticated";
  struct Case {
    std::string bind;
    bool allow_non_loopback;
    bool has_authentication;
    bool allow_unauthenticated;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", false, false, false, ""},
      {"127.4.5.6:1", false, false, true, ""},
      {"localhost:8080", false, false, false, ""},
      {"[::1]:8080", false, false, false, ""},
      {"0.0.0.0:8080", false, false, false,
       "refusing non-localhost bind address 0.0.0.0:8080; pass --allow-non-loopback to opt in"},
      {"0.0.0.0:8080", false, true, false,
       "refusing non-localhost bind address 0.0.0.0:8080; pass --allow-non-loopback to opt in"},
      {"[::]:9000", false, true, false,
       "refusing non-localhost bind address [::]:9000; pass --allow-non-loopback to opt in"},
      {"0.0.0.0:8080", true, true, false, ""},
      {"0.0.0.0:8080", true, false, false, kNeedsAuth},
      {"0.0.0.0:8080", true, true, true, kNeedsAuth},
      {"127.0.0.1:8080", true, false, false, kNeedsAuth},
      {"127.0.0.1:8080", true, true, true, kNeedsAuth},
      {"127.0.0.1:8080", true, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind + " non-loopback " + std::to_string(c.allow_non_loopback) + " auth " +
                 std::to_string(c.has_authentication) + " unauthenticated " +
                 std::to_string(c.allow_unauthenticated));
    Status status = ensure_bind_allowed(c.bind, c.allow_non_loopback, c.has_authentication,
                                        c.allow_unauthenticated);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().to_string();
    } else {
      ASSERT_FALSE(status.ok());
      // The full text is compared, including the address as it was given, so the brackets of
      // [::]:9000 must survive into the message.
      EXPECT_EQ(status.error().to_string(), c.error);
    }
  }
}

TEST(ServerBindTest, BlankFileTokenIsNoAuthenticationForNonLoopback) {
  TempDir dir("settings");
  // The doubled backslash puts a TOML escape into the file. The parsed token is two spaces, a tab
  // and a space, which is present but blank.
  const std::string path = SettingsWrite(dir, "server.toml", "server_token = \"  \\t \"\n");
  Result<ServerSettings> settings = load_server_settings(path, false);
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  // Both secrets go through normalize_secret before they are counted. A plain presence check would
  // take the blank token for authentication and let the bind through.
  const bool has_authentication = normalize_secret(settings->server_token).has_value() ||
                                  normalize_secret(settings->jwt_secret).has_value();
  // The non-loopback flag is on and unauthenticated access is off, so the result depends on
  // has_authentication alone.
  Status status = ensure_bind_allowed("0.0.0.0:8080", true, has_authentication, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "--allow-non-loopback requires token or JWT authentication and cannot be combined "
            "with --allow-unauthenticated");
}

TEST(ServerBindTest, MalformedBindTextsFailToResolve) {
  // In order: no port, a service name in place of a number, a port above 65535, an IPv6 address
  // without brackets, and a host under the reserved .invalid domain, which does not resolve.
  for (const char* bind : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "::1:8080",
                           "no-such-host.invalid:8080"}) {
    SCOPED_TRACE(bind);
    Status status = ensure_bind_allowed(bind, false, false, false);
    ASSERT_FALSE(status.ok());
    // The error must come from resolving the text. A message with "refusing" would mean the
    // address had been understood and then rejected as non-local.
    EXPECT_EQ(status.error().message().find("refusing"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvarin::server
