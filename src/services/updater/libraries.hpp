#pragma once

// libcurl and libarchive, opened the first time an update needs them. Linked into the program they
// would be loaded, with some thirty libraries of their own, at every start of every command, though
// only a due update check ever uses them.

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include "common/error.hpp"

namespace kelvarin::services::updater {

struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
};

struct ArchiveFunctions {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_open_fd) read_open_fd = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
};

// The functions of each library, loaded once per process; an error names the library when it or
// one of its functions cannot be loaded.
Result<const CurlFunctions*> curl_functions();
Result<const ArchiveFunctions*> archive_functions();

}  // namespace kelvarin::services::updater
