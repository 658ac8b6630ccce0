/*
 * Maps a program name to the function that runs it and supplies that function with the process
 * arguments. run_binary does the update check where it applies and then calls run, which looks the
 * name up in kPrograms. Program bodies take no parameters, so they fetch their arguments from
 * process_arguments. That function prefers an override set in the process, then the values
 * captured before main, and last what /proc reports.
 */
#include "executables.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "executables/corpus_scale_benchmark.hpp"
#include "executables/haystack_indexstore_benchmark.hpp"
#include "executables/haystack_scoped_benchmark.hpp"
#include "executables/kopbench_case_classifier.hpp"
#include "executables/locomo_benchmark.hpp"
#include "executables/locomo_benchmark_search_server.hpp"
#include "executables/project_memory_recency_benchmark.hpp"
#include "executables/query_repl.hpp"
#include "executables/recency_benchmark.hpp"
#include "executables/refresh_scaling_benchmark.hpp"
#include "executables/server.hpp"
#include "executables/session_ab_benchmark.hpp"
#include "executables/validate_corpus.hpp"
#include "cli.hpp"
#include "updater.hpp"

namespace kelvarin {

Status run_binary(std::string_view name) {
  return run_binary(name, updater::check_for_update);
}

Status run_binary(std::string_view name, const std::function<void()>& check_for_update) {
  // These two names share the command-line body and are the only ones that check for updates. The
  // check finishes before the program starts.
  if (name == "kelvarin" || name == "vostrel") check_for_update();
  return executables::run(name);
}

namespace executables {

namespace {

// A plain function pointer, not std::function, lets the table below be constexpr.
struct Program {
  std::string_view name;
  Status (*body)();
};

Status validate_corpus_body() {
  validate_corpus::main();
  return {};
}

// Both run and program_names read this table, so a new program needs just one entry. Names should
// stay unique, as run stops at the first match.
constexpr Program kPrograms[] = {
    {"kelvarin", cli::run},
    {"vostrel", cli::run},
    {"server", server::main},
    {"locomo_benchmark", locomo_benchmark::main},
    {"locomo_benchmark_search_server", locomo_benchmark_search_server::main},
    {"session_ab_benchmark", session_ab_benchmark::main},
    {"validate_corpus", validate_corpus_body},
    {"query_repl", query_repl::main},
    {"recency_benchmark", recency_benchmark::main},
    {"corpus_scale_benchmark", corpus_scale_benchmark::main},
    {"refresh_scaling_benchmark", refresh_scaling_benchmark::main},
    {"haystack_scoped_benchmark", haystack_scoped_benchmark::main},
    {"haystack_indexstore_benchmark", haystack_indexstore_benchmark::main},
    {"project_memory_recency_benchmark", project_memory_recency_benchmark::main},
    {"kopbench_case_classifier", kopbench_case_classifier::main},
};

// The arguments glibc hands to the initialisers of the executable and of every shared object, the
// same as main's; captured here so that program bodies can read them without main passing them on.
int g_argc = 0;
// Null means that nothing was captured, which sends process_arguments to its fallback.
char** g_argv = nullptr;

void capture_arguments(int argc, char** argv, char** /*envp*/) {
  g_argc = argc;
  g_argv = argv;
}

// Nothing refers to this pointer by name, so the attribute `used` keeps the compiler from dropping
// it. The section makes the startup code call it before main.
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
    // Each argument in this file ends with a null byte. "a\0\0b\0" gives "a", "" and "b": empty
    // arguments survive, and the final null adds none.
    size_t end = all.find('\0', start);
    // A last argument without its null byte is still taken, up to the end of the data.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

Status run(std::string_view name) {
  for (const Program& program : kPrograms) {
    if (program.name == name) return program.body();
  }
  return Error::format("executable is unavailable in this build: {}", name);
}

const std::vector<std::string_view>& program_names() {
  // Built once on the first call, so the returned reference stays valid and later calls allocate
  // nothing.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Program& program : kPrograms)
      out.push_back(program.name);
    return out;
  }();
  return names;
}

std::vector<std::string> process_arguments() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    // Copied while the lock is held, so a concurrent set_process_arguments cannot change it
    // halfway. An override with an empty list still counts as set.
    if (g_override) return *g_override;
  }
  if (g_argv == nullptr) return arguments_from_proc();
  std::vector<std::string> args;
  for (int i = 0; i < g_argc && g_argv[i] != nullptr; ++i)
    args.emplace_back(g_argv[i]);
  return args;
}

// Passing nullopt removes the override, and the real arguments are visible again.
void set_process_arguments(std::optional<std::vector<std::string>> arguments) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = std::move(arguments);
}

}  // namespace executables
}  // namespace kelvarin
