// Where the resident service and its clients meet: the socket's name, the startup marker, the
// queue's ids and folders, and the resident HTTP listener named in the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "local_ipc/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::local_ipc {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits of st_mode, with setuid, setgid and sticky, so that the file type
// does not disturb a comparison with 0700. A failed stat records a failure and the test goes on.
unsigned paths_test_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void paths_test_write(const fs::path& path, const std::string& text) {
  // The settings files lie in .kelvarin, which a fresh root lacks. The stream truncates, so a
  // second write to the same path replaces the text.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LocalIpcPathsTest, SocketNameHasTwentyFourHexDigitsAndDependsOnUserAndRootBytes) {
  const std::string name = socket_file_name("alice", "/work/project");
  // Three bytes of "kl-", 24 digits and five of ".sock" make 32. This one is an ASSERT because
  // substr(27) below throws on a name shorter than 27 bytes.
  ASSERT_EQ(name.size(), 3 + 24 + 5);
  EXPECT_EQ(name.substr(0, 3), "kl-");
  EXPECT_EQ(name.substr(27), ".sock");
  EXPECT_EQ(name.substr(3, 24).find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(socket_file_name("alice", "/work/project"), name);
  EXPECT_NE(socket_file_name("bob", "/work/project"), name);
  // The empty user is an input of its own: it is what socket_path falls back to when USER is
  // unset, as the next test shows.
  EXPECT_NE(socket_file_name("", "/work/project"), name);
  // The root's bytes as given: a trailing slash or a "." component names another socket.
  EXPECT_NE(socket_file_name("alice", "/work/project/"), name);
  EXPECT_NE(socket_file_name("alice", "/work/./project"), name);
  // A separator keeps user and root apart: moving a byte from one to the other changes the name.
  EXPECT_NE(socket_file_name("ab", "c"), socket_file_name("a", "bc"));
}

TEST(LocalIpcPathsTest, SocketPathUsesTheUserVariableAndCreatesThePrivateRuntimeFolder) {
  testing::TempDir root("ipc-paths");
  fs::path with_user;
  {
    testing::ScopedEnv user("USER", "carol");
    auto socket = socket_path(root.path());
    ASSERT_TRUE(socket.ok()) << socket.error().to_string();
    // Kept outside the block so that the path made without USER can be compared with it.
    with_user = *socket;
    EXPECT_EQ(*socket,
              root.path() / ".kelvarin" / "runtime" / socket_file_name("carol", root.path()));
  }
  // Checked on the folder alone, since socket_path makes the folder and only names the socket.
  EXPECT_EQ(paths_test_mode(root.path() / ".kelvarin" / "runtime"), 0700u);
  {
    testing::ScopedEnv user("USER", nullptr);
    auto socket = socket_path(root.path());
    ASSERT_TRUE(socket.ok()) << socket.error().to_string();
    EXPECT_EQ(socket->filename().string(), socket_file_name("", root.path()));
    EXPECT_NE(*socket, with_user);
  }
}

TEST(LocalIpcPathsTest, RuntimeFolderThatCannotBeMadeIsReported) {
  testing::TempDir root("ipc-paths");
  // A regular file at .kelvarin makes the folder below it impossible even for root, which a test
  // built on permissions could not promise.
  paths_test_write(root.path() / ".kelvarin", "a file where the folder belongs");
  auto socket = socket_path(root.path());
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().message(), "could not create project runtime directory " +
                                          (root.path() / ".kelvarin" / "runtime").string());
}

TEST(LocalIpcPathsTest, StartupMarkerIsTheSocketWithTheStartingExtension) {
  // Only the extension is exchanged. The stem keeps its 24 digits, so each socket name has a
  // marker of its own in the same folder.
  EXPECT_EQ(startup_marker_path("/p/.kelvarin/runtime/kl-0123456789abcdef01234567.sock"),
            fs::path("/p/.kelvarin/runtime/kl-0123456789abcdef01234567.starting"));
}

TEST(LocalIpcPathsTest, QueueIdsNeverLeaveTheQueueFolders) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Length is accepted up to 128 and refused at 129. A dot, dash or underscore may stand inside an
  // id but not first, which rules out ".." as well. The last row passes its length of 3 because a
  // plain literal would end at the zero byte and become the valid id "a".
  const std::vector<Case> cases = {
      {"1234-1700000000000000000-0", true},
      {"a", true},
      {"A.b_c-d", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".x", false},
      {"-x", false},
      {"_x", false},
      {"..", false},
      {"../x", false},
      {"/x", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_queue_id(c.id), c.valid) << "id \"" << c.id << "\"";
  }
}

TEST(LocalIpcPathsTest, OnlyLoopbackBindsCountAsLoopback) {
  struct Case {
    std::optional<std::string> bind;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:1", true},  {"127.1.2.3:8465", true},
      {"[::1]:1", true},      {"localhost:1", true},
      {"0.0.0.0:1", false},   {"[::]:1", false},
      {"192.0.2.1:1", false}, {"[::ffff:127.0.0.1]:1", false},
      {"garbage", false},     {"127.0.0.1", false},
      {":1", false},          {"127.0.0.1:", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_bind_is_loopback(c.bind), c.loopback) << c.bind.value_or("(absent)");
  }
}

