/*
 * Finds a program by its exact name in the table linked into the binary and runs its body; the
 * first match wins. For two names the release check runs first, even if the table then turns out
 * not to hold the name.
 */
#include "executables/dispatch.hpp"

#include "common/process_arguments.hpp"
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

ProgramResult run(std::string_view name) {
  for (const Program& program : programs()) {
    if (program.name == name) return program.body();
  }
  return Error::format("executable is unavailable in this build: {}", name);
}

const std::vector<std::string_view>& program_names() {
  // Built once, on the first call, and kept for the life of the process; the views refer to the
  // table's own name text.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Program& program : programs())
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
