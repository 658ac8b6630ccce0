#include "common/process_arguments.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

namespace kelvarin::common::process_arguments {

namespace {

// The arguments glibc hands to the initialisers of the executable and of every shared object, the
// same as main's; captured here so that nothing has to pass them down from main.
int g_argc = 0;
char** g_argv = nullptr;

void capture_arguments(int argc, char** argv, char** /*envp*/) {
  g_argc = argc;
  g_argv = argv;
}

[[gnu::used, gnu::section(".init_array")]] void (*g_capture_arguments)(int, char**,
                                                                       char**) = capture_arguments;

std::mutex g_override_mutex;
std::optional<std::vector<std::string>> g_override;  // guarded by g_override_mutex

// Fallback where the loader passes nothing to initialisers.
std::vector<std::string> arguments_from_proc() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

std::vector<std::string> get() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  if (g_argv == nullptr) return arguments_from_proc();
  std::vector<std::string> args;
  for (int i = 0; i < g_argc && g_argv[i] != nullptr; ++i)
    args.emplace_back(g_argv[i]);
  return args;
}

void set(std::optional<std::vector<std::string>> arguments) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = std::move(arguments);
}

}  // namespace kelvarin::common::process_arguments
