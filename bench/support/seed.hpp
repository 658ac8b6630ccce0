// The memories the MCP benchmarks search: one user message each of a team's varied sentences (the
// same on every machine), written to a running resident through POST /provider-memory/add/batch
// on one keep-alive connection of its Unix socket.
//
//   const fs::path socket = resident_ipc_socket(resident.started_log(), fail);
//   SeededMemories seeded = seed_team_memories(socket, 10'000, fail);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "connection.hpp"
#include "http.hpp"
#include "team_text.hpp"

namespace kelvarin::bench {

// What seeding took.
struct SeededMemories {
  double seconds = 0;
  // Answers 429 (another write in progress) that were waited out and sent again.
  std::size_t pushed_back = 0;
};

// Writes `memories` memories of the user "mcp" (500 to a session "mcp-session-N") through POST
// /provider-memory/add/batch, 128 requests per batch; the route answers once they are searchable.
// Any answer but 200 with a success for every request ends the run through `fail`. Prints how long
// it took.
inline SeededMemories seed_team_memories(const std::filesystem::path& socket, std::size_t memories,
                                         FailRun fail) {
  using nlohmann::json;
  constexpr std::size_t kBatch = 128;
  constexpr std::string_view kRoute = "/provider-memory/add/batch";
  constexpr std::string_view kWhat = "POST /provider-memory/add/batch";
  KeepAliveConnection connection(socket, fail);
  if (!connection.connected()) fail("cannot connect to " + socket.string());
  const std::size_t batches = (memories + kBatch - 1) / kBatch;
  SeededMemories seeded;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < batches; ++b) {
    // One generator per batch: the same memories whatever the batch size of the last one.
    TeamText text(2000 + b);
    json batch = json::array();
    const std::size_t first = b * kBatch;
    const std::size_t last = std::min(memories, first + kBatch);
    for (std::size_t i = first; i < last; ++i) {
      batch.push_back(json{
          {"request_id", fmt::format("seed-{}", i)},
          {"messages", json::array({json{{"role", "user"}, {"content", text.user_message()}}})},
          {"user_id", "mcp"},
          {"session_id", fmt::format("mcp-session-{}", i / 500)}});
    }
    const std::string request = http_post(kRoute, batch.dump(), "localhost");
    HttpReply reply = connection.must(request, kWhat);
    while (reply.status == 429) {  // another write in progress: wait, send again
      ++seeded.pushed_back;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      reply = connection.must(request, kWhat);
    }
    if (auto why = unexpected_status(reply, 200, kWhat)) fail(*why);
    const json results = json::parse(reply.body, nullptr, false);
    if (results.is_discarded()) fail(fmt::format("{} answered no JSON: {}", kWhat, reply.body));
    if (!results.is_array() || results.size() != last - first) {
      fail(fmt::format("{} answered {} for {} requests", kWhat, reply.body.substr(0, 300),
                       last - first));
    }
    for (const json& result : results) {
      if (result.value("success", false) != true) fail(fmt::format("{}: {}", kWhat, result.dump()));
    }
  }
  seeded.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "seeded %zu memories through POST /provider-memory/add/batch in %.1f s (%.0f memories/s, "
      "%zu answers 429 waited out)\n",
      memories, seeded.seconds, static_cast<double>(memories) / seeded.seconds, seeded.pushed_back);
  return seeded;
}

}  // namespace kelvarin::bench
