// Sends one JSON request to a workspace's resident service the way an agent-side command does,
// starting the service when none runs, and prints the answer:
//
//   ipc_client ROOT ROUTE BODY
//
// ROOT is canonicalised first (the service names its socket after the canonical root). The output
// is three lines: the transport that carried the request, the HTTP status, the compact JSON body.
// The service started is the program named by KELVARIN_RESIDENT_PROGRAM (the real kelvarin
// binary, in tests), else this program itself. On an error the error's one-line text goes to
// standard error and the exit status is 1.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "local_ipc/client.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ipc_client ROOT ROUTE BODY\n";
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(argv[1], ec);
  if (ec) {
    std::cerr << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(argv[3]);
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "BODY is not JSON: " << e.what() << "\n";
    return 2;
  }
  kelvarin::local_ipc::ClientOptions options;
  if (const char* program = std::getenv("KELVARIN_RESIDENT_PROGRAM");
      program != nullptr && *program != '\0') {
    options.executable = program;
  }
  auto answer = kelvarin::local_ipc::post_json_with_transport(root, argv[2], body, options);
  if (!answer.ok()) {
    std::cerr << answer.error().to_string() << "\n";
    return 1;
  }
  std::cout << answer->transport << "\n" << answer->status << "\n" << answer->body.dump() << "\n";
  return 0;
}
