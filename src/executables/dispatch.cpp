#include "executables/dispatch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <variant>

#include "cli/parse.hpp"
#include "common/process_arguments.hpp"
#include "engine/run.hpp"
#include "evaluation/corpus_scale_benchmark.hpp"
#include "evaluation/haystack_indexstore_benchmark.hpp"
#include "evaluation/haystack_scoped_benchmark.hpp"
#include "evaluation/kopbench_case_classifier.hpp"
#include "evaluation/locomo_benchmark.hpp"
#include "evaluation/locomo_benchmark_search_server.hpp"
#include "evaluation/project_memory_recency_benchmark.hpp"
#include "evaluation/query_repl.hpp"
#include "evaluation/recency_benchmark.hpp"
#include "evaluation/refresh_scaling_benchmark.hpp"
#include "evaluation/session_ab_benchmark.hpp"
#include "evaluation/validate_corpus.hpp"
#include "server/main.hpp"
#include "services/updater/check.hpp"

namespace kelvarin {

ProgramResult run_binary(std::string_view name) {
  return run_binary(name, services::updater::check_for_update);
}

ProgramResult run_binary(std::string_view name, const std::function<void()>& check_for_update) {
  if (name == "kelvarin" || name == "vostrel") check_for_update();
  return executables::run(name);
}

namespace executables {

namespace {

// Writes all of `text` to `stream` and flushes it, so that a full disk or a closed pipe is an
// error of the program rather than a silent loss.
Status write_all(std::FILE* stream, std::string_view text, std::string_view what) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    return Error::from_errno(errno, fmt::format("writing {}", what));
  }
  return {};
}

// The body of the command-line program ("kelvarin", "vostrel"): help when there are no arguments,
// otherwise parse and move the record into the command engine, whose result is the program's.
// The parser's help, version and usage error are printed here.
ProgramResult command_line() {
  std::vector<std::string> argv = process_arguments();
  if (argv.size() <= 1) {
    KELVARIN_TRY_STATUS(write_all(stdout, cli::help_text("kelvarin") + "\n", "the help"));
    return 0;
  }
  cli::ParseOutcome outcome = cli::parse(std::move(argv));
  if (auto* args = std::get_if<cli::Args>(&outcome)) {
    KELVARIN_TRY_STATUS(engine::run::run(std::move(*args), server::main));
    return 0;
  }
  const cli::ParseExit& exit = std::get<cli::ParseExit>(outcome);
  switch (exit.reason) {
    case cli::ParseExit::Reason::Help:
      KELVARIN_TRY_STATUS(write_all(stdout, exit.out, "the help"));
      break;
    case cli::ParseExit::Reason::Version:
      KELVARIN_TRY_STATUS(write_all(stdout, exit.out, "the version"));
      break;
    case cli::ParseExit::Reason::UsageError:
      // Standard error is where a failure would be reported; the status still tells.
      (void)write_all(stderr, exit.err, "the usage error");
      break;
  }
  return exit.status;
}

struct Program {
  std::string_view name;
  ProgramResult (*body)();
};

// A body that only succeeds or fails: success ends the process with status 0.
template <Status (*Body)()>
ProgramResult zero_on_success() {
  KELVARIN_TRY_STATUS(Body());
  return 0;
}

constexpr Program kPrograms[] = {
    {"kelvarin", command_line},
    {"vostrel", command_line},
    {"server", zero_on_success<server::main>},
    {"locomo_benchmark", evaluation::locomo_benchmark::main},
    {"locomo_benchmark_search_server", evaluation::locomo_benchmark_search_server::main},
    {"session_ab_benchmark", evaluation::session_ab_benchmark::main},
    {"validate_corpus", zero_on_success<evaluation::validate_corpus::main>},
    {"query_repl", evaluation::query_repl::main},
    {"recency_benchmark", evaluation::recency_benchmark::main},
    {"corpus_scale_benchmark", evaluation::corpus_scale_benchmark::main},
    {"refresh_scaling_benchmark", evaluation::refresh_scaling_benchmark::main},
    {"haystack_scoped_benchmark", evaluation::haystack_scoped_benchmark::main},
    {"haystack_indexstore_benchmark", evaluation::haystack_indexstore_benchmark::main},
    {"project_memory_recency_benchmark", evaluation::project_memory_recency_benchmark::main},
    {"kopbench_case_classifier", evaluation::kopbench_case_classifier::main},
};

}  // namespace

ProgramResult run(std::string_view name) {
  for (const Program& program : kPrograms) {
    if (program.name == name) return program.body();
  }
  return Error::format("executable is unavailable in this build: {}", name);
}

const std::vector<std::string_view>& program_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Program& program : kPrograms)
      out.push_back(program.name);
    return out;
  }();
  return names;
}

std::vector<std::string> process_arguments() {
  return common::process_arguments::get();
}

void set_process_arguments(std::optional<std::vector<std::string>> arguments) {
  common::process_arguments::set(std::move(arguments));
}

}  // namespace executables
}  // namespace kelvarin
