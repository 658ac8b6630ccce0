/*
 * Translates between the engine's error kinds and the general error codes, in both directions.
 * make_error hands on only the code that code_of picks, and error_kind works the kind out again
 * from that code. The two switches therefore have to stay inverse to each other: a kind missing
 * from the second would come back as kOther, and two kinds sharing a code could not be told apart.
 */
#include "fulltext/error.hpp"

#include <utility>

namespace kelvarin::fulltext {

namespace {

ErrorCode code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return ErrorCode::kUnknown;
    case ErrorKind::kFileAlreadyExists:
      return ErrorCode::kAlreadyExists;
    case ErrorKind::kLockFailed:
      return ErrorCode::kLocked;
    case ErrorKind::kCorrupt:
      return ErrorCode::kCorrupt;
    case ErrorKind::kFormatVersion:
      return ErrorCode::kFormatVersion;
    case ErrorKind::kNotAnIndex:
      return ErrorCode::kNotAnIndex;
    case ErrorKind::kIndexNotFound:
      return ErrorCode::kNotFound;
    case ErrorKind::kInvalidArgument:
      return ErrorCode::kInvalidArgument;
  }
  // Reached only by a value that is no enumerator. Without a default label, compilers can warn
  // when a new kind has no case here.
  return ErrorCode::kUnknown;
}

}  // namespace

Error make_error(ErrorKind kind, std::string message) {
  return Error(code_of(kind), std::move(message));
}

ErrorKind error_kind(const Error& error) {
  // make_error never records an operating-system number; an error that has one came from a
  // system call and keeps the code of its errno, which says nothing about the engine's kinds.
  if (error.os_error() != 0) return ErrorKind::kOther;
  // A kLockFailed error, for example, carries kLocked and is read back here as kLockFailed.
  switch (error.code()) {
    case ErrorCode::kAlreadyExists:
      return ErrorKind::kFileAlreadyExists;
    case ErrorCode::kLocked:
      return ErrorKind::kLockFailed;
    case ErrorCode::kCorrupt:
      return ErrorKind::kCorrupt;
    case ErrorCode::kFormatVersion:
      return ErrorKind::kFormatVersion;
    case ErrorCode::kNotAnIndex:
      return ErrorKind::kNotAnIndex;
    case ErrorCode::kNotFound:
      return ErrorKind::kIndexNotFound;
    case ErrorCode::kInvalidArgument:
      return ErrorKind::kInvalidArgument;
    // Takes in kUnknown, the code kOther is given, and every code that stands for no engine kind.
    default:
      return ErrorKind::kOther;
  }
}

// The names are string literals, so the pointer stays valid for the whole run and must not be
// freed.
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kFileAlreadyExists:
      return "file already exists";
    case ErrorKind::kLockFailed:
      return "lock failed";
    case ErrorKind::kCorrupt:
      return "corrupt";
    case ErrorKind::kFormatVersion:
      return "format version";
    case ErrorKind::kNotAnIndex:
      return "not an index";
    case ErrorKind::kIndexNotFound:
      return "index not found";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
  }
  return "other";
}

}  // namespace kelvarin::fulltext
