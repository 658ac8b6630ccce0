// The resident service against a body nested far deeper than any reader of the service reads,
// sent over its private socket as any local program could: the request is refused with 400 and
// the service goes on serving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// curl's answer over the socket: the body, then the status on a line of its own.
struct RnAnswer {
  std::string body;
  int status = 0;
};

RnAnswer rn_answer(const ProgramRun& run) {
  RnAnswer answer;
  const std::size_t newline = run.out.rfind('\n');
  if (newline == std::string::npos) return answer;
  answer.body = run.out.substr(0, newline);
  answer.status = std::atoi(run.out.c_str() + newline + 1);
  return answer;
}

TEST(ResidentNestingEndToEnd, ABodyNestedThirtyThousandDeepIs400AndTheServiceStaysUp) {
  TempDir workspace("rn");  // short: the socket's path must fit a socket address
  se_write(workspace.path() / "a.md", "# Alpha\n\nThe heron nests.\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, workspace.path());
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  const fs::path socket = se_resident_socket(workspace.path());
  ASSERT_FALSE(socket.empty());

  const std::string curl = "curl -s -w '\\n%{http_code}' --unix-socket '" + socket.string() +
                           "' -H 'Content-Type: application/json' --data-binary @- "
                           "http://localhost/search";
  const RnAnswer refused = rn_answer(
      run_program("/bin/sh", {"-c", "python3 -c \"print('['*30000+']'*30000)\" | " + curl}));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body,
            "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column "
            "128");

  const RnAnswer searched = rn_answer(run_program(
      "/bin/sh",
      {"-c", "printf '%s' '{\"query\":\"heron\",\"user_id\":\"u1\",\"top_k\":5}' | " + curl}));
  EXPECT_EQ(searched.status, 200) << searched.body;
  EXPECT_EQ(json::parse(searched.body, nullptr, false), json::parse(R"({"data":[]})"));

  EXPECT_EQ(resident.finish(true), 0) << resident.err();
}

}  // namespace
}  // namespace kelvarin::testing
