// Errors of the full-text engine. They are ordinary `kelvarin::Error` values; make_error gives each
// its kind's code (kFileAlreadyExists kAlreadyExists, kIndexNotFound kNotFound, ...), so the kind
// survives every `.context(...)` a caller adds on the way up. A kind is only ever made by
// make_error: an error from a system call (one with an os_error() number) is kOther whatever its
// code, so a stray EEXIST or ENOENT of some file operation never passes for an engine kind.
#pragma once

#include <string>

#include "common/error.hpp"

namespace kelvarin::fulltext {

enum class ErrorKind {
  kOther,              // any other failure, I/O included
  kFileAlreadyExists,  // a file the writer is about to create already exists (kAlreadyExists)
  kLockFailed,         // the index already has a writer (kLocked)
  kCorrupt,            // an index file is damaged or inconsistent (kCorrupt)
  kFormatVersion,      // the directory holds an index of another format version (kFormatVersion)
  kNotAnIndex,         // a non-empty directory without the index marker (kNotAnIndex)
  kIndexNotFound,      // no index in the directory: missing or empty (kNotFound)
  kInvalidArgument,    // unknown field or analyzer, bad schema, query the field cannot serve
                       // (kInvalidArgument)
};

// An error of the given kind with `message`.
Error make_error(ErrorKind kind, std::string message);

// The kind of an error made by make_error (kOther for anything else).
ErrorKind error_kind(const Error& error);

inline bool is_kind(const Error& error, ErrorKind kind) {
  return error_kind(error) == kind;
}

// The text of a kind, for messages and test output.
const char* error_kind_name(ErrorKind kind);

}  // namespace kelvarin::fulltext
