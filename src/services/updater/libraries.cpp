/*
 * Opens libcurl and libarchive at run time and hands out tables of their functions. Each public
 * accessor passes its loader to loaded_once, which runs it on the first call and keeps the
 * outcome, so later calls get the same table or the same error. Loading only looks the functions
 * up; calling them in the order each library needs, such as global_init before other curl use, is
 * left to the users of the table.
 */
#include "services/updater/libraries.hpp"

#include "common/shared_library.hpp"

namespace kelvarin::services::updater {

namespace {

namespace shared_library = common::shared_library;
using shared_library::resolve;

// The versioned name comes first because it fixes the binary interface that the headers describe;
// the plain name often exists only where development files are installed. The first function that
// cannot be resolved ends the load, so a returned table has no null entries. The handle is not
// closed here, since the pointers lead into the library.
Result<CurlFunctions> load_curl() {
  constexpr std::string_view kWhat = "the HTTP client (libcurl)";
  KELVARIN_ASSIGN_OR_RETURN(void* h, shared_library::open(kWhat, {"libcurl.so.4", "libcurl.so"}));
  CurlFunctions f;
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "curl_global_init", f.global_init));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "curl_easy_init", f.easy_init));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "curl_easy_setopt", f.easy_setopt));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "curl_easy_perform", f.easy_perform));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "curl_easy_getinfo", f.easy_getinfo));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "curl_easy_strerror", f.easy_strerror));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "curl_easy_cleanup", f.easy_cleanup));
  return f;
}

Result<ArchiveFunctions> load_archive() {
  constexpr std::string_view kWhat = "the archive reader (libarchive)";
  KELVARIN_ASSIGN_OR_RETURN(void* h,
                            shared_library::open(kWhat, {"libarchive.so.13", "libarchive.so"}));
  ArchiveFunctions f;
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_read_new", f.read_new));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_read_free", f.read_free));
  KELVARIN_TRY_STATUS(
      resolve(h, kWhat, "archive_read_support_filter_gzip", f.read_support_filter_gzip));
  KELVARIN_TRY_STATUS(
      resolve(h, kWhat, "archive_read_support_format_tar", f.read_support_format_tar));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_read_open_fd", f.read_open_fd));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_read_next_header", f.read_next_header));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_read_data", f.read_data));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_error_string", f.error_string));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_entry_pathname", f.entry_pathname));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_entry_filetype", f.entry_filetype));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_entry_size_is_set", f.entry_size_is_set));
  KELVARIN_TRY_STATUS(resolve(h, kWhat, "archive_entry_size", f.entry_size));
  return f;
}

// The static belongs to one instantiation, so each T has its own slot and `load` matters only on
// the first call for that T. A second loader for the same table type would never run. C++ makes
// the initialization thread-safe, and the returned pointer stays valid until the statics are
// destroyed at exit.
template <typename T>
Result<const T*> loaded_once(Result<T> (*load)()) {
  // A failure is kept too: a library missing now stays missing for this process.
  static const Result<T> loaded = load();
  if (!loaded.ok()) return loaded.error();
  return &loaded.value();
}

}  // namespace

Result<const CurlFunctions*> curl_functions() { return loaded_once<CurlFunctions>(&load_curl); }

Result<const ArchiveFunctions*> archive_functions() {
  return loaded_once<ArchiveFunctions>(&load_archive);
}

}  // namespace kelvarin::services::updater
