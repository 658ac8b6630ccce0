// Errors of the full-text engine. They are ordinary `kelvarin::Error` values; the kind travels in
// the error's operating-system number (each kind has the errno that names the condition), so it
// survives every `.context(...)` a caller adds on the way up.
#pragma once

#include <string>

#include "common/error.hpp"

namespace kelvarin::fulltext {

enum class ErrorKind {
  kOther,              // any other failure, I/O included
  kFileAlreadyExists,  // a file the writer is about to create already exists (EEXIST)
  kLockFailed,         // the index already has a writer (ENOLCK)
  kCorrupt,            // an index file is damaged or inconsistent (EBADMSG)
  kFormatVersion,      // the directory holds an index of another format version (EPROTONOSUPPORT)
  kNotAnIndex,         // a non-empty directory without the index marker (ENOTEMPTY)
  kIndexNotFound,      // no index in the directory: missing or empty (ENOENT)
  kInvalidArgument,  // unknown field or analyzer, bad schema, query the field cannot serve (EINVAL)
};

// An error of the given kind with `message`.
Error make_error(ErrorKind kind, std::string message);

// The kind of an error made by this engine (kOther for anything else).
ErrorKind error_kind(const Error& error);

inline bool is_kind(const Error& error, ErrorKind kind) {
  return error_kind(error) == kind;
}

// The text of a kind, for messages and test output.
const char* error_kind_name(ErrorKind kind);

}  // namespace kelvarin::fulltext
