/*
 * Wraps dlopen and dlsym so that a failed lookup comes back as a kUnavailable error, and gives
 * callers that cannot go on a way to print it and abort.
 */
#include "common/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvarin::common::shared_library {

Result<void*> open(std::string_view what, std::initializer_list<const char*> names) {
  std::string reasons;
  for (const char* name : names) {
    // RTLD_NOW binds all symbols at once, so an unresolved one fails here and not in a later call.
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
    // dlerror() clears the message it returns, so it is read once per failure.
    const char* reason = ::dlerror();
    if (!reasons.empty()) reasons += "; ";
    reasons += reason != nullptr ? reason : name;
  }
  return Error(ErrorCode::kUnavailable, fmt::format("could not load {}: {}", what, reasons));
}

Result<void*> symbol(void* handle, std::string_view what, const char* symbol) {
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) {
    return Error(ErrorCode::kUnavailable,
                 fmt::format("could not load {}: it has no {}", what, symbol));
  }
  return address;
}

void fail(const Error& error) {
  const std::string line = fmt::format("kelvarin: {}\n", error.to_string());
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

}  // namespace kelvarin::common::shared_library
