// A stand-in for the linguistic judge program, run by the tests as a real child process with the
// argument "--serve". It reads one request line at a time from standard input and answers from a
// canned reply file, so that the judge client's whole path (search, start, exchange, failure,
// restart) runs for real.
//
// Environment (each optional):
//   FAKE_JUDGE_MARKER   a line with the arguments is appended to this file at every start
//   FAKE_JUDGE_PIDS     a line with the process id is appended to this file at every start
//   FAKE_JUDGE_LOG      every request line is appended to this file, as received
//   FAKE_JUDGE_REPLIES  the reply file, read again for every request
//
// The reply file holds one entry a line, "<key><TAB><action>", where the key is the id of the
// request's first text ("*" for any request without an entry of its own). Actions:
//   reply <line>   answer with <line> as it is
//   sleep <ms>     wait, then answer {"text_results":[]}
//   exit           end without answering
//   garbage        answer with a line that is not JSON
//   big <bytes>    answer with a line of that many "x" bytes
// A request without any entry gets {"text_results":[]}.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line << '\n';
}

std::string first_id(const std::string& request) {
  const nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto texts = parsed.find("texts");
  if (texts == parsed.end() || !texts->is_array() || texts->empty()) return {};
  const nlohmann::json& first = texts->front();
  if (!first.is_object()) return {};
  const auto id = first.find("id");
  return id != first.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// The action for `key`: its own entry, else the "*" entry, else an empty answer.
std::string action_for(const std::string& key) {
  const std::string path = env("FAKE_JUDGE_REPLIES");
  std::string fallback = R"(reply {"text_results":[]})";
  if (path.empty()) return fallback;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string entry_key = line.substr(0, tab);
    if (entry_key == key) return line.substr(tab + 1);
    if (entry_key == "*") fallback = line.substr(tab + 1);
  }
  return fallback;
}

void answer(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i)
    args += (i > 1 ? " " : "") + std::string(argv[i]);
  append_line(env("FAKE_JUDGE_MARKER"), args);
  append_line(env("FAKE_JUDGE_PIDS"), std::to_string(::getpid()));

  std::string request;
  while (std::getline(std::cin, request)) {
    append_line(env("FAKE_JUDGE_LOG"), request);
    const std::string action = action_for(first_id(request));
    const size_t space = action.find(' ');
    const std::string verb = action.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : action.substr(space + 1);
    if (verb == "reply") {
      answer(rest);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
      answer(R"({"text_results":[]})");
    } else if (verb == "exit") {
      return 3;
    } else if (verb == "garbage") {
      answer("this is not json {");
    } else if (verb == "big") {
      answer(std::string(std::strtoull(rest.c_str(), nullptr, 10), 'x'));
    } else {
      answer(R"({"text_results":[]})");
    }
  }
  return 0;
}
