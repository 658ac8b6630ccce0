// The MCP health check against small fake servers (shell scripts started in place of the
// program), and its frame reading and writing over pipes.
#include "integrations/mcp_health.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::mcp_health {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// The length counts the bytes of the body alone, not the header or the blank line: mht_frame("[]")
// gives "Content-Length: 2", two line ends, then "[]". The body is not checked, so tests can also
// wrap broken JSON such as "{nope".
std::string mht_frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The server name here is what the check accepts: the same kind of answer with the name "other" is
// refused further down. The id is the integer 1, and an answer with 1.0 in its place is refused as
// well.
const std::string kMhtInitialize =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kelvarin","version":"0.6.0"}}})";
// Answers the second request, so its id is 2. It lists two tools, which is where the tools_count
// of 2 in the healthy tests comes from.
const std::string kMhtTools =
    R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"name":"search"},{"name":"info"}]}})";

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string, so a test that must tell "missing" from "empty" has to ask fs::exists first.
std::string mht_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fake server: runs `before` (shell text), prints `out` on its standard output (whatever it is
// asked), then runs `after`, which by default sleeps with its output open until it is stopped.
struct MhtServer {
  // Goes through a data file that the script prints with cat, so it may hold quotes, carriage
  // returns or any other bytes without shell quoting.
  std::string out;
  // Pasted into the script unquoted and run before the answer is printed, so what it writes to
  // standard error is written before the check can read any frame.
  std::string before;
  // With exec the sleep takes the place of the shell, so the process the check started is the
  // sleeping one. Without it, stopping the shell could leave a separate sleep behind that still
  // holds the output open.
  std::string after = "exec sleep 600";
};

// A workspace with a fake server script and a report path.
class MhtCheck {
 public:
  // The workspace has to exist before a run, because the check makes the root canonical first and
  // fails on an absent one before the server is started.
  MhtCheck() : dir_("mcp-health") { fs::create_directories(root()); }

  // A folder below the temporary one, so that the report, the script and its data file lie beside
  // the workspace and not inside it.
  fs::path root() const { return dir_.path() / "project"; }
  fs::path report_path() const { return dir_.path() / "report.json"; }

  // Writes both files afresh on each call, so a second run on the same object replaces the first
  // server. The path of the data file stands between single quotes in the script and must hold
  // none itself.
  fs::path script(const MhtServer& server) {
    const fs::path data = dir_.path() / "out.bin";
    std::ofstream(data, std::ios::binary) << server.out;
    const fs::path path = dir_.path() / "server.sh";
    // The stream is a temporary, closed at the end of this statement. That matters: the script
    // must be complete on disk, and a file still open for writing cannot be executed on Linux.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n"
                                          << server.before << "\ncat '" << data.string() << "'\n"
                                          << server.after << "\n";
    // Replaces the permissions with read, write and execute for the owner; a newly created file
    // has no execute bit and could not be launched.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Runs the check against the fake server with the report file set; what it printed is kept.
  Status run(const MhtServer& server, std::uint64_t timeout_ms = 5000) {
    const fs::path program = script(server);
    // Has to be a named local, since it must live until the check has returned; a temporary would
    // be gone before the next line.
    ScopedEnv report_env(kReportPathVariable, report_path().string());
    ::testing::internal::CaptureStdout();
    // A failed check comes back as a status, so the capture is ended and the printed text kept in
    // that case too. Tests of failures rely on this.
    Status status = verify_with_executable(root(), "--codex-serve", timeout_ms, program);
    printed_ = ::testing::internal::GetCapturedStdout();
    return status;
  }

  const std::string& printed() const { return printed_; }
  // The report file, parsed; null when there is none.
  json report_file() const {
    // The null becomes a JSON null, which tests can query with is_null. A file that is there but
    // is not valid JSON makes parse throw, and so fails the test.
    if (!fs::exists(report_path())) return nullptr;
    return json::parse(mht_read(report_path()));
  }

 private:
  TempDir dir_;
  std::string printed_;
};

TEST(McpHealth, AHealthyServerIsReportedOnStandardOutputAndInTheFile) {
  MhtCheck check;
  // The script echoes its first two arguments to its standard error. The report carries that text,
  // which is how the test sees the command line the child received.
  const Status status =
      check.run({mht_frame(kMhtInitialize) + mht_frame(kMhtTools), R"(echo "args: $1 $2" >&2)"});
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  const json report = check.report_file();
  // Parsing the file and dumping it again gives the printed text only if the report was written
  // with sorted keys and an indentation of two, so this pins the format as well as the content.
  EXPECT_EQ(check.printed(), report.dump(2) + "\n");
  EXPECT_EQ(mht_read(check.report_path()), check.printed());
  EXPECT_EQ(report.size(), 9u);
  EXPECT_EQ(report.at("status"), "healthy");
  EXPECT_EQ(report.at("error"), nullptr);
  EXPECT_EQ(report.at("tools_count"), 2);
  EXPECT_EQ(report.at("protocol_version"), "2024-11-05");
  EXPECT_EQ(report.at("server_info"), json({{"name", "kelvarin"}, {"version", "0.6.0"}}));
  // The child got the serve flag and the canonical root, and its error output is kept as is.
  EXPECT_EQ(report.at("stderr"),
            "args: --codex-serve " + fs::canonical(check.root()).string() + "\n");
  const double startup = report.at("startup_ms");
  const double initialize = report.at("initialize_ms");
  const double tools_list = report.at("tools_list_ms");
  // Equality is allowed because the starting points may fall on the same clock reading. The
  // tools/list time alone must be above zero.
  EXPECT_GE(startup, initialize);
  EXPECT_GE(initialize, tools_list);
  EXPECT_GT(tools_list, 0.0);
  // Keys in byte order, two-space indentation.
  EXPECT_EQ(check.printed().rfind("{\n  \"error\": null,\n  \"initialize_ms\": ", 0), 0u)
      << check.printed();
}

TEST(McpHealth, HealthyVariants) {
  struct Case {
    const char* name;
    MhtServer server;
    std::uint64_t tools_count;
    json stderr_value;
  };
  // Lines that are no header are skipped before a frame. Of two Content-Length lines the later one
  // counts: with the 3 of the first, the body would end after {"i and fail to parse. A plus sign
  // and blanks around the number are accepted, and error output made of white space is reported as
  // null.
  const std::vector<Case> cases = {
      {"empty tool list",
       {mht_frame(kMhtInitialize) + mht_frame(R"({"id":2,"result":{"tools":[]}})"), ""},
       0,
       nullptr},
      {"stray log line before the first frame",
       {"starting up, please wait\n" + mht_frame(kMhtInitialize) + "another log line\r\n" +
            mht_frame(kMhtTools),
        ""},
       2,
       nullptr},
      {"error output of blanks only",
       {mht_frame(kMhtInitialize) + mht_frame(kMhtTools), R"(printf '  \n\t\n' >&2)"},
       2,
       nullptr},
      {"later Content-Length and a leading plus",
       {"Content-Length: 3\r\nContent-Length:  +" + std::to_string(kMhtInitialize.size()) +
            " \r\n\r\n" + kMhtInitialize + mht_frame(kMhtTools),
        ""},
       2,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a report left by an earlier case cannot satisfy a later
    // one.
    MhtCheck check;
    const Status status = check.run(c.server);
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    const json report = check.report_file();
    EXPECT_EQ(report.at("status"), "healthy");
    EXPECT_EQ(report.at("tools_count"), c.tools_count);
    EXPECT_EQ(report.at("stderr"), c.stderr_value);
  }
}

// Failures that leave a report: the report's error and server_info, and the check's message.
TEST(McpHealth, FailuresWithAReport) {
  struct Case {
    const char* name;
    MhtServer server;
    // Cases that end with an answer get 5000 ms as a generous ceiling. Those that wait for the
    // limit itself get a short one, since the test has to sit it out.
    std::uint64_t timeout_ms;
    std::string message;
    std::string report_error;
    json server_info;
    json protocol_version;
  };
  // Well formed apart from the name. The answer is refused, yet its server_info and
  // protocol_version are still expected in the report, so that a reader can see who answered.
  const std::string other =
      R"({"id":1,"result":{"protocolVersion":"2024-11-05","serverInfo":{"name":"other"}}})";
  // Two kinds of failure at initialize: an answer that is refused, and none in time. JSON followed
  // by a line feed belongs to the second kind, because without a header it is passed over like a
  // log line. A limit of 0 is valid and times out with "after 0 ms".
  const std::vector<Case> cases = {
      {"another server's name",
       {mht_frame(other) + mht_frame(kMhtTools), "echo 'other server' >&2"},
       5000,
       "MCP server returned an invalid initialize response",
       "invalid initialize response",
       {{"name", "other"}},
       "2024-11-05"},
      {"id 1.0",
       {mht_frame(R"({"id":1.0,"result":{"serverInfo":{"name":"kelvarin"}}})"), ""},
       5000,
       "MCP server returned an invalid initialize response",
       "invalid initialize response",
       {{"name", "kelvarin"}},
       nullptr},
      {"no result",
       {mht_frame(R"({"id":1,"error":{"code":-32601,"message":"no"}})"), ""},
       5000,
       "MCP server returned an invalid initialize response",
       "invalid initialize response",
       nullptr,
       nullptr},
      {"a line-framed answer is not a frame",
       {kMhtInitialize + "\n", ""},
       200,
       "MCP initialize timed out after 200 ms",
       "initialize timed out",
       nullptr,
       nullptr},
      {"no answer at all with a limit of 0",
       {"", ""},
       0,
       "MCP initialize timed out after 0 ms",
       "initialize timed out",
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MhtCheck check;
    const Status status = check.run(c.server, c.timeout_ms);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
    const json report = check.report_file();
    ASSERT_FALSE(report.is_null()) << check.printed();
    EXPECT_EQ(check.printed(), mht_read(check.report_path()));
    EXPECT_EQ(report.at("status"), "failed");
    EXPECT_EQ(report.at("error"), c.report_error);
    EXPECT_EQ(report.at("server_info"), c.server_info);
    EXPECT_EQ(report.at("protocol_version"), c.protocol_version);
    // Null and not 0, because the check stops at the initialize answer. This holds even in the
    // first case, where a good tools/list frame follows the refused answer.
    EXPECT_EQ(report.at("tools_count"), nullptr);
    EXPECT_EQ(report.at("tools_list_ms"), nullptr);
    EXPECT_GE(report.at("startup_ms").get<double>(), report.at("initialize_ms").get<double>());
  }
}

// The table above has no column for the error output, so it is checked here. The line is written
// before the answer, and the report must hold it with its line feed.
TEST(McpHealth, AnotherServersNameKeepsItsErrorOutput) {
  MhtCheck check;
  const std::string other = R"({"id":1,"result":{"serverInfo":{"name":"other"}}})";
  ASSERT_FALSE(check.run({mht_frame(other), "echo 'other server' >&2"}).ok());
  EXPECT_EQ(check.report_file().at("stderr"), "other server\n");
}

// Failures without a report: only the check's message tells.
TEST(McpHealth, FailuresWithoutAReport) {
  struct Case {
    const char* name;
    MhtServer server;
    std::uint64_t timeout_ms;
    // Just the beginning, because what follows, such as the wording of a JSON parse error or how
    // the child ended, is not what these cases pin down.
    std::string message_start;
  };
  // The message tells the stage: problems before a usable initialize answer name initialize or
  // invalid JSON, later ones name tools/list. The header name is matched by case, so
  // "content-length" counts as no length at all. The 2 MiB body is refused from its header,
  // although two bytes follow. A timeout at tools/list leaves no report, unlike one at initialize.
  const std::vector<Case> cases = {
      {"early exit",
       // It reads the request first: a child gone before the request is written makes the
       // write fail instead ("Broken pipe"), which is returned as it is.
       {"", "head -c 1 >/dev/null; echo 'command not available yet' >&2; exit 1"},
       5000,
       "MCP server exited before initialize response: "},
      {"lower-case header name",
       {"content-length: 2\r\n\r\n{}", ""},
       5000,
       "MCP server returned invalid JSON: missing Content-Length"},
      {"2 MiB body announced",
       {"Content-Length: 2097152\r\n\r\n{}", ""},
       5000,
       "MCP server returned invalid JSON: Content-Length 2097152 exceeds the limit"},
      {"body that is not JSON",
       {mht_frame("{nope"), ""},
       5000,
       "MCP server returned invalid JSON: "},
      {"length that is not a number",
       {"Content-Length: 12x\r\n\r\n", ""},
       5000,
       "MCP server returned invalid JSON: invalid Content-Length '12x'"},
      {"no tools/list answer",
       {mht_frame(kMhtInitialize), ""},
       200,
       "MCP server did not respond to tools/list: timed out"},
      {"output closed after initialize",
       // Its input stays open: a child gone before the request is written makes the write fail
       // instead ("Broken pipe").
       {mht_frame(kMhtInitialize), "", "exec >&-; exec sleep 600"},
       5000,
       "MCP server did not respond to tools/list: the server closed its output"},
      {"unreadable tools/list answer",
       {mht_frame(kMhtInitialize) + mht_frame("[1,"), ""},
       5000,
       "MCP server returned invalid tools/list JSON: "},
      {"tools/list answer with the wrong id",
       {mht_frame(kMhtInitialize) + mht_frame(R"({"id":1,"result":{"tools":[]}})"), ""},
       5000,
       "MCP server returned an invalid tools/list response"},
      {"tools that are not a list",
       {mht_frame(kMhtInitialize) + mht_frame(R"({"id":2,"result":{"tools":{}}})"), ""},
       5000,
       "MCP server returned an invalid tools/list response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MhtCheck check;
    const Status status = check.run(c.server, c.timeout_ms);
    ASSERT_FALSE(status.ok());
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // text starts with message_start.
    EXPECT_EQ(status.error().to_string().rfind(c.message_start, 0), 0u)
        << status.error().to_string();
    // The report variable was set during the run, so an empty output and a missing file show that
    // no report was made, not that it had nowhere to go.
    EXPECT_EQ(check.printed(), "");
    EXPECT_FALSE(fs::exists(check.report_path()));
  }
}

// Checks the whole message where the table checks its beginning. The script reads one byte of the
// request before it ends, so that writing the request does not fail first; its exit status 3 must
// then show up in the text.
TEST(McpHealth, AnEarlyExitNamesHowTheServerEnded) {
  MhtCheck check;
  const Status status = check.run({"", "head -c 1 >/dev/null; exit 3"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "MCP server exited before initialize response: the server closed its output (exit "
            "status 3)");
}

TEST(McpHealth, FailuresBeforeTheChildRuns) {
  TempDir dir("mcp-health-start");
  // The program exists, so the absent root is the one thing that can fail. The message names the
  // path as it was given.
  const Status missing_root =
      verify_with_executable(dir.path() / "absent", "--codex-serve", 100, "/bin/true");
  ASSERT_FALSE(missing_root.ok());
  EXPECT_EQ(missing_root.error().message(),
            "failed to canonicalize " + (dir.path() / "absent").string());
  // Here the root is good and the program is missing. The other serve flag is used to show that
  // the message repeats the flag it was given.
  const Status missing_program =
      verify_with_executable(dir.path(), "--agy-serve", 100, dir.path() / "no-such-program");
  ASSERT_FALSE(missing_program.ok());
  EXPECT_EQ(missing_program.error().message(), "failed to launch MCP server with --agy-serve");
}

TEST(McpHealth, AReportPathThatIsASymbolicLinkIsRefused) {
  MhtCheck check;
  TempDir other("mcp-health-target");
  const fs::path target = other.path() / "target.txt";
  std::ofstream(target) << "keep me\n";
  fs::create_symlink(target, check.report_path());
  const Status status = check.run({mht_frame(kMhtInitialize) + mht_frame(kMhtTools), ""});
  ASSERT_FALSE(status.ok());
  // The report is printed before the file is tried, so the healthy result is on standard output
  // although the status is a failure.
  EXPECT_NE(check.printed().find("\"status\": \"healthy\""), std::string::npos);
  EXPECT_EQ(mht_read(target), "keep me\n");
  // Together with the unchanged target this shows that the link was neither followed nor replaced
  // by a regular file.
  EXPECT_TRUE(fs::is_symlink(check.report_path()));
}

TEST(McpHealth, AnEmptyReportPathFailsAfterPrinting) {
  // The members left out keep their defaults. The value is built once and used for both writes
  // below, so the times in it cannot differ between them.
  const json report_value = report({.status = "healthy",
                                    .check_start = std::chrono::steady_clock::now(),
                                    .initialize_start = std::chrono::steady_clock::now(),
                                    .tools_list_ms = 0.5,
                                    .tools_count = 3});
  TempDir dir("mcp-health-print");
  const fs::path printed = dir.path() / "printed";
  {
    ScopedEnv env(kReportPathVariable, "");
    std::FILE* out = std::fopen(printed.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const Status status = write_report(report_value, out);
    // Closing flushes the stdio buffer; the file is read back below and would be incomplete
    // without it.
    std::fclose(out);
    EXPECT_FALSE(status.ok());
  }
  EXPECT_EQ(mht_read(printed), report_value.dump(2) + "\n");
  {
    // With null in place of an empty text the write succeeds and there is only the printed output.
    // An empty path is thus an error, not another way of asking for no file.
    ScopedEnv env(kReportPathVariable, nullptr);
    std::FILE* out = std::fopen(printed.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(write_report(report_value, out).ok());
    std::fclose(out);
  }
  // The stream's own file is the sole entry, so neither write left a report or a partial file in
  // this folder.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}),
            std::vector<fs::path>{printed});
}

TEST(McpHealth, ReportKeysAndNulls) {
  const auto start = std::chrono::steady_clock::now();
  // The report takes a pointer to this value, so it has to outlive the call. Both fields have an
  // unusual kind on purpose: a number as version and a text as server info.
  const json answer = {{"id", 1}, {"result", {{"protocolVersion", 7}, {"serverInfo", "odd"}}}};
  const json made = report({.status = "failed",
                            .check_start = start,
                            .initialize_start = start,
                            .initialize_answer = &answer,
                            .error = "invalid initialize response",
                            .stderr_text = "\n \n"});
  std::vector<std::string> keys;
  for (const auto& [key, value] : made.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "initialize_ms", "protocol_version",
                                            "server_info", "startup_ms", "status", "stderr",
                                            "tools_count", "tools_list_ms"}));
  EXPECT_EQ(made.at("protocol_version"), nullptr);  // not a text
  EXPECT_EQ(made.at("server_info"), "odd");         // copied whatever its kind
  EXPECT_EQ(made.at("stderr"), nullptr);
  // A time is a floating-point number even when next to nothing has elapsed, so readers of the
  // report need not handle integers too.
  EXPECT_TRUE(made.at("startup_ms").is_number_float());
}

// ---- frames over a pipe ------------------------------------------------------------------------

// Every frame read from `bytes` until the end or the first failure; a failure as "error: ...".
std::vector<std::string> mht_frames_of(const std::string& bytes) {
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing needs its own thread: a pipe holds a limited number of bytes, and one longer than that
  // would block a writer that is also meant to be the reader.
  std::thread writer([&] {
    // A write may take fewer bytes than offered, so the loop goes on from the count already done.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  // The header line "Content-Length: 2" with its line end is 19 bytes, so a buffer of 7 takes at
  // least three fills for that line alone.
  FrameReader reader(fds[0], nullptr, 7);  // a small buffer, so frames cross refills
  std::vector<std::string> frames;
  for (;;) {
    // There are three outcomes: a failure, a frame, or an empty optional for the end of the
    // stream. The last two are both successes, so the optional has to be tested after ok().
    Result<std::optional<std::string>> frame = read_frame(reader);
    if (!frame.ok()) {
      frames.push_back("error: " + frame.error().to_string());
      break;
    }
    if (!frame->has_value()) break;
    frames.push_back(**frame);
  }
  ::close(fds[0]);
  // The thread uses `bytes` and `fds` by reference, so it must end before they go away; destroying
  // a thread that was not joined would also terminate the program.
  writer.join();
  return frames;
}

TEST(McpHealth, ReadFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> frames;
  };
  // Where the stream ends matters: inside a header block it is a plain end without a frame, inside
  // a body it is an error with both counts. The limit includes its own value: 1048576 passes as a
  // header and the stream simply ends, while 1048577 is refused.
  const std::vector<Case> cases = {
      {"two frames", mht_frame("{\"a\":1}") + mht_frame("[]"), {"{\"a\":1}", "[]"}},
      {"bare line feeds", "Content-Length: 2\n\n{}", {"{}"}},
      {"end of stream inside a header block", mht_frame("{}") + "Content-Length: 5\r\n", {"{}"}},
      {"empty stream", "", {}},
      {"short body",
       "Content-Length: 10\r\n\r\n{}",
       {"error: frame body ended after 2 of 10 bytes"}},
      {"header block without a length", "X-Other: 1\r\n\r\n{}", {"error: missing Content-Length"}},
      {"negative length", "Content-Length: -2\r\n\r\n{}", {"error: invalid Content-Length '-2'"}},
      {"empty length", "Content-Length:\r\n\r\n", {"error: invalid Content-Length ''"}},
      {"largest body accepted header", "Content-Length: 1048576\r\n", {}},
      {"body one byte over the limit",
       "Content-Length: 1048577\r\n\r\n",
       {"error: Content-Length 1048577 exceeds the limit of 1048576 bytes"}},
      {"bytes that are not UTF-8",
       "log \xff\xfe\r\n",
       {"error: stream did not contain valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mht_frames_of(c.bytes), c.frames);
  }
}

// The input has no line feed at all, so without a limit on the line the reader would go on
// collecting it. The ten extra bytes put it past kMaxFrameBytes.
TEST(McpHealth, ReadFrameRefusesAnEndlessHeaderLine) {
  const std::vector<std::string> frames = mht_frames_of(std::string(kMaxFrameBytes + 10, 'x'));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rfind("error: header line longer than", 0), 0u) << frames[0];
}

TEST(McpHealth, WriteFrameWritesHeaderAndCompactJson) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // The keys are given out of order on purpose; the expected body has them sorted, as
  // nlohmann::json keeps them.
  const json value = {{"method", "tools/list"}, {"id", 2}, {"params", json::object()}};
  const Status written =
      write_frame(fds[1], value, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  ::close(fds[1]);
  char buffer[256];
  // One read is enough: the body is 42 bytes and the header block 22, so all 64 are already in the
  // pipe and fit the buffer.
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  const std::string body = R"({"id":2,"method":"tools/list","params":{}})";
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace
}  // namespace kelvarin::integrations::mcp_health