TEST(LocalIpcPathsTest, ConfiguredHttpBindIsReadOnlyFromAStringInAGoodFile) {
  testing::TempDir root("ipc-paths");
  const fs::path settings = root.path() / ".kelvarin" / "server.toml";
  EXPECT_EQ(configured_http_bind(root.path()), std::nullopt);  // no file

  // From here on each write replaces the whole settings file, so every check sees one line of
  // settings and nothing of the line before.
  paths_test_write(settings, "resident_http_bind = \"127.0.0.1:8465\"\n");
  EXPECT_EQ(configured_http_bind(root.path()), "127.0.0.1:8465");

  paths_test_write(settings, "resident_http_bind = = \"127.0.0.1:8465\"\n");
  EXPECT_EQ(configured_http_bind(root.path()), std::nullopt);  // not TOML

  paths_test_write(settings, "resident_http_bind = 8465\n");
  EXPECT_EQ(configured_http_bind(root.path()), std::nullopt);  // not a string

  paths_test_write(settings, "other = \"127.0.0.1:8465\"\n");
  EXPECT_EQ(configured_http_bind(root.path()), std::nullopt);  // no key
}

TEST(LocalIpcPathsTest, ConfiguredServerTokenIsSettledAsTheServiceSettlesIt) {
  testing::TempDir root("ipc-paths");
  testing::TempDir elsewhere("ipc-paths-token");
  // This file lies in the root itself and not beside server.toml, so the row that names
  // "token.txt" shows which folder a relative path starts from.
  paths_test_write(root.path() / "token.txt", "  from-file \n");
  paths_test_write(root.path() / "blank.txt", " \n\t");
  paths_test_write(elsewhere.path() / "absolute.txt", "from-absolute");
  // A second temporary folder holds this file, so that looking for it under the root would not
  // find it.
  const std::string absolute = (elsewhere.path() / "absolute.txt").string();
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no server.toml
    std::optional<std::string> token;
  };
  // A named token file settles the matter even when it is blank or missing; the inline token is
  // not a fallback. In the trimmed row C++ turns \\t into \t, TOML turns that into a tab, and the
  // blanks around "s3cret" go. The last row repeats a key, which TOML forbids.
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, std::nullopt},
      {"no token", "resident_http_bind = \"127.0.0.1:1\"\n", std::nullopt},
      {"inline token, trimmed", "server_token = \" \\ts3cret \"\n", "s3cret"},
      {"inline token of blanks", "server_token = \"  \"\n", std::nullopt},
      {"file relative to the root wins",
       "server_token = \"inline\"\nserver_token_file = \"token.txt\"\n", "from-file"},
      {"absolute file", "server_token_file = \"" + absolute + "\"\n", "from-absolute"},
      {"file of blanks: none, the inline token ignored",
       "server_token = \"inline\"\nserver_token_file = \"blank.txt\"\n", std::nullopt},
      {"missing file: none", "server_token = \"inline\"\nserver_token_file = \"gone.txt\"\n",
       std::nullopt},
      {"token of another type", "server_token = 5\n", std::nullopt},
      {"settings that do not parse", "server_token = \"inline\"\nserver_token = \"again\"\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path settings = root.path() / ".kelvarin" / "server.toml";
    std::error_code ec;
    // Starts each row without a settings file, so that a row with no settings cannot read the one
    // before it. The error_code overload reports through ec where the other would throw.
    fs::remove(settings, ec);
    if (c.settings) paths_test_write(settings, *c.settings);
    EXPECT_EQ(configured_server_token(root.path()), c.token) << c.name;
  }
}

TEST(LocalIpcPathsTest, QueueFoldersAreCreatedPrivate) {
  testing::TempDir root("ipc-paths");
  auto dirs = queue_dirs(root.path());
  ASSERT_TRUE(dirs.ok()) << dirs.error().to_string();
  const fs::path requests = root.path() / ".kelvarin" / "runtime" / "requests";
  EXPECT_EQ(dirs->pending, requests / "pending");
  EXPECT_EQ(dirs->claimed, requests / "claimed");
  EXPECT_EQ(dirs->responses, requests / "responses");
  // The requests folder is checked along with its three children, because it too must be closed to
  // other users.
  for (const fs::path& dir : {requests, dirs->pending, dirs->claimed, dirs->responses}) {
    EXPECT_EQ(paths_test_mode(dir), 0700u) << dir;
  }
  // Again on existing folders, whose modes are put right.
  ASSERT_EQ(::chmod(dirs->pending.c_str(), 0755), 0);
  // The mode was just widened to 0755, so a call that skipped existing folders would leave it
  // there and fail the next check.
  ASSERT_TRUE(queue_dirs(root.path()).ok());
  EXPECT_EQ(paths_test_mode(dirs->pending), 0700u);
}

TEST(LocalIpcPathsTest, QueueRecordsRoundTripWithTheirMembersInOrder) {
  const QueueRequest request{"1-2-3", "/route?x=1", nlohmann::json{{"b", 1}, {"a", 2}}};
  // The payload was given as b, a and comes out as a, b because nlohmann::json sorts its keys.
  EXPECT_EQ(queue_request_json(request),
            R"({"id":"1-2-3","path":"/route?x=1","payload":{"a":2,"b":1}})");
  auto parsed = parse_queue_request(queue_request_json(request));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->id, "1-2-3");
  EXPECT_EQ(parsed->path, "/route?x=1");
  EXPECT_EQ(parsed->payload, request.payload);

  // Status before body is not alphabetical, so the record's members keep an order of their own,
  // unlike the keys within a payload.
  EXPECT_EQ(queue_response_json(QueueResponse{201, nlohmann::json{{"ok", true}}}),
            R"({"status":201,"body":{"ok":true}})");
  // The status is refused past either end of its range, 70000 and -1. Both of these records do
  // have a body; the third has a good status and fails for lack of one.
  EXPECT_FALSE(parse_queue_response(R"({"status":70000,"body":null})").ok());
  EXPECT_FALSE(parse_queue_response(R"({"status":-1,"body":null})").ok());
  EXPECT_FALSE(parse_queue_response(R"({"status":200})").ok());
  EXPECT_FALSE(parse_queue_response("not json").ok());
}

}  // namespace
}  // namespace kelvarin::local_ipc
