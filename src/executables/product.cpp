#include "executables/product.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/parse.hpp"
#include "engine/run.hpp"
#include "server/main.hpp"

namespace kelvarin::executables::product {

namespace {

// Writes all of `text` to `stream` and flushes it, so that a full disk or a closed pipe is an
// error of the program rather than a silent loss.
Status write_all(std::FILE* stream, std::string_view text, std::string_view what) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    return Error::from_errno(errno, fmt::format("writing {}", what));
  }
  return {};
}

constexpr Program kPrograms[] = {
    {"kelvarin", command_line},
    {"vostrel", command_line},
    {"server", program_body<&server::main>},
};

}  // namespace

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

std::span<const Program> programs() {
  return kPrograms;
}

}  // namespace kelvarin::executables::product
