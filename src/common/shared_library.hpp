// Shared libraries opened the first time a function of theirs is needed rather than at every
// start. Each library linked into the program is loaded and relocated before main() on every run,
// however short: for the hook and status-line commands, which an agent starts many times a
// minute, that loading is most of their time. A library that only some commands need is therefore
// opened here, by name, on first use, and its functions are called through pointers.
//
//   KELVARIN_ASSIGN_OR_RETURN(void* h, shared_library::open("libz", {"libz.so.1", "libz.so"}));
//   decltype(&::crc32) crc = nullptr;
//   KELVARIN_TRY_STATUS(shared_library::resolve(h, "libz", "crc32", crc));
#pragma once

#include <initializer_list>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::common::shared_library {

// Opens the first of `names` that loads; the library stays loaded for the life of the process.
// The error (kUnavailable) names `what` and why each name failed.
Result<void*> open(std::string_view what, std::initializer_list<const char*> names);

// The address of `symbol` in the library `handle`; the error (kUnavailable) names `what`.
Result<void*> symbol(void* handle, std::string_view what, const char* symbol);

// As symbol(), storing the address as the function pointer `out`.
template <typename F>
Status resolve(void* handle, std::string_view what, const char* name, F& out) {
  KELVARIN_ASSIGN_OR_RETURN(void* address, symbol(handle, what, name));
  out = reinterpret_cast<F>(address);
  return {};
}

// For a library the program cannot do without once it needs it (it was a load-time dependency
// before): writes the error to standard error and aborts.
[[noreturn]] void fail(const Error& error);

}  // namespace kelvarin::common::shared_library
